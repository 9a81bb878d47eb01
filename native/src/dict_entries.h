/* Reading a module's globals by entry, as the interpreter's own global loads do: the entries of a
   dict whose keys are all str stay where they are while values are replaced, so a name's entry,
   found once, gives its value until the name is deleted or the dict grows, and takes a new value
   without being looked for again. The layout is the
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

/* Gives `key`, held by entry `index` of `dict`, the value `value`, as storing it in the dict
   would, and sets `version` to the dict's version right after the store; 0 without a change
   when that entry holds another key or none, or when the dict's own store is needed (a dict
   watched or not tracked by the garbage collector). `interp` is the dict's interpreter. */
int loom_dict_replace_at(PyInterpreterState* interp, PyObject* dict, Py_ssize_t index,
                         PyObject* key, PyObject* value, uint64_t* version);

#ifdef __cplusplus
}
#endif
