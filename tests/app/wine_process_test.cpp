// The Windows program (vidarium.exe) under wine, driven from here like the
// Linux program: the same downloads against the same fake service give the
// same files, byte for byte; a remembered cookie is kept in
// %APPDATA%\Vidarium\cookie.bin (DPAPI) across a restart; opening a file no
// program is associated with answers the failure.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::Sandbox;

// How a Windows program under wine names a path of this machine.
std::string windowsPath(std::string const& unixPath) {
    std::string w = "Z:" + unixPath;
    for (auto& c : w)
        if (c == '/') c = '\\';
    return w;
}

Json call(int port, std::string const& target, std::string const& body = {}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    auto res = body.empty() ? c.Get(target.c_str()) : c.Post(target.c_str(), body, "application/json");
    EXPECT_TRUE(res) << target;
    return res ? Json::parse(res->body) : Json();
}

// vidarium.exe -no-open through wine, its configuration folder given.
class WineProgram {
public:
    WineProgram(Sandbox const& box, std::string const& serviceBase, std::string const& configDir)
        : proc_(test::Program{"/usr/bin/wine"},
                {VD_WINDOWS_EXE, "-no-open", "-port", "0", "-config-dir", configDir, "-service-base", serviceBase},
                box.path(), {"WINEPREFIX=" VD_WINE_PREFIX, "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="}) {
        port_ = proc_.waitForPort(90s);
    }
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] test::Process& process() { return proc_; }
    Json call(std::string const& target, std::string const& body = {}) const { return vd::call(port_, target, body); }

private:
    test::Process proc_;
    int port_ = 0;
};

// What the page posts to /api/download for part `i` of a parse answer.
Json downloadBody(Json const& parsed, size_t i) {
    Json const& p = parsed["parts"][i];
    return {{"kind", parsed["kind"]},   {"bvid", parsed["bvid"]},    {"epid", p.value("epid", std::int64_t{0})},
            {"aid", p["aid"]},          {"cid", p["cid"]},           {"qn", 80},
            {"qName", "1080P"},         {"title", p["label"]},       {"subDir", parsed["collection"]},
            {"owner", parsed["owner"]}, {"duration", p["duration"]}, {"cover", parsed["cover"]},
            {"wantDanmaku", true},      {"wantCover", true}};
}

// Parses the three-part item, queues every part with danmaku and cover,
// waits for the queue to run dry and returns the finished tasks.
template <class Program>
Json downloadAll(Program& app, std::string const& root) {
    Json set = app.call("/api/config", Json{{"rootDir", root}, {"updateUrl", ""}}.dump());
    EXPECT_EQ(set["ok"], true) << set;
    Json parsed = app.call("/api/parse?url=BV1QdNneVETC");
    EXPECT_EQ(parsed["ok"], true) << parsed;
    EXPECT_EQ(parsed["data"]["parts"].size(), 3u) << parsed;
    for (size_t i = 0; i < parsed["data"]["parts"].size(); ++i) {
        Json r = app.call("/api/download", downloadBody(parsed["data"], i).dump());
        EXPECT_EQ(r["ok"], true) << r;
    }
    // Wine on a loaded machine is slow; the bound is far above a real run.
    Json list;
    bool const settled = test::eventually(
        [&] {
            list = app.call("/api/tasks")["data"];
            bool busy = false;
            for (auto const& t : list) busy = busy || t["state"] == "waiting" || t["state"] == "running";
            return !busy;
        },
        300s, 100ms);
    if (settled) return list;
    ADD_FAILURE() << "tasks never finished";
    return Json::array();
}

// Every file under `root`, by its path inside it, with its bytes.
std::map<std::string, std::string> filesUnder(std::string const& root) {
    std::map<std::string, std::string> out;
    for (auto const& e : test::fs::recursive_directory_iterator(test::fs::path(root)))
        if (e.is_regular_file())
            out[textOf(e.path().lexically_relative(test::fs::path(root)))] = test::readAll(e.path());
    return out;
}

class WineProcess : public ::testing::Test {
protected:
    Sandbox box_;
    test::FakeService fake_{box_.path()};
};

