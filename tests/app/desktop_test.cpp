// The library, extras and desktop endpoints of the real program: the scan of
// a real download root, extras fetched from the fake service, and the desktop
// openers replaced by a recording xdg-open and a stand-in file manager on a
// private session bus.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/private_bus.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Lowers ASCII letters only and leaves UTF-8 bytes alone. The library index entries below are
// keyed by the lowercased path.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Every xdg-open the program started, each as its argument list.
std::vector<std::vector<std::string>> openerCalls(fs::path const& dir) {
    // Only "call-" files count; the script writes to "tmp-" first, so records still being written
    // are skipped.
    std::vector<fs::path> files;
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("call-", 0) == 0) files.push_back(e.path());
    // Ordered by write time, oldest first, so calls[0] is the first opener started.
    std::sort(files.begin(), files.end(),
              [](auto const& a, auto const& b) { return fs::last_write_time(a) < fs::last_write_time(b); });
    std::vector<std::vector<std::string>> out;
    for (auto const& f : files) {
        std::string data = test::readAll(f), arg;
        std::vector<std::string> args;
        // printf '%s\0' ends every argument with a NUL, so each NUL closes one argument.
        for (char c : data) {
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg.push_back(c);
            }
        }
        out.push_back(args);
    }
    return out;
}

// (pid, state) of the children of `parent`, read from /proc.
std::vector<std::pair<int, char>> childrenOf(int parent) {
    std::vector<std::pair<int, char>> out;
    for (auto const& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = test::readAll(e.path() / "stat");
        // The command name in stat is in parentheses and may contain spaces or ')', so the last
        // ')' is used. In "123 (sh) S 45 …", the state 'S' is at close + 2 and the parent pid 45
        // starts at close + 4.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        int ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent) out.emplace_back(std::stoi(name), state);
    }
    return out;
}

class DesktopEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = box_ / "Root";
        calls_ = box_.path() / "calls";
        fs::create_directories(calls_);
        // Records its arguments NUL-separated, then renames the record into
        // place so that a reader never sees half of one.
        test::writeAll(box_ / "bin/xdg-open",
                       "#!/bin/sh\n"
                       "printf '%s\\0' \"$@\" > \"$VD_TEST_CALLS/tmp-$$\"\n"
                       "mv \"$VD_TEST_CALLS/tmp-$$\" \"$VD_TEST_CALLS/call-$$\"\n");
        // owner_all makes the script executable for the program's PATH lookup.
        fs::permissions(box_ / "bin/xdg-open", fs::perms::owner_all);
        svc_ = std::make_unique<test::FakeService>(box_.path());
    }
    void start(std::vector<std::string> extraEnv = {}, Json library = Json::object()) {
        // The update address is left blank, and the index is written before the program starts.
        test::writeAll(box_ / "cfg/config.json", Json({{"rootDir", root_}, {"updateUrl", ""}}).dump());
        test::writeAll(box_ / "cfg/library.json", library.dump(1));
        // The sandbox's bin comes first on PATH, so the recording script is found before any real
        // xdg-open; VD_TEST_CALLS tells it where to write.
        std::vector<std::string> env = {"PATH=" + (box_ / "bin") + ":" + std::getenv("PATH"),
                                        "VD_TEST_CALLS=" + calls_.string()};
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        app_ = std::make_unique<test::App>(box_, svc_->base(), env);
        // A port of 0 means the program did not come up; its stderr is shown.
        ASSERT_GT(app_->port(), 0) << app_->process().err();
    }
    Json get(std::string const& path, std::string const& param = {}, std::string const& value = {}) {
        std::string target = path;
        // The value is percent-encoded, so spaces, quotes, '#' and CJK in paths arrive whole.
        if (!param.empty()) target += "?" + param + "=" + httplib::detail::encode_query_param(value);
        return app_->call(target);
    }
    Json post(std::string const& path, std::string const& body) { return app_->call(path, body); }
    // Waits until xdg-open has been run `n` times in all.
    std::vector<std::vector<std::string>> waitForCalls(size_t n) {
        test::eventually([&] { return openerCalls(calls_).size() >= n; }, std::chrono::seconds(30));
        return openerCalls(calls_);
    }
    // The child of this test process whose comm is "vidarium"; 0 when there is none.
    int programPid() const {
        for (auto const& [pid, state] : childrenOf(::getpid()))
            if (test::readAll("/proc/" + std::to_string(pid) + "/comm") == "vidarium\n") return pid;
        return 0;
    }
    // True once the program has no finished child left unreaped.
    bool noZombies() const {
        int pid = programPid();
        return test::eventually(
            [&] {
                auto kids = childrenOf(pid);
                return std::none_of(kids.begin(), kids.end(), [](auto const& k) { return k.second == 'Z'; });
            },
            std::chrono::seconds(30));
    }

    test::Sandbox box_;
    std::string root_;
    fs::path calls_;
    std::unique_ptr<test::FakeService> svc_;
    std::unique_ptr<test::App> app_;
};

