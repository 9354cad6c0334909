#include <gtest/gtest.h>

#include "library/library.h"
#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(Sanitize, CleaningRules) {
    std::string const han100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "汉";
        return s;
    }();
    std::string const letters79(79, 'a');
    std::pair<std::string, std::string> const cases[] = {
        {"???", "___"},
        {"a/b:c*d", "a_b_c_d"},
        {"\\\"<>|", "_____"},
        {"  a \t\t b\n\nc  ", "a b c"},
        {"a\u3000\u00a0\u2028b\u0085c", "a b c"},  // Unicode white space
        {"...word...", "word"},
        {". .a. .", "a"},
        {"", "未命名"},
        {" . . ", "未命名"},
        {"..", "未命名"},
        {han100, han100.substr(0, 71 * 3)},                         // whole characters within stemMaxBytes
        {letters79 + " " + std::string(20, 'b'), letters79 + " "},  // the cut is not trimmed again
        // Controls and reordering marks from titles never reach a file name;
        // those that are white space still separate words.
        {"\x1b[31mred\x1b[0m", "[31mred[0m"},
        {"bell\x07\x7f", "bell"},
        {std::string("a\0b", 3), "ab"},
        {"a\u009b2Jb", "a2Jb"},  // C1 control sequence introducer
        {"a \x1b b", "a b"},
        {"\x1b.hidden", "hidden"},
        {"a\u202e4pm.exe", "a4pm.exe"},
        {"\u202a\u202b\u202c\u202d\u202ex\u2066\u2067\u2068\u2069\u200e\u200f\u061c", "x"},
        {"\u200b\u00e9\u0301", "\u200b\u00e9\u0301"},  // other invisible or combining characters stay
        {"\x1b\u202e", "未命名"},
        {"a\xff"
         "b",
         "a\uFFFD"
         "b"},  // invalid UTF-8 replaced
    };
    for (auto const& [in, want] : cases) EXPECT_EQ(sanitize(in), want) << in;
}

TEST(Sanitize, LongNamesStayWholeCharactersWithinTheByteLimit) {
    static_assert(stemMaxBytes == 214);
    std::string emoji;
    for (int i = 0; i < 80; ++i) emoji += "\U0001F600";  // 4 bytes each
    std::string got = sanitize(emoji);
    EXPECT_EQ(got.size(), 53u * 4);
    EXPECT_EQ(got, emoji.substr(0, 53 * 4));
    std::string ab = "ab";
    for (int i = 0; i < 100; ++i) ab += "汉";
    EXPECT_EQ(sanitize(ab), ab.substr(0, 2 + 70 * 3)) << "72 characters; a 71st 汉 would pass the byte limit";

    std::string mixed = "a";
    for (int i = 0; i < 100; ++i) mixed += "\u00e9";  // 2 bytes each: a + 79 é
    EXPECT_EQ(sanitize(mixed), mixed.substr(0, 1 + 79 * 2));
}

TEST(OutputFor, FoldersAndNames) {
    struct Case {
        ItemKind kind;
        std::string title, sub;
        std::string dir, file;
    };
    Case const cases[] = {
        {ItemKind::Video, "T", "C", "/dl/Root/C", "T.mp4"},
        {ItemKind::Video, "P01 intro", "合集 / 第一季", "/dl/Root/合集 _ 第一季", "P01 intro.mp4"},
        {ItemKind::Bangumi, "S · E", "", "/dl/Root/S", "E.mp4"},
        {ItemKind::Bangumi, "S · E · F", "", "/dl/Root/S", "E · F.mp4"},
        {ItemKind::Bangumi, " · E", "", "/dl/Root", "· E.mp4"},
        {ItemKind::Video, "S · E", "", "/dl/Root", "S · E.mp4"},
        {ItemKind::Bangumi, "1 ep", "S", "/dl/Root/S", "1 ep.mp4"},
        {ItemKind::Video, "..", "..", "/dl/Root/未命名", "未命名.mp4"},  // no way out of the root
        {ItemKind::Bangumi, "../.. · x", "", "/dl/Root/_", "x.mp4"},
    };
    // A root as downloadRoot() gives it: in the system's spelling.
    std::string const root = test::native("/dl/Root");
    for (auto const& c : cases) {
        OutputPath out = outputFor(root, c.kind, c.title, c.sub);
        EXPECT_EQ(out.Dir, test::native(c.dir)) << c.title;
        EXPECT_EQ(out.FileName, c.file) << c.title;
        EXPECT_EQ(saveDirFor(root, c.kind, c.title, c.sub), test::native(c.dir));
    }
}

TEST(OutputFor, TheRootAsTypedIsCleaned) {
    // A single video lands in the root itself; its folder must be spelt as
    // the scan and the index spell it.
    std::pair<std::string, std::string> const roots[] = {
        {"/dl//Root", "/dl/Root"},
        {"/dl/Root/.", "/dl/Root"},
        {"/dl/Root/", "/dl/Root"},
        {"/dl/./x/../Root//", "/dl/Root"},
        {"/", "/"},
    };
    Settings settings("/nonexistent/cfg");
    for (auto const& [typed, clean] : roots) {
        settings.setDownloadRoot(typed);
        std::string const root = settings.downloadRoot();
        EXPECT_EQ(outputFor(root, ItemKind::Video, "T", "").Dir, test::native(clean)) << typed;
        EXPECT_EQ(saveDirFor(root, ItemKind::Bangumi, "S · E", ""), test::native(clean == "/" ? "/S" : clean + "/S"))
            << typed;
        EXPECT_EQ(outputFor(root, ItemKind::Video, "T", "C").Dir, test::native(clean == "/" ? "/C" : clean + "/C"))
            << typed;
    }
}

}  // namespace
}  // namespace vd
