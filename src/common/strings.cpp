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

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// The inline tags of the service's marked-up titles.
bool isInlineTag(std::string_view name) {
    static constexpr std::string_view known[] = {"b",    "i",    "u",   "s",   "em",  "strong", "span",
                                                 "font", "mark", "sup", "sub", "br",  "strike", "del"};
    for (auto k : known)
        if (equalFoldAscii(k, name)) return true;
    return false;
}

// The length of the inline tag at the start of `s` ("<em class=...>",
// "</b>", "<br/>"), or 0 when it is not one.
std::size_t inlineTagAt(std::string_view s) {
    std::size_t i = 1;
    if (i < s.size() && s[i] == '/') ++i;
    std::size_t const nameAt = i;
    while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
    if (!isInlineTag(s.substr(nameAt, i - nameAt))) return 0;
    if (i < s.size() && s[i] != '>' && s[i] != ' ' && s[i] != '/') return 0;
    // Attributes end at the first ">" outside quotes; a tag never spans more
    // than a line's worth of text.
    char quote = 0;
    for (; i < s.size() && i < 512; ++i) {
        char const c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            return 0;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return 0;
}

// The character reference at the start of `s` ("&amp;", "&#39;", "&#x4E2D;"):
// its length, and what it stands for; length 0 when it is none or stands for
// a character no title may hold (a control, a surrogate, beyond Unicode).
std::size_t referenceAt(std::string_view s, std::string& out) {
    auto const semi = s.find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 10) return 0;
    std::string_view const body = s.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char32_t> named[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xA0}};
    for (auto const& [name, cp] : named)
        if (body == name) {
            appendUtf8(out, cp);
            return semi + 1;
        }
    if (body[0] != '#') return 0;
    bool const hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return 0;
    char32_t cp = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) return 0;
        cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
        if (cp > 0x10FFFF) return 0;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || (cp >= 0xD800 && cp < 0xE000)) return 0;
    appendUtf8(out, cp);
    return semi + 1;
}

}  // namespace

std::string plainText(std::string_view marked) {
    std::string out;
    out.reserve(marked.size());
    while (!marked.empty()) {
        std::size_t used = 0;
        if (marked[0] == '<') {
            used = inlineTagAt(marked);
        } else if (marked[0] == '&') {
            used = referenceAt(marked, out);
        }
        if (used == 0) {
            out += marked[0];
            used = 1;
        }
        marked.remove_prefix(used);
    }
    return out;
}

}  // namespace vd
