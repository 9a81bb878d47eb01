// Python's errors for a failed conversion of a Python value to a C++ type (cast_errors.cpp).
#pragma once

namespace loom::detail {

// Registers the translation for this extension module; once.
void translate_cast_errors();

}  // namespace loom::detail
