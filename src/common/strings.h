// Small text helpers with Unicode-aware rules where users type the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first character of non-empty UTF-8 text: its code point and its length
// in bytes. A byte that starts no well-formed character stands alone, with
// code point -1.
struct Utf8Char {
    std::int32_t cp = -1;
    std::size_t bytes = 1;
};
[[nodiscard]] Utf8Char firstChar(std::string_view text);

// Calls f(codePoint, bytes) for each character of `text`, in order.
template <typename F>
void forEachChar(std::string_view text, F&& f) {
    while (!text.empty()) {
        Utf8Char c = firstChar(text);
        f(c.cp, text.substr(0, c.bytes));
        text.remove_prefix(c.bytes);
    }
}

// The bytes of base64url text (the alphabet with "-" and "_", padding
// optional); nullopt for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

// `data` without a leading UTF-8 byte-order mark, which some editors put in
// front of the JSON files a user may touch.
[[nodiscard]] std::string_view stripBOM(std::string_view data);

// Appends the UTF-8 bytes of code point `cp` (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);

// A title as the service's web pages mark it up, as plain text: the inline
// tags they use (<em class="keyword">, <b>, <font>…) removed and character
// references decoded. Anything else that looks like a tag ("<3", "a<b>c" with
// an unknown tag name) is the title's own text and stays.
[[nodiscard]] std::string plainText(std::string_view marked);

}  // namespace vd