TEST_F(DesktopEndpointTest, LibraryListsTheRootJoinedWithTheIndex) {
    // The folders contain one loose video, a folder holding a video with its danmaku side file,
    // and a subfolder holding an uppercase ".MKV" and a text file. A total of 3 shows that side
    // files and .txt are not counted, and that the extension is matched regardless of case.
    test::writeAll(root_ + "/a.mp4", "aaaa");
    test::writeAll(root_ + "/S/e1.mp4", "e1");
    test::writeAll(root_ + "/S/e1.danmaku.xml", "<i/>");
    test::writeAll(root_ + "/S/Sub/x.MKV", "x");
    test::writeAll(root_ + "/S/Sub/note.txt", "n");
    Json lib = {{lower(root_ + "/S/e1.mp4"), {{"kind", "bangumi"}, {"bvid", "BV1"}, {"qn", 80}, {"duration", 60}}}};
    start({}, lib);

    Json r = get("/api/library");
    ASSERT_EQ(r["ok"], true) << r.dump();
    Json const& d = r["data"];
    EXPECT_EQ(d["root"], root_);
    EXPECT_EQ(d["total"], 3);
    EXPECT_EQ(d["indexed"], 1);
    // The files are a few bytes each, so the sum rounds to 0 MiB.
    EXPECT_EQ(d["totalMb"], 0);
    ASSERT_EQ(d["singles"].size(), 1u);
    EXPECT_EQ(d["singles"][0]["name"], "a.mp4");
    EXPECT_EQ(d["singles"][0]["size"], 4);
    // The nested folder is a group of its own, named by its path under the root. The indexed
    // folder takes "bangumi" from its entry; the unindexed one is "collection".
    ASSERT_EQ(d["groups"].size(), 2u);
    EXPECT_EQ(d["groups"][0]["name"], "S");
    EXPECT_EQ(d["groups"][0]["category"], "bangumi");
    Json const& e1 = d["groups"][0]["items"][0];
    EXPECT_EQ(e1["path"], root_ + "/S/e1.mp4");
    EXPECT_EQ(e1["indexed"], true);
    EXPECT_EQ(e1["qn"], 80);
    EXPECT_EQ(e1["hasDanmaku"], true);
    EXPECT_EQ(e1["hasCover"], false);
    EXPECT_EQ(d["groups"][1]["name"], "S/Sub");
    EXPECT_EQ(d["groups"][1]["category"], "collection");
    EXPECT_EQ(d["groups"][1]["items"][0]["name"], "x.MKV");

    // A missing root lists nothing; the answer is still a success.
    fs::remove_all(root_);
    Json empty = get("/api/library");
    // With the root gone, the lists come back null rather than empty arrays.
    EXPECT_EQ(empty["data"], Json({{"groups", nullptr},
                                   {"singles", nullptr},
                                   {"total", 0},
                                   {"totalMb", 0},
                                   {"root", root_},
                                   {"indexed", 0},
                                   {"setAside", nullptr}}));
}

