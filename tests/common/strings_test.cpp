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

TEST(PlainText, DropsTheServicesInlineMarkupOnly) {
    struct Case {
        std::string_view in, out;
    };
    for (auto [in, out] : std::initializer_list<Case>{
             {"<em class=\"keyword\">原神</em> 实况", "原神 实况"},
             {"<b>第一集</b>&nbsp;启程", "第一集\u00A0启程"},
             {"Tom &amp; Jerry &lt;3 &#39;s&#x4E2D;", "Tom & Jerry <3 's中"},
             {"<font color='red'>红</font><br/>字", "红字"},
             // Double escapes are undone once: the title said "&lt;".
             {"&amp;lt;", "&lt;"},
             // The title's own text: not a known tag, unclosed, or no reference.
             {"a<b c<d", "a<b c<d"},
             {"<script>x</script>", "<script>x</script>"},
             {"<3 & <bold>", "<3 & <bold>"},
             {"&unknown; &#; &#x110000; &#0; &#xD800; &#12", "&unknown; &#; &#x110000; &#0; &#xD800; &#12"},
             {"<b title=\"a>b\">t</b>", "t"},
         })
        EXPECT_EQ(plainText(in), out) << in;
}

}  // namespace
}  // namespace vd
