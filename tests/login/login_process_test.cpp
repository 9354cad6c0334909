// Logging in through the real program's API against the fake service.
#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Starts the real program against a FakeService in a sandbox. start() is kept apart from SetUp so
// that each test can script the fake before the program comes up.
class LoginEndpointTest : public ::testing::Test {
protected:
    void SetUp() override { svc_ = std::make_unique<test::FakeService>(box_.path()); }
    void start() {
        // The program is pointed at the fake's base address. A port of 0 or less means it did not
        // come up, and its stderr is printed.
        app_ = std::make_unique<test::App>(box_, svc_->base());
        ASSERT_GT(app_->port(), 0) << app_->process().err();
    }
    // Every answer is kept, to be searched for the cookie afterwards.
    Json call(std::string const& path, std::string const& body = {}) {
        Json r = app_->call(path, body);
        answers_ += r.dump() + "\n";
        return r;
    }
    Json poll(std::string const& key) {
        // The key is query-encoded, so an odd key reaches the program whole instead of adding
        // parameters.
        return call("/api/login/qr/poll?key=" + httplib::detail::encode_query_param(key));
    }
    // Waits for the background check: the status's "account" once it is set.
    Json accountSoon() {
        Json a;
        // Repeats the status call for up to 30 s until the account is no longer null.
        test::eventually(
            [&] {
                a = call("/api/status")["data"]["account"];
                return !a.is_null();
            },
            30s);
        return a;
    }
    std::string log() const { return test::readAll(box_ / "cfg/vidarium.log"); }
    // Counts the poll requests that actually reached the fake.
    size_t polls() const { return svc_->requestsTo("/x/passport-login/web/qrcode/poll").size(); }

    test::Sandbox box_;
    std::unique_ptr<test::FakeService> svc_;
    std::unique_ptr<test::App> app_;
    std::string answers_;
};

// The fake scripts waiting, scanned and done for one user. A call without a body is refused. The
// POST answer lists key, url and image in that order, with the image given as an SVG data URL.
// Each poll then returns the next scripted state together with its message.
TEST_F(LoginEndpointTest, QrFlowPutsTheCookieInForceAndNeverShowsIt) {
    svc_->qr({{"script", {"waiting", "scanned", "done"}}, {"user", {{"uname", "扫码用户"}, {"vip", true}}}});
    start();
    EXPECT_EQ(call("/api/status")["data"]["account"], nullptr) << "no cookie, no account";
    EXPECT_EQ(call("/api/login/qr"), Json({{"ok", false}, {"error", "需要 POST"}}));
    Json started = call("/api/login/qr", "{}");
    ASSERT_EQ(started["ok"], true) << started.dump();
    std::vector<std::string> keys;
    for (auto it = started["data"].begin(); it != started["data"].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"key", "url", "image"}));
    EXPECT_EQ(started["data"]["image"].get<std::string>().rfind("data:image/svg+xml;base64,", 0), 0u);
    std::string const key = started["data"]["key"];

    std::string const want[][2] = {
        {"waiting", "等待扫码"}, {"scanned", "已扫码，请在手机上确认"}, {"done", "登录成功"}};
    for (auto const& [st, message] : want)
        EXPECT_EQ(poll(key), Json({{"ok", true}, {"data", {{"state", st}, {"message", message}}}}));
    // The cookie is in force as soon as done is reported; the account appears after a background
    // check.
    Json status = call("/api/status")["data"];
    EXPECT_EQ(status["hasCookie"], true);
    EXPECT_EQ(accountSoon(), Json({{"checked", true}, {"isLogin", true}, {"uname", "扫码用户"}, {"vip", true}}));
    EXPECT_EQ(call("/api/login/check", "{}")["data"]["uname"], "扫码用户");

    // The nav request carried the login cookies the API needs and nothing else.
    Json login = svc_->logins().at(0);
    std::string const sent = svc_->requestsTo("/x/web-interface/nav").back()["headers"]["Cookie"];
    EXPECT_EQ(sent.rfind("SESSDATA=", 0), 0u) << sent;
    for (auto const& name : {"bili_jct", "DedeUserID", "DedeUserID__ckMd5", "sid"})
        EXPECT_NE(sent.find(std::string("; ") + name + "=" + login[name].get<std::string>()), std::string::npos)
            << name;
    EXPECT_EQ(sent.find("buvid_probe"), std::string::npos);

    // No value of a login cookie (nor a piece of one) in any answer, the log,
    // the program's output or any file.
    std::string files;
    // Gathers every regular file under the sandbox, config and log included, so cookie values can
    // be searched for in them.
    for (auto const& e : test::fs::recursive_directory_iterator(box_.path()))
        if (e.is_regular_file()) files += test::readAll(e.path());
    std::string const l = log();
    EXPECT_NE(l.find("扫码登录成功"), std::string::npos);
    for (auto const& [name, value] : login.items()) {
        if (name == "DedeUserID") continue;  // the account's public number, also in the nav answer
        std::string v = value;
        std::string decoded = httplib::detail::decode_url(v, false);
        // Each value is sought raw, URL-decoded and by its first eight characters, so that neither
        // a decoded copy nor a fragment slips through.
        for (auto const& text : {v, decoded, v.substr(0, 8)}) {
            EXPECT_EQ(answers_.find(text), std::string::npos) << name;
            EXPECT_EQ(l.find(text), std::string::npos) << name;
            EXPECT_EQ(app_->process().err().find(text), std::string::npos) << name;
            EXPECT_EQ(files.find(text), std::string::npos) << name;
        }
    }
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/cookie.bin")) << "remember is off";
}

