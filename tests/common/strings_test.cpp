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
    EXPECT_EQ(toValidUtf8("ok"), "ok");
    EXPECT_EQ(toValidUtf8("\xe4\xb8\xad"), "\xe4\xb8\xad");
    EXPECT_EQ(toValidUtf8("\xe4\xb8"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(toValidUtf8("a\xc0\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace vd
