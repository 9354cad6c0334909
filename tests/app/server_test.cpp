#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/server.h"
#include "common/log.h"
#include "core/core.h"
#include "settings/settings.h"
#include "support/deflate.h"
#include "support/raw_http.h"
#include "support/sandbox.h"

namespace vd::api {
namespace {

using test::Sandbox;

// A text as a JSON string, for request bodies written by hand (a Windows
// path carries backslashes).
std::string jsonString(std::string const& text) {
    return json::encode(json::Value(text));
}

// A served API over a fresh configuration folder.
class ApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Nothing listens on port 1: a request that reaches for the service
        // fails at once instead of leaving this machine.
        core_ = std::make_unique<Core>(CoreOptions{"http://127.0.0.1:1", box_ / "cfg"});
        core_->settings.loadConfig();
        start(apiRoutes(*core_));
    }
    void TearDown() override {
        if (server_) server_->stop();
    }

    void start(std::vector<Route> routes, ServerLimits limits = {}) {
        if (server_) server_->stop();
        server_ = std::make_unique<Server>(std::move(routes), limits);
        auto port = server_->listen(0);
        ASSERT_TRUE(port) << port.error().text();
        port_ = *port;
        server_->start();
        client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    json::Value post(std::string const& path, std::string const& body, httplib::Headers headers = {}) {
        auto res = client_->Post(path.c_str(), headers, body, "application/json");
        EXPECT_TRUE(res) << httplib::to_string(res.error());
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200) << res->body;
        return json::Value::parse(res->body);
    }
    json::Value get(std::string const& path) {
        auto res = client_->Get(path.c_str());
        EXPECT_TRUE(res);
        if (!res) return nullptr;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
        return json::Value::parse(res->body);
    }
    static json::Value failure(std::string const& message) { return json::Value{{"ok", false}, {"error", message}}; }
    static json::Value success() { return json::Value{{"ok", true}}; }

    Sandbox box_;
    std::unique_ptr<Core> core_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<httplib::Client> client_;
    int port_ = 0;
};

TEST_F(ApiTest, StatusAnswersEveryKeyInOrder) {
    auto v = get("/api/status");
    ASSERT_EQ(v["ok"], true);
    std::vector<std::string> keys;
    for (auto it = v["data"].begin(); it != v["data"].end(); ++it) keys.push_back(it.key());
    std::vector<std::string> const want = {"version",        "hasCookie",         "cookieSaved",      "remember",
                                           "notifyDone",     "rootDir",           "updateUrl",        "updateTried",
                                           "updateErr",      "update",            "configPath",       "cookiePath",
                                           "exePath",        "siteUrl",           "account",          "codecOrder",
                                           "audioPreference", "maxSpeed",         "nameTemplate",     "listFolders",
                                           "subtitleLangs",  "subtitleAI",        "danmakuFormats",   "danmakuScrollTime",
                                           "danmakuFixedTime", "danmakuOpacity",  "danmakuOverflow",  "embedTags",
                                           "writeNfo",       "loginKeepAlive",    "proxy",
                                           "proxyPasswordSaved", "platform"};
    EXPECT_EQ(keys, want);
    // The words the page uses for this system's services.
#ifdef _WIN32
    EXPECT_EQ(v["data"]["platform"]["pathSeparator"], "\\");
    EXPECT_EQ(v["data"]["platform"]["secretStore"], "Windows DPAPI");
#else
    EXPECT_EQ(v["data"]["platform"]["pathSeparator"], "/");
    EXPECT_EQ(v["data"]["platform"]["secretStore"], "桌面密钥环（Secret Service）里的密钥");
#endif
    EXPECT_EQ(v["data"]["platform"].size(), 10u);
    EXPECT_EQ(v["data"]["version"], "0.2.2");
    EXPECT_EQ(v["data"]["configPath"], box_ / "cfg/config.json");
    EXPECT_EQ(v["data"]["cookiePath"], box_ / "cfg/cookie.bin");
    EXPECT_TRUE(v["data"]["update"].is_null());
    EXPECT_TRUE(v["data"]["account"].is_null()) << "no cookie, no account";
    EXPECT_EQ(v.size(), 2u) << "no \"error\" key on success";
}

