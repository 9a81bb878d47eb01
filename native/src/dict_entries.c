/* Entries of a str-keyed dict (see dict_entries.h). */
#define Py_BUILD_CORE 1
#include "dict_entries.h"

#include <internal/pycore_dict.h>

/* The entries of `dict`, or NULL unless it keeps str keys and their values in one table. */
static PyDictUnicodeEntry* str_entries(PyObject* dict, Py_ssize_t* count) {
    PyDictObject* d = (PyDictObject*)dict;
    if (d->ma_values != NULL || !DK_IS_UNICODE(d->ma_keys)) {
        return NULL;
    }
    *count = d->ma_keys->dk_nentries;
    return DK_UNICODE_ENTRIES(d->ma_keys);
}

PyObject* loom_dict_value_at(PyObject* dict, Py_ssize_t index, PyObject* key) {
    Py_ssize_t count = 0;
    PyDictUnicodeEntry* entries = str_entries(dict, &count);
    if (entries == NULL || index < 0 || index >= count || entries[index].me_key != key) {
        return NULL;
    }
    return entries[index].me_value;
}

Py_ssize_t loom_dict_entry_of(PyObject* dict, PyObject* key) {
    Py_ssize_t count = 0;
    PyDictUnicodeEntry* entries = str_entries(dict, &count);
    if (entries == NULL) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (entries[i].me_key == key && entries[i].me_value != NULL) {
            return i;
        }
    }
    return -1;
}