TEST_F(WineProcess, DownloadsTheSameFilesAsTheLinuxProgram) {
    std::string const linuxRoot = box_ / "linux-root";
    {
        test::App app(box_, fake_.base(), {"XDG_CACHE_HOME=" + (box_ / "run")});
        ASSERT_GT(app.port(), 0) << app.process().err();
        for (auto const& t : downloadAll(app, linuxRoot)) ASSERT_EQ(t["state"], "done") << t;
    }
    std::string const windowsRoot = box_ / "windows-root";
    WineProgram exe(box_, fake_.base(), windowsPath(box_ / "wine-cfg"));
    ASSERT_GT(exe.port(), 0) << exe.process().err();
    Json status = exe.call("/api/status");
    EXPECT_EQ(status["ok"], true) << status;
    for (auto const& t : downloadAll(exe, windowsPath(windowsRoot))) {
        ASSERT_EQ(t["state"], "done") << t;
        EXPECT_EQ(t["extras"].size(), 2u) << t;
    }

    auto const want = filesUnder(linuxRoot);
    auto const got = filesUnder(windowsRoot);
    ASSERT_EQ(want.size(), 9u) << "three videos, each with its danmaku and cover";
    std::vector<std::string> wantNames, gotNames;
    for (auto const& [name, bytes] : want) wantNames.push_back(name);
    for (auto const& [name, bytes] : got) gotNames.push_back(name);
    ASSERT_EQ(gotNames, wantNames);
    for (auto const& [name, bytes] : want) EXPECT_TRUE(got.at(name) == bytes) << name << " differs";
    EXPECT_TRUE(test::fs::exists(box_ / "wine-cfg/library.json"));
    EXPECT_TRUE(test::fs::exists(box_ / "wine-cfg/vidarium.log"));
}

TEST_F(WineProcess, ARememberedCookieIsKeptEncryptedAcrossARestart) {
    std::string const cfg = windowsPath(box_ / "cfg");
    std::string const cookie = "SESSDATA=wine%2Ctest";
    // A pasted cookie is taken once the service says it logs in.
    fake_.account("wine%2Ctest", {{"uname", "酒客"}, {"mid", 7}});
    {
        WineProgram exe(box_, fake_.base(), cfg);
        ASSERT_GT(exe.port(), 0) << exe.process().err();
        EXPECT_EQ(exe.call("/api/config", R"({"rememberCookie":true,"updateUrl":""})")["ok"], true);
        Json set = exe.call("/api/cookie", Json{{"cookie", cookie}}.dump());
        ASSERT_EQ(set["ok"], true) << set;
        EXPECT_FALSE(set["data"].contains("warn")) << set;
        Json status = exe.call("/api/status")["data"];
        EXPECT_EQ(status["cookieSaved"], true) << status;
        EXPECT_EQ(status["cookiePath"], cfg + "\\cookie.bin");
    }
    std::string const blob = test::readAll(box_ / "cfg/cookie.bin");
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(blob.find("wine"), std::string::npos) << "the file holds no clear text";

    WineProgram again(box_, fake_.base(), cfg);
    ASSERT_GT(again.port(), 0) << again.process().err();
    EXPECT_NE(again.process().out().find("登录状态: 已恢复（DPAPI 加密存储）"), std::string::npos)
        << again.process().out();
    Json status = again.call("/api/status")["data"];
    EXPECT_EQ(status["hasCookie"], true) << status;
    // The restored cookie is the one sent to the service.
    fake_.reset();
    EXPECT_EQ(again.call("/api/parse?url=BV1QdNneVETC")["ok"], true);
    Json requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0]["headers"]["Cookie"], "SESSDATA=wine,test") << requests[0];
}

TEST_F(WineProcess, OpeningAFileWithoutAssociatedProgramAnswersTheFailure) {
    WineProgram exe(box_, fake_.base(), windowsPath(box_ / "cfg"));
    ASSERT_GT(exe.port(), 0) << exe.process().err();
    test::writeAll(box_ / "clip.vidarium-no-such-kind", "x");
    httplib::Params q{{"path", windowsPath(box_ / "clip.vidarium-no-such-kind")}};
    Json r = exe.call("/api/openfile?" + httplib::detail::params_to_query_str(q));
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_EQ(r["error"], "打开失败: 没有与这种文件关联的程序") << r;

    Json missing = exe.call("/api/openfile?path=" + httplib::detail::encode_query_param(windowsPath(box_ / "none")));
    EXPECT_EQ(missing["error"], "文件不存在（可能已被移动或删除）") << missing;
}

}  // namespace
}  // namespace vd
