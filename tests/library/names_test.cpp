/*
 * Tests for the naming functions. sanitize turns a title into a file-name stem; outputFor,
 * saveDirFor and nameFor pick a folder and file name under a root; uniquePath numbers a name that
 * is taken; name templates are first checked, then filled. The length limits fit together:
 * stemMaxBytes for a cleaned stem, numberingMaxBytes for what numbering adds, tempSuffixMaxBytes
 * for the suffix carried while a file is written, and nameMaxBytes for a whole name. The tests
 * check that every name derived for an item fits nameMaxBytes and that any cut falls at a whole
 * UTF-8 character.
 */
#include <gtest/gtest.h>

#include "common/paths.h"
#include "library/names.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(Sanitize, CleaningRules) {
    // 100 three-byte characters, 300 bytes: more than the byte limit.
    std::string const han100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "汉";
        return s;
    }();
    // With the space and 20 letters it is only 100 bytes, so the cut after 80 characters shows a
    // limit on characters as well as on bytes.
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
    // Pins the limit the sums below are worked from.
    static_assert(stemMaxBytes == 214);
    std::string emoji;
    for (int i = 0; i < 80; ++i) emoji += "\U0001F600";  // 4 bytes each
    std::string got = sanitize(emoji);
    // 53 x 4 = 212 fits; a 54th emoji would make 216.
    EXPECT_EQ(got.size(), 53u * 4);
    EXPECT_EQ(got, emoji.substr(0, 53 * 4));
    std::string ab = "ab";
    for (int i = 0; i < 100; ++i) ab += "汉";
    EXPECT_EQ(sanitize(ab), ab.substr(0, 2 + 70 * 3)) << "72 characters; a 71st 汉 would pass the byte limit";

    std::string mixed = "a";
    for (int i = 0; i < 100; ++i) mixed += "\u00e9";  // 2 bytes each: a + 79 é
    // Only 159 bytes, yet cut: "a" plus 79 é is 80 characters, the character limit.
    EXPECT_EQ(sanitize(mixed), mixed.substr(0, 1 + 79 * 2));
}

TEST(OutputFor, FoldersAndNames) {
    struct Case {
        ItemKind kind;
        std::string title, sub;
        std::string dir, file;
    };
    // Episodes split at the first " · " into a series folder and a file; an empty series gives no
    // folder, and a video is never split. ".." becomes 未命名, and "../.." becomes "_" once "/" is
    // replaced and the dots are trimmed.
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
        // saveDirFor must agree with outputFor's folder.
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
    for (auto const& [typed, clean] : roots) {
        // Doubled separators, "." and ".." steps and a trailing separator are removed; "/" stays
        // "/", and a child joins it without a doubled separator.
        std::string const root = cleanFolderPath(typed);
        EXPECT_EQ(outputFor(root, ItemKind::Video, "T", "").Dir, test::native(clean)) << typed;
        EXPECT_EQ(saveDirFor(root, ItemKind::Bangumi, "S · E", ""), test::native(clean == "/" ? "/S" : clean + "/S"))
            << typed;
        EXPECT_EQ(outputFor(root, ItemKind::Video, "T", "C").Dir, test::native(clean == "/" ? "/C" : clean + "/C"))
            << typed;
    }
}

TEST(UniquePath, NumbersFreeNames) {
    test::Sandbox box;
    auto dir = box.path().string();
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string want;
    };
    // Numbers start at 2 and go before the last dot only, so "v1.2 final" keeps its inner dot.
    Case const cases[] = {
        {{}, "a.mp4", "a.mp4"},
        {{"a.mp4"}, "a.mp4", "a (2).mp4"},
        {{"a.mp4", "a (2).mp4"}, "a.mp4", "a (3).mp4"},
        {{"noext"}, "noext", "noext (2)"},
        {{"v1.2 final.mp4"}, "v1.2 final.mp4", "v1.2 final (2).mp4"},
    };
    for (auto const& c : cases) {
        // Each case starts from an empty folder holding only its own existing names.
        test::fs::remove_all(box.path());
        test::fs::create_directories(box.path());
        for (auto const& e : c.existing) test::writeAll(box.path() / e, "");
        EXPECT_EQ(uniquePath(dir, c.name), (box.path() / c.want).string()) << c.name;
    }
}

