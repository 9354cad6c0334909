// The update check of the real program against version files served by the
// fake service: at start-up, through "/api/update" and in "/api/status".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;

class UpdateEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { svc_ = std::make_unique<test::FakeService>(box_.path()); }
    void start(Json config = Json::object()) {
        config["rootDir"] = box_ / "root";
        test::writeAll(box_ / "cfg/config.json", config.dump());
        app_ = std::make_unique<test::App>(box_, svc_->base());
        ASSERT_GT(app_->port(), 0) << app_->process().err();
    }
    Json call(std::string const& path, std::string const& body = {}) { return app_->call(path, body); }
    void setAddress(std::string const& url) {
        Json r = call("/api/config", Json{{"updateUrl", url}}.dump());
        ASSERT_EQ(r["ok"], true) << r.dump();
    }
    std::string version(std::string const& name) const { return svc_->base() + "/version/" + name + ".json"; }

    test::Sandbox box_;
    std::unique_ptr<test::FakeService> svc_;
    std::unique_ptr<test::App> app_;
};

TEST_F(UpdateEndpointTest, StartupCheckRunsInTheBackground) {
    start({{"updateUrl", version("newer")}});
    Json status;
    test::eventually(
        [&] {
            status = call("/api/status");
            return status["data"]["updateTried"] == true;
        },
        std::chrono::seconds(30));
    ASSERT_EQ(status["data"]["updateTried"], true) << status.dump();
    EXPECT_EQ(status["data"]["updateErr"], "");
    EXPECT_EQ(status["data"]["update"],
              Json({{"version", "0.3.0"}, {"url", "https://example.org/dl"}, {"notes", "修复若干问题"}}));

    // One plain GET with the browser-like agent and nothing of ours besides.
    Json reqs = svc_->requestsTo("/version/newer.json");
    ASSERT_EQ(reqs.size(), 1u);
    Json const& h = reqs[0]["headers"];
    EXPECT_EQ(reqs[0]["method"], "GET");
    EXPECT_NE(h.value("User-Agent", "").find("Chrome/120.0.0.0"), std::string::npos) << h.dump();
    EXPECT_FALSE(h.contains("Cookie"));
    EXPECT_FALSE(h.contains("Referer"));
}

TEST_F(UpdateEndpointTest, EachVersionFileAndTheStateItLeaves) {
    start({{"updateUrl", ""}});
    svc_->fault({{"path", "/version/moved.json"}, {"redirect", version("newer")}});
    struct Case {
        std::string file;
        std::string err;
        std::string version;  // empty: no update
        std::string url;
    };
    std::string const base = svc_->base();
    // In this order, so that a success follows a failure and the reverse.
    std::vector<Case> const cases = {
        {"html404", "更新信息格式不正确", "", ""},
        {"newer", "", "0.3.0", "https://example.org/dl"},
        {"null", "更新信息缺少 version 字段", "", ""},
        {"relative", "", "v0.3.0", base + "/version/get.html"},
        {"empty-object", "更新信息缺少 version 字段", "", ""},
        {"empty-url", "", "0.3.0", version("empty-url")},
        {"array", "更新信息格式不正确", "", ""},
        {"bom", "", "0.10.0", base + "/dl/setup.zip"},
        {"older", "", "", ""},
        {"moved", "", "0.3.0", "https://example.org/dl"},
        {"same", "", "", ""},
        {"no-version", "更新信息缺少 version 字段", "", ""},
        {"wrong-type", "更新信息格式不正确", "", ""},
        {"trailing", "更新信息格式不正确", "", ""},
        {"huge", "更新信息格式不正确", "", ""},
        {"deep", "更新信息格式不正确", "", ""},
        // A version file must not make the page link to a script or a file.
        {"script-url", "更新信息格式不正确", "", ""},
        {"file-url", "更新信息格式不正确", "", ""},
    };
    for (auto const& [file, err, version, url] : cases) {
        SCOPED_TRACE(file);
        setAddress(this->version(file));
        Json r = call("/api/update", "{}");
        ASSERT_EQ(r["ok"], true) << r.dump();
        Json const& d = r["data"];
        EXPECT_EQ(d["err"], err);
        EXPECT_EQ(d["url"], this->version(file));
        Json status = call("/api/status")["data"];
        EXPECT_EQ(status["updateTried"], true);
        EXPECT_EQ(status["updateErr"], err);
        if (version.empty()) {
            EXPECT_TRUE(d["update"].is_null()) << d.dump();
            EXPECT_TRUE(status["update"].is_null());
        } else {
            EXPECT_EQ(d["update"]["version"], version);
            EXPECT_EQ(d["update"]["url"], url);
            EXPECT_EQ(status["update"], d["update"]);
        }
    }
}

TEST_F(UpdateEndpointTest, AddressesThatGiveNoAnswer) {
    start({{"updateUrl", ""}});
    // A port nobody listens on: bind one without listening, then let it go.
    int closedPort = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        closedPort = ntohs(a.sin_port);
        ::close(fd);
    }
    struct Case {
        std::string address;
        std::string err;
    };
    std::vector<Case> const cases = {
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/version.json", "连接更新服务器失败"},
        {"ftp://127.0.0.1:" + std::to_string(closedPort) + "/version.json", "连接更新服务器失败"},
    };
    for (auto const& [address, err] : cases) {
        setAddress(address);
        Json d = call("/api/update")["data"];
        EXPECT_EQ(d["err"], err) << address;
        EXPECT_TRUE(d["update"].is_null());
    }

    // An address that cannot even be parsed: the URL library's own words.
    setAddress("http://[::1/version.json");
    Json bad = call("/api/update")["data"];
    EXPECT_NE(bad["err"], "");
    EXPECT_NE(bad["err"], "连接更新服务器失败");
    EXPECT_TRUE(bad["update"].is_null());

    // Switched off: nothing is asked and nothing is wrong.
    svc_->reset();
    setAddress("");
    Json off = call("/api/update", "{}");
    EXPECT_EQ(off["data"], Json({{"update", nullptr}, {"err", ""}, {"url", ""}}));
    EXPECT_EQ(call("/api/status")["data"]["updateTried"], true);
    EXPECT_TRUE(svc_->requests().empty());
}

// The fake answers this one after 9 s: past the check's 8 s limit.
TEST_F(UpdateEndpointTest, ServerTooSlowToAnswer) {
    start({{"updateUrl", ""}});
    setAddress(version("newer"));
    ASSERT_EQ(call("/api/update")["data"]["err"], "");
    setAddress(version("slow"));
    Json d = call("/api/update")["data"];
    EXPECT_EQ(d["err"], "连接更新服务器失败");
    EXPECT_TRUE(d["update"].is_null());  // the earlier find is gone too
}

}  // namespace
}  // namespace vd
