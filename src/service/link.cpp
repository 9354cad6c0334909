#include <limits>

#include <re2/re2.h>

#include "common/strings.h"
#include "service/service.h"

namespace vd {
namespace {

// Latin-1 mode keeps (?i) and \b to ASCII: in UTF-8 mode the case folding
// would let the Kelvin sign or the long s stand for k and s inside an id.
// Every byte of a multi-byte character is then a non-word character, which is
// what an ASCII word boundary means for UTF-8 text.
RE2::Options patternOptions() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

RE2 const& bvPattern() {
    static RE2 const re(R"((?i)\b(BV[0-9A-Za-z]{10})\b)", patternOptions());
    return re;
}

RE2 const& epPattern() {
    static RE2 const re(R"((?i)ep(\d{4,}))", patternOptions());
    return re;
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

// Compiled at start-up rather than on the first paste.
[[maybe_unused]] bool const patternsReady = (bvPattern(), epPattern(), true);

}  // namespace

Result<Link> ParseLink(std::string_view text) {
    std::string s = trimSpace(text);
    if (s.empty()) return fail("链接为空");
    re2::StringPiece in(s.data(), s.size());
    re2::StringPiece id;
    if (RE2::PartialMatch(in, bvPattern(), &id)) return Link{"video", std::string(id.data(), id.size()), 0};
    re2::StringPiece digits;
    if (RE2::PartialMatch(in, epPattern(), &digits))
        return Link{"bangumi", "", clampedDecimal(std::string_view(digits.data(), digits.size()))};
    return fail("无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）");
}

}  // namespace vd