TEST_F(ApiTest, PostOnlyEndpointsRefuseOtherMethodsAndChangeNothing) {
    for (auto path : {"/api/config", "/api/cookie", "/api/download", "/api/tasks/clear", "/api/extras", "/api/login/qr",
                      "/api/login/check", "/api/choosedir", "/api/proxy/test"}) {
        EXPECT_EQ(get(path), failure("需要 POST")) << path;
        auto put = client_->Put(path, "{}", "application/json");
        ASSERT_TRUE(put);
        EXPECT_EQ(json::Value::parse(put->body), failure("需要 POST")) << path;
    }
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json"));
}

TEST_F(ApiTest, ChooseDirAnswersTheChosenFolderOrThatTheUserCancelled) {
    using Chosen = Result<std::optional<std::string>>;
    struct Case {
        Chosen chosen;
        json::Value want;
    };
    Case const cases[] = {
        {std::string("/home/u/视频 新"), {{"ok", true}, {"data", {{"path", "/home/u/视频 新"}, {"cancelled", false}}}}},
        {std::optional<std::string>(), {{"ok", true}, {"data", {{"path", ""}, {"cancelled", true}}}}},
        {fail("已经打开了一个文件夹选择框"), failure("无法打开文件夹选择框: 已经打开了一个文件夹选择框")},
    };
    for (auto const& [chosen, want] : cases) {
        std::vector<std::string> asked;
        core_->chooseFolder = [&, chosen = chosen](std::string const& title, std::string const& start) -> Chosen {
            asked.push_back(title + "|" + start);
            return chosen;
        };
        EXPECT_EQ(post("/api/choosedir", ""), want);
        EXPECT_EQ(asked, std::vector<std::string>{"选择下载根目录|" + core_->settings.downloadRoot()});
    }
    // Choosing is not saving: the page saves the folder as it saves a typed one.
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json"));
}

TEST_F(ApiTest, DownloadRequestsTakeSixtyFourBitNumbers) {
    std::string const body = R"({"kind":"video","bvid":"BV1","aid":9007199254740993,"cid":2,)"
                             R"("qn":4294967376,"duration":5000000000,"title":"t"})";
    auto res = client_->Post("/api/download", body, "application/json");
    ASSERT_TRUE(res);
    auto v = json::Value::parse(res->body);
    ASSERT_EQ(v["ok"], true) << res->body;
    EXPECT_EQ(v["data"]["qn"], 4294967376LL);
    EXPECT_EQ(v["data"]["duration"], 5000000000LL);
    EXPECT_EQ(v["data"]["aid"], 9007199254740993LL);
    // Nothing answers for the service here: the run would wait for it.
    (void)core_->queue.Cancel(v["data"]["id"].get<std::string>());
    core_->queue.waitIdle();
}

TEST_F(ApiTest, ADownloadRequestOfAnUnknownKindQueuesNothing) {
    for (std::string kind : {"\"Video\"", "\"\"", "\"bangumi \"", "3"}) {
        std::string const body = R"({"kind":)" + kind + R"(,"bvid":"BV1","aid":1,"cid":2,"title":"t"})";
        EXPECT_EQ(post("/api/download", body), failure("请求体解析失败")) << kind;
    }
    EXPECT_TRUE(core_->queue.List().empty());

    auto v = post("/api/download", R"({"kind":"bangumi","epid":7,"aid":1,"cid":2,"title":"S · E"})");
    ASSERT_EQ(v["ok"], true) << v;
    EXPECT_EQ(v["data"]["kind"], "bangumi");
    EXPECT_EQ(v["data"]["state"], "waiting");
    EXPECT_EQ(test::fs::path(v["data"]["saveDir"].get<std::string>()).filename(), "S") << "a series gets its folder";
    (void)core_->queue.Cancel(v["data"]["id"].get<std::string>());
    core_->queue.waitIdle();
}

