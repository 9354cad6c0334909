#include <gtest/gtest.h>

#include "library/library.h"
#include "settings/settings.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using test::readAll;
using test::writeAll;

LibMeta meta(std::int64_t cid, std::string title = "t") {
    LibMeta m;
    m.Kind = "video";
    m.BVID = "BV1QdNneVETC";
    m.AID = 113957286594731;
    m.CID = cid;
    m.Title = std::move(title);
    m.Owner = "o";
    m.QN = 80;
    m.Duration = 60;
    m.SavedAt = 1739361600;
    return m;
}

// Each test gets its own configuration folder and download root. The index
// is process-wide, so each test starts by loading an empty file of its own.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setConfigDirOverride(box_ / "Cfg");
        setDownloadRoot(box_ / "Root Dir");
        writeAll(file(), "{}");
        loadLibrary();
    }
    std::string file() const { return box_ / "Cfg/library.json"; }
    test::Sandbox box_;
};

TEST_F(LibraryTest, RecordsAndFindsPathsInAnyLetterCase) {
    std::string const a = box_ / "Root Dir/Ünïcode/Äb.mp4";
    recordLibrary(a, meta(1));
    recordLibrary(a, meta(2));  // replaces
    auto found = lookupLibrary(box_ / "ROOT DIR/ünÏCODE/äB.MP4");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->CID, 2);
    EXPECT_FALSE(lookupLibrary(box_ / "Root Dir/other.mp4"));
}

TEST_F(LibraryTest, FileFormat) {
    recordLibrary("/Z/<b>&.mp4", meta(7, "a<b>&c"));
    recordLibrary("/A/x.mp4", meta(8));
    std::string const want = R"({
 "/a/x.mp4": {
  "kind": "video",
  "bvid": "BV1QdNneVETC",
  "epid": 0,
  "aid": 113957286594731,
  "cid": 8,
  "title": "t",
  "owner": "o",
  "qn": 80,
  "duration": 60,
  "savedAt": 1739361600
 },
 "/z/\u003cb\u003e\u0026.mp4": {
  "kind": "video",
  "bvid": "BV1QdNneVETC",
  "epid": 0,
  "aid": 113957286594731,
  "cid": 7,
  "title": "a\u003cb\u003e\u0026c",
  "owner": "o",
  "qn": 80,
  "duration": 60,
  "savedAt": 1739361600
 }
})";
    EXPECT_EQ(readAll(file()), want);
    EXPECT_EQ(test::fs::status(file()).permissions() & test::fs::perms::all,
              test::fs::perms::owner_read | test::fs::perms::owner_write);
    EXPECT_EQ(encodeLibrary({}), "{}");
}

TEST_F(LibraryTest, LoadingToleratesBadFiles) {
    struct Case {
        std::string what;
        std::string content;
        bool holdsRecord;
    };
    Case const cases[] = {
        {"byte-order mark, unknown and missing keys, other key case",
         "\xEF\xBB\xBF{\"/r/a.mp4\": {\"CID\": 5, \"extra\": [1], \"title\": \"x\"}}", true},
        {"null", "null", false},
        {"not JSON", "{\"/r/a.mp4\": {", false},
        {"wrong type", "{\"/r/a.mp4\": {\"cid\": \"5\"}}", false},
        {"array", "[]", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        writeAll(file(), c.content);
        loadLibrary();
        auto found = lookupLibrary("/R/A.mp4");
        EXPECT_EQ(found.has_value(), c.holdsRecord);
        if (found) {
            EXPECT_EQ(found->CID, 5);
            EXPECT_EQ(found->Title, "x");
        }
        if (!c.holdsRecord) {
            // The next record replaces the broken file with a readable one.
            recordLibrary("/r/b.mp4", meta(9));
            EXPECT_NE(readAll(file()).find("\"/r/b.mp4\""), std::string::npos);
            EXPECT_EQ(readAll(file()).find("/r/a.mp4"), std::string::npos);
        }
        writeAll(file(), "{}");
        loadLibrary();
    }
}

TEST_F(LibraryTest, MarkDownloadedByContentIdOrByName) {
    std::string const dir = box_ / "Root Dir/Coll";
    writeAll(dir + "/Held.mp4", "x");
    recordLibrary(dir + "/Held.mp4", meta(11));  // stored lower-cased; found on disk all the same
    recordLibrary(dir + "/Deleted.mp4", meta(13));
    writeAll(dir + "/P4 by name.mp4", "x");
    writeAll(dir + "/bare title.mp4", "x");

    ParseResult r;
    r.Kind = "video";
    r.Collection = "Coll";
    auto add = [&](std::int64_t cid, std::string title) {
        PartItem p;
        p.CID = cid;
        p.Title = std::move(title);
        r.Parts.push_back(p);
    };
    add(11, "held by cid");
    add(12, "not saved");
    add(13, "deleted");
    add(14, "by name");
    add(15, "bare title");
    add(0, "no cid");
    annotateParts("video", r.Parts);
    markDownloaded(r);
    bool const want[] = {true, false, false, true, true, false};
    for (size_t i = 0; i < r.Parts.size(); ++i) EXPECT_EQ(r.Parts[i].Downloaded, want[i]) << r.Parts[i].Label;

    ParseResult empty;
    markDownloaded(empty);  // nothing to do, no failure
}

TEST(FileExists, ReadsAttributes) {
    test::Sandbox box;
    writeAll(box / "f.mp4", "");
    EXPECT_TRUE(fileExists(box.path().string(), "f.mp4"));
    EXPECT_TRUE(fileExists(box.path().string(), ""));  // the folder itself
    EXPECT_FALSE(fileExists(box.path().string(), "F.mp4"));
}

}  // namespace
}  // namespace vd
