/*
 * Tests a journal of files written but not yet flushed. note() puts an entry with path, size and
 * media into a JSON array file before it returns. flushLater() queues files, and drain() waits
 * until they are done, after which their entries are gone. forget() drops an entry, and the
 * journal file is removed once it holds none. A new instance hands over entries left by an earlier
 * run through leftOver(), once. later() runs jobs in order off the caller's thread.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "library/write_behind.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = json::Value;

// A missing journal means no notes, so this returns an empty list instead of parsing a file that
// is not there.
std::vector<std::string> notedPaths(std::string const& journal) {
    std::vector<std::string> out;
    if (!test::fs::exists(pathOf(journal))) return out;
    for (auto const& e : Json::parse(test::readAll(journal))) out.push_back(e["path"].get<std::string>());
    return out;
}

TEST(WriteBehind, ANoteIsOnFileBeforeItReturnsAndGoesOnceTheFileIsFlushed) {
    test::Sandbox box;
    std::string const journal = unflushedPath(box.path().string());
    EXPECT_EQ(journal, box / "unflushed.json");
    std::string const video = box / "a.mp4";
    std::string const side = box / "a.danmaku.xml";
    test::writeAll(video, "video bytes");
    test::writeAll(side, "<i/>");
    {
        WriteBehind behind(journal);
        ASSERT_TRUE(behind.note({video, 11, true}));
        ASSERT_TRUE(behind.note({side, 4, false}));
        auto noted = Json::parse(test::readAll(journal));
        ASSERT_EQ(noted.size(), 2u);
        EXPECT_EQ(noted[0], (Json{{"path", video}, {"size", 11}, {"media", true}}));
        EXPECT_EQ(noted[1]["media"], false);

        // Once the queued flush has run, the video's entry is gone and only the side file's entry
        // remains.
        behind.flushLater({video});
        behind.drain();
        EXPECT_EQ(notedPaths(journal), std::vector<std::string>{side});
        behind.forget(side);
        EXPECT_FALSE(test::fs::exists(journal)) << "no notes, no journal";
    }
    // A later run finds nothing to check.
    WriteBehind again(journal);
    EXPECT_TRUE(again.leftOver().empty());
}

// An entry written without any flush outlives the object. The next instance returns it from
// leftOver() a single time but keeps it in the journal, next to new notes, until forget() removes
// it.
TEST(WriteBehind, NotesLeftByARunThatEndedAreHandedOverOnceAndKeptUntilForgotten) {
    test::Sandbox box;
    std::string const journal = box / "unflushed.json";
    std::string const video = box / "b.mp4";
    {
        WriteBehind behind(journal);
        ASSERT_TRUE(behind.note({video, 42, true}));
        // The program ends before any flush ran.
    }
    WriteBehind next(journal);
    auto left = next.leftOver();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].Path, video);
    EXPECT_EQ(left[0].Size, 42);
    EXPECT_TRUE(left[0].Media);
    EXPECT_TRUE(next.leftOver().empty()) << "read once";
    // Still noted while unchecked, also when another note is written.
    ASSERT_TRUE(next.note({box / "c.mp4", 1, true}));
    EXPECT_EQ(notedPaths(journal).size(), 2u);
    next.forget(video);
    EXPECT_EQ(notedPaths(journal), std::vector<std::string>{box / "c.mp4"});
}

// Text that is not JSON, an object, a relative path, a numeric path and an empty file all give
// nothing from leftOver(), rather than an error.
TEST(WriteBehind, AJournalOfOtherShapesOrRelativePathsGivesNothingToCheck) {
    test::Sandbox box;
    std::string const journal = box / "unflushed.json";
    for (std::string text : {"not json", "{}", R"([{"path": "relative.mp4", "size": 1}])", R"([{"path": 1}])", ""}) {
        SCOPED_TRACE(text);
        test::writeAll(journal, text);
        WriteBehind behind(journal);
        EXPECT_TRUE(behind.leftOver().empty());
    }
}

// The object is built without a journal path. drain() returns only after all five jobs have run,
// in the order they were queued.
TEST(WriteBehind, JobsRunInOrderOffTheCallersThreadAndDrainWaitsForThem) {
    WriteBehind behind;
    std::vector<int> order;
    std::thread::id ran;
    for (int i = 0; i < 5; ++i)
        behind.later([&order, &ran, i] {
            order.push_back(i);
            ran = std::this_thread::get_id();
        });
    behind.drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_NE(ran, std::this_thread::get_id());
    // Without a journal nothing is noted, and noting is no failure.
    EXPECT_TRUE(behind.note({"/x.mp4", 1, true}));
}

}  // namespace
}  // namespace vd
