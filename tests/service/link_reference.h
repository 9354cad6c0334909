// The two patterns the link recogniser stands for, run by RE2 with the
// options the program used them with (Latin-1, so that case and word
// boundaries stay ASCII). The test and the fuzz target both hold the
// recogniser against these.
#pragma once

#include <optional>
#include <string_view>

#include <re2/re2.h>

namespace vd::test {

inline RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

struct LinkReference {
    RE2 const bv{R"((?i)\b(BV[0-9A-Za-z]{10})\b)", latin1()};
    RE2 const ep{R"((?i)ep(\d{4,}))", latin1()};
};

// RE2's capture, as a view into `text`.
inline std::optional<std::string_view> re2Match(RE2 const& re, std::string_view text) {
    re2::StringPiece capture;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture)) return std::nullopt;
    return std::string_view(capture.data(), capture.size());
}

}  // namespace vd::test
