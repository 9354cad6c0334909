
/*
 * Tests taskManager's queue and its helpers. A scripted runner parks each task until the test
 * picks its outcome, which pins down ID and Seq numbering, the newest-first listing, one-at-a-time
 * running and ClearFinished. Other tests cover fail keeping progress, the speed rule of progressFn
 * under an injected clock, and toJSON's key order. uniquePath is checked for its numbering, for
 * the byte limits on every name derived from a video, and for cutting to whole UTF-8 characters.
 * inflateMaybe is checked on compressed, plain, broken and oversized input, and refererFor on item
 * page addresses.
 */
#include <future>

#include <gtest/gtest.h>

#include "library/library.h"
#include "settings/settings.h"
#include "support/deflate.h"
#include "support/sandbox.h"
#include "task/task.h"

namespace vd {
namespace {

using namespace std::chrono_literals;

// A runner that parks each task until the test lets it finish with a state.
class ScriptedRunner {
public:
    // The runner logs each task's ID in start order and wakes waitStarted. It then blocks until
    // finish has given that ID an outcome, and reports "error" through fail and anything else
    // through update to Done.
    taskManager::Runner runner() {
        return [this](taskManager& m, std::shared_ptr<Task> const& t) {
            std::unique_lock lock(mu_);
            order_.push_back(t->ID);
            cv_.notify_all();
            cv_.wait(lock, [&] { return outcomes_.count(t->ID) > 0; });
            std::string state = outcomes_[t->ID];
            // The lock is released before calling the manager, so finish and waitStarted are not
            // held up while the manager handles the result.
            lock.unlock();
            if (state == "error")
                m.fail(*t, Error("boom"));
            else
                m.update(*t, [&](Task& x) { x.State = TaskState::Done; });
        };
    }
    // Records the outcome and wakes the runner that is parked on this ID.
    void finish(std::string const& id, std::string const& state) {
        std::lock_guard lock(mu_);
        outcomes_[id] = state;
        cv_.notify_all();
    }
    // Fails the test if fewer than n tasks have started within 5 s. The ASSERT only returns from
    // this helper; the test itself goes on.
    void waitStarted(size_t n) {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return order_.size() >= n; }));
    }
    std::vector<std::string> order() {
        std::lock_guard lock(mu_);
        return order_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> order_;
    std::map<std::string, std::string> outcomes_;
};

// Formats each task as "ID:state", for example "t1:running".
std::vector<std::string> ids(std::vector<Task> const& tasks) {
    std::vector<std::string> out;
    for (auto const& t : tasks) out.push_back(t.ID + ":" + std::string(stateName(t.State)));
    return out;
}

TEST(TaskQueue, RunsInOrderOneAtATimeAndNeverReusesIds) {
    ScriptedRunner script;
    taskManager q({}, script.runner());
    // The first Add gets ID t1, Seq 1 and the queued stage.
    Task added = q.Add(Task{});
    EXPECT_EQ(added.ID, "t1");
    EXPECT_EQ(added.Seq, 1);
    EXPECT_EQ(added.Stage, "排队中");
    q.Add(Task{});
    q.Add(Task{});
    script.waitStarted(1);
    // List shows newest first, and only the oldest task runs while the other two wait.
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t3:waiting", "t2:waiting", "t1:running"}));

    script.finish("t1", "done");
    script.waitStarted(2);
    script.finish("t2", "error");
    script.waitStarted(3);
    // done, error, running: the running one stays.
    EXPECT_EQ(q.ClearFinished(), 2);
    EXPECT_EQ(ids(q.List()), (std::vector<std::string>{"t3:running"}));
    script.finish("t3", "done");
    q.waitIdle();
    EXPECT_EQ(script.order(), (std::vector<std::string>{"t1", "t2", "t3"}));

    // The worker ended with the queue; the next Add starts a new one.
    EXPECT_EQ(q.Add(Task{}).ID, "t4");
    script.waitStarted(4);
    script.finish("t4", "done");
    q.waitIdle();
    // t3 and t4 are both finished, so 2 are removed and a second call finds none.
    EXPECT_EQ(q.ClearFinished(), 2);
    EXPECT_EQ(q.ClearFinished(), 0);
    EXPECT_TRUE(q.List().empty());
}