TEST_F(DesktopEndpointTest, ExtrasRefusals) {
    std::string const plain = root_ + "/plain.mp4";
    std::string const bare = root_ + "/bare.mp4";
    std::string const lost = root_ + "/lost.mp4";
    std::string const episode = root_ + "/episode.mp4";
    for (auto const& f : {plain, bare, lost, episode}) test::writeAll(f, "v");
    // `plain` has no entry, `bare` has no identifiers, and `lost` has only a video identifier; all
    // the indexed ones end in the same missing-ids message.
    Json lib = {
        {lower(bare), {{"kind", "video"}}},
        {lower(lost), {{"kind", "video"}, {"bvid", "BV1xxxxxxxxx"}}},
        // An episode the season does not hold: its video identifier is not
        // tried instead.
        {lower(episode), {{"kind", "bangumi"}, {"epid", 999999}, {"bvid", "BV1MU411S74a"}}},
    };
    start({}, lib);
    std::string const notIndexed = "这个文件不在索引里，无法确定它对应哪个视频。补抓只对本工具下载的文件有效。";
    std::string const noIds = "无法确定这个视频的 aid/cid（来源可能已失效）";
    struct Case {
        std::string body;
        std::string error;
    };
    auto body = [](std::string const& path) {
        return Json({{"path", path}, {"wantDanmaku", true}, {"wantCover", true}}).dump();
    };
    // Malformed JSON, no path, a path that does not exist, an unindexed file, then three indexed
    // files without usable ids; each must give exactly its message.
    std::vector<Case> const cases = {
        {"{", "请求体解析失败"},   {"{}", "缺少 path"}, {body(root_ + "/gone.mp4"), "文件不存在（可能已被移动或删除）"},
        {body(plain), notIndexed}, {body(bare), noIds}, {body(lost), noIds},
        {body(episode), noIds},
    };
    for (auto const& [request, error] : cases) {
        Json r = post("/api/extras", request);
        EXPECT_EQ(r, Json({{"ok", false}, {"error", error}})) << request;
    }
    EXPECT_EQ(get("/api/extras")["error"], "需要 POST");
    // Nothing was written for the episode, so its BVID was not used to fetch the danmaku.
    EXPECT_FALSE(fs::exists(root_ + "/episode.danmaku.xml"));
}