// After expired, the program stops asking the fake: the third poll still says expired while the
// fake saw only two polls. A new code gets a new key, and its done poll puts a cookie in force.
TEST_F(LoginEndpointTest, ExpiryAndRefreshThroughTheProgram) {
    svc_->qr({{"script", {"waiting", "expired"}}});
    start();
    std::string const key = call("/api/login/qr", "{}")["data"]["key"];
    EXPECT_EQ(poll(key)["data"]["state"], "waiting");
    EXPECT_EQ(poll(key), Json({{"ok", true}, {"data", {{"state", "expired"}, {"message", "二维码已过期"}}}}));
    EXPECT_EQ(poll(key)["data"]["state"], "expired");
    EXPECT_EQ(polls(), 2u);
    svc_->qr({{"script", {"done"}}});
    std::string const fresh = call("/api/login/qr", "{}")["data"]["key"];
    EXPECT_NE(fresh, key);
    EXPECT_EQ(poll(fresh)["data"]["state"], "done");
    EXPECT_EQ(call("/api/status")["data"]["hasCookie"], true);
}

// Keys the program never handed out, among them an empty one, a path-like one, one carrying a
// parameter and one of 5000 bytes, are refused without any poll reaching the fake. Each trace
// shows only the first 20 characters.
TEST_F(LoginEndpointTest, ForeignKeysReachNoService) {
    start();
    for (std::string const& key :
         std::vector<std::string>{"", "x", "../../x", "a&qrcode_key=b", std::string(5000, 'a')})
        EXPECT_EQ(poll(key), Json({{"ok", false}, {"error", "二维码不存在或已失效"}})) << key.substr(0, 20);
    EXPECT_EQ(polls(), 0u);
    // A scripted fault on generate reaches the user with the service's message and code.
    svc_->fault({{"path", "/x/passport-login/web/qrcode/generate"}, {"code", -412}, {"message", "请求被拦截"}});
    EXPECT_EQ(call("/api/login/qr", "{}"), Json({{"ok", false}, {"error", "获取二维码失败: 请求被拦截 (code=-412)"}}));
}

