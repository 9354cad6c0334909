#include "common/strings.h"

#include <utf8proc.h>

namespace vd {
namespace {

bool isSpaceCp(utf8proc_int32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
            return true;
        default:
            break;
    }
    if (c < 0x100) return false;
    auto cat = utf8proc_category(c);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

bool isValidUtf8(std::string_view in) {
    auto const* p = reinterpret_cast<utf8proc_uint8_t const*>(in.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(in.size());
    while (left > 0) {
        if (*p < 0x80) {
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

std::string toValidUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    auto const* p = reinterpret_cast<utf8proc_uint8_t const*>(in.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(in.size());
    while (left > 0) {
        if (*p < 0x80) {
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out.append("\xEF\xBF\xBD");
            ++p;
            --left;
            continue;
        }
        out.append(reinterpret_cast<char const*>(p), static_cast<size_t>(n));
        p += n;
        left -= n;
    }
    return out;
}

std::string trimSpace(std::string_view in) {
    auto const* base = reinterpret_cast<utf8proc_uint8_t const*>(in.data());
    auto size = static_cast<utf8proc_ssize_t>(in.size());
    utf8proc_ssize_t start = 0;
    while (start < size) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(base + start, size - start, &cp);
        if (n <= 0 || !isSpaceCp(cp)) break;
        start += n;
    }
    // Scan forward, remembering where the last non-space character ended, so
    // that multi-byte sequences are never split when trimming the end.
    utf8proc_ssize_t end = start;
    utf8proc_ssize_t pos = start;
    while (pos < size) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(base + pos, size - pos, &cp);
        if (n <= 0) {
            pos += 1;
            end = pos;
            continue;
        }
        pos += n;
        if (!isSpaceCp(cp)) end = pos;
    }
    return std::string(in.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

bool isUnicodeSpace(char32_t c) {
    return isSpaceCp(static_cast<utf8proc_int32_t>(c));
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

Utf8Char firstChar(std::string_view text) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<utf8proc_uint8_t const*>(text.data()),
                                          static_cast<utf8proc_ssize_t>(text.size()), &cp);
    if (n <= 0) return {};
    return {cp, static_cast<std::size_t>(n)};
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '-'             ? 62
                : c == '_'             ? 63
                                       : -1;
        if (v < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
        }
    }
    // Six bits left over can only come from a text cut in the middle.
    if (count >= 6) return std::nullopt;
    return out;
}

std::string_view stripBOM(std::string_view data) {
    if (data.size() >= 3 && data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    return data;
}

}  // namespace vd