TEST_F(DesktopEndpointTest, ExtrasFetchedBesideIndexedFiles) {
    // The dot of the folder is not taken for the extension of "clip".
    std::string const dir = root_ + "/a.b";
    std::string const video = dir + "/clip.mp4";
    std::string const bare = dir + "/clip";
    std::string const episode = dir + "/ep.mkv";
    for (auto const& f : {video, bare, episode}) test::writeAll(f, "v");
    Json lib = {
        {lower(video), {{"kind", "video"}, {"bvid", "BV1MU411S74a"}}},
        {lower(bare), {{"kind", "video"}, {"bvid", "BV1MU411S74a"}}},
        {lower(episode), {{"kind", "bangumi"}, {"epid", 836402}}},
    };
    start({}, lib);

    // Without any want flag, nothing is fetched: results are null and the folder still holds only
    // its three files.
    Json none = post("/api/extras", Json({{"path", video}}).dump());
    EXPECT_EQ(none, Json({{"ok", true}, {"data", {{"results", nullptr}}}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

    Json both = post("/api/extras", Json({{"path", video}, {"wantDanmaku", true}, {"wantCover", true}}).dump());
    ASSERT_EQ(both["ok"], true) << both.dump();
    ASSERT_EQ(both["data"]["results"].size(), 2u) << both.dump();
    // Results come danmaku first, then cover, each starting with its label.
    EXPECT_EQ(both["data"]["results"][0].get<std::string>().rfind("弹幕 ", 0), 0u) << both.dump();
    EXPECT_EQ(both["data"]["results"][1].get<std::string>().rfind("封面 ", 0), 0u) << both.dump();
    EXPECT_NE(test::readAll(dir + "/clip.danmaku.xml").find("<i>"), std::string::npos);
    // The cover starts with the JPEG start marker.
    EXPECT_EQ(test::readAll(dir + "/clip.cover.jpg").substr(0, 2), "\xFF\xD8");
    EXPECT_FALSE(svc_->requestsTo("/1583029144.xml").empty());

    // The danmaku file is removed, so the next call must write it again. The extensionless "clip"
    // writes the same "clip.danmaku.xml" name.
    fs::remove(dir + "/clip.danmaku.xml");
    Json fromBare = post("/api/extras", Json({{"path", bare}, {"wantDanmaku", true}}).dump());
    ASSERT_EQ(fromBare["data"]["results"].size(), 1u) << fromBare.dump();
    EXPECT_TRUE(fs::exists(dir + "/clip.danmaku.xml"));

    // The episode is resolved by its epid alone, since its entry has no BVID.
    Json fromEpisode = post("/api/extras", Json({{"path", episode}, {"wantDanmaku", true}}).dump());
    ASSERT_EQ(fromEpisode["ok"], true) << fromEpisode.dump();
    EXPECT_TRUE(fs::exists(dir + "/ep.danmaku.xml"));
    EXPECT_FALSE(svc_->requestsTo("/28061078532.xml").empty());

    // The library now sees the side files.
    Json items = get("/api/library")["data"]["groups"][0]["items"];
    EXPECT_EQ(items[0]["name"], "clip.mp4");
    EXPECT_EQ(items[0]["hasDanmaku"], true);
    EXPECT_EQ(items[0]["hasCover"], true);
}

TEST_F(DesktopEndpointTest, OpenersGetThePathAsOneArgument) {
    start();
    // Quotes, spaces and shell syntax arrive untouched: no shell in between.
    std::string const file = root_ + "/it's a \"clip\" $(touch pwned); 片.mp4";
    test::writeAll(file, "v");

    EXPECT_EQ(get("/api/openfile", "path", file), Json({{"ok", true}}));
    auto calls = waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    // Exactly one argument, byte for byte the path.
    EXPECT_EQ(calls[0], std::vector<std::string>{file});

    // No folder given: the download root, made first when it is missing.
    fs::remove_all(root_);
    EXPECT_EQ(get("/api/opendir"), Json({{"ok", true}}));
    EXPECT_TRUE(fs::is_directory(root_));
    ASSERT_EQ(waitForCalls(2).size(), 2u);
    std::string const other = box_ / "made/on demand";
    EXPECT_EQ(get("/api/opendir", "dir", other), Json({{"ok", true}}));
    EXPECT_TRUE(fs::is_directory(other));
    calls = waitForCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1], std::vector<std::string>{root_});
    EXPECT_EQ(calls[2], std::vector<std::string>{other});
    EXPECT_FALSE(fs::exists(box_ / "pwned"));
    // Every opener started so far has been waited for.
    EXPECT_TRUE(noZombies());

    struct Case {
        std::string endpoint;
        std::string path;
        std::string error;
    };
    std::vector<Case> const refusals = {
        {"/api/openfile", "", "缺少 path"},
        {"/api/openfile", root_ + "/gone.mp4", "文件不存在（可能已被移动或删除）"},
        {"/api/reveal", "", "缺少 path"},
        {"/api/reveal", root_ + "/gone.mp4", "文件不存在（可能已被移动或删除）"},
    };
    for (auto const& [endpoint, path, error] : refusals)
        EXPECT_EQ(get(endpoint, "path", path), Json({{"ok", false}, {"error", error}})) << endpoint << " " << path;
    // Still 3 calls, so none of the refused requests started an opener.
    EXPECT_EQ(openerCalls(calls_).size(), 3u);
}

// This script variant records its own open descriptors as `ls -l` lines instead of its arguments.
TEST_F(DesktopEndpointTest, OpenersInheritOnlyTheStandardStreams) {
    // A browser started through xdg-open outlives the program; whatever it
    // inherits (the listening socket above all) stays open with it.
    test::writeAll(box_ / "bin/xdg-open",
                   "#!/bin/sh\n"
                   "ls -l /proc/$$/fd | tr '\\n' '\\0' > \"$VD_TEST_CALLS/tmp-$$\"\n"
                   "mv \"$VD_TEST_CALLS/tmp-$$\" \"$VD_TEST_CALLS/call-$$\"\n");
    start();
    test::writeAll(root_ + "/a.mp4", "v");
    EXPECT_EQ(get("/api/openfile", "path", root_ + "/a.mp4"), Json({{"ok", true}}));
    auto calls = waitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> leaked;
    int seen = 0;
    for (auto const& line : calls[0]) {  // "lrwx------ 1 u g 64 Dec 15 18:50 3 -> socket:[123]"
        auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // The descriptor number is the word just before " -> "; searching back from arrow - 1
        // finds the space in front of it.
        auto space = line.rfind(' ', arrow - 1);
        int fd = std::atoi(line.c_str() + space + 1);
        ++seen;
        // The shell keeps the script itself open on a high descriptor.
        bool script = line.compare(arrow + 4, std::string::npos, box_ / "bin/xdg-open") == 0;
        // Only 0, 1 and 2 and the script's own descriptor are allowed.
        if (fd > 2 && !script) leaked.push_back(line.substr(space + 1));
    }
    // At least three lines parsed shows the listing was read, so an empty `leaked` means
    // something.
    EXPECT_GE(seen, 3);
    EXPECT_TRUE(leaked.empty()) << ::testing::PrintToString(leaked);
}

TEST_F(DesktopEndpointTest, OpenerThatCannotStart) {
    // PATH is only an empty folder, so xdg-open cannot be found; both endpoints must report the
    // failure, each with its own prefix.
    start({"PATH=" + (box_ / "empty-bin")});
    test::writeAll(root_ + "/a.mp4", "v");
    Json file = get("/api/openfile", "path", root_ + "/a.mp4");
    EXPECT_EQ(file["ok"], false);
    EXPECT_EQ(file["error"].get<std::string>().rfind("打开失败: ", 0), 0u) << file.dump();
    Json dir = get("/api/opendir");
    EXPECT_EQ(dir["error"].get<std::string>().rfind("打开目录失败: ", 0), 0u) << dir.dump();
}

using test::PrivateBus;

TEST_F(DesktopEndpointTest, RevealAsksTheFileManager) {
    PrivateBus bus(box_.path());
    std::string const shown = box_ / "shown.txt";
    test::Process fm(test::Program{VD_FAKE_FILE_MANAGER}, {shown}, box_.path(),
                     {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    // The program starts only after the file manager reports READY, so the name on the bus is
    // already owned when reveal asks for it.
    test::eventually([&] { return fm.out().find("READY") != std::string::npos; }, std::chrono::seconds(30));
    ASSERT_NE(fm.out().find("READY"), std::string::npos) << fm.err();
    start({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});

    std::string const file = root_ + "/My Show/第 1 集 #1.mp4";
    test::writeAll(file, "v");
    // Revealed through the bus ("shell"), and no xdg-open record is written.
    EXPECT_EQ(get("/api/reveal", "path", file), Json({{"ok", true}, {"data", {{"method", "shell"}}}}));
    // The space, '#' and the UTF-8 bytes of the CJK characters are percent-encoded in the URI; the
    // file manager writes it followed by a newline.
    std::string const uri = "file://" + root_ + "/My%20Show/%E7%AC%AC%201%20%E9%9B%86%20%231.mp4\n";
    EXPECT_EQ(test::readAll(shown), uri);
    EXPECT_TRUE(openerCalls(calls_).empty());
}

TEST_F(DesktopEndpointTest, RevealFallsBackToTheFolderWithoutAFileManager) {
    PrivateBus bus(box_.path());
    std::string const file = root_ + "/My Show/e1.mp4";
    test::writeAll(file, "v");
    // A bus where nobody owns the name, and no bus at all.
    for (auto const& address : {bus.address(), "unix:path=" + (box_ / "no-bus-here")}) {
        SCOPED_TRACE(address);
        // The calls folder is emptied, so each round's waitForCalls(1) counts only its own call.
        fs::remove_all(calls_);
        fs::create_directories(calls_);
        start({"DBUS_SESSION_BUS_ADDRESS=" + address});
        EXPECT_EQ(get("/api/reveal", "path", file), Json({{"ok", true}, {"data", {{"method", "folder-fallback"}}}}));
        auto calls = waitForCalls(1);
        ASSERT_EQ(calls.size(), 1u);
        // The fallback opens the folder that contains the file.
        EXPECT_EQ(calls[0], std::vector<std::string>{root_ + "/My Show"});
        std::string log = test::readAll(box_ / "cfg/vidarium.log");
        EXPECT_NE(log.find("定位文件失败（ShowItems 失败: "), std::string::npos) << log;
        EXPECT_NE(log.find("），改为只打开所在文件夹"), std::string::npos) << log;
        // Stops the program before the next round starts another on the same sandbox and config.
        app_.reset();
    }
}

}  // namespace
}  // namespace vd