TEST_F(ApiTest, ConfigRequests) {
    std::string const newRoot = box_ / "new root/deeper";
    struct Case {
        std::string body;
        json::Value answer;
    };
    Case const cases[] = {
        {"", failure("请求体解析失败")},
        {"{", failure("请求体解析失败")},
        {R"({"rootDir":5})", failure("请求体解析失败")},
        {R"({"rememberCookie":"yes"})", failure("请求体解析失败")},
        {R"({"rootDir":" \t "})", failure("保存目录不能为空")},
        {R"({"rootDir":)" + jsonString(box_ / "not this") + R"(,"RootDir":" "})", failure("保存目录不能为空")},
        {R"({"rootDir":)" + std::string(80000, '[') + std::string(80000, ']') + "}", failure("请求体解析失败")},
        {"null", success()},
        {"{}", success()},
        {R"({"ROOTDIR":)" + jsonString("  " + newRoot + "  ") + R"(, "updateUrl":"   "})", success()},
    };
    for (auto const& [body, answer] : cases) EXPECT_EQ(post("/api/config", body), answer) << body.substr(0, 80);

    EXPECT_FALSE(test::fs::exists(box_ / "not this")) << "the key given last decides";
    EXPECT_TRUE(test::fs::is_directory(newRoot));
    auto status = get("/api/status")["data"];
    EXPECT_EQ(status["rootDir"], newRoot);
    EXPECT_EQ(status["updateUrl"], "");
    EXPECT_EQ(test::readAll(box_ / "cfg/config.json"),
              "{\n  \"rootDir\": " + jsonString(newRoot) +
                  ",\n  \"updateUrl\": \"\",\n  \"rememberCookie\": false,\n  \"notifyDone\": true,\n  "
                  "\"codecOrder\": [],\n  \"audioPreference\": \"aac\",\n  \"maxSpeed\": 0,\n  \"refreshKey\": \"\",\n  \"nameTemplate\": \"\",\n  \"listFolders\": true,\n  \"subtitleLangs\": [\n    \"zh-Hans\",\n    \"zh-CN\",\n    \"zh-Hant\",\n    \"ai-zh\",\n    \"en\"\n  ],\n  \"subtitleAI\": true,\n  \"danmakuFormats\": [\n    \"xml\"\n  ],\n  \"danmakuScrollTime\": 8.0,\n  \"danmakuFixedTime\": 4.0,\n  \"danmakuOpacity\": 0.8,\n  \"danmakuOverflow\": \"drop\",\n  \"embedTags\": true,\n  \"writeNfo\": false,\n  \"proxy\": \"\"\n}");
}

TEST_F(ApiTest, ConfigWithUncreatableRootChangesNothing) {
    test::writeAll(box_ / "file", "x");
    auto v = post("/api/config", R"({"rootDir":)" + jsonString(box_ / "file/sub") + R"(,"updateUrl":"h"})");
    ASSERT_EQ(v["ok"], false);
    EXPECT_EQ(v["error"].get<std::string>().rfind("无法创建该目录: ", 0), 0u) << v;
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json"));
    EXPECT_NE(get("/api/status")["data"]["updateUrl"], "https://h/version.json");
}

TEST_F(ApiTest, CookieRequestsWithoutRemember) {
    struct Case {
        std::string body;
        json::Value answer;
        std::string cookie;
    };
    Case const cases[] = {
        {"", failure("请求体解析失败"), ""},
        {R"({"cookie":1})", failure("请求体解析失败"), ""},
        {R"({"cookie":"  abc123  "})", success(), "SESSDATA=abc123"},
        {R"({"cookie":"SESSDATA=x; bili_jct=y"})", success(), "SESSDATA=x; bili_jct=y"},
        {R"({"cookie":"buvid3=1"})", success(), "buvid3=1"},
        {R"({"cookie":" \u3000 "})", success(), ""},
    };
    test::writeAll(box_ / "cfg/cookie.bin", "stale");
    for (auto const& [body, answer, cookie] : cases) {
        EXPECT_EQ(post("/api/cookie", body), answer) << body;
        EXPECT_EQ(core_->settings.loginCookie(), cookie) << body;
    }
    // With remember off every applied cookie deletes the stored one.
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/cookie.bin"));
    EXPECT_EQ(get("/api/status")["data"]["cookieSaved"], false);
}

