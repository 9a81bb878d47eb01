/* Reading a module's globals by entry, as the interpreter's own global loads do: the entries of a
   dict whose keys are all str stay where they are while values are replaced, so a name's entry,
   found once, gives its value until the name is deleted or the dict grows. The layout is the
   interpreter's internal one, readable only from C (dict_entries.c). */
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Borrowed: the value entry `index` of `dict` holds for `key`; NULL when that entry holds
   another key or none (or `index` is past the entries), without an error. */
PyObject* loom_dict_value_at(PyObject* dict, Py_ssize_t index, PyObject* key);

/* The entry holding `key` in `dict`, by looking through the entries; -1 when there is none or
   the dict is not one of str keys in one table. */
Py_ssize_t loom_dict_entry_of(PyObject* dict, PyObject* key);

#ifdef __cplusplus
}
#endif
