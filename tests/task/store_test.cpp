/*
 * Tests how QueueStore saves and reloads the task queue, and how StreamFolder claims, adopts and
 * clears per-run stream folders under one cache folder. A saved queue reloads with each task's
 * request fields and the stream folder passed to save. The run's own progress is reset, so every
 * task comes back as waiting. When load meets records it will not accept, it keeps the good ones,
 * moves the whole file aside under a "queue.json.damaged-" name and leaves no queue.json behind.
 * The StreamFolder test runs claim, files, adopt and removeDeadRuns in order on one sandbox.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "support/sandbox.h"
#include "task/store.h"
#include "task/stream_folder.h"

namespace vd {
namespace {

// Builds a task with every request field set and with run fields set as if mid-download (Running,
// a stage, 123 bytes done), so a reload shows which fields survive and which are reset.
Task request(std::string id, std::string const& saveDir) {
    Task t;
    t.ID = std::move(id);
    t.Title = "标题";
    t.BVID = "BV1xx411c7mD";
    t.AID = 1;
    t.CID = 2;
    t.QN = 80;
    t.FileName = "P1 标题.mp4";
    t.SaveDir = saveDir;
    t.Cover = "https://i0.hdslb.com/c.jpg";
    t.State = TaskState::Running;
    t.Stage = "下载视频流";
    t.Done = 123;
    return t;
}

// Lists the set-aside copies in dir. rfind with position 0 only matches at the start, so this is a
// prefix test on the file name.
std::vector<std::string> asideCopies(test::fs::path const& dir) {
    std::vector<std::string> out;
    for (auto const& e : test::fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("queue.json.damaged-", 0) == 0) out.push_back(e.path().string());
    return out;
}

TEST(QueueStore, KeepsTheRequestAndItsStreamFolderButNothingARunShowed) {
    test::Sandbox box;
    QueueStore store(queuePath(box.path().string()));
    EXPECT_EQ(store.path(), box / "queue.json");
    EXPECT_TRUE(store.load().empty()) << "no file, no tasks";

    std::string const saveDir = box / "dl";
    // The second argument is the stream folder that each saved record carries as Streams.
    store.save({request("t3", saveDir), request("t4", saveDir)}, box / "cache/run-77");
    auto kept = store.load();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].ID, "t3");
    EXPECT_EQ(kept[1].ID, "t4");
    EXPECT_EQ(kept[0].FileName, "P1 标题.mp4");
    EXPECT_EQ(kept[0].SaveDir, saveDir);
    EXPECT_EQ(kept[0].Cover, "https://i0.hdslb.com/c.jpg") << "the cover address is kept for the side files";
    EXPECT_EQ(kept[0].Streams, box / "cache/run-77");
    // The run's progress is not kept: state goes back to Waiting, the stage is cleared and Done is
    // 0.
    EXPECT_EQ(kept[0].State, TaskState::Waiting);
    EXPECT_EQ(kept[0].Stage, "");
    EXPECT_EQ(kept[0].Done, 0);
    // A well-formed file is never set aside.
    EXPECT_TRUE(asideCopies(box.path()).empty());
}

TEST(QueueStore, RecordsTheProgramWouldNotWriteAreSetAsideWithTheFile) {
    test::Sandbox box;
    std::string const saveDir = box / "dl";
    QueueStore store(box / "queue.json");
    store.save({request("t1", saveDir)}, box / "cache/run-1");
    // The first saved record as JSON, used as the template that each case spoils in one key.
    json::Value good = json::Value::parse(test::readAll(box / "queue.json"))[0];

    struct Case {
        std::string what;
        std::string key;
        json::Value value;
    };
    Case const cases[] = {
        {"a file name with a folder in it", "fileName", "../../.bashrc.mp4"},
        {"a file name that is no video", "fileName", "x.exe"},
        {"a relative save folder", "saveDir", "dl"},
        {"an id of another shape", "id", "x1"},
        {"a stream folder not of a run", "streams", box / "cache/home"},
        {"no content id", "cid", 0},
    };
    // The file holds the good record and then a bad copy. Load keeps the good one, moves the exact
    // text aside and removes queue.json. Deleting the copy after each case keeps the expected
    // count at one.
    for (auto const& [what, key, value] : cases) {
        SCOPED_TRACE(what);
        json::Value bad = good;
        bad[key] = value;
        std::string const text = json::encode(json::Value::array({good, bad}));
        test::writeAll(box / "queue.json", text);
        auto kept = store.load();
        ASSERT_EQ(kept.size(), 1u) << "the good record is still taken";
        EXPECT_EQ(kept[0].FileName, "P1 标题.mp4");
        auto aside = asideCopies(box.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readAll(aside[0]), text);
        EXPECT_FALSE(test::fs::exists(box / "queue.json"));
        test::fs::remove(aside[0]);
    }

    // Text that is cut short, not an array, an array of non-objects or not JSON at all yields no
    // tasks, and the file is still set aside byte for byte.
    for (std::string text : {"[{\"id\": \"t1\", \"title\": ", "{}", "[1]", "not json"}) {
        SCOPED_TRACE(text);
        test::writeAll(box / "queue.json", text);
        EXPECT_TRUE(store.load().empty());
        auto aside = asideCopies(box.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readAll(aside[0]), text);
        test::fs::remove(aside[0]);
    }
}

TEST(QueueStore, AListEntryStillToBeLookedUpIsKeptWithWhatNamesItLater) {
    test::Sandbox box;
    std::string const saveDir = box / "dl/收藏夹";
    QueueStore store(box / "queue.json");
    Task entry = request("t5", saveDir);
    // A content id of 0 is accepted here only because the entry is also marked Pending.
    entry.CID = 0;
    entry.Pending = true;
    entry.FirstPartOnly = true;
    entry.UpTo = true;
    entry.FileName = "标题.mp4";
    entry.Naming = TaskNaming{"{ordinal} {title}", "标题", "", 7, 599, 1700000000, "收藏夹"};
    store.save({entry, request("t6", saveDir)}, box / "cache/run-1");
    auto kept = store.load();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept[0].Pending);
    EXPECT_TRUE(kept[0].FirstPartOnly);
    EXPECT_TRUE(kept[0].UpTo);
    EXPECT_EQ(kept[0].CID, 0);
    ASSERT_TRUE(kept[0].Naming);
    EXPECT_EQ(*kept[0].Naming, *entry.Naming);
    EXPECT_FALSE(kept[1].Pending);
    // An ordinary task reloads with no Naming.
    EXPECT_FALSE(kept[1].Naming);

    // Without a content id only an entry to be looked up, and only by the
    // BV id of a video.
    json::Value good = json::Value::parse(test::readAll(box / "queue.json"))[0];
    struct Case {
        std::string what;
        json::Value patch;
    };
    // Each patch leaves the CID-0 record without what it needs to be looked up later, so the load
    // returns nothing.
    Case const cases[] = {
        {"not pending", {{"pending", false}}},
        {"no BV id", {{"bvid", ""}}},
        {"an episode", {{"kind", "bangumi"}, {"epid", 5}}},
        {"a naming of the wrong shape", {{"naming", "x"}}},
    };
    for (auto const& [what, patch] : cases) {
        SCOPED_TRACE(what);
        json::Value bad = good;
        bad.update(patch);
        test::writeAll(box / "queue.json", json::encode(json::Value::array({bad})));
        EXPECT_TRUE(store.load().empty());
        // Copies are cleared without a count check; this loop only checks that the record is
        // refused.
        for (auto const& aside : asideCopies(box.path())) test::fs::remove(aside);
    }
}

TEST(StreamFolder, ClaimsAFolderOfItsOwnAndTakesOverOnlyStreamsOfRunFolders) {
    test::Sandbox box;
    std::string const base = box / "cache";
    StreamFolder folder;
    // A folder has no dir until claim succeeds.
    EXPECT_EQ(folder.dir(), "");
    ASSERT_TRUE(folder.claim(base));
    std::string const own = folder.dir();
    EXPECT_EQ(textOf(pathOf(own).parent_path()), base);
    EXPECT_TRUE(textOf(pathOf(own).filename()).starts_with(runFolderPrefix));
    // files(id) gives the pair of stream paths for id inside the claimed folder. The first is the
    // video stream; the adopt checks below show that the second is the audio stream.
    EXPECT_EQ(folder.files("t2").first, own + "/t2.video.m4s");

    test::writeAll(base + "/run-1/t5.video.m4s", "video");
    test::writeAll(base + "/run-1/t5.audio.m4s", "audio");
    test::writeAll(base + "/elsewhere/t6.video.m4s", "not a run's");
    // Moves t5's two streams out of run-1 and renames them under t1 in this run's folder.
    EXPECT_TRUE(folder.adopt(base + "/run-1", "t5", "t1"));
    EXPECT_EQ(test::readAll(folder.files("t1").first), "video");
    EXPECT_EQ(test::readAll(folder.files("t1").second), "audio");
    // A folder that is not named as a run folder is refused, and no stream for t2 appears.
    EXPECT_FALSE(folder.adopt(base + "/elsewhere", "t6", "t2"));
    EXPECT_FALSE(folder.adopt("/somewhere/else/run-1", "t5", "t3")) << "moved already";
    EXPECT_FALSE(test::fs::exists(folder.files("t2").first));

    // A dead run's folder goes; this run's and one still locked stay.
    StreamFolder other;
    ASSERT_TRUE(other.claim(base));
    test::writeAll(base + "/run-1/left.m4s", "x");
    folder.removeDeadRuns();
    EXPECT_FALSE(test::fs::exists(base + "/run-1"));
    EXPECT_TRUE(test::fs::exists(own));
    EXPECT_TRUE(test::fs::exists(other.dir()));
    EXPECT_TRUE(test::fs::exists(base + "/elsewhere")) << "not a run folder";
}

}  // namespace
}  // namespace vd