TEST_F(ApiTest, TheProxyIsShownMaskedAndHandedToTheNetworkWhole) {
    std::optional<test::KeyringLock> lock;
    if (test::keyringProvided()) lock.emplace();
    auto set = post("/api/config", R"({"proxy":"  HTTP://u:pw-secret-31@127.0.0.1:3128/ "})");
    EXPECT_EQ(set["ok"], true) << set.dump();
    auto res = client_->Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("pw-secret-31"), std::string::npos);
    EXPECT_EQ(json::Value::parse(res->body)["data"]["proxy"], "http://u:***@127.0.0.1:3128");
    Proxy const inForce = core_->net.proxy();
    EXPECT_EQ(inForce.endpoint(), "http://127.0.0.1:3128");
    EXPECT_EQ(inForce.user, "u");
    EXPECT_EQ(inForce.password, "pw-secret-31");
    EXPECT_EQ(test::readAll(box_ / "cfg/config.json").find("pw-secret-31"), std::string::npos);

    EXPECT_EQ(post("/api/config", R"({"proxy":"none"})"), success());
    EXPECT_EQ(get("/api/status")["data"]["proxy"], "none");
    EXPECT_EQ(core_->net.proxy().mode, Proxy::Mode::None);
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/proxy.bin"));
}

TEST_F(ApiTest, TheProxyTestTakesATextAndAnswersInWords) {
    struct Case {
        std::string body;
        std::string error;  // the start of the failure
    };
    Case const cases[] = {
        {"", "请求体解析失败"},
        {R"({"proxy":1})", "请求体解析失败"},
        {R"({"proxy":"ftp://h:21"})", "不支持的代理类型「ftp」（只支持 http://、https://、socks5h://）"},
        {R"({"proxy":"http://h:1\r\n"})", "代理地址不能含有换行、NUL 等控制字符"},
        // Nothing listens where the service is said to be.
        {R"({"proxy":"none"})", "不经代理连不上视频服务: 网络请求失败: 连接被拒绝（"},
        {R"({"proxy":"http://127.0.0.1:1"})", "代理不可用: 网络请求失败: 连接被拒绝（"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/api/proxy/test", c.body);
        ASSERT_EQ(r["ok"], false) << r.dump();
        EXPECT_EQ(r["error"].get<std::string>().rfind(c.error, 0), 0u) << r.dump();
    }
    EXPECT_FALSE(test::fs::exists(box_ / "cfg/config.json")) << "trying is not saving";
}

TEST_F(ApiTest, CookieNeverAppearsInAnAnswer) {
    post("/api/cookie", R"({"cookie":"secret-value-42"})");
    auto res = client_->Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("secret-value-42"), std::string::npos);
    EXPECT_EQ(json::Value::parse(res->body)["data"]["hasCookie"], true);
}

TEST_F(ApiTest, GuardRefusesRequestsNotMeantForUs) {
    struct Case {
        std::string method, path;
        httplib::Headers headers;
        int status;
    };
    std::string own = "http://" + host();
    Case const cases[] = {
        {"POST", "/api/cookie", {{"Origin", "https://evil.example"}}, 403},
        {"POST", "/api/cookie", {{"Origin", "null"}}, 403},
        {"POST", "/api/cookie", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"POST", "/api/cookie", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", "/api/cookie", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"GET", "/api/status", {{"Host", "evil.example"}}, 403},
        {"GET", "/api/status", {{"Host", "127.0.0.1:1"}}, 403},
        {"GET", "/", {{"Host", "attacker.example:" + std::to_string(port_)}}, 403},
        {"POST", "/api/cookie", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, 200},
        {"POST", "/api/cookie", {{"Origin", "http://localhost:" + std::to_string(port_)}}, 200},
        {"GET", "/api/status", {{"Host", "localhost:" + std::to_string(port_)}}, 200},
        {"GET", "/", {{"Sec-Fetch-Site", "none"}}, 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + ::testing::PrintToString(c.headers));
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        req.headers = c.headers;
        req.body = R"({"cookie":"injected"})";
        req.set_header("Content-Type", "text/plain");
        auto res = client_->send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.status == 403 && c.path.rfind("/api/", 0) == 0) {
            EXPECT_EQ(json::Value::parse(res->body)["ok"], false);
        }
    }
    // Only the two same-origin requests got through.
    EXPECT_EQ(core_->settings.loginCookie(), "SESSDATA=injected");
}

TEST_F(ApiTest, StaticFilesFromMemory) {
    struct Case {
        std::string path;
        int status;
        std::string type;
    };
    Case const cases[] = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/app.js", 200, "text/javascript; charset=utf-8"},
        {"/style.css", 200, "text/css; charset=utf-8"},
        {"/index.html", 301, ""},
        {"/api/nope", 404, "text/plain; charset=utf-8"},
        {"/api/status/", 404, "text/plain; charset=utf-8"},
        {"/missing.png", 404, "text/plain; charset=utf-8"},
    };
    for (auto const& [path, status, type] : cases) {
        auto res = client_->Get(path.c_str());
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, status) << path;
        if (!type.empty()) {
            EXPECT_EQ(res->get_header_value("Content-Type"), type) << path;
        }
        if (status == 404) {
            EXPECT_EQ(res->body, "404 page not found\n");
        }
        if (status == 301) {
            EXPECT_EQ(res->get_header_value("Location"), "/");
        }
        EXPECT_FALSE(res->has_header("Last-Modified")) << path;
    }
    EXPECT_NE(client_->Get("/")->body.find("<title>Vidarium</title>"), std::string::npos);
}

