// A finished download is not waited for on the disk. What a power loss can
// still cut short is noted before the file gets its name; the next start
// checks the notes, sets aside a file that did not reach the disk whole, and
// drops its index record so that the next download makes it again.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Json record(std::int64_t cid) {
    return {{"kind", "video"}, {"bvid", "BV1QdNneVETC"}, {"epid", 0},    {"aid", 113957286594731},
            {"cid", cid},      {"title", "t"},           {"owner", "o"}, {"qn", 80},
            {"duration", 60},  {"savedAt", 1739361600}};
}

// Waits until `ready` holds, for up to a minute.
template <typename F>
bool eventually(F&& ready) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(FinishRecovery, AFileCutShortAfterItsRenameIsSetAsideAndItsRecordDropped) {
    test::Sandbox box;
    std::string const dl = box / "dl";
    std::string const media = test::readAll(std::string(VD_MUX_FIXTURES) + "/h264_sidx.m4s");
    ASSERT_GT(media.size(), 4096u);
    struct File {
        std::string name;
        std::string content;  // what is on the disk
        std::int64_t noted;   // the size noted before the rename
        bool media;
    };
    File const files[] = {
        {"cut.mp4", media.substr(0, media.size() / 2), static_cast<std::int64_t>(media.size()), true},
        {"empty.mp4", "", static_cast<std::int64_t>(media.size()), true},
        // The right size, but not whole boxes: blocks of zeros a lost
        // write-back can leave.
        {"zeros.mp4", std::string(media.size(), '\0'), static_cast<std::int64_t>(media.size()), true},
        {"whole.mp4", media, static_cast<std::int64_t>(media.size()), true},
        {"whole.danmaku.xml", "<i></i>", 7, false},
        {"short.cover.jpg", "jp", 1000, false},
    };
    Json index = Json::object();
    Json notes = Json::array();
    std::int64_t cid = 1;
    for (auto const& f : files) {
        test::writeAll(dl + "/" + f.name, f.content);
        if (f.media) index[dl + "/" + f.name] = record(cid++);
        notes.push_back({{"path", dl + "/" + f.name}, {"size", f.noted}, {"media", f.media}});
    }
    test::writeAll(box / "cfg/config.json", Json{{"rootDir", dl}}.dump());
    test::writeAll(box / "cfg/library.json", index.dump(1));
    test::writeAll(box / "cfg/unflushed.json", notes.dump(1));

    test::App app(box, "http://127.0.0.1:1");
    ASSERT_GT(app.port(), 0) << app.process().err();

    std::vector<std::string> const cut = {"cut.mp4", "empty.mp4", "zeros.mp4", "short.cover.jpg"};
    for (auto const& name : cut) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(test::fs::exists(pathOf(dl + "/" + name)));
        EXPECT_TRUE(test::fs::exists(pathOf(dl + "/" + name + ".damaged")));
    }
    EXPECT_EQ(test::readAll(dl + "/whole.mp4"), media) << "a file that reached the disk whole stays";
    EXPECT_EQ(test::readAll(dl + "/whole.danmaku.xml"), "<i></i>");

    Json lib = app.call("/api/library");
    ASSERT_EQ(lib["ok"], true) << lib;
    ASSERT_TRUE(lib["data"]["setAside"].is_array()) << lib;
    std::vector<std::string> shown;
    for (auto const& a : lib["data"]["setAside"]) {
        shown.push_back(a["path"]);
        EXPECT_EQ(a["aside"], a["path"].get<std::string>() + ".damaged");
        EXPECT_FALSE(a["why"].get<std::string>().empty());
    }
    std::vector<std::string> want;
    for (auto const& name : cut) want.push_back(dl + "/" + name);
    EXPECT_EQ(shown, want);
    // Only the whole video is still indexed.
    for (auto const& item : lib["data"]["singles"])
        EXPECT_EQ(item["indexed"], item["name"] == "whole.mp4") << item["name"];

    ASSERT_TRUE(eventually([&] {
        Json onFile = Json::parse(test::readAll(box / "cfg/library.json"), nullptr, false);
        return onFile.is_object() && onFile.size() == 1 && onFile.contains(dl + "/whole.mp4");
    })) << test::readAll(box / "cfg/library.json");
    ASSERT_TRUE(eventually([&] { return !test::fs::exists(pathOf(box / "cfg/unflushed.json")); }))
        << "every note was checked";
    std::string const log = test::readAll(box / "cfg/vidarium.log");
    for (auto const& name : cut)
        EXPECT_NE(log.find(dl + "/" + name + " 在上次退出前没有完整写入磁盘"), std::string::npos) << log;
}

}  // namespace
}  // namespace vd