TEST(TaskQueue, FailKeepsProgressAndSetsTheError) {
    taskManager q({}, [](taskManager&, auto const&) {});
    Task t;
    t.Done = 5;
    t.Total = 10;
    t.Speed = "1.0 MB/s";
    // The wrapped error's message is joined to the outer one with ": ".
    q.fail(t, Error("下载视频流失败", Error("x")));
    EXPECT_EQ(t.State, TaskState::Error);
    EXPECT_EQ(t.Stage, "失败");
    EXPECT_EQ(t.Err, "下载视频流失败: x");
    EXPECT_EQ(t.Done, 5);
    EXPECT_EQ(t.Speed, "1.0 MB/s");
}

TEST(TaskQueue, ProgressSpeedRule) {
    taskManager q({}, [](taskManager&, auto const&) {});
    auto t = std::make_shared<Task>();
    // The clock starts an hour past the zero time point, and each step sets it to an offset from
    // there.
    auto base = std::chrono::steady_clock::time_point{} + 1h;
    auto now = base;
    auto progress = q.progressFn(t, [&] { return now; });
    struct Step {
        std::chrono::milliseconds at;
        std::int64_t bytes;
        std::int64_t done;
        std::string speed;
    };
    // Trace: at 0.25 s no speed is shown yet. At 0.5 s, 2,000,000 B over 0.5 s is 4,000,000 B/s,
    // and dividing by 1,048,576 gives 3.8 MB/s. At 0.8 s, 0.3 s since that sample is too short and
    // the speed stays. At 0.9 s the count drops to 0 and the speed is kept. At 1.4 s, 512,000 B
    // over 0.5 s is 1,024,000 B/s, and dividing by 1,024 gives 1000 KB/s.
    Step const steps[] = {
        {250ms, 1000000, 1000000, ""},          // too soon for a speed
        {500ms, 2000000, 2000000, "3.8 MB/s"},  // 2,000,000 B in 0.5 s
        {800ms, 5000000, 5000000, "3.8 MB/s"},  // 0.3 s after the sample
        {900ms, 0, 0, "3.8 MB/s"},              // a restart: speed kept
        {1400ms, 512000, 512000, "1000 KB/s"},  // measured from the restart
    };
    for (auto const& s : steps) {
        now = base + s.at;
        progress(s.bytes);
        EXPECT_EQ(t->Done, s.done) << s.at.count();
        EXPECT_EQ(t->Speed, s.speed) << s.at.count();
    }
}

// toJSON writes a fixed key order and leaves the cover out. extras is null while unset and an
// array once set.
TEST(TaskJson, AllKeysInOrderAndNoCover) {
    Task t;
    t.Cover = "http://example/cover.jpg";
    auto v = toJSON(t);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id",        "title",        "kind",     "bvid",    "epid",  "aid",      "cid",
                        "qn",        "qName",        "fileName", "saveDir", "owner", "duration", "wantDanmaku",
                        "wantCover", "wantSubtitle", "state",    "stage",   "done",  "total",    "speed",
                        "bytes",     "extras",       "err",      "seq",     "qnReal"}));
    EXPECT_TRUE(v["extras"].is_null());
    t.Extras = std::vector<std::string>{"弹幕 1 KB"};
    EXPECT_EQ(toJSON(t)["extras"], json::Value::array({"弹幕 1 KB"}));
}

