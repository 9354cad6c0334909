#include <gtest/gtest.h>

#include "common/strings.h"

namespace vd {
namespace {

TEST(TrimSpace, UsesUnicodeWhiteSpace) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\f a b \n", "a b"},
        {"\u3000全角空格\u3000", "全角空格"},
        {"\u00a0nbsp\u0085", "nbsp"},
        {"\u2028x\u2029", "x"},
        {"\u200bzero-width\u200b", "\u200bzero-width\u200b"},  // not white space
        {"中文", "中文"},
    };
    for (auto const& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

TEST(ToValidUtf8, ReplacesEachBadByte) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"ok", "ok"},
        {"", ""},
        {"\xe4\xb8\xad", "\xe4\xb8\xad"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a\xc0\x80z", "a\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"x\xff", "x\xEF\xBF\xBD"},
    };
    for (auto const& [in, out] : cases) {
        EXPECT_EQ(toValidUtf8(in), out) << in;
        EXPECT_EQ(isValidUtf8(in), in == out) << in;
    }
}

TEST(StripBOM, OnlyALeadingMark) {
    EXPECT_EQ(stripBOM("\xEF\xBB\xBF{}"), "{}");
    EXPECT_EQ(stripBOM("\xEF\xBB\xBF"), "");
    EXPECT_EQ(stripBOM("\xEF\xBB"), "\xEF\xBB");
    EXPECT_EQ(stripBOM("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

}  // namespace
}  // namespace vd
