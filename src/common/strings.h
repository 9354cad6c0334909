// Small text helpers with Unicode-aware rules where users type the input.
#pragma once

#include <string>
#include <string_view>

namespace vd {

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
[[nodiscard]] std::string toValidUtf8(std::string_view in);
// True when toValidUtf8 would return `in` unchanged.
[[nodiscard]] bool isValidUtf8(std::string_view in);

// Removes leading and trailing white space as Unicode defines it (category
// Zs plus the ASCII and Unicode line/paragraph separators and controls that
// count as space).
[[nodiscard]] std::string trimSpace(std::string_view in);

// White space as Unicode defines it: the ASCII controls that space, NEL,
// NBSP, and the separators (Zs, Zl, Zp).
[[nodiscard]] bool isUnicodeSpace(char32_t c);

[[nodiscard]] bool equalFoldAscii(std::string_view a, std::string_view b);

}  // namespace vd
