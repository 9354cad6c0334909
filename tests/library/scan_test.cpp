// The library listing over real folders, joined with a real index.
#include <map>

#include "scan_fixture.h"

namespace vd {
namespace {

TEST_F(ScanTest, SinglesAndNestedGroupsWithAnyCaseExtension) {
    touch(at("a.mp4"), 10, 1700000000);
    touch(at("b.flv"), 20, 1700000500);  // newer: listed first
    touch(at("S/e1.mp4"), 30);
    touch(at("S/Sub/x.MKV"), 40);
    touch(at("S/Sub/y.M4A"), 50);
    touch(at("S/notes.txt"));
    touch(at("S/e1.danmaku.xml"));
    touch(at("S/tmp.m4s"));
    touch(at("S/noext"));

    LibResult r = scanLibrary(root_, index_);
    EXPECT_EQ(r.Root, root_);
    EXPECT_EQ(namesOf(r.Singles), (std::vector<std::string>{"b.flv", "a.mp4"}));
    ASSERT_EQ(r.Groups.size(), 2u);
    EXPECT_EQ(r.Groups[0].Name, "S");
    EXPECT_EQ(namesOf(r.Groups[0].Items), (std::vector<std::string>{"e1.mp4"}));
    EXPECT_EQ(r.Groups[1].Name, "S/Sub");
    // A group's Size sums its items' bytes: 40 + 50 = 90.
    EXPECT_EQ(r.Groups[1].Size, 90);
    EXPECT_EQ(namesOf(r.Groups[1].Items), (std::vector<std::string>{"x.MKV", "y.M4A"}));
    LibItem const& x = r.Groups[1].Items[0];
    EXPECT_EQ(x.Path, at("S/Sub/x.MKV"));
    EXPECT_EQ(x.Group, "S/Sub");
    EXPECT_EQ(x.Size, 40);
    // This is touch's default time, since only a size was given for this file.
    EXPECT_EQ(x.ModTime, 1700000000);
    // Singles carry an empty group name.
    EXPECT_EQ(r.Singles[1].Group, "");
    EXPECT_EQ(r.Total, 5);
    EXPECT_EQ(r.Indexed, 0);
}

// A record makes an item Indexed and supplies Kind, BVID, QN and Duration. A group holding a
// Bangumi record is "bangumi", while Clips, with only a Video record, is "collection". Groups sort
// Clips before Show.
TEST_F(ScanTest, IndexDecidesKindAndCategoryInAnyLetterCase) {
    touch(at("Show/ep1.mp4"));
    touch(at("Show/ep2.mp4"));
    touch(at("Show/extra.mp4"));
    touch(at("Clips/c.mp4"));
    LibMeta ep;
    ep.Kind = ItemKind::Bangumi;
    ep.BVID = "BV1xx";
    ep.QN = 80;
    ep.Duration = 1420;
    // The index key is built from the lower-cased path; the file is not.
    index_.record(box_ / "ROOT/show/EP2.mp4", ep);
    LibMeta clip;
    clip.Kind = ItemKind::Video;
    index_.record(at("Clips/c.mp4"), clip);

    LibResult r = scanLibrary(root_, index_);
    ASSERT_EQ(r.Groups.size(), 2u);
    EXPECT_EQ(r.Groups[0].Name, "Clips");
    EXPECT_EQ(r.Groups[0].Category, "collection");
    EXPECT_EQ(r.Groups[1].Category, "bangumi");
    // Items sort as ep1.mp4, ep2.mp4, extra.mp4, so index 1 is the recorded file. ep1 at index 0
    // has no record and so no kind.
    LibItem const& e2 = r.Groups[1].Items[1];
    EXPECT_TRUE(e2.Indexed);
    EXPECT_EQ(e2.Kind, ItemKind::Bangumi);
    EXPECT_EQ(e2.BVID, "BV1xx");
    EXPECT_EQ(e2.QN, 80);
    EXPECT_EQ(e2.Duration, 1420);
    EXPECT_FALSE(r.Groups[1].Items[0].Indexed);
    EXPECT_EQ(r.Groups[1].Items[0].Kind, std::nullopt);
    EXPECT_EQ(r.Indexed, 2);
}

// Side files match the media file's name without its extension: clip.danmaku.xml and
// clip.cover.jpg belong to clip.mp4, and other.srt to other.mkv. Side files never count toward
// Total, so only the three media files do.
TEST_F(ScanTest, SideFilesBesideTheStemOnly) {
    touch(at("clip.mp4"));
    touch(at("clip.danmaku.xml"));
    touch(at("clip.cover.jpg"));
    touch(at("other.mkv"));
    touch(at("other.mkv.danmaku.xml"));  // not the stem's
    touch(at("other.srt"));
    touch(at("third.mp3"));

    LibResult r = scanLibrary(root_, index_);
    struct Want {
        std::string name;
        bool danmaku, cover, subtitle;
    };
    // Every expectation carries the name, so a failure points at its row.
    for (auto const& [name, danmaku, cover, subtitle] :
         {Want{"clip.mp4", true, true, false}, Want{"other.mkv", false, false, true},
          Want{"third.mp3", false, false, false}}) {
        std::string const& wanted = name;  // clang 14 cannot capture a structured binding
        auto it = std::find_if(r.Singles.begin(), r.Singles.end(), [&](LibItem const& i) { return i.Name == wanted; });
        ASSERT_NE(it, r.Singles.end()) << name;
        EXPECT_EQ(it->HasDanmaku, danmaku) << name;
        EXPECT_EQ(it->HasCover, cover) << name;
        EXPECT_EQ(it->HasSubtitle, subtitle) << name;
    }
    EXPECT_EQ(r.Total, 3);
}

// An .ass comment file sets HasDanmaku just as the XML one does. A bare stem.srt sets HasSubtitle,
// and stem.LANG.srt files fill Subtitles, listed ai-zh before zh-Hans although they were written
// in the other order. clip (2).mp4 has only a language file, so HasSubtitle stays false while
// Subtitles holds "en".
TEST_F(ScanTest, CommentsInEitherFormatAndSubtitlesByLanguage) {
    touch(at("clip.mp4"));
    touch(at("clip.danmaku.ass"));
    touch(at("clip.srt"));
    touch(at("clip.zh-Hans.srt"));
    touch(at("clip.ai-zh.srt"));
    touch(at("clip.x.y.srt"));         // no language of ours
    touch(at("clip.ai-zh.srt.part"));  // not a subtitle file
    touch(at("clip (2).mp4"));
    touch(at("clip (2).en.srt"));
    touch(at("clipper.en.srt"));  // another stem
    std::filesystem::create_directories(at("clip.fr.srt"));  // a folder is no file

    LibResult r = scanLibrary(root_, index_);
    std::map<std::string, LibItem> byName;
    for (auto const& it : r.Singles) byName[it.Name] = it;
    ASSERT_EQ(byName.size(), 2u);
    EXPECT_TRUE(byName["clip.mp4"].HasDanmaku) << "an ASS script is the comments too";
    EXPECT_TRUE(byName["clip.mp4"].HasSubtitle);
    EXPECT_EQ(byName["clip.mp4"].Subtitles, (std::vector<std::string>{"ai-zh", "zh-Hans"}));
    EXPECT_FALSE(byName["clip (2).mp4"].HasSubtitle);
    EXPECT_EQ(byName["clip (2).mp4"].Subtitles, std::vector<std::string>{"en"});
}

// Group Size is exact bytes: 10 × 921600 = 9216000. TotalMB rounds each file down to whole MiB
// before summing, so ten 900 KiB files add nothing although together they pass 8 MiB.
TEST_F(ScanTest, WholeMiBPerFile) {
    for (int i = 0; i < 10; ++i) touch(at("G/f" + std::to_string(i) + ".mp4"), 900 * 1024);
    touch(at("big.aac"), 3 * 1048576 - 1);
    LibResult r = scanLibrary(root_, index_);
    EXPECT_EQ(r.Groups[0].Size, 9216000);
    EXPECT_EQ(r.TotalMB, 2);  // 0 for each small file, 2 for the big one
}

// An empty folder, a missing one and an empty string give the same zero result. Empty lists encode
// as null rather than [], and root echoes the input unchanged.
TEST_F(ScanTest, EmptyOrMissingRootAsJSON) {
    std::filesystem::create_directories(box_ / "Empty");
    for (auto const& root : {box_ / "Empty", box_ / "Missing", std::string()}) {
        json::Value v = toJSON(scanLibrary(root, index_));
        EXPECT_EQ(json::encode(v), R"({"groups":null,"singles":null,"total":0,"totalMb":0,"root":)" +
                                       json::encode(json::Value(root)) + R"(,"indexed":0,"setAside":null})");
    }
}

// Fixes the key order of a group and of an item. An unrecorded item shows kind "", zero numbers
// and indexed false, and its empty subtitles encode as [], unlike the top-level lists.
TEST_F(ScanTest, JSONKeysInOrder) {
    touch(at("G/a.mp4"), 5, 1700000001);
    json::Value v = toJSON(scanLibrary(root_, index_));
    EXPECT_EQ(json::encode(v["groups"][0]),
              R"({"name":"G","category":"collection","size":5,"items":[{"name":"a.mp4","path":)" +
                  json::encode(json::Value(at("G/a.mp4"))) +
                  R"(,"size":5,"modTime":1700000001,"group":"G","kind":"","bvid":"","qn":0,"duration":0,)"
                  R"("indexed":false,"hasDanmaku":false,"hasCover":false,"hasSubtitle":false,"subtitles":[]}]})");
    EXPECT_TRUE(v["singles"].is_null());
}

// The root is given with a ".." step and a trailing slash, yet item paths come out as at() spells
// them and still meet the record made under that spelling.
TEST_F(ScanTest, RootInAnotherSpellingStillMeetsTheIndex) {
    touch(at("x.mp4"));
    LibMeta m;
    m.Kind = ItemKind::Video;
    index_.record(at("x.mp4"), m);
    LibResult r = scanLibrary(box_ / "cfg/../Root/", index_);
    ASSERT_EQ(r.Singles.size(), 1u);
    EXPECT_EQ(r.Singles[0].Path, at("x.mp4"));
    EXPECT_TRUE(r.Singles[0].Indexed);
}

// For each unclean spelling, the index is reset, the root is cleaned as the settings do, and the
// file and its danmaku and cover side files are placed where outputFor puts a Video item, then
// recorded. The scan must find one indexed Single at Root/single.mp4 with both side files, so
// placement, cleaning, index key and scan all agree.
TEST_F(ScanTest, ASingleVideoSavedUnderARootTypedUncleanIsIndexedWithItsExtras) {
    for (std::string typed : {root_ + "//", root_ + "/.", box_.path().string() + "//Root", root_ + "/../Root/"}) {
        SCOPED_TRACE(typed);
        writeAll(box_ / "cfg/library.json", "{}");
        index_.load(box_ / "cfg/library.json");
        // As the settings give the root typed.
        std::string const root = cleanFolderPath(typed);
        // As the pipeline saves an item: the file, its extras, its record.
        OutputPath out = outputFor(root, ItemKind::Video, "single", "");
        std::string const path = test::native(out.Dir + "/" + out.FileName);
        touch(path);
        touch(out.Dir + "/single" + std::string(danmakuSuffix));
        touch(out.Dir + "/single" + std::string(coverSuffix));
        LibMeta m;
        m.Kind = ItemKind::Video;
        m.BVID = "BV1";
        index_.record(path, m);

        LibResult r = scanLibrary(root, index_);
        ASSERT_EQ(r.Singles.size(), 1u);
        EXPECT_TRUE(r.Groups.empty());
        LibItem const& item = r.Singles[0];
        EXPECT_EQ(item.Path, at("single.mp4"));
        EXPECT_TRUE(item.Indexed);
        EXPECT_EQ(item.Kind, ItemKind::Video);
        EXPECT_TRUE(item.HasDanmaku);
        EXPECT_TRUE(item.HasCover);
    }
}

}  // namespace
}  // namespace vd