// Whether `s` is whole UTF-8 characters.
bool wholeUtf8(std::string const& s) {
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: below 0x80 one byte, from 0xC0 two, from 0xE0 three,
        // from 0xF0 four; a continuation byte in lead position gives 0 and fails.
        size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST(UniquePath, EveryNameWrittenForAnItemFitsTheNameLimit) {
    test::Sandbox box;
    std::string const root = box.path().string();
    auto repeat = [](std::string_view unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += unit;
        return s;
    };
    std::string const titles[] = {
        repeat("汉", 80),                   // the longest title the page sends in three-byte characters
        repeat("字", 200),                  // longer than any cut
        "P01 " + repeat("\U0001F600", 80),  // four-byte characters after a label
        repeat("é", 79) + repeat("汉", 40),
    };
    // A temporary suffix of the full allowance, as a finished video's name
    // carries while it is written.
    std::string const temp = ".part-" + std::string(tempSuffixMaxBytes - 6, 'f');
    enum class Taken { None, Plain, AllNumbers };
    for (auto const& title : titles) {
        // Free, plain name taken, and every number from 2 to 999 taken, which forces the
        // time-stamp fallback.
        for (Taken taken : {Taken::None, Taken::Plain, Taken::AllNumbers}) {
            SCOPED_TRACE(title.substr(0, 12) + " taken " + std::to_string(static_cast<int>(taken)));
            OutputPath out = outputFor(root, ItemKind::Video, title, "");
            test::fs::remove_all(box.path());
            test::fs::create_directories(pathOf(out.Dir));
            // The stem outputFor chose, which numbering may extend but must never shorten.
            std::string const stem = out.FileName.substr(0, out.FileName.size() - videoExtension.size());
            if (taken != Taken::None) test::writeAll(pathOf(out.Dir) / pathOf(out.FileName), "");
            if (taken == Taken::AllNumbers)
                for (int n = 2; n <= 999; ++n)
                    test::writeAll(pathOf(out.Dir) / pathOf(stem + " (" + std::to_string(n) + ").mp4"), "");

            std::string video = uniquePath(out.Dir, out.FileName);
            std::string name = textOf(pathOf(video).filename());
            ASSERT_TRUE(name.ends_with(videoExtension)) << name;
            EXPECT_TRUE(name.starts_with(stem)) << "the stem is never cut for a name from outputFor";
            if (taken == Taken::AllNumbers) {
                // With all numbers taken, the added text is exactly numberingMaxBytes long.
                EXPECT_EQ(name.size(), stem.size() + numberingMaxBytes + videoExtension.size()) << "the time stamp";
            }
            std::string itemStem = video.substr(0, video.size() - videoExtension.size());
            // The video, the video while it is written, and its danmaku and cover files must each
            // fit the limit; writing each one lets the file system confirm it.
            for (std::string const& path :
                 {video, video + temp, itemStem + std::string(danmakuSuffix), itemStem + std::string(coverSuffix)}) {
                std::string file = textOf(pathOf(path).filename());
                EXPECT_LE(file.size(), nameMaxBytes) << file;
                // The file system has the last word.
                test::writeAll(path, "x");
                EXPECT_EQ(test::readAll(path), "x") << file;
            }
        }
    }
}

TEST(UniquePath, ANameTooLongForItsNumberingIsCutToWholeCharacters) {
    test::Sandbox box;
    auto dir = box.path().string();
    std::string stem;
    // With ".mp4" the name is 244 bytes, and room for the numbering and the temporary suffix must
    // come out of the stem.
    for (int i = 0; i < 80; ++i) stem += "汉";  // 240 bytes, longer than any name from outputFor
    std::string const name = stem + ".mp4";
    // Each name chosen is then taken, so the next one is numbered.
    for (std::string numbering : {"", " (2)", " (3)"}) {
        std::string got = textOf(pathOf(uniquePath(dir, name)).filename());
        EXPECT_LE(got.size() + tempSuffixMaxBytes, nameMaxBytes) << got;
        EXPECT_TRUE(wholeUtf8(got)) << got;
        EXPECT_TRUE(got.ends_with(numbering + ".mp4")) << got;
        EXPECT_TRUE(stem.starts_with(got.substr(0, got.size() - numbering.size() - 4))) << got;
        // No more is cut than the limit asks: one more character would not fit.
        EXPECT_GT(got.size() + 3 + tempSuffixMaxBytes, nameMaxBytes) << got;
        // Taking the chosen name forces the next call to number.
        test::writeAll(box.path() / pathOf(got), "");
    }
}

TEST(NameTemplate, OnlyKnownFieldsPairedBracesNoFoldersAndABoundedLength) {
    struct Case {
        std::string tmpl;
        std::string error;  // the start of the refusal; empty: taken
    };
    // An empty error means accepted. "{title}" is 7 bytes, so a template of exactly
    // nameTemplateMaxBytes is accepted and one byte more is refused. "{{" is not an escape.
    Case const cases[] = {
        {"{title}", ""},
        {"{ordinal} {title} - {part} [{bvid}] {tier} {date} {owner} {list}", ""},
        {"前缀{title}", ""},
        {"plain", "命名模板至少要用一个字段"},
        {"", "命名模板至少要用一个字段"},
        {"{name}", "命名模板里有不认识的字段 {name}"},
        {"{Title}", "命名模板里有不认识的字段 {Title}"},
        {"{title", "命名模板里有没配对的「{」"},
        {"title}", "命名模板里有多余的「}」"},
        {"{{title}}", "命名模板里有不认识的字段 {{title}"},
        {"{list}/{title}", "命名模板只决定文件名"},
        {"{list}\\{title}", "命名模板只决定文件名"},
        {"{title}" + std::string(nameTemplateMaxBytes - 7, 'x'), ""},
        {"{title}" + std::string(nameTemplateMaxBytes - 6, 'x'), "命名模板太长"},
    };
    for (auto const& c : cases) {
        auto checked = checkNameTemplate(c.tmpl);
        if (c.error.empty())
            EXPECT_TRUE(checked) << c.tmpl << ": " << checked.error().text();
        else
            EXPECT_TRUE(!checked && checked.error().text().starts_with(c.error))
                << c.tmpl << ": " << (checked ? std::string("taken") : checked.error().text());
    }
}

TEST(NameTemplate, FieldsAreFilledPaddedAndCleaned) {
    NameFields f;
    f.Title = "标题";
    f.Part = "第二集";
    f.Ordinal = 7;
    // A count of 1000 has four digits, so ordinals pad to four: 7 gives "0007".
    f.Count = 1000;
    f.Owner = "UP/主";
    f.BVID = "BV1QdNneVETC";
    f.Tier = "1080P";
    f.Date = 1700000000;  // 2023-11-14 22:13 UTC: the 15th in China
    f.List = "收藏夹";
    struct Case {
        std::string tmpl;
        NameFields fields;
        std::string stem;
    };
    NameFields braces = f;
    braces.Title = "{part} 原样";
    NameFields none;
    none.Title = "t";
    NameFields wide = f;
    wide.Ordinal = 12345;  // beyond the count: its own width
    NameFields lateDay = f;
    lateDay.Date = 1699977599;  // 15:59:59 UTC on the 14th is 23:59:59 in China
    NameFields nextDay = f;
    nextDay.Date = 1699977600;  // a second later it is the 15th there
    // Each field is cleaned on its own ("UP/主" becomes "UP_主"), and so is the literal text. Empty
    // or zero fields give nothing, and a stem left empty becomes 未命名.
    Case const cases[] = {
        {"{ordinal} {title}", f, "0007 标题"},
        {"{title} - {part}", f, "标题 - 第二集"},
        {"{owner} {bvid} {tier}", f, "UP_主 BV1QdNneVETC 1080P"},
        {"{date} {list}", f, "2023-11-15 收藏夹"},
        {"{date}", lateDay, "2023-11-14"},
        {"{date}", nextDay, "2023-11-15"},
        {"{ordinal}", wide, "12345"},
        {"{title}", braces, "{part} 原样"},  // a field's own text is never read as a field
        {"{ordinal}{date}{part}{title}", none, "t"},
        {"{title}?*", f, "标题__"},
        {"{part}", none, "未命名"},
    };
    for (auto const& c : cases) EXPECT_EQ(fillNameTemplate(c.tmpl, c.fields), c.stem) << c.tmpl;
    // True only when the template uses {tier}.
    EXPECT_TRUE(templateNamesTier("{title} {tier}"));
    EXPECT_FALSE(templateNamesTier("{title}"));
}

TEST(NameFor, ThePlainRuleIsOutputForAndListsAndTemplatesLayOnTop) {
    std::string const root = test::native("/dl/Root");
    NameFields f;
    f.Title = "T";
    f.Ordinal = 3;
    f.Count = 12;
    struct Case {
        std::string what;
        NamingRule rule;
        NameRequest request;
        std::string dir, file;
    };
    // The list folder goes between the root and the sub-folder only when the rule's flag is set; a
    // template replaces the stem only. With Count 12, ordinal 3 pads to "03".
    Case const cases[] = {
        {"plain, no list", {"", true}, {ItemKind::Video, "P01 a", "Coll", "", f}, "/dl/Root/Coll", "P01 a.mp4"},
        {"plain, in a list", {"", true}, {ItemKind::Video, "T", "", "我的/收藏", f}, "/dl/Root/我的_收藏", "T.mp4"},
        {"list folders off", {"", false}, {ItemKind::Video, "T", "", "我的收藏", f}, "/dl/Root", "T.mp4"},
        {"a template", {"{ordinal} {title}", true}, {ItemKind::Video, "P01 a", "Coll", "L", f}, "/dl/Root/L/Coll",
         "03 T.mp4"},
        {"an episode keeps its series' folder", {"", true}, {ItemKind::Bangumi, "S · E", "", "L", f}, "/dl/Root/L/S",
         "E.mp4"},
        {"a list named .. stays under the root", {"", true}, {ItemKind::Video, "T", "", "..", f}, "/dl/Root/未命名",
         "T.mp4"},
    };
    for (auto const& c : cases) {
        OutputPath out = nameFor(root, c.rule, c.request);
        EXPECT_EQ(out.Dir, test::native(c.dir)) << c.what;
        EXPECT_EQ(out.FileName, c.file) << c.what;
        // With no template and no list, nameFor must give exactly what outputFor gives.
        if (c.rule.Template.empty() && c.request.List.empty()) {
            OutputPath plain = outputFor(root, c.request.Kind, c.request.Title, c.request.SubFolder);
            EXPECT_EQ(out.Dir, plain.Dir) << c.what;
            EXPECT_EQ(out.FileName, plain.FileName) << c.what;
        }
    }
    // The root itself when the list is empty or list folders are off.
    EXPECT_EQ(listFolderFor(root, {"", true}, ""), root);
    EXPECT_EQ(listFolderFor(root, {"", false}, "L"), root);
    EXPECT_EQ(listFolderFor(root, {"", true}, "L"), test::native("/dl/Root/L"));
}

TEST(StemOf, UpToTheLastDotOfTheLastElement) {
    // Only the last element's last dot counts; a dot in a folder name does not, and a backslash
    // separates elements as well.
    std::pair<std::string, std::string> const cases[] = {
        {"/a/b.mp4", "/a/b"},         {"/a/v1.2 final.mp4", "/a/v1.2 final"},
        {"/a.d/noext", "/a.d/noext"}, {"C:\\a.d\\noext", "C:\\a.d\\noext"},
        {"noext", "noext"},
    };
    for (auto const& [path, stem] : cases) EXPECT_EQ(stemOf(path), stem) << path;
}

TEST(TierMarked, TheTierBeforeTheExtensionWithinTheStemLimit) {
    EXPECT_EQ(tierMarked("P01 启程.mp4", "1080P"), "P01 启程 [1080P].mp4");
    EXPECT_EQ(tierMarked("曲.m4a", "Hi-Res 无损"), "曲 [Hi-Res 无损].m4a");
    EXPECT_EQ(tierMarked("a.b.mp4", "4K"), "a.b [4K].mp4");
    // 71 three-byte characters fill the stem: the mark takes the place of
    // the last ones, whole characters only.
    std::string longest;
    for (int i = 0; i < 71; ++i) longest += "汉";
    std::string const got = tierMarked(sanitize(longest) + ".mp4", "1080P60");
    // 71 characters are 213 bytes, and " [1080P60]" adds 10: 213 + 10 = 223 is over 214. 68
    // characters give 204 + 10 = 214, while 69 would give 217.
    EXPECT_EQ(got, longest.substr(0, 68 * 3) + " [1080P60].mp4");
    EXPECT_LE(stemOf(got).size(), stemMaxBytes);
}

}  // namespace
}  // namespace vd
