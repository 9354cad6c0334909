// The download road end to end: the real program, the fake service with its
// stream hosts, ffprobe as the judge of the files.
#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.h"
#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/counting_listener.h"
#include "support/private_bus.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Sandbox;
using Json = json::Value;

std::string run(std::string const& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string quote(std::string const& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The environment that keeps the program's streams below `box`/run, made
// first as the program wants it: a folder only the user can enter.
std::vector<std::string> privateRunFolder(Sandbox const& box) {
    test::fs::create_directories(box / "run");
    test::fs::permissions(box / "run", test::fs::perms::owner_all);
    return {"XDG_CACHE_HOME=" + (box / "run")};
}

// The program over a sandbox, served by a fake service started with `args`.
class ProgramTest : public ::testing::Test {
protected:
    void startWithService(std::vector<std::string> args = {}) {
        fake_ = std::make_unique<FakeService>(box_.path(), std::move(args));
        restart();
    }
    // Starts the program (again) over the same folders.
    void restart() {
        app_.reset();
        auto env = privateRunFolder(box_);
        env.insert(env.end(), env_.begin(), env_.end());
        app_ = std::make_unique<test::App>(box_, fake_->base(), env);
        ASSERT_GT(app_->port(), 0) << app_->process().err();
    }

    // Waits until no task is waiting or running; the tasks by id. The
    // bound is for a slow machine under a sanitizer, far above a real run.
    std::map<std::string, Json> settle(std::chrono::seconds within = 120s) { return settleOn(*app_, within); }
    static std::map<std::string, Json> settleOn(test::App& app, std::chrono::seconds within) {
        std::map<std::string, Json> byId;
        bool const settled = test::eventually(
            [&] {
                byId.clear();
                bool busy = false;
                Json const list = app.call("/api/tasks")["data"];
                for (auto const& t : list) {
                    busy = busy || t["state"] == "waiting" || t["state"] == "running";
                    byId[t["id"]] = t;
                }
                return !busy;
            },
            within, 50ms);
        if (settled) return byId;
        ADD_FAILURE() << "tasks never finished";
        return {};
    }

    // Holds the service's stream addresses back until releaseService(), so
    // that the first task stays "running" before any byte and the later ones
    // wait. The hold has to end within the program's 20 s limit for a
    // service call, or the task fails on it.
    void holdService() { fake_->fault({{"path", "/x/player/wbi/playurl"}, {"delayMs", 120000}}); }
    void releaseService() { fake_->fault({{"path", "/x/player/wbi/playurl"}, {"delayMs", 0}}); }

    // Stream files the program still keeps in its private folder.
    std::vector<std::string> streamFiles() const {
        std::vector<std::string> out;
        for (auto const& e : test::fs::recursive_directory_iterator(box_ / "run/vidarium"))
            if (e.is_regular_file() && e.path().extension() != ".lock") out.push_back(e.path().string());
        return out;
    }
    // A finished task's stream files are removed after it is done, in the
    // background: true once they are gone (at most a few seconds).
    [[nodiscard]] bool streamFilesGo() const {
        return test::eventually([&] { return streamFiles().empty(); }, 10s);
    }

    // What the page POSTs to /api/download for part `i` of a parse answer.
    static Json downloadBody(Json const& parsed, size_t i, int qn, bool extras) {
        Json const& p = parsed["parts"][i];
        return {{"kind", parsed["kind"]},   {"bvid", parsed["bvid"]},    {"epid", p.value("epid", std::int64_t{0})},
                {"aid", p["aid"]},          {"cid", p["cid"]},           {"qn", qn},
                {"qName", "1080P"},         {"title", p["label"]},       {"subDir", parsed["collection"]},
                {"owner", parsed["owner"]}, {"duration", p["duration"]}, {"cover", parsed["cover"]},
                {"wantDanmaku", extras},    {"wantCover", extras}};
    }

    Sandbox box_;
    std::vector<std::string> env_;  // added to the program's environment at each start
    std::unique_ptr<FakeService> fake_;
    std::unique_ptr<test::App> app_;
};

class PipelineTest : public ProgramTest {
protected:
    void SetUp() override { startWithService(); }

    Json get(std::string const& path) { return app_->call(path); }
    Json post(std::string const& path, Json const& body) { return app_->call(path, body.dump()); }

    // Queues parts the way the page does after a parse.
    std::vector<std::string> queue(Json const& parsed, std::vector<size_t> parts, int qn, bool extras) {
        std::vector<std::string> ids;
        for (size_t i : parts) {
            Json body = downloadBody(parsed, i, qn, extras);
            Json r = post("/api/download", body);
            EXPECT_EQ(r["ok"], true) << r << body;
            ids.push_back(r["data"]["id"]);
        }
        return ids;
    }

    // The task list once nothing waits or runs.

    Json parseMultiPage() {
        Json r = get("/api/parse?url=BV1QdNneVETC");
        EXPECT_EQ(r["ok"], true) << r;
        return r["data"];
    }
};

TEST_F(PipelineTest, ThreePartsWithExtrasThenSkipThenAnotherTier) {
    Json parsed = parseMultiPage();
    ASSERT_EQ(parsed["parts"].size(), 3u);
    auto ids = queue(parsed, {0, 1, 2}, 80, true);
    auto tasks = settle();
    std::string const dir = parsed["saveDir"];
    for (auto const& id : ids) {
        Json const& t = tasks[id];
        ASSERT_EQ(t["state"], "done") << t;
        EXPECT_EQ(t["stage"], "已完成");
        EXPECT_EQ(t["speed"], "");
        EXPECT_EQ(t["qnReal"], 80);
        ASSERT_EQ(t["extras"].size(), 2u) << t;
        EXPECT_EQ(t["extras"][0].get<std::string>().rfind("弹幕 ", 0), 0u) << t;
        EXPECT_EQ(t["extras"][1].get<std::string>().rfind("封面 ", 0), 0u) << t;
        std::string file = dir + "/" + t["fileName"].get<std::string>();
        EXPECT_EQ(test::fs::file_size(file), t["bytes"].get<std::uint64_t>());
        // The picture and the sound, and the cover the file carries as an
        // attached picture.
        std::string streams = run(
            "ffprobe -v error -show_entries stream=codec_type:stream_disposition=attached_pic -of csv=p=0 " + quote(file));
        EXPECT_EQ(streams, "video,0\naudio,0\nvideo,1\n") << file;
        EXPECT_EQ(run("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1"), "") << file;
        std::string stem = file.substr(0, file.size() - 4);
        EXPECT_NE(test::readAll(stem + ".danmaku.xml").find("<i>"), std::string::npos);
        EXPECT_EQ(test::readAll(stem + ".cover.jpg"), test::readAll(std::string(VD_CATALOGUE) + "/cover.jpg"));
    }
    EXPECT_EQ(tasks[ids[1]]["fileName"], "P2 P2.mp4");
    Json lib = Json::parse(test::readAll(box_ / "cfg/library.json"));
    ASSERT_EQ(lib.size(), 3u);
    for (auto const& [key, rec] : lib.items()) EXPECT_EQ(rec["qn"], 80) << key;
    EXPECT_TRUE(streamFilesGo()) << "stream files are removed";

    // The same part again: found in the library, nothing downloaded.
    auto again = queue(parsed, {0}, 80, true);
    Json skipped = settle()[again[0]];
    EXPECT_EQ(skipped["state"], "done");
    EXPECT_EQ(skipped["stage"], "已存在，跳过");
    EXPECT_EQ(skipped["extras"], Json::array({"目录里已经有这条视频（同来源、同画质），没有重复下载"}));
    EXPECT_EQ(skipped["bytes"], tasks[ids[0]]["bytes"]);

    // In another tier it is a new file beside the old one.
    auto other = queue(parsed, {0}, 64, false);
    Json second = settle()[other[0]];
    ASSERT_EQ(second["state"], "done") << second;
    EXPECT_EQ(second["qnReal"], 64);
    EXPECT_EQ(second["fileName"], "P1 第一集：拆解与清洁 (2).mp4");
    EXPECT_TRUE(second["extras"].is_null());
    EXPECT_TRUE(test::fs::exists(dir + "/P1 第一集：拆解与清洁 (2).mp4"));

    // A parse says the best tier each part is held in; a copy kept beside
    // them is named after its tier.
    Json const marked = parseMultiPage();
    EXPECT_EQ(marked["parts"][0]["savedQn"], 80) << marked["parts"][0];
    EXPECT_EQ(marked["parts"][0]["savedTier"], "1080P") << marked["parts"][0];
    Json body = downloadBody(parsed, 0, 32, false);
    body["qName"] = "480P";
    body["keepBoth"] = true;
    Json r = post("/api/download", body);
    ASSERT_EQ(r["ok"], true) << r;
    Json third = settle()[r["data"]["id"].get<std::string>()];
    ASSERT_EQ(third["state"], "done") << third;
    EXPECT_EQ(third["fileName"], "P1 第一集：拆解与清洁 [480P].mp4");
    EXPECT_TRUE(test::fs::exists(dir + "/P1 第一集：拆解与清洁 [480P].mp4"));

    EXPECT_EQ(post("/api/tasks/clear", Json::object())["data"]["removed"], 6);
    EXPECT_EQ(get("/api/tasks")["data"], Json::array());
}

TEST_F(PipelineTest, AHostFailingHalfWayIsLeftForTheBackupAndTheFileIsExact) {
    Json parsed = parseMultiPage();
    std::string const dir = parsed["saveDir"];
    auto clean = queue(parsed, {0}, 80, false);
    std::string const reference = dir + "/" + settle()[clean[0]]["fileName"].get<std::string>();

    // The base host drops every answer after 10,000 bytes.
    post("/api/config", {{"rootDir", box_ / "second"}});
    fake_->media({{"host", "127.0.0.1"}, {"mode", "closeAfter"}, {"bytes", 10000}});
    Json again = get("/api/parse?url=BV1QdNneVETC")["data"];
    auto resumed = queue(again, {0}, 80, false);
    Json t = settle()[resumed[0]];
    ASSERT_EQ(t["state"], "done") << t;
    std::string const file = again["saveDir"].get<std::string>() + "/" + t["fileName"].get<std::string>();
    EXPECT_TRUE(test::readAll(file) == test::readAll(reference)) << "merged files differ";

    bool resumedOnBackup = false;
    for (auto const& r : fake_->requests())
        if (r["path"].get<std::string>().rfind("/media/", 0) == 0 && r["headers"].contains("Range") &&
            r["headers"]["Range"] == "bytes=10000-")
            resumedOnBackup = true;
    EXPECT_TRUE(resumedOnBackup);
    std::string log = test::readAll(box_ / "cfg/vidarium.log");
    EXPECT_NE(log.find("换用下一个地址（已续下 10000 字节，第 1 次换源）"), std::string::npos) << log;
}

// The merge follows the video while it downloads. When the download starts
// the file over (a backup that ignores Range), what it read is no longer
// the file: it is dropped and the streams are merged again, to the same
// bytes as the merge that followed a clean download.
TEST_F(PipelineTest, AVideoThatStartsOverIsMergedAgainToTheSameFile) {
    Json parsed = parseMultiPage();
    std::string const dir = parsed["saveDir"];
    auto clean = queue(parsed, {0}, 80, false);
    Json first = settle()[clean[0]];
    ASSERT_EQ(first["state"], "done") << first;
    std::string const reference = dir + "/" + first["fileName"].get<std::string>();
    auto const logPath = box_ / "cfg/vidarium.log";
    char const redone[] = "边下边合并没有成";
    EXPECT_EQ(test::readAll(logPath).find(redone), std::string::npos) << "the clean run merged while it downloaded";

    post("/api/config", {{"rootDir", box_ / "second"}});
    fake_->media({{"host", "127.0.0.1"}, {"mode", "closeAfter"}, {"bytes", 10000}});
    fake_->media({{"host", "127.0.0.2"}, {"mode", "ignoreRange"}});
    Json again = get("/api/parse?url=BV1QdNneVETC")["data"];
    auto restarted = queue(again, {0}, 80, false);
    Json t = settle()[restarted[0]];
    ASSERT_EQ(t["state"], "done") << t;
    std::string const file = again["saveDir"].get<std::string>() + "/" + t["fileName"].get<std::string>();
    EXPECT_TRUE(test::readAll(file) == test::readAll(reference)) << "merged files differ";
    std::string const log = test::readAll(logPath);
    EXPECT_NE(log.find("不支持断点续传，改为从头下载"), std::string::npos) << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    EXPECT_NE(log.find(std::string(redone) + "（下载重新开始过）"), std::string::npos) << log;
}

TEST_F(PipelineTest, AMergeFailureLeavesAnErrorAndNoStreamFiles) {
    // Every host answers 200 with a body that is no MP4 at all.
    fake_->media({{"host", "*"}, {"mode", "status"}, {"status", 200}});
    Json parsed = parseMultiPage();
    auto ids = queue(parsed, {1}, 80, true);
    Json t = settle()[ids[0]];
    EXPECT_EQ(t["state"], "error");
    EXPECT_EQ(t["stage"], "失败");
    EXPECT_EQ(t["err"].get<std::string>().rfind("合并失败: ", 0), 0u) << t;
    EXPECT_EQ(streamFiles(), std::vector<std::string>{});
    Json lib = Json::parse(test::readAll(box_ / "cfg/library.json"), nullptr, false);
    EXPECT_TRUE(lib.is_discarded() || lib.empty()) << "a failed merge is not recorded";
}

TEST_F(PipelineTest, FailuresBeforeTheMergeAreReportedWithTheirStep) {
    fake_->media({{"host", "*"}, {"mode", "status"}, {"status", 403}});
    Json parsed = parseMultiPage();
    auto ids = queue(parsed, {2}, 80, false);
    Json t = settle()[ids[0]];
    EXPECT_EQ(t["state"], "error");
    EXPECT_EQ(t["err"], "下载视频流失败: 重试 3 次仍失败: 服务器返回 HTTP 403") << t;
    EXPECT_EQ(streamFiles(), std::vector<std::string>{});
}

TEST_F(PipelineTest, ExtrasFailuresNeverFailTheTask) {
    Json parsed = parseMultiPage();
    fake_->comment({{"cid", parsed["parts"][0]["cid"]}, {"status", 404}});
    auto ids = queue(parsed, {0}, 80, true);
    Json t = settle()[ids[0]];
    ASSERT_EQ(t["state"], "done") << t;
    EXPECT_EQ(t["extras"][0], "弹幕失败: 服务器返回 HTTP 404");
    EXPECT_EQ(t["extras"][1].get<std::string>().rfind("封面 ", 0), 0u);
}

// The playurl answer of the catalogue with every stream address replaced.
std::string playurlPointingAt(std::string const& address) {
    Json answer = Json::parse(test::readAll(std::string(VD_CATALOGUE) + "/playurl_dash.json"));
    for (char const* kind : {"video", "audio"}) {
        for (auto& st : answer["data"]["dash"][kind]) {
            st["baseUrl"] = st["base_url"] = address;
            st["backupUrl"] = st["backup_url"] = Json::array({address, address});
        }
    }
    return answer.dump();
}

TEST_F(PipelineTest, StreamAddressesOfOtherSchemesAreNeverContacted) {
    test::CountingListener listener;
    std::string const hostPort = "127.0.0.1:" + std::to_string(listener.port());
    for (std::string scheme : {"gopher", "file", "dict", "ftp"}) {
        SCOPED_TRACE(scheme);
        fake_->fault({{"path", "/x/player/wbi/playurl"},
                      {"status", 200},
                      {"body", playurlPointingAt(scheme + "://" + hostPort + "/v.m4s")}});
        Json parsed = parseMultiPage();
        auto ids = queue(parsed, {0}, 80, false);
        Json t = settle()[ids[0]];
        EXPECT_EQ(t["state"], "error") << t;
        EXPECT_NE(t["err"].get<std::string>().find("不支持的地址（只允许 http 和 https）"), std::string::npos) << t;
    }
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_EQ(streamFiles(), std::vector<std::string>{});
}

// What ffprobe sees of a saved file's media: "codec_type:codec_name" of each
// stream that plays, leaving out the cover (an attached picture) and the
// chapter track (data), which the tags tests look at.
std::vector<std::string> streamsOf(std::string const& path) {
    Json probe = Json::parse(
        run("ffprobe -v error -show_entries stream=codec_type,codec_name:stream_disposition=attached_pic -of json " +
            quote(path)),
        nullptr, false);
    std::vector<std::string> out;
    if (probe.is_object())
        for (auto const& st : probe["streams"]) {
            if (st["disposition"].value("attached_pic", 0) == 1 || st.value("codec_type", std::string()) == "data")
                continue;
            out.push_back(st.value("codec_type", std::string()) + ":" + st.value("codec_name", std::string()));
        }
    return out;
}

TEST_F(PipelineTest, EachTrackIsKeptAsChosenAndTheSoundAloneIsSavedByWhatItIs) {
    struct Case {
        std::string what;
        std::string bvid;
        Json choice;  // the download request's own choices
        std::string extension;
        std::vector<std::string> streams;
        std::string note;  // a result text the task must show
    };
    Case const cases[] = {
        {"the default: H.264 and AAC", "BV1MU411S74K", Json::object(), ".mp4", {"video:h264", "audio:aac"}, ""},
        {"HEVC picked for this download", "BV1MU411S74K", {{"codec", "hevc"}}, ".mp4", {"video:hevc", "audio:aac"}, ""},
        {"the best sound: lossless", "BV1MU411S74K", {{"audio", "best"}}, ".mp4", {"video:h264", "audio:flac"}, ""},
        {"Dolby asked for", "BV1MU411S74K", {{"audio", "dolby"}}, ".mp4", {"video:h264", "audio:eac3"}, ""},
        {"lossless alone", "BV1MU411S74K", {{"audio", "flac"}, {"audioOnly", true}}, ".flac", {"audio:flac"}, ""},
        {"Dolby alone", "BV1MU411S74K", {{"audio", "dolby"}, {"audioOnly", true}}, ".m4a", {"audio:eac3"}, ""},
        {"a video without sound", "BV1MU411S744", Json::object(), ".mp4", {"video:h264"}, "该视频没有音轨"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Json parsed = get("/api/parse?url=" + c.bvid)["data"];
        ASSERT_TRUE(parsed.is_object());
        Json body = downloadBody(parsed, 0, 80, false);
        body["title"] = c.what;
        body.update(c.choice);
        Json queued = post("/api/download", body);
        ASSERT_EQ(queued["ok"], true) << queued;
        std::string const id = queued["data"]["id"];
        Json t = settle()[id];
        ASSERT_EQ(t["state"], "done") << t;
        std::string const name = t["fileName"];
        EXPECT_TRUE(name.ends_with(c.extension)) << name;
        std::string const path = parsed["saveDir"].get<std::string>() + "/" + name;
        EXPECT_EQ(streamsOf(path), c.streams);
        if (!c.note.empty()) {
            ASSERT_TRUE(t["extras"].is_array()) << t;
            EXPECT_EQ(t["extras"][0], c.note);
        }
        if (c.extension == ".flac") {
            EXPECT_EQ(test::readAll(path).substr(0, 4), "fLaC");
            EXPECT_EQ(run("flac -t -s " + quote(path) + " >/dev/null 2>&1; echo $?"), "0\n") << "flac accepts the file";
        }
    }
    // The library lists the sound alone beside the videos, with the sound
    // each one kept.
    Json lib = get("/api/library")["data"];
    std::vector<std::string> names;
    for (auto const& item : lib["singles"]) names.push_back(item["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "lossless alone.flac"), names.end()) << lib;
    Json const index = Json::parse(test::readAll(box_ / "cfg/library.json"));
    std::set<std::int64_t> sounds;
    for (auto const& [key, rec] : index.items()) sounds.insert(rec["audioId"].get<std::int64_t>());
    EXPECT_TRUE(sounds.contains(30251) && sounds.contains(30250) && sounds.contains(0)) << index;
}

// The names in `dir` that begin with `prefix`, sorted.
std::vector<std::string> namesStartingWith(std::string const& dir, std::string const& prefix) {
    std::vector<std::string> out;
    for (auto const& e : test::fs::directory_iterator(dir)) {
        std::string const name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class SideFilesTest : public PipelineTest {
protected:
    // A login the fake's player answer takes, as the page pastes one.
    void logIn() {
        fake_->account("side%2C1*x", {{"uname", "字幕用户"}, {"vip", false}});
        Json r = post("/api/cookie", {{"cookie", "SESSDATA=side%2C1*x"}});
        ASSERT_EQ(r["ok"], true) << r;
    }
    // The first part of `bvid` saved into `root` with the extras asked for; the
    // finished task.
    Json save(std::string const& bvid, std::string const& root, Json const& extras) {
        EXPECT_EQ(post("/api/config", {{"rootDir", root}})["ok"], true);
        parsed_ = get("/api/parse?url=" + bvid)["data"];
        EXPECT_TRUE(parsed_.is_object());
        Json body = downloadBody(parsed_, 0, 80, false);
        body["desc"] = parsed_["desc"];
        body["pubdate"] = parsed_["pubdate"];
        body.update(extras);
        Json queued = post("/api/download", body);
        EXPECT_EQ(queued["ok"], true) << queued;
        Json t = settle()[queued["data"]["id"].get<std::string>()];
        EXPECT_EQ(t["state"], "done") << t;
        return t;
    }
    std::string dir() const { return parsed_["saveDir"]; }

    Json parsed_;
};

TEST_F(SideFilesTest, EveryFileBesideTheVideoAndTheTagsInIt) {
    logIn();
    ASSERT_EQ(post("/api/config", {{"danmakuFormats", {"xml", "ass"}}, {"writeNfo", true}})["ok"], true);
    Json t = save("BV1MU411S74a", box_ / "all",
                  {{"wantDanmaku", true}, {"wantSubtitle", true}, {"wantCover", true}});
    std::string const file = dir() + "/" + t["fileName"].get<std::string>();
    std::string const stem = file.substr(0, file.size() - 4);
    std::string const name = t["fileName"].get<std::string>();
    std::string const base = name.substr(0, name.size() - 4);

    // One result for each file, in their order.
    std::vector<std::string> const starts = {"弹幕 ", "弹幕 ASS ", "字幕 zh-Hans ", "字幕 ai-zh（AI 生成）", "封面 ", "NFO "};
    ASSERT_EQ(t["extras"].size(), starts.size()) << t;
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(t["extras"][i].get<std::string>().rfind(starts[i], 0), 0u) << t["extras"][i];
    EXPECT_EQ(namesStartingWith(dir(), base + "."),
              (std::vector<std::string>{base + ".ai-zh.srt", base + ".cover.jpg", base + ".danmaku.ass",
                                        base + ".danmaku.xml", base + ".mp4", base + ".nfo", base + ".srt",
                                        base + ".zh-Hans.srt"}))
        << "nothing else, nothing under a temporary name";

    // The subtitles: sorted by start, the blank cue gone, line breaks kept;
    // the first language by the preference is the stem's own.
    std::string const zh = "1\n00:00:00,500 --> 00:00:02,000\n大家好\n\n"
                           "2\n00:00:02,000 --> 00:00:04,250\n今天拆一块\n旧硬盘\n\n";
    EXPECT_EQ(test::readAll(stem + ".zh-Hans.srt"), zh);
    EXPECT_EQ(test::readAll(stem + ".srt"), zh);
    EXPECT_EQ(test::readAll(stem + ".ai-zh.srt"), "1\n00:00:00,400 --> 00:00:01,900\n大家好（自动识别）\n\n");

    // The comments as ASS, on the picture's own size, read by ffmpeg.
    Json const probe =
        Json::parse(run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of json " + quote(file)));
    std::string const ass = test::readAll(stem + ".danmaku.ass");
    EXPECT_NE(ass.find("PlayResX: " + std::to_string(probe["streams"][0]["width"].get<int>()) + "\n"), std::string::npos)
        << probe << ass.substr(0, 300);
    EXPECT_NE(ass.find("PlayResY: " + std::to_string(probe["streams"][0]["height"].get<int>()) + "\n"), std::string::npos);
    EXPECT_EQ(run("ffmpeg -hide_banner -nostdin -v error -i " + quote(stem + ".danmaku.ass") +
                  " -map 0 -c:s ass -f null - 2>&1"),
              "");

    // The file knows what it is: its tags and chapters as ffprobe lists them.
    Json const format = Json::parse(
        run("ffprobe -v error -show_entries format_tags:chapter=start_time:chapter_tags=title -of json " + quote(file)));
    Json const& tags = format["format"]["tags"];
    EXPECT_EQ(tags["title"], parsed_["parts"][0]["label"]) << format;
    EXPECT_EQ(tags["artist"], parsed_["owner"]) << format;
    EXPECT_EQ(tags["comment"], fake_->base() + "/video/BV1MU411S74a/") << format;
    EXPECT_EQ(tags["description"], parsed_["desc"]) << format;
    EXPECT_EQ(tags["date"].get<std::string>().size(), 10u) << format;
    std::vector<std::string> chapters;
    for (auto const& c : format["chapters"])
        chapters.push_back(c["start_time"].get<std::string>() + " " + c["tags"]["title"].get<std::string>());
    EXPECT_EQ(chapters, (std::vector<std::string>{"0.000000 开场", "30.000000 正题", "60.000000 结尾"})) << format;
    EXPECT_EQ(run("ffmpeg -v error -i " + quote(file) + " -f null - 2>&1"), "") << file;

    // The .nfo names the cover beside it.
    std::string const nfo = test::readAll(stem + ".nfo");
    EXPECT_NE(nfo.find("<thumb aspect=\"poster\">" + base + ".cover.jpg</thumb>"), std::string::npos) << nfo;
    EXPECT_NE(nfo.find("<premiered>" + tags["date"].get<std::string>() + "</premiered>"), std::string::npos) << nfo;

    // Comments keep coming: a refresh from the library writes both files
    // again.
    test::writeAll(stem + ".danmaku.xml", "old");
    test::writeAll(stem + ".danmaku.ass", "old");
    Json again = post("/api/extras", {{"path", file}, {"wantDanmaku", true}});
    ASSERT_EQ(again["ok"], true) << again;
    ASSERT_EQ(again["data"]["results"].size(), 2u) << again;
    EXPECT_NE(test::readAll(stem + ".danmaku.xml").find("<i>"), std::string::npos);
    EXPECT_EQ(test::readAll(stem + ".danmaku.ass"), ass);
}

TEST_F(SideFilesTest, SubtitlesOfAnotherPartOrWithoutALoginAreNeverWritten) {
    struct Case {
        char const* what;
        char const* mode;
        bool loggedIn;
        char const* result;
        char const* logged;  // what the log says of it; "" for nothing
    };
    Case const cases[] = {
        {"no login", "normal", false, "登录后才能获取字幕", ""},
        {"an answer about another part", "wrongVideo", true, "字幕与视频不符，已跳过",
         "请求 aid=1906473288 cid=1583029144，回答是 aid=1906473289 cid=1583029145"},
        {"an AI subtitle of another part", "wrongAiPath", true, "字幕与视频不符，已跳过",
         "请求 aid=1906473288 cid=1583029144，AI 字幕 /bfs/ai_subtitle/prod/1906473295158302914412ab.json "
         "的文件名不以 19064732881583029144 开头"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.loggedIn) logIn();
        fake_->player(c.mode);
        Json t = save("BV1MU411S74a", box_ / ("case" + std::to_string(++n)), {{"wantSubtitle", true}});
        EXPECT_EQ(t["extras"], Json::array({c.result})) << t;
        std::string const name = t["fileName"];
        EXPECT_EQ(namesStartingWith(dir(), name.substr(0, name.size() - 4) + "."), std::vector<std::string>{name});
        std::string const log = test::readAll(box_ / "cfg/vidarium.log");
        if (*c.logged) {
            EXPECT_NE(log.find(std::string("字幕与视频不符，已跳过（") + c.logged), std::string::npos)
                << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        // Chapters come from the same answer: an answer about another part
        // gives none.
        std::string const chapters = run("ffprobe -v error -show_chapters -of csv=p=0 " + quote(dir() + "/" + name));
        EXPECT_EQ(chapters.empty(), std::string(c.mode) != "normal") << chapters;
    }

    // With AI subtitles turned off only the human one is written.
    fake_->player("normal");
    ASSERT_EQ(post("/api/config", {{"subtitleAI", false}})["ok"], true);
    Json t = save("BV1MU411S74a", box_ / "noai", {{"wantSubtitle", true}});
    ASSERT_EQ(t["extras"].size(), 1u) << t;
    EXPECT_EQ(t["extras"][0].get<std::string>().rfind("字幕 zh-Hans ", 0), 0u) << t;
    std::string const name = t["fileName"];
    std::string const base = name.substr(0, name.size() - 4);
    EXPECT_EQ(namesStartingWith(dir(), base + "."),
              (std::vector<std::string>{base + ".mp4", base + ".srt", base + ".zh-Hans.srt"}));
}

TEST_F(SideFilesTest, HostileSubtitleAndCommentFilesAreRefusedWithTheirReason) {
    logIn();
    ASSERT_EQ(post("/api/config", {{"danmakuFormats", {"xml", "ass"}}})["ok"], true);
    std::string const ids = "1906473288_1583029144";
    fake_->fault({{"path", "/bfs/subtitle/" + ids + "_zh.json"}, {"hugeBytes", 9 * 1048576}});
    fake_->fault({{"path", "/bfs/ai_subtitle/prod/1906473288158302914412ab.json"}, {"status", 200}, {"body", "{\"body\": [1,"}});
    // Elements crossed: no XML, though it holds "<i>".
    fake_->fault({{"path", "/1583029144.xml"}, {"status", 200}, {"body", "<i><d p=\"1,1,25,0\">x</i></d>"}});
    Json t = save("BV1MU411S74a", box_ / "hostile", {{"wantDanmaku", true}, {"wantSubtitle", true}});
    std::vector<std::string> const starts = {"弹幕失败: ", "字幕失败: zh-Hans: 字幕文件超过 8 MiB，已拒绝",
                                             "字幕失败: ai-zh（AI 生成）: 字幕文件不是有效的 JSON"};
    ASSERT_EQ(t["extras"].size(), starts.size()) << t;
    for (size_t i = 0; i < starts.size(); ++i)
        EXPECT_EQ(t["extras"][i].get<std::string>().rfind(starts[i], 0), 0u) << t["extras"][i];
    std::string const name = t["fileName"];
    EXPECT_EQ(namesStartingWith(dir(), name.substr(0, name.size() - 4) + "."), std::vector<std::string>{name})
        << "nothing written of a refused answer";
}

TEST_F(SideFilesTest, ACoverThatFailsLeavesNothingBehind) {
    Json parsed = get("/api/parse?url=BV1MU411S74a")["data"];
    std::string const cover = parsed["cover"];
    std::string const path = cover.substr(cover.find("/cover/"));
    fake_->fault({{"path", path}, {"status", 404}});
    ASSERT_EQ(post("/api/config", {{"embedTags", false}})["ok"], true);
    Json t = save("BV1MU411S74a", box_ / "nocover", {{"wantCover", true}});
    EXPECT_EQ(t["extras"], Json::array({"封面失败: 重试 3 次仍失败: 服务器返回 HTTP 404"})) << t;
    std::string const name = t["fileName"];
    EXPECT_EQ(namesStartingWith(dir(), name.substr(0, name.size() - 4) + "."), std::vector<std::string>{name});
    // Without tags the file holds the picture and the sound only.
    EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quote(dir() + "/" + name)),
              "video\naudio\n");
}

TEST_F(PipelineTest, PlantedLinksInTemporaryPlacesLeaveTheirTargetsAlone) {
    // Links where a careless program would write: the stream folder of an
    // earlier run, the stream names of the first tasks, and the names the
    // finished files would be written under.
    test::fs::create_directories(box_ / "victim");
    std::string const victim = box_ / "victim/precious";
    test::writeAll(victim, "keep me");
    Json parsed = parseMultiPage();
    std::string const dir = parsed["saveDir"];
    test::fs::create_directories(dir);
    auto const base = test::fs::path(box_ / "run/vidarium");
    test::fs::create_directories(base / "run-1");
    for (auto const& p : {base / "run-1/t1.video.m4s", base / "run-1/t1.audio.m4s", base / "t1.video.m4s",
                          test::fs::path(dir) / "P1 第一集：拆解与清洁.mp4.part",
                          test::fs::path(dir) / "P1 第一集：拆解与清洁.danmaku.xml",
                          test::fs::path(dir) / "P1 第一集：拆解与清洁.cover.jpg"})
        test::fs::create_symlink(victim, p);

    restart();
    auto ids = queue(parsed, {0}, 80, true);
    Json t = settle()[ids[0]];
    ASSERT_EQ(t["state"], "done") << t;
    EXPECT_EQ(test::readAll(victim), "keep me");
    // The danmaku and cover names held links: they are replaced by real
    // files, never written through.
    std::string const stem = dir + "/" + t["fileName"].get<std::string>().substr(0, t["fileName"].size() - 4);
    EXPECT_FALSE(test::fs::is_symlink(stem + ".danmaku.xml"));
    EXPECT_FALSE(test::fs::is_symlink(stem + ".cover.jpg"));
    EXPECT_FALSE(test::fs::exists(base / "run-1")) << "a dead run's folder is removed, links and all";
}

TEST_F(PipelineTest, TwoInstancesSavingTheSameItemIntoOneFolderGiveTwoExactFiles) {
    Json parsed = parseMultiPage();
    auto clean = queue(parsed, {0}, 80, false);
    std::string const reference =
        parsed["saveDir"].get<std::string>() + "/" + settle()[clean[0]]["fileName"].get<std::string>();

    std::string const shared = box_ / "shared";
    Sandbox other;
    test::App second(other, fake_->base(), privateRunFolder(other));
    ASSERT_GT(second.port(), 0);
    for (test::App* a : {app_.get(), &second}) a->call("/api/config", Json{{"rootDir", shared}}.dump());
    Json body = downloadBody(get("/api/parse?url=BV1QdNneVETC")["data"], 0, 80, false);
    for (test::App* a : {app_.get(), &second}) a->call("/api/download", body.dump());
    for (auto const& [id, t] : settle()) EXPECT_EQ(t["state"], "done") << t;
    for (auto const& [id, t] : settleOn(second, 120s)) EXPECT_EQ(t["state"], "done") << t;
    std::vector<std::string> files;
    for (auto const& e : test::fs::recursive_directory_iterator(shared))
        if (e.is_regular_file()) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
    for (auto const& f : files) EXPECT_TRUE(test::readAll(f) == test::readAll(reference)) << f;
}

// The queue's own controls: duplicates, removal, the stored queue, the
// notification at the end of a batch.
class QueueTest : public PipelineTest {
protected:
    std::vector<std::string> ids() {
        Json const list = get("/api/tasks")["data"];
        std::vector<std::string> out;
        for (auto const& t : list) out.push_back(t["id"]);
        return out;
    }
    Json act(std::string const& what, std::string const& id) { return post("/api/tasks/" + what, {{"id", id}}); }
    static Json failure(std::string const& text) { return {{"ok", false}, {"error", text}}; }
};

TEST_F(QueueTest, ASecondSubmissionOfAQueuedPartIsRefusedByName) {
    Json parsed = parseMultiPage();
    holdService();
    Json body = downloadBody(parsed, 0, 80, false);
    Json first = post("/api/download", body);
    ASSERT_EQ(first["ok"], true) << first;
    Json second = post("/api/download", body);
    EXPECT_EQ(second, failure("已在下载队列中: " + first["data"]["title"].get<std::string>()));
    // Another tier of the same part is another file.
    body["qn"] = 64;
    EXPECT_EQ(post("/api/download", body)["ok"], true);
    EXPECT_EQ(ids(), (std::vector<std::string>{"t2", "t1"}));

    releaseService();
    settle();
    // Once finished it no longer blocks: it is found on disk instead.
    body["qn"] = 80;
    Json again = post("/api/download", body);
    ASSERT_EQ(again["ok"], true) << again;
    EXPECT_EQ(settle()[again["data"]["id"]]["stage"], "已存在，跳过");
}

TEST_F(QueueTest, RemoveCancelAndRetryFollowTheTaskState) {
    Json parsed = parseMultiPage();
    fake_->reset();
    holdService();
    queue(parsed, {0, 1, 2}, 80, false);
    test::eventually([&] { return get("/api/tasks")["data"][2]["state"] == "running"; }, 30s);
    ASSERT_EQ(get("/api/tasks")["data"][2]["state"], "running");

    struct Case {
        std::string action, id;
        Json answer;
    };
    Case const refused[] = {
        {"remove", "t1", failure("任务正在下载，请先取消")},
        {"remove", "t9", failure("找不到任务 t9")},
        {"cancel", "t9", failure("找不到任务 t9")},
        {"retry", "t9", failure("找不到任务 t9")},
        {"retry", "t2", failure("只有失败或已取消的任务可以重试")},
    };
    for (auto const& [action, id, answer] : refused) EXPECT_EQ(act(action, id), answer) << action << " " << id;
    EXPECT_EQ(ids(), (std::vector<std::string>{"t3", "t2", "t1"}));

    // Waiting tasks leave the queue by either road, and are never run.
    EXPECT_EQ(act("remove", "t3")["ok"], true);
    EXPECT_EQ(act("cancel", "t2")["ok"], true);
    EXPECT_EQ(ids(), std::vector<std::string>{"t1"});
    releaseService();
    auto tasks = settle();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks["t1"]["state"], "done");
    EXPECT_EQ(fake_->requestsTo("/x/player/wbi/playurl").size(), 1u);

    EXPECT_EQ(act("cancel", "t1"), failure("任务已结束，无法取消"));
    EXPECT_EQ(act("remove", "t1"), Json({{"ok", true}}));
    EXPECT_EQ(get("/api/tasks")["data"], Json::array());
}

TEST_F(QueueTest, ADamagedStoredQueueIsKeptAsideAndTheQueueStartsEmpty) {
    app_.reset();
    std::string const damaged = "[{\"id\": \"t1\", \"title\": ";
    test::writeAll(box_ / "cfg/queue.json", damaged);
    restart();
    EXPECT_EQ(get("/api/tasks")["data"], Json::array());
    std::vector<std::string> aside;
    for (auto const& e : test::fs::directory_iterator(box_ / "cfg"))
        if (e.path().filename().string().rfind("queue.json.damaged-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(test::readAll(aside[0]), damaged);
    std::string const log = test::readAll(box_ / "cfg/vidarium.log");
    EXPECT_NE(log.find("已另存为 " + aside[0]), std::string::npos) << log;

    // The program goes on with a working queue, stored afresh.
    queue(parseMultiPage(), {0}, 80, false);
    EXPECT_EQ(settle()["t1"]["state"], "done");
    EXPECT_EQ(Json::parse(test::readAll(box_ / "cfg/queue.json")), Json::array());
}

#ifdef VD_FAKE_NOTIFIER
TEST_F(QueueTest, AFinishedBatchIsAnnouncedUnlessTurnedOff) {
    test::PrivateBus bus(box_.path());
    std::string const shown = box_ / "notified.txt";
    test::Process notifier(test::Program{VD_FAKE_NOTIFIER}, {shown}, box_.path(),
                           {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    test::eventually([&] { return notifier.out().find("READY") != std::string::npos; }, 30s);
    ASSERT_NE(notifier.out().find("READY"), std::string::npos) << notifier.err();
    env_ = {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()};
    restart();
    EXPECT_EQ(get("/api/status")["data"]["notifyDone"], true);

    // gdbus runs detached: wait for the line to land.
    auto lines = [&](size_t n) {
        std::vector<std::string> out;
        test::eventually(
            [&] {
                out.clear();
                std::string all = test::readAll(shown), line;
                for (char c : all) {
                    if (c == '\n') {
                        out.push_back(line);
                        line.clear();
                    } else {
                        line += c;
                    }
                }
                return out.size() >= n;
            },
            30s);
        return out;
    };
    // The queue decides whether to tell the desktop after its last task has
    // shown its end, and logs the batch's end once it has: the switch may
    // change only after that, or the decision would race the change.
    auto batchesEnded = [&](size_t n) {
        return test::eventually(
            [&] {
                std::string const log = test::readAll(box_ / "cfg/vidarium.log");
                size_t count = 0;
                for (auto at = log.find(" [队列] 下载队列已完成："); at != std::string::npos;
                     at = log.find(" [队列] 下载队列已完成：", at + 1))
                    ++count;
                return count >= n;
            },
            30s);
    };

    Json parsed = parseMultiPage();
    Json broken = downloadBody(parsed, 2, 80, false);
    broken["cid"] = 987654321;  // the service has no streams for it
    queue(parsed, {0, 1}, 80, false);
    EXPECT_EQ(post("/api/download", broken)["ok"], true);
    settle();
    EXPECT_EQ(lines(1), std::vector<std::string>{"下载队列已完成\t已保存 2 个，失败 1 个"});

    EXPECT_EQ(post("/api/config", {{"notifyDone", false}})["ok"], true);
    EXPECT_EQ(get("/api/status")["data"]["notifyDone"], false);
    queue(parsed, {2}, 80, false);
    settle();
    ASSERT_TRUE(batchesEnded(2)) << test::readAll(box_ / "cfg/vidarium.log");
    EXPECT_NE(test::readAll(box_ / "cfg/vidarium.log").find(" [队列] 下载队列已完成：已保存 1 个（完成通知已关闭）\n"),
              std::string::npos);
    // On again: the next batch's line (told apart by its failure) follows the
    // first one directly, so the batch in between said nothing.
    EXPECT_EQ(post("/api/config", {{"notifyDone", true}})["ok"], true);
    queue(parsed, {2}, 64, false);
    broken["qn"] = 64;
    EXPECT_EQ(post("/api/download", broken)["ok"], true);
    settle();
    EXPECT_EQ(lines(2), (std::vector<std::string>{"下载队列已完成\t已保存 2 个，失败 1 个",
                                                  "下载队列已完成\t已保存 1 个，失败 1 个"}));
}
#endif

#ifdef VD_MAKE_PAIR
// The program killed outright while it works on a large item, then started
// again over the same folders.
class CrashTest : public ProgramTest {
protected:
    static void SetUpTestSuite() {
        media_ = new Sandbox();
        std::string const fixtures = VD_MUX_FIXTURES;
        std::string line = run(std::string(VD_MAKE_PAIR) + " " + quote(fixtures + "/h264_sidx.m4s") + " " +
                               quote(*media_ / "v.m4s") + " 96");
        std::string loops = line.substr(line.rfind("loops=") + 6);
        run(std::string(VD_MAKE_PAIR) + " " + quote(fixtures + "/aac_sidx.m4s") + " " + quote(*media_ / "a.m4s") +
            " 0 " + loops);
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    void SetUp() override { startWithService({"--video", *media_ / "v.m4s", "--audio", *media_ / "a.m4s"}); }

    Json queueFirstPart() {
        Json parsed = app_->call("/api/parse?url=BV1QdNneVETC")["data"];
        EXPECT_EQ(app_->call("/api/download", downloadBody(parsed, 0, 80, true).dump())["ok"], true);
        return parsed;
    }

    // After a restart, with the service held back: no video under any final
    // name, nothing recorded, the task back in the queue; then, let go, it
    // finishes the same file a run that was never killed makes.
    void expectResumedAfterRestart(Json const& parsed, std::string const& dir) {
        std::string const deadRun = streamFolder();
        // Streams that are all on disk need no host: the service waits instead.
        fake_->media({{"host", "*"}, {"mode", "throttle"}, {"rate", 65536}});
        holdService();
        restart();
        // Nothing of the killed run is left beside the final name either,
        // though the task has not run again yet.
        if (test::fs::exists(dir)) {
            for (auto const& e : test::fs::directory_iterator(dir)) {
                EXPECT_NE(e.path().extension(), ".mp4") << e.path();
                EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
            }
        }
        EXPECT_FALSE(test::fs::exists(box_ / "cfg/library.json") &&
                     !Json::parse(test::readAll(box_ / "cfg/library.json")).empty());
        EXPECT_EQ(app_->call("/api/library")["data"]["total"], 0);
        Json restored = app_->call("/api/tasks")["data"];
        ASSERT_EQ(restored.size(), 1u) << restored;
        EXPECT_EQ(restored[0]["cid"], parsed["parts"][0]["cid"]);
        EXPECT_FALSE(deadRun.empty() || test::fs::exists(deadRun)) << "the dead run's folder is gone: " << deadRun;

        releaseService();
        fake_->media({{"host", "*"}, {"mode", "normal"}});
        auto const tasks = settle(large);
        ASSERT_EQ(tasks.size(), 1u);
        Json const done = tasks.begin()->second;
        ASSERT_EQ(done["state"], "done") << done;
        EXPECT_TRUE(streamFilesGo());
        std::string const resumed = done["saveDir"].get<std::string>() + "/" + done["fileName"].get<std::string>();

        EXPECT_TRUE(test::readAll(resumed) == cleanDownload()) << "the resumed file differs from a clean download";
        for (auto const& e : test::fs::directory_iterator(dir))
            EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos)
                << "a half-written file of the killed run stayed: " << e.path();
    }

    // Whether a merge writes into `dir`: its file under a temporary name.
    static bool mergeUnderWay(std::string const& dir) {
        std::error_code ec;
        for (test::fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find(".mp4.part-") != std::string::npos) return true;
        return false;
    }

    // The first part as a run of the program that is never disturbed saves it.
    std::string cleanDownload() {
        Sandbox other;
        test::App clean(other, fake_->base(), privateRunFolder(other));
        EXPECT_GT(clean.port(), 0);
        clean.call("/api/config", Json{{"rootDir", other / "dl"}}.dump());
        clean.call("/api/download",
                   downloadBody(clean.call("/api/parse?url=BV1QdNneVETC")["data"], 0, 80, true).dump());
        Json ref = settleOn(clean, large)["t1"];
        EXPECT_EQ(ref["state"], "done") << ref;
        if (ref["state"] != "done") return {};
        return test::readAll(ref["saveDir"].get<std::string>() + "/" + ref["fileName"].get<std::string>());
    }

    // This run's folder of stream files, while it has one.
    std::string streamFolder() const {
        for (auto const& e : test::fs::directory_iterator(box_ / "run/vidarium"))
            if (e.is_directory()) return e.path().string();
        return {};
    }

    // How long a run of the large item may take on a slow machine under a
    // sanitizer, far above a real one.
    static constexpr std::chrono::seconds large{300};

    static inline Sandbox* media_ = nullptr;
};

// The program's count of bytes saved of its only task passes 1 MiB, which
// it needs a while for at the throttled rate: the time to act amid the
// transfer.
::testing::AssertionResult pastOneMebibyte(test::App& app) {
    std::int64_t done = 0;
    bool const reached = test::eventually(
        [&] {
            Json const t = app.call("/api/tasks")["data"][0];
            done = t["done"].is_number() ? t["done"].get<std::int64_t>() : 0;
            return done > 1048576;
        },
        60s, 25ms);
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the download stopped at " << done << " bytes";
}

TEST_F(CrashTest, KilledWhileDownloading) {
    fake_->media({{"host", "*"}, {"mode", "throttle"}, {"rate", 4 * 1048576}});
    Json parsed = queueFirstPart();
    ASSERT_TRUE(pastOneMebibyte(*app_));
    // The merge follows the download under a temporary name beside the
    // final one.
    std::string const dir = parsed["saveDir"];
    ASSERT_TRUE(test::eventually([&] { return mergeUnderWay(dir); }));
    app_->process().kill();
    auto const left = streamFiles();
    ASSERT_FALSE(left.empty());
    ASSERT_NO_FATAL_FAILURE(expectResumedAfterRestart(parsed, parsed["saveDir"]));
    // The video stream went on from the bytes on disk, not from the start.
    bool ranged = false;
    for (auto const& r : fake_->requests())
        if (r["headers"].contains("Range") && r["headers"]["Range"].get<std::string>() != "bytes=0-") ranged = true;
    EXPECT_TRUE(ranged) << "no request continued from the bytes already saved";
}

TEST_F(CrashTest, CancelledWhileDownloadingLeavesNothingAndARetryFinishesTheSameFile) {
    fake_->media({{"host", "*"}, {"mode", "throttle"}, {"rate", 4 * 1048576}});
    Json parsed = queueFirstPart();
    std::string const dir = parsed["saveDir"];
    ASSERT_TRUE(pastOneMebibyte(*app_));
    ASSERT_FALSE(streamFiles().empty());
    ASSERT_EQ(app_->call("/api/tasks/cancel", Json{{"id", "t1"}}.dump()), Json({{"ok", true}}));
    // The transfer ends at once rather than at its next stall check; the
    // bound is loose for a busy machine, far below the stream's 60 s.
    Json t;
    test::eventually(
        [&] {
            t = app_->call("/api/tasks")["data"][0];
            return t["state"] != "running";
        },
        30s);
    ASSERT_EQ(t["state"], "error") << t;
    EXPECT_EQ(t["err"], "已取消");
    EXPECT_EQ(t["stage"], "已取消");
    EXPECT_EQ(streamFiles(), std::vector<std::string>{});
    // Nothing is left of the run, not even the folder it made for the file.
    EXPECT_FALSE(test::fs::exists(dir)) << dir;

    fake_->media({{"host", "*"}, {"mode", "normal"}});
    Json again = app_->call("/api/tasks/retry", Json{{"id", "t1"}}.dump());
    ASSERT_EQ(again["ok"], true) << again;
    EXPECT_EQ(again["data"]["id"], "t1") << "the same task, tried again";
    EXPECT_EQ(again["data"]["state"], "waiting");
    EXPECT_EQ(again["data"]["cid"], parsed["parts"][0]["cid"]);
    auto tasks = settle(large);
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks["t1"]["state"], "done") << tasks["t1"];
    std::string const file = dir + "/" + tasks["t1"]["fileName"].get<std::string>();
    EXPECT_TRUE(test::readAll(file) == cleanDownload()) << "the retried file differs from a clean download";
}

TEST_F(CrashTest, KilledWhileMerging) {
    Json parsed = queueFirstPart();
    std::string const dir = parsed["saveDir"];
    // The merge writes under a temporary name: kill as soon as one appears.
    // A scan each millisecond leaves the machine to the program, and still
    // comes many times during a merge of this size.
    bool caught = false;
    auto deadline = std::chrono::steady_clock::now() + large;
    while (!caught && std::chrono::steady_clock::now() < deadline) {
        caught = mergeUnderWay(dir);
        if (caught)
            app_->process().kill();
        else
            std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(caught) << "the merge was never seen under way";
    expectResumedAfterRestart(parsed, dir);
}
#endif

// Lists queued in one request: the ceiling tier, the entries the list did
// not detail looked up by the worker, the list's folder, what is skipped,
// and a batch that outlives a restart.
class BatchTest : public PipelineTest {
protected:
    static constexpr char folderLink[] = "https://space.bilibili.com/686127/favlist?fid=1052622027";

    Json parseFolder() {
        std::string url = "/api/parse?url=";
        for (char c : std::string(folderLink)) {
            bool const plain = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
            url += plain ? std::string(1, c) : fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
        Json r = get(url);
        EXPECT_EQ(r["ok"], true) << r;
        return r["data"];
    }
    // The entries of the folder answer with these BV ids, as the page sends
    // them (their place in the list as the ordinal).
    static Json entries(Json const& list, std::vector<std::string> const& bvids) {
        Json out = Json::array();
        for (auto const& bvid : bvids)
            for (size_t i = 0; i < list["items"].size(); ++i)
                if (list["items"][i]["bvid"] == bvid) {
                    Json e = list["items"][i];
                    e["ordinal"] = i + 1;
                    out.push_back(e);
                }
        return out;
    }
    Json batch(Json const& list, Json const& items, int qn, bool firstPartOnly = false) {
        return post("/api/download/batch", {{"listKind", list["listKind"]},
                                            {"list", list["title"]},
                                            {"count", list["items"].size()},
                                            {"qn", qn},
                                            {"firstPartOnly", firstPartOnly},
                                            {"items", items}});
    }
    std::vector<std::string> filesUnder(std::string const& dir) const {
        std::vector<std::string> out;
        if (!test::fs::exists(dir)) return out;
        for (auto const& e : test::fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && e.path().extension() == ".mp4")
                out.push_back(test::fs::relative(e.path(), dir).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The fake's own spelling of a generated video's archive number.
    static std::string bvOf(std::int64_t aid) {
        static constexpr char alphabet[] = "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
        std::string out = "BV1000000000";
        std::int64_t t = ((std::int64_t{1} << 51) | aid) ^ 23442827791579;
        for (int i = 11; t > 0; --i, t /= 58) out[static_cast<size_t>(i)] = alphabet[t % 58];
        std::swap(out[3], out[9]);
        std::swap(out[4], out[7]);
        return out;
    }
    // Generated videos of the fake: 900090011 has one part, 900090013 two.
    std::string const one_ = bvOf(900090011);
    std::string const two_ = bvOf(900090013);
};

TEST_F(BatchTest, ABatchTakesTheBestTierUpToItsCeilingInTheListsFolderAndSkipsWhatIsHeld) {
    Json list = parseFolder();
    ASSERT_EQ(list["kind"], "list") << list;
    std::string const folder = list["saveDir"];
    EXPECT_EQ(test::fs::path(folder).filename(), "收藏夹标题");

    // 120 is above every tier on offer (the best is 80).
    Json r = batch(list, entries(list, {one_, two_}), 120);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["queued"], 2);
    EXPECT_EQ(r["data"]["skipped"], 0);
    auto tasks = settle();
    ASSERT_EQ(tasks.size(), 3u) << "the two-part video became two tasks";
    for (auto const& [id, t] : tasks) {
        EXPECT_EQ(t["state"], "done") << t;
        EXPECT_EQ(t["qnReal"], 80) << t;
    }
    EXPECT_EQ(filesUnder(folder), (std::vector<std::string>{"列表视频 90011.mp4", "列表视频 90013/P1 第1部分.mp4",
                                                            "列表视频 90013/P2 第2部分.mp4"}));
    // Each entry was looked up once, paced like a list.
    auto const lookups = fake_->requestsTo("/x/web-interface/view");
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_GE(lookups[1]["at"].get<double>() - lookups[0]["at"].get<double>(), 300.0) << "milliseconds apart";
    // The folder read again marks what the library holds: every part of each.
    Json again = parseFolder();
    for (auto const& it : again["items"])
        EXPECT_EQ(it["downloaded"], it["bvid"] == one_ || it["bvid"] == two_) << it;

    // At the tier they are held at: skipped, nothing queued.
    r = batch(list, entries(list, {one_, two_}), 80);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["queued"], 0);
    EXPECT_EQ(r["data"]["skipped"], 2);

    // Below every tier on offer: the lowest there is, beside the others.
    r = batch(list, entries(list, {one_}), 10);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"]["queued"], 1);
    tasks = settle();
    bool lowest = false;
    for (auto const& [id, t] : tasks) lowest = lowest || (t["qnReal"] == 16 && t["state"] == "done");
    EXPECT_TRUE(lowest) << Json(tasks).dump();

    // Refusals of the request itself.
    EXPECT_EQ(batch(list, Json::array(), 80)["error"], "没有选中任何条目");
    EXPECT_EQ(batch(list, entries(list, {one_}), 0)["error"], "缺少画质档位");
    // Entries without usable ids are counted, not queued.
    Json bad = Json::array({{{"kind", "video"}, {"bvid", "BV1xx"}}, {{"kind", "video"}, {"bvid", "../../etc"}},
                            {{"kind", "bangumi"}, {"epid", 836402}}});
    r = batch(list, bad, 80);
    ASSERT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["data"], Json({{"queued", 0}, {"skipped", 0}, {"invalid", 3}}));
}

TEST_F(BatchTest, FirstPartsOnlyATemplateAndNoListFolder) {
    ASSERT_EQ(post("/api/config", {{"nameTemplate", "{ordinal} {title} {tier}"}, {"listFolders", false}})["ok"], true);
    EXPECT_EQ(post("/api/config", {{"nameTemplate", "{list}/{title}"}})["ok"], false) << "a template names no folder";
    Json list = parseFolder();
    std::string const root = list["saveDir"];
    Json r = batch(list, entries(list, {one_, two_}), 80, true);
    ASSERT_EQ(r["ok"], true) << r;
    auto tasks = settle();
    ASSERT_EQ(tasks.size(), 2u) << "only the first part of the two";
    // Ordinals are padded to the width of the list's 27 entries.
    EXPECT_EQ(filesUnder(root), (std::vector<std::string>{"08 列表视频 90011 1080P.mp4",
                                                          "列表视频 90013/10 列表视频 90013 1080P.mp4"}));
}

TEST_F(BatchTest, ABatchHalfDoneGoesOnAfterARestart) {
    Json list = parseFolder();
    std::string const folder = list["saveDir"];
    holdService();
    Json r = batch(list, entries(list, {one_, two_, bvOf(900090014)}), 80);
    ASSERT_EQ(r["data"]["queued"], 3) << r;
    // The first runs (held at its streams); the others wait unlooked-up.
    ASSERT_TRUE(test::eventually(
        [&] {
            Json l = get("/api/tasks")["data"];
            return l.size() == 3 && std::any_of(l.begin(), l.end(), [](Json const& t) { return t["state"] == "running"; });
        },
        30s, 50ms));
    // The same entries again while they wait or run: skipped.
    r = batch(list, entries(list, {one_, two_}), 80);
    EXPECT_EQ(r["data"]["queued"], 0) << r;
    EXPECT_EQ(r["data"]["skipped"], 2) << r;

    Json kept = Json::parse(test::readAll(box_ / "cfg/queue.json"));
    ASSERT_EQ(kept.size(), 3u) << kept;
    releaseService();
    restart();
    auto tasks = settle();
    ASSERT_EQ(tasks.size(), 4u) << Json(tasks).dump();
    for (auto const& [id, t] : tasks) EXPECT_EQ(t["state"], "done") << t;
    EXPECT_EQ(filesUnder(folder), (std::vector<std::string>{"列表视频 90011.mp4", "列表视频 90013/P1 第1部分.mp4",
                                                            "列表视频 90013/P2 第2部分.mp4", "列表视频 90014.mp4"}));
}

TEST_F(BatchTest, ThePollSinceARevisionAnswersOnlyWhatChanged) {
    Json list = parseFolder();
    holdService();
    ASSERT_EQ(batch(list, entries(list, {one_, two_}), 80)["data"]["queued"], 2);
    Json full = get("/api/tasks?since=0")["data"];
    EXPECT_EQ(full["full"], true);
    EXPECT_EQ(full["tasks"].size(), 2u);
    // The plain form is the whole list, as before (the running task's stage
    // may move between the two reads: the ids and order are what must agree).
    auto ids = [](Json const& l) {
        std::vector<std::string> out;
        for (auto const& t : l) out.push_back(t["id"]);
        return out;
    };
    EXPECT_EQ(ids(full["tasks"]), ids(get("/api/tasks")["data"]));
    // Let the first settle into running, then nothing changes while held.
    ASSERT_TRUE(test::eventually([&] { return get("/api/tasks")["data"][1]["state"] == "running"; }, 30s, 50ms));
    ASSERT_TRUE(test::eventually(
        [&] {
            Json const a = get("/api/tasks?since=0")["data"];
            Json const b = get("/api/tasks?since=" + std::to_string(a["revision"].get<std::uint64_t>()))["data"];
            return b["tasks"].empty();
        },
        30s, 100ms));
    std::uint64_t const rev = get("/api/tasks?since=0")["data"]["revision"];
    Json quiet = get("/api/tasks?since=" + std::to_string(rev))["data"];
    EXPECT_EQ(quiet["full"], false);
    EXPECT_EQ(quiet["revision"], rev);
    EXPECT_EQ(quiet["tasks"], Json::array());
    EXPECT_EQ(quiet["removed"], Json::array());

    // The waiting one is cancelled: it shows as removed, nothing else.
    std::string const waiting = get("/api/tasks")["data"][0]["id"];
    ASSERT_EQ(post("/api/tasks/cancel", {{"id", waiting}})["ok"], true);
    Json gone = get("/api/tasks?since=" + std::to_string(rev))["data"];
    EXPECT_EQ(gone["removed"], Json::array({waiting}));
    EXPECT_EQ(gone["tasks"], Json::array());

    for (std::string bad : {"abc", "-1", "1e3", "99999999999999999999999"})
        EXPECT_EQ(get("/api/tasks?since=" + bad)["error"], "since 必须是修订号") << bad;
    releaseService();
    settle();
}

TEST_F(BatchTest, AChangedTemplateNeverDownloadsAgainWhatAnEarlierOneNamed) {
    ASSERT_EQ(post("/api/config", {{"nameTemplate", "{ordinal} {title}"}})["ok"], true);
    Json list = parseFolder();
    ASSERT_EQ(batch(list, entries(list, {one_}), 80)["data"]["queued"], 1);
    settle();
    std::string const folder = list["saveDir"];
    EXPECT_EQ(filesUnder(folder), std::vector<std::string>{"08 列表视频 90011.mp4"});

    // Another template: the list still shows it held, and a new batch at
    // another ceiling that comes to the same tier skips it by its content.
    ASSERT_EQ(post("/api/config", {{"nameTemplate", "{bvid} {title}"}})["ok"], true);
    list = parseFolder();
    for (auto const& it : list["items"]) {
        if (it["bvid"] == one_) {
            EXPECT_EQ(it["downloaded"], true) << it;
        }
    }
    Json r = batch(list, entries(list, {one_}), 120);
    ASSERT_EQ(r["data"]["queued"], 1) << r;
    auto tasks = settle();
    bool skipped = false;
    for (auto const& [id, t] : tasks) skipped = skipped || (t["state"] == "done" && t["stage"] == "已存在，跳过");
    EXPECT_TRUE(skipped) << Json(tasks).dump();
    EXPECT_EQ(filesUnder(folder), std::vector<std::string>{"08 列表视频 90011.mp4"}) << "no second copy";
}

}  // namespace
}  // namespace vd
