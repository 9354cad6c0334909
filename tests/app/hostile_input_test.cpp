// Hostile requests, service answers and stored files against the real
// program: whatever comes in, it stays up, answers as it does for any broken
// input, and keeps the user's files.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;

// Every member of `want` is in `got` with the same value; objects compare
// member by member, anything else exactly.
bool holds(Json const& got, Json const& want) {
    if (!want.is_object()) return got == want;
    if (!got.is_object()) return false;
    for (auto it = want.begin(); it != want.end(); ++it)
        if (!got.contains(it.key()) || !holds(got[it.key()], it.value())) return false;
    return true;
}

// 160 KB of brackets, 80,000 levels deep: far past what any reader may
// recurse through.
std::string const deep = std::string(80000, '[') + std::string(80000, ']');

class HostileInputTest : public ::testing::Test {
protected:
    void SetUp() override { svc_ = std::make_unique<test::FakeService>(svcBox_.path()); }

    test::Sandbox svcBox_;
    std::unique_ptr<test::FakeService> svc_;
};

TEST_F(HostileInputTest, DeepJsonWhereverItComesFrom) {
    struct Case {
        std::string what;
        // Files written below the sandbox before the start. "@" stands for
        // the sandbox's path, "%" for it in lower case (as index keys are).
        std::map<std::string, std::string> files;
        Json fault;  // for the fake service, or null
        std::string path;
        std::string body;  // POSTed when not empty
        Json want;         // what the answer holds, waited for up to 10 s
    };
    Json const refused = {{"ok", false}, {"error", "请求体解析失败"}};
    // Each deep value has members after it, so that the object holding it
    // grows once more: a reader that copies the members it has when it grows
    // recurses through all 80,000 levels.
    std::string const deepObject = R"({"rootDir":"@/elsewhere","x":)" + deep + R"(,"y":1})";
    // The index as the program writes it (keys in byte order): a record too
    // deep, then a sound one.
    std::string const library =
        "{\n \"%/root/bad.mp4\": " + deep + ",\n \"%/root/kept.mp4\": {\"kind\": \"video\", \"cid\": 7}\n}";
    std::string const sane = R"({"rootDir":"@/root","updateUrl":""})";
    // A deep body POSTed to a sanely configured program is refused.
    auto request = [&](std::string what, std::string path, std::string body) {
        return Case{std::move(what), {{"cfg/config.json", sane}}, nullptr, std::move(path), std::move(body), refused};
    };
    Case const cases[] = {
        request("settings request", "/api/config", deepObject),
        request("cookie request", "/api/cookie", R"({"cookie":)" + deep + R"(,"x":1})"),
        request("download request", "/api/download",
                R"({"aid":1,"cid":2,"title":)" + deep + R"(,"qn":80,"owner":"o"})"),
        request("extras request", "/api/extras", R"({"path":)" + deep + R"(,"wantCover":true})"),
        {"service answer",
         {{"cfg/config.json", sane}},
         {{"path", "/x/web-interface/view"},
          {"status", 200},
          {"body", R"({"data":)" + deep + R"(,"code":0,"message":"0"})"}},
         "/api/parse?url=BV1QdNneVETC",
         "",
         {{"ok", false}, {"error", "JSON 格式错误"}}},
        {"library.json",
         {{"cfg/config.json", sane}, {"cfg/library.json", library}, {"root/kept.mp4", "x"}, {"root/bad.mp4", "x"}},
         nullptr,
         "/api/library",
         "",
         {{"ok", true}, {"data", {{"total", 2}, {"indexed", 1}}}}},
        {"config.json",
         {{"cfg/config.json", deepObject}},
         nullptr,
         "/api/status",
         "",
         {{"ok", true}, {"data", {{"rootDir", "@/home/Downloads/Vidarium"}}}}},
        {"version file",
         {{"cfg/config.json", R"({"updateUrl":")" + svc_->base() + R"(/version/deep.json"})"}},
         nullptr,
         "/api/status",
         "",
         {{"ok", true}, {"data", {{"updateTried", true}, {"updateErr", "更新信息格式不正确"}}}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        test::Sandbox box;
        auto here = [&](std::string text) {
            std::string const path = box.path().string();
            std::string lower = path;
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            for (size_t at; (at = text.find_first_of("@%")) != std::string::npos;)
                text.replace(at, 1, text[at] == '@' ? path : lower);
            return text;
        };
        for (auto const& [name, content] : c.files) test::writeAll(box / name, here(content));
        svc_->reset();
        if (!c.fault.is_null()) svc_->fault(c.fault);

        test::App app(box, svc_->base());
        if (app.port() == 0) {
            ADD_FAILURE() << "did not start: " << app.process().err().substr(0, 2000);
            continue;
        }
        Json const want = Json::parse(here(c.want.dump()));
        Json got;
        test::eventually(
            [&] {
                if (app.process().wait(std::chrono::milliseconds(0))) return true;
                got = app.call(c.path, here(c.body));
                return holds(got, want);
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50));
        EXPECT_TRUE(holds(got, want)) << got.dump().substr(0, 400);

        auto const ended = app.process().wait(std::chrono::milliseconds(0));
        if (ended) {
            ADD_FAILURE() << "ended with status " << *ended << "\n" << app.process().err().substr(0, 2000);
            continue;
        }
        EXPECT_EQ(app.call("/api/status")["ok"], true);

        // No stored file is lost: each is where it was, or kept aside.
        for (auto const& [name, content] : c.files) {
            std::string const file = box / name;
            if (test::fs::exists(file) && test::readAll(file) == here(content)) continue;
            bool aside = false;
            for (auto const& e : test::fs::directory_iterator(test::fs::path(file).parent_path()))
                aside |= e.path().filename().string().rfind(test::fs::path(file).filename().string() + ".damaged-",
                                                            0) == 0 &&
                         test::readAll(e.path()) == here(content);
            EXPECT_TRUE(aside) << name << " was neither left alone nor kept aside";
        }
    }
}

// A damaged index is rebuilt from what could be read, the damage is logged,
// and the next start finds the rebuilt index without complaint.
TEST_F(HostileInputTest, CutIndexIsRebuiltFromItsWholeRecords) {
    test::Sandbox box;
    std::string const root = box / "root";
    test::writeAll(box / "cfg/config.json", Json({{"rootDir", root}, {"updateUrl", ""}}).dump());
    std::string key = root;
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    Json const records = {
        {key + "/a.mp4", {{"kind", "video"}, {"cid", 1}}},
        {key + "/b.mp4", {{"kind", "video"}, {"cid", 2}}},
    };
    std::string const whole = records.dump(1);
    std::string const cut = whole.substr(0, whole.find("/b.mp4") + 20);
    test::writeAll(box / "cfg/library.json", cut);
    for (auto const* name : {"a.mp4", "b.mp4"}) test::writeAll(root + "/" + name, "x");

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        test::App app(box, svc_->base());
        ASSERT_GT(app.port(), 0) << app.process().err();
        Json lib = app.call("/api/library");
        ASSERT_EQ(lib["ok"], true) << lib.dump();
        EXPECT_EQ(lib["data"]["total"], 2);
        EXPECT_EQ(lib["data"]["indexed"], 1);
    }
    std::vector<std::string> aside;
    for (auto const& e : test::fs::directory_iterator(box / "cfg"))
        if (e.path().filename().string().rfind("library.json.damaged-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << "kept once, on the first start only";
    EXPECT_EQ(test::readAll(aside[0]), cut);
    EXPECT_EQ(Json::parse(test::readAll(box / "cfg/library.json")).size(), 1u);
    std::string const log = test::readAll(box / "cfg/vidarium.log");
    EXPECT_NE(log.find("媒体库索引"), std::string::npos) << log;
    EXPECT_NE(log.find(aside[0]), std::string::npos) << log;
}

}  // namespace
}  // namespace vd
