/* Entries of a str-keyed dict (see dict_entries.h). */
#define Py_BUILD_CORE 1
#include "dict_entries.h"

#include <internal/pycore_dict.h>
#include <internal/pycore_gc.h>

/* The layout read and written here is CPython 3.12's own, which changes between versions. */
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "dict_entries.c knows the dict layout of CPython 3.12 only"
#endif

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

int loom_dict_replace_at(PyInterpreterState* interp, PyObject* dict, Py_ssize_t index,
                         PyObject* key, PyObject* value, uint64_t* version) {
    PyDictObject* d = (PyDictObject*)dict;
    /* A watched dict tells its watchers of a store and an untracked one may start being
       tracked: the dict's own store does both. */
    if ((d->ma_version_tag & DICT_VERSION_MASK) != 0 || !_PyObject_GC_IS_TRACKED(dict)) {
        return 0;
    }
    PyObject* old = loom_dict_value_at(dict, index, key);
    if (old == NULL) {
        return 0;
    }
    if (old != value) {
        DK_UNICODE_ENTRIES(d->ma_keys)[index].me_value = Py_NewRef(value);
        d->ma_version_tag = DICT_NEXT_VERSION(interp);
    }
    *version = d->ma_version_tag;
    if (old != value) {
        /* Last: releasing the old value may run code that changes the dict again. */
        Py_DECREF(old);
    }
    return 1;
}