TEST_F(ApiTest, RecovererTurnsAFaultIntoAnEnvelopeAndServesOn) {
    std::string logged;
    std::mutex logMu;
    setLogSink([&](std::string_view line) {
        std::lock_guard lock(logMu);
        logged.append(line);
    });
    auto routes = apiRoutes(*core_);
    routes.push_back({"/api/boom",
                      [](Request const&, Response& res) {
                          res.writeJSON(json::Value{{"partial", 1}});
                          throw std::runtime_error("kaboom");
                      },
                      false, true});
    start(std::move(routes));
    auto res = client_->Get("/api/boom");
    setLogSink(nullptr);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"partial\":1}\n{\"ok\":false,\"error\":\"服务端异常: kaboom\"}\n");
    EXPECT_NE(logged.find("handler panic /api/boom: kaboom"), std::string::npos);
    EXPECT_EQ(get("/api/status")["ok"], true);
}

TEST_F(ApiTest, AnswersEscapeMarkup) {
    // An update address, since no Windows folder name may hold < or >.
    ASSERT_EQ(post("/api/config", R"({"updateUrl":"https://h.example/a<b>&c/v.json"})"), success());
    auto res = client_->Get("/api/status");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body.find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
    EXPECT_EQ(res->body.back(), '\n');
    EXPECT_NE(test::readAll(box_ / "cfg/config.json").find("a\\u003cb\\u003e\\u0026c"), std::string::npos);
}

// Requests are written byte by byte here: what the server must refuse is what
// a well-behaved client never sends.
std::string request(std::string const& head, std::string const& body = {}) {
    return head + "\r\n\r\n" + body;
}

TEST_F(ApiTest, BodiesPastTheLimitCompressedOrUnframedAreRefusedUnread) {
    std::string const host = "Host: " + this->host();
    std::string const cookieHead = "POST /api/cookie HTTP/1.1\r\n" + host + "\r\nContent-Type: application/json";
    size_t const limit = ServerLimits{}.maxBody;
    std::string atLimit = R"({"cookie":"at-limit"})";
    atLimit.resize(limit, ' ');
    std::string const zipped = test::deflateWith(R"({"cookie":"zipped"})", 16 + 15);
    std::string const chunked = "14\r\n{\"cookie\":\"chunked\"}\r\n0\r\n\r\n";
    struct Case {
        std::string name;
        std::string bytes;  // only the head where the body must not be needed
        int status;
        std::string body;
    };
    Case const cases[] = {
        {"one byte past the limit", request(cookieHead + "\r\nContent-Length: " + std::to_string(limit + 1)), 413,
         R"({"ok":false,"error":"请求体过大"})"
         "\n"},
        {"a length no body could have", request(cookieHead + "\r\nContent-Length: 99999999999999999"), 413,
         R"({"ok":false,"error":"请求体过大"})"
         "\n"},
        {"gzip", request(cookieHead + "\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(zipped.size())),
         415,
         R"({"ok":false,"error":"不接受压缩的请求体"})"
         "\n"},
        {"deflate in other letters",
         request(cookieHead + "\r\ncontent-encoding: Deflate\r\nContent-Length: " + std::to_string(zipped.size())), 415,
         R"({"ok":false,"error":"不接受压缩的请求体"})"
         "\n"},
        {"chunked", request(cookieHead + "\r\nTransfer-Encoding: chunked"), 411,
         R"({"ok":false,"error":"请求体必须带 Content-Length"})"
         "\n"},
        {"two different lengths", request(cookieHead + "\r\nContent-Length: 2\r\nContent-Length: 3", "{}"), 400,
         R"({"ok":false,"error":"请求格式错误"})"
         "\n"},
        {"a length that is not a number", request(cookieHead + "\r\nContent-Length: 0x10"), 400,
         R"({"ok":false,"error":"请求格式错误"})"
         "\n"},
        {"a head past its limit", "GET /api/status HTTP/1.1\r\n" + host + "\r\nX-Pad: " + std::string(70000, 'p'), 431,
         R"({"ok":false,"error":"请求头过大"})"
         "\n"},
        {"past the limit outside the API", request("POST / HTTP/1.1\r\n" + host + "\r\nContent-Length: 5000000"), 413,
         "请求体过大\n"},
        {"exactly at the limit", request(cookieHead + "\r\nContent-Length: " + std::to_string(atLimit.size()), atLimit),
         200,
         R"({"ok":true})"
         "\n"},
        {"identity coding",
         request(cookieHead + "\r\nContent-Encoding: identity\r\nContent-Length: 21", R"({"cookie":"identity"})"), 200,
         R"({"ok":true})"
         "\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConnection conn(port_);
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send(c.bytes));
        std::string answer = conn.readAnswer();
        EXPECT_EQ(test::statusOf(answer), c.status) << answer.substr(0, 200);
        EXPECT_EQ(test::bodyOf(answer), c.body);
        if (c.status != 200) {
            EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
            test::RawConnection::End end{};
            conn.readToEnd(&end);
            EXPECT_EQ(end, test::RawConnection::End::Closed) << "what the client still sends is never read";
        }
    }
    // The chunked and compressed cookies never got through; the last good one did.
    EXPECT_EQ(core_->settings.loginCookie(), "SESSDATA=identity");
}

TEST_F(ApiTest, ARefusedBodyStillSentIsDrainedSoTheAnswerArrives) {
    // The client writes its whole body before it reads: were the body left
    // unread, closing would reset the connection under the answer.
    // Draining takes as long as the client needs to send it all; a loaded
    // machine must not cut it short.
    ServerLimits limits;
    limits.linger = std::chrono::seconds(30);
    start(apiRoutes(*core_), limits);
    test::RawConnection conn(port_);
    std::string const body(12u << 20, 'x');
    std::string const head = "POST /api/cookie HTTP/1.1\r\nHost: " + host() +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    ASSERT_TRUE(conn.send(head + body));
    std::string answer = conn.readAnswer();
    EXPECT_EQ(test::statusOf(answer), 413) << answer;
    EXPECT_EQ(json::Value::parse(test::bodyOf(answer)), failure("请求体过大"));
}

TEST_F(ApiTest, KeptAlivePipelinedAndContinuedRequestsAreAnsweredInOrder) {
    ServerLimits limits;
    limits.keepAliveRequests = 3;
    start(apiRoutes(*core_), limits);
    std::string const h = "Host: " + host();
    test::RawConnection conn(port_);
    // Two requests in one write, then a third that waits for "100 Continue".
    ASSERT_TRUE(conn.send(request("GET /api/tasks HTTP/1.1\r\n" + h) + request("GET /api/nope HTTP/1.1\r\n" + h)));
    std::string first = conn.readAnswer();
    std::string second = conn.readAnswer();
    EXPECT_EQ(test::statusOf(first), 200);
    EXPECT_EQ(test::bodyOf(first), "{\"ok\":true,\"data\":[]}\n");
    EXPECT_EQ(test::statusOf(second), 404);
    std::string const body = R"({"cookie":"continued"})";
    ASSERT_TRUE(conn.send(request("POST /api/cookie HTTP/1.1\r\n" + h +
                                  "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()))));
    EXPECT_EQ(conn.readAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(conn.send(body));
    std::string third = conn.readAnswer();
    EXPECT_EQ(test::statusOf(third), 200) << third;
    EXPECT_NE(third.find("\r\nConnection: close\r\n"), std::string::npos) << "the third request is the last";
    test::RawConnection::End end{};
    conn.readToEnd(&end);
    EXPECT_EQ(end, test::RawConnection::End::Closed);
    EXPECT_EQ(core_->settings.loginCookie(), "SESSDATA=continued");
}

TEST_F(ApiTest, IdleAndTricklingConnectionsAreClosedAtTheirDeadlines) {
    using namespace std::chrono_literals;
    // Seconds apart, and far from the 100 ms between the trickled lines, so
    // that each connection meets its own deadline on a loaded machine.
    ServerLimits limits;
    limits.idle = 2s;
    limits.request = 4s;
    start(apiRoutes(*core_), limits);
    test::RawConnection idle(port_);
    test::RawConnection trickling(port_);
    ASSERT_TRUE(trickling.send("GET /api/status HTTP/1.1\r\n"));
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        // One header line every 100 ms keeps the connection busy but the
        // request never ends; the server has to give up on it.
        for (int i = 0; !stop && i < 100; ++i) {
            if (!trickling.send("X-Line-" + std::to_string(i) + ": x\r\n")) break;
            std::this_thread::sleep_for(100ms);
        }
    });
    test::RawConnection::End end{};
    EXPECT_EQ(idle.readToEnd(&end), "");
    EXPECT_EQ(end, test::RawConnection::End::Closed);
    std::string got = trickling.readToEnd(&end);
    stop = true;
    feeder.join();
    EXPECT_EQ(end, test::RawConnection::End::Closed);
    EXPECT_EQ(test::statusOf(got), 408) << got;
    EXPECT_EQ(get("/api/status")["ok"], true);
}

TEST_F(ApiTest, ANewConnectionPastTheLimitClosesTheQuietestOne) {
    using namespace std::chrono_literals;
    ServerLimits limits;
    limits.maxConnections = 3;
    start(apiRoutes(*core_), limits);
    std::string const status = request("GET /api/status HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close");
    test::RawConnection quiet(port_);
    std::this_thread::sleep_for(50ms);
    test::RawConnection a(port_);
    test::RawConnection b(port_);
    std::this_thread::sleep_for(50ms);
    // Both have moved a byte since the quiet one connected.
    ASSERT_TRUE(a.send(status.substr(0, 5)));
    ASSERT_TRUE(b.send(status.substr(0, 5)));
    std::this_thread::sleep_for(50ms);
    test::RawConnection page(port_);
    ASSERT_TRUE(page.send(status));
    EXPECT_EQ(test::statusOf(page.readAnswer()), 200);
    test::RawConnection::End end{};
    quiet.readToEnd(&end);
    EXPECT_EQ(end, test::RawConnection::End::Closed);
    for (auto* c : {&a, &b}) {
        ASSERT_TRUE(c->send(status.substr(5)));
        EXPECT_EQ(test::statusOf(c->readAnswer()), 200) << "the active ones stay";
    }
}

}  // namespace
}  // namespace vd::api
