#include <limits>

#include "common/strings.h"
#include "service/service.h"

namespace vd {
namespace {

// ASCII only: a byte of a multi-byte UTF-8 character is never a letter, a
// digit or a word character, so no other script's letters can stand in an id
// and an id right after a CJK character still begins at a word boundary.
bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isWordChar(char c) {
    return isAsciiAlnum(c) || c == '_';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool equalsIgnoringCase(char c, char lower) {
    return c == lower || c == lower - ('a' - 'A');
}

// Reads a run of ASCII digits; a value past 64 bits is taken as the largest.
std::int64_t clampedDecimal(std::string_view digits) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (v > (max - d) / 10) return max;
        v = v * 10 + d;
    }
    return v;
}

constexpr size_t bvidLength = 12;  // "BV" and ten letters or digits
constexpr size_t minEpisodeDigits = 4;

}  // namespace

std::optional<std::string_view> findBvid(std::string_view text) {
    // Every start is tried once and looks at most 13 bytes ahead.
    for (size_t i = 0; i + bvidLength <= text.size(); ++i) {
        if (!equalsIgnoringCase(text[i], 'b') || !equalsIgnoringCase(text[i + 1], 'v')) continue;
        if (i > 0 && isWordChar(text[i - 1])) continue;
        size_t end = i + 2;
        while (end < i + bvidLength && isAsciiAlnum(text[end])) ++end;
        if (end < i + bvidLength) continue;
        if (end < text.size() && isWordChar(text[end])) continue;
        return text.substr(i, bvidLength);
    }
    return std::nullopt;
}

std::optional<std::string_view> findEpisodeDigits(std::string_view text) {
    for (size_t i = 0; i + 2 + minEpisodeDigits <= text.size(); ++i) {
        if (!equalsIgnoringCase(text[i], 'e') || !equalsIgnoringCase(text[i + 1], 'p')) continue;
        size_t end = i + 2;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end - (i + 2) >= minEpisodeDigits) return text.substr(i + 2, end - (i + 2));
        // A run too short here is too short from any start inside it: none
        // of its digits is an "e".
        i = end > i + 2 ? end - 1 : i;
    }
    return std::nullopt;
}

Result<Link> ParseLink(std::string_view text) {
    std::string s = trimSpace(text);
    if (s.empty()) return fail("链接为空");
    if (auto id = findBvid(s)) return Link{ItemKind::Video, std::string(*id), 0};
    if (auto digits = findEpisodeDigits(s)) return Link{ItemKind::Bangumi, "", clampedDecimal(*digits)};
    return fail("无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）");
}

}  // namespace vd