// The fake accepts one SESSDATA value. With no cookie, check gives null data, and a paste that
// does not log in is refused and leaves hasCookie false.
TEST_F(LoginEndpointTest, ARejectedCookieIsReportedInvalid) {
    svc_->account("good%2C1*x", {{"uname", "老用户"}, {"vip", false}});
    start();
    EXPECT_EQ(call("/api/login/check", "{}"), Json({{"ok", true}, {"data", nullptr}})) << "nothing to check";

    // A cookie that does not log in is refused before it takes the place
    // of anything.
    EXPECT_EQ(call("/api/cookie", R"({"cookie":"not a cookie; foo"})"),
              Json({{"ok", false}, {"error", "Cookie 无效或已过期"}}));
    EXPECT_EQ(call("/api/status")["data"]["hasCookie"], false);

    ASSERT_EQ(call("/api/cookie", R"({"cookie":"good%2C1*x"})"), Json({{"ok", true}}));
    EXPECT_EQ(accountSoon(), Json({{"checked", true}, {"isLogin", true}, {"uname", "老用户"}, {"vip", false}}));
    // A stale paste over a working login leaves the login as it was.
    EXPECT_EQ(call("/api/cookie", R"({"cookie":"SESSDATA=stale"})")["error"], "Cookie 无效或已过期");
    EXPECT_EQ(call("/api/login/check", "{}")["data"]["uname"], "老用户");
    // The service out of reach cannot refuse it either: the login stays and
    // the user is told why.
    svc_->fault({{"path", "/x/web-interface/nav"}, {"status", 503}, {"body", ""}});
    // With nav answering 503, the paste can be neither confirmed nor refused. The call fails with
    // a hint, and the earlier login still checks as the old user.
    Json unsure = call("/api/cookie", R"({"cookie":"SESSDATA=other"})");
    svc_->fault({{"path", "/x/web-interface/nav"}, {"delayMs", 1}});  // answers again
    EXPECT_EQ(unsure["ok"], false) << unsure;
    EXPECT_EQ(unsure["hint"], "暂时无法验证这个 Cookie，原来的登录保持不变，请稍后再试") << unsure;
    EXPECT_EQ(call("/api/login/check", "{}")["data"]["uname"], "老用户");
    // An empty cookie logs out and succeeds.
    ASSERT_EQ(call("/api/cookie", R"({"cookie":""})"), Json({{"ok", true}}));
    EXPECT_EQ(call("/api/status")["data"]["account"], nullptr) << "logged out";
    EXPECT_NE(log().find("粘贴的 Cookie 无效"), std::string::npos);
    // The log records the refused paste but never the accepted cookie's value.
    EXPECT_EQ(log().find("good%2C1"), std::string::npos);
}

// Needs a keyring. With rememberCookie on, the QR login is saved to cfg/cookie.bin without the
// SESSDATA text showing in it. After a restart, the restored cookie is checked with exactly one
// more nav request.
TEST_F(LoginEndpointTest, QrLoginIsRememberedAndCheckedAgainAtStart) {
    VD_REQUIRE_KEYRING();
    svc_->qr({{"script", {"done"}}, {"user", {{"uname", "记住我"}, {"vip", false}}}});
    start();
    ASSERT_EQ(call("/api/config", R"({"rememberCookie":true})")["ok"], true);
    std::string const key = call("/api/login/qr", "{}")["data"]["key"];
    ASSERT_EQ(poll(key)["data"]["state"], "done");
    EXPECT_EQ(call("/api/status")["data"]["cookieSaved"], true);
    std::string const sessdata = svc_->logins().at(0)["SESSDATA"];
    EXPECT_EQ(test::readAll(box_ / "cfg/cookie.bin").find(sessdata), std::string::npos);

    // The program is ended before the nav requests are counted, so the restart adds only its own
    // check on top of this baseline.
    app_.reset();
    size_t const checks = svc_->requestsTo("/x/web-interface/nav").size();
    start();
    EXPECT_EQ(accountSoon(), Json({{"checked", true}, {"isLogin", true}, {"uname", "记住我"}, {"vip", false}}));
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").size(), checks + 1) << "one check of the restored cookie";
}

}  // namespace
}  // namespace vd