// uniquePath puts " (n)" before the last extension, starting at 2 and taking the first free
// number. With no extension, the number goes at the end.
TEST(UniquePath, NumbersFreeNames) {
    test::Sandbox box;
    auto dir = box.path().string();
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string want;
    };
    Case const cases[] = {
        {{}, "a.mp4", "a.mp4"},
        {{"a.mp4"}, "a.mp4", "a (2).mp4"},
        {{"a.mp4", "a (2).mp4"}, "a.mp4", "a (3).mp4"},
        {{"noext"}, "noext", "noext (2)"},
        {{"v1.2 final.mp4"}, "v1.2 final.mp4", "v1.2 final (2).mp4"},
    };
    for (auto const& c : cases) {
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
    // None: no file exists. Plain: the name from outputFor is taken. AllNumbers: that name and
    // every " (2)" to " (999)" form are taken.
    enum class Taken { None, Plain, AllNumbers };
    for (auto const& title : titles) {
        for (Taken taken : {Taken::None, Taken::Plain, Taken::AllNumbers}) {
            SCOPED_TRACE(title.substr(0, 12) + " taken " + std::to_string(static_cast<int>(taken)));
            OutputPath out = outputFor(root, ItemKind::Video, title, "");
            test::fs::remove_all(box.path());
            test::fs::create_directories(pathOf(out.Dir));
            // The stem is the name from outputFor minus the video extension.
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
                // When every number is taken, the name grows by exactly numberingMaxBytes over the
                // stem, which the message calls a time stamp.
                EXPECT_EQ(name.size(), stem.size() + numberingMaxBytes + videoExtension.size()) << "the time stamp";
            }
            std::string itemStem = video.substr(0, video.size() - videoExtension.size());
            // The video, its temporary name, and its danmaku and cover side files must each fit
            // nameMaxBytes and must really be writable.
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
    // 80 three-byte characters make 240 bytes.
    for (int i = 0; i < 80; ++i) stem += "汉";  // 240 bytes, longer than any name from outputFor
    std::string const name = stem + ".mp4";
    // Each name chosen is then taken, so the next one is numbered.
    for (std::string numbering : {"", " (2)", " (3)"}) {
        std::string got = textOf(pathOf(uniquePath(dir, name)).filename());
        // The chosen name leaves room for the largest temporary suffix.
        EXPECT_LE(got.size() + tempSuffixMaxBytes, nameMaxBytes) << got;
        EXPECT_TRUE(wholeUtf8(got)) << got;
        EXPECT_TRUE(got.ends_with(numbering + ".mp4")) << got;
        EXPECT_TRUE(stem.starts_with(got.substr(0, got.size() - numbering.size() - 4))) << got;
        // No more is cut than the limit asks: one more character would not fit.
        EXPECT_GT(got.size() + 3 + tempSuffixMaxBytes, nameMaxBytes) << got;
        test::writeAll(box.path() / pathOf(got), "");
    }
}

TEST(InflateMaybe, KnownCompressionsAndPlainText) {
    std::string const xml = "<?xml version=\"1.0\"?><i><d p=\"1\">你好</d></i>";
    std::string const bare = "<i><d p=\"1\">bare</d></i>";
    struct Case {
        char const* name;
        std::string in;
        std::string out;
    };
    // The case names give the format each deflateWith setting yields. Input that decodes to the
    // end of a stream is decoded, even with a bad checksum or a trailing line break, and two gzip
    // members are joined. Gzip with junk after it, broken or truncated streams, and empty input
    // come back unchanged.
    Case const cases[] = {
        {"xml as is", xml, xml},
        {"gzip", test::deflateWith(xml, 16 + 15), xml},
        {"zlib", test::deflateWith(xml, 15), xml},
        {"raw deflate", test::deflateWith(xml, -15), xml},
        {"two junk bytes then raw deflate", "\x78\x9c" + test::deflateWith(bare, -15), bare},
        {"plain without declaration", bare, bare},
        // A stream that decodes to its end counts, whatever follows it.
        {"zlib with a bad checksum",
         [&] {
             std::string z = test::deflateWith(xml, 15);
             // Flipping bits in the last byte spoils the trailing checksum but leaves the
             // compressed data whole.
             z.back() = static_cast<char>(z.back() ^ 0x55);
             return z;
         }(),
         xml},
        {"raw deflate and a line break", test::deflateWith(xml, -15) + "\n", xml},
        {"two gzip members", test::deflateWith(xml, 16 + 15) + test::deflateWith(bare, 16 + 15), xml + bare},
        {"gzip and junk after it", test::deflateWith(bare, 16 + 15) + "junk",
         test::deflateWith(bare, 16 + 15) + "junk"},
        {"broken gzip", std::string("\x1f\x8b\x08garbage"), std::string("\x1f\x8b\x08garbage")},
        {"truncated zlib", test::deflateWith(xml, 15).substr(0, 10), test::deflateWith(xml, 15).substr(0, 10)},
        {"empty", "", ""},
    };
    for (auto const& [name, in, out] : cases) EXPECT_EQ(inflateMaybe(in), out) << name;
}

TEST(InflateMaybe, ABombIsNotInflatedWhole) {
    // 512 MiB of zeros compress to about half a megabyte.
    std::string const bomb = test::deflateZeros(512u << 20, -15);
    // Input whose inflated size would be too large is returned as it came, not partly inflated.
    EXPECT_EQ(inflateMaybe(bomb), bomb) << "left as it came";
}

TEST(Referer, ItemPages) {
    net::Client net;
    ServiceClient svc(net, "", nullptr);
    Task v;
    v.Kind = ItemKind::Video;
    v.BVID = "BV1xx411c7mD";
    // Videos get a page address built from the BV id, and bangumi items get one built from the
    // episode id.
    EXPECT_EQ(refererFor(svc, v), "https://www.bilibili.com/video/BV1xx411c7mD/");
    Task e;
    e.Kind = ItemKind::Bangumi;
    e.EPID = 345;
    EXPECT_EQ(refererFor(svc, e), "https://www.bilibili.com/bangumi/play/ep345");
}

}  // namespace
}  // namespace vd
