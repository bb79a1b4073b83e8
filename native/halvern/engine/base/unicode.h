// File: base/unicode.h
//
// Character classes that text forms depend on.
#pragma once

#include <cstdint>

namespace halvern::unicode {

// Letters, marks, numbers, punctuation, symbols and the ASCII space; false
// for controls, other spaces, format characters, surrogates, private use and
// unassigned code points.
bool IsPrint(uint32_t r);

}  // namespace halvern::unicode
