// QR login and the account check against the fake service, and the two
// pieces they rest on: reading the login cookies out of an answer and
// drawing the QR picture.
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <zbar.h>

#include "common/strings.h"
#include "fakesvc/fake_service.h"
#include "login/login.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Header values win when they give a usable SESSDATA; otherwise only the URL's query is used.
// Names come out as SESSDATA, bili_jct, DedeUserID, DedeUserID__ckMd5, sid, whatever their order
// on the way in, and unknown names and attributes are dropped. Names match exactly and blanks are
// trimmed. A bad SESSDATA spoils its whole source, while another bad value drops only its own
// name. Spaces, quotes, CR or LF, control characters, commas, backslashes, semicolons and empty
// values are bad, and so is 1025 bytes, while 1024 still passes.
TEST(LoginCookie, FromSetCookieOrElseTheUrlNeverAMix) {
    std::string const url = "https://x.example/cross?DedeUserID=7&SESSDATA=u1%2C2*a&bili_jct=uj&gourl=https%3A%2F%2Fy";
    struct Case {
        char const* what;
        std::vector<std::string> setCookie;
        std::string url;
        std::string want;
    };
    Case const cases[] = {
        {"headers first, in a fixed order, attributes and foreign names left behind",
         {"sid=s1; Path=/", "buvid3=zz; Path=/", "SESSDATA=h1%2C2*b; Path=/; HttpOnly; Secure", "bili_jct=hj",
          "DedeUserID__ckMd5=m5", "DedeUserID=9"},
         url,
         "SESSDATA=h1%2C2*b; bili_jct=hj; DedeUserID=9; DedeUserID__ckMd5=m5; sid=s1"},
        {"no SESSDATA among the headers: the url alone, values not decoded",
         {"bili_jct=hj", "DedeUserID=9"},
         url,
         "SESSDATA=u1%2C2*a; bili_jct=uj; DedeUserID=7"},
        {"blanks around name and value", {" SESSDATA =\tv1 ; Path=/"}, "", "SESSDATA=v1"},
        {"the first occurrence decides, a bad one included",
         {"SESSDATA=a b", "SESSDATA=good"},
         "https://x/?SESSDATA=bad\"q&SESSDATA=good",
         ""},
        {"a value that would end the header line",
         {"SESSDATA=v\r\nX-Evil: 1"},
         "https://x/?SESSDATA=v%0D%0A",
         "SESSDATA=v%0D%0A"},
        {"control characters, comma and backslash",
         {"SESSDATA=a\x01", "bili_jct=ok"},
         "https://x/?SESSDATA=a,b&x=1",
         ""},
        {"another bad value only drops its own name", {"SESSDATA=ok", "bili_jct=a\\b", "sid=\x7f"}, "", "SESSDATA=ok"},
        {"a semicolon in the url's value", {}, "https://x/?SESSDATA=x;%20evil=1", ""},
        {"empty and oversized values",
         {"SESSDATA=", "bili_jct=" + std::string(1024, 'j')},
         "https://x/?SESSDATA=" + std::string(1025, 's'),
         ""},
        {"names match exactly", {"sessdata=lower", "SESSDATA2=x"}, "https://x/?Sessdata=y#SESSDATA=frag", ""},
        {"nothing at all", {}, "", ""},
    };
    for (auto const& [what, setCookie, u, want] : cases) EXPECT_EQ(loginCookieFrom(setCookie, u), want) << what;
    EXPECT_EQ(loginCookieFrom({"bili_jct=" + std::string(1024, 'j'), "SESSDATA=s"}, ""),
              "SESSDATA=s; bili_jct=" + std::string(1024, 'j'))
        << "1 KiB is still a value";
}

// Decodes standard Base64 six bits per character, so every four characters give three bytes. The
// loop stops at the first character outside the alphabet, which ends it at padding. bits never
// exceeds 13 before a byte is taken, so the bits that shift off the top of acc are never read.
std::string fromBase64(std::string_view in) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        if (at == std::string_view::npos) break;  // padding
        acc = acc << 6 | static_cast<std::uint32_t>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

// The picture as a scanner sees it: the SVG's dark runs drawn at four
// pixels a module, then read by zbar. Also reports where the dark modules lie.
struct Scanned {
    // Empty when the picture could not be parsed or zbar read nothing.
    std::string text;
    int size = 0;           // modules across, quiet zone included
    int darkInQuiet = 0;    // dark modules within four of the edge
    bool onlyRuns = false;  // the path holds nothing but our rectangles
};

// Returns early with empty text whenever the data URL, viewBox or path is not in the expected
// form. Each path run "Mx yhnv1h-nz" is a one-module-high rectangle, n modules wide at (x, y). It
// is painted as 4×4 pixel blocks into a white 8-bit gray image, so 29 modules give 116×116 pixels.
Scanned scan(std::string const& dataURL) {
    using namespace zbar;
    Scanned out;
    std::string const prefix = "data:image/svg+xml;base64,";
    if (dataURL.rfind(prefix, 0) != 0) return out;
    std::string svg = fromBase64(std::string_view(dataURL).substr(prefix.size()));
    // std::regex recurses per character, too deep for a path this long.
    int w = 0, h = 0;
    // A square viewBox gives the module count; a non-square one is refused.
    size_t at = svg.find("viewBox=\"0 0 ");
    if (at == std::string::npos || std::sscanf(svg.c_str() + at, "viewBox=\"0 0 %d %d\"", &w, &h) != 2 || w != h)
        return out;
    out.size = w;
    std::string const open = "<path fill=\"#000\" d=\"";
    at = svg.find(open);
    if (at == std::string::npos) return out;
    at += open.size();
    std::string const d = svg.substr(at, svg.find('"', at) - at);
    int const scale = 4;
    int const px = out.size * scale;
    std::vector<unsigned char> image(static_cast<size_t>(px) * static_cast<size_t>(px), 255);
    size_t covered = 0;
    for (;;) {
        int x = 0, y = 0, n = 0, back = 0, used = 0;
        // sscanf still returns 4 when the closing "z" is missing, leaving used at 0, so that case
        // also ends the loop. A run that does not return by the same width, or that leaves the
        // grid, aborts with onlyRuns false.
        if (std::sscanf(d.c_str() + covered, "M%d %dh%dv1h-%dz%n", &x, &y, &n, &back, &used) != 4 || used == 0) break;
        covered += static_cast<size_t>(used);
        if (n != back || n <= 0 || x < 0 || y < 0 || x + n > out.size || y >= out.size) return out;
        for (int i = x; i < x + n; ++i) {
            // The quiet zone is the 4-module border on each side; any dark module there is
            // counted.
            if (i < 4 || y < 4 || i >= out.size - 4 || y >= out.size - 4) ++out.darkInQuiet;
            for (int dy = 0; dy < scale; ++dy)
                for (int dx = 0; dx < scale; ++dx)
                    image[static_cast<size_t>((y * scale + dy) * px + i * scale + dx)] = 0;
        }
    }
    // This is true only when the runs consumed the entire path text, so the path held nothing
    // else.
    out.onlyRuns = covered == d.size();
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // Every symbology is disabled and only QR is enabled, so nothing but a QR code can be read
    // back.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* zimg = zbar_image_create();
    // Y800 is 8-bit grayscale, one byte per pixel as in image. The null cleanup handler leaves the
    // buffer to the vector.
    zbar_image_set_format(zimg, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimg, static_cast<unsigned>(px), static_cast<unsigned>(px));
    zbar_image_set_data(zimg, image.data(), image.size(), nullptr);
    // Only the first symbol found is taken.
    if (zbar_scan_image(scanner, zimg) > 0) {
        zbar_symbol_t const* sym = zbar_image_first_symbol(zimg);
        out.text.assign(zbar_symbol_get_data(sym), zbar_symbol_get_data_length(sym));
    }
    zbar_image_destroy(zimg);
    zbar_image_scanner_destroy(scanner);
    return out;
}

// Each text must scan back exactly and fit a real QR width of 21 modules plus 4 per version beyond
// the first, plus 8 for the quiet zone, which must stay white; version 1 gives 29, and (29 − 8 −
// 17) % 4 = 0. The third text is exactly 1024 bytes. An empty text, 1025 bytes, or one holding a
// NUL is refused.
TEST(QrImage, ScansBackToItsTextWithAQuietZone) {
    std::string const texts[] = {
        "https://account.bilibili.com/h5/account-pc/login/"
        "scan?navigation=true&qrcode_key=8f14e45fceea167a5a36dedd4bea2543",
        "x",
        "https://example.org/?a=%2C&b=*;" + std::string(1024 - 31, 'z'),
    };
    for (auto const& text : texts) {
        auto image = qrImage(text);
        ASSERT_TRUE(image) << image.error().text();
        Scanned s = scan(*image);
        EXPECT_EQ(s.text, text) << "the picture reads back as its text";
        EXPECT_GE(s.size, 21 + 8);
        EXPECT_EQ((s.size - 8 - 17) % 4, 0) << "a QR version's width plus the quiet zone: " << s.size;
        EXPECT_EQ(s.darkInQuiet, 0);
        EXPECT_TRUE(s.onlyRuns);
    }
    for (std::string const& bad : {std::string(), std::string(1025, 'z'), std::string("a\0b", 3)})
        EXPECT_FALSE(qrImage(bad)) << bad.size();
}

// Logging in against the fake service, with the login cookie kept here
// instead of in the settings.
class LoginTest : public ::testing::Test {
protected:
    // One sandbox and one fake serve the whole suite; SetUp resets the fake so that each test
    // starts clean.
    static void SetUpTestSuite() {
        box_ = new test::Sandbox();
        svc_ = new test::FakeService(box_->path());
    }
    static void TearDownTestSuite() {
        delete svc_;
        delete box_;
    }
    void SetUp() override {
        svc_->reset();
        makeLogin(svc_->base());
    }
    // The checker thread reads this fixture's cookie: it stops before the
    // fixture's members go.
    void TearDown() override { login_.reset(); }
    // The ServiceClient's own cookie source returns a fixed value. The login goes through the
    // store's callbacks in this order: read the cookie, apply a cookie, read the token, write the
    // token, read the key. Apply counts its calls, clears the token and returns warning_.
    void makeLogin(std::string const& base) {
        // The old Login goes before service_ is replaced, because it was given a reference to it.
        login_.reset();
        service_ = std::make_unique<ServiceClient>(net_, base, [] { return std::string("SESSDATA=never-sent"); });
        login_ = std::make_unique<Login>(
            *service_, LoginCookieStore{[this] { return cookie(); },
                                        [this](std::string const& c) {
                                            ++applied_;
                                            setCookie(c);
                                            token_.clear();  // as a pasted cookie does
                                            return warning_;
                                        },
                                        [this] { return token_; }, [this](std::string const& t) { token_ = t; },
                                        [this] { return key_; }});
    }
    std::string cookie() {
        // mu_ guards cookie_, because the background check reads it while the test thread writes
        // it.
        std::lock_guard lock(mu_);
        return cookie_;
    }
    void setCookie(std::string c) {
        std::lock_guard lock(mu_);
        cookie_ = std::move(c);
    }
    size_t polls() const { return svc_->requestsTo("/x/passport-login/web/qrcode/poll").size(); }
    // The cookie of the n-th login the fake handed out, as it is sent (the
    // url of a login carries no "sid").
    static std::string handedOut(size_t n, bool withSid = true) {
        Json c = svc_->logins().at(n);
        std::string out;
        // Names in the order they are sent; sid is left out for a login that came in by URL.
        for (std::string name : {"SESSDATA", "bili_jct", "DedeUserID", "DedeUserID__ckMd5", "sid"})
            if (name != "sid" || withSid)
                out += std::string(out.empty() ? "" : "; ") + name + "=" + c[name].get<std::string>();
        return out;
    }
    // "no error" stands for a successful check, so tests can compare a single string.
    std::string checkError() {
        auto c = login_->check();
        return c ? "no error" : c.error().text();
    }
    std::string state(std::string const& key) {
        auto s = login_->pollQr(key);
        // A poll becomes "state message", or "fail" followed by the error text.
        return s ? std::string(toString(s->State)) + " " + s->Message : "fail " + s.error().text();
    }

    net::Client net_;
    std::unique_ptr<ServiceClient> service_;
    std::unique_ptr<Login> login_;
    std::mutex mu_;
    std::string cookie_;
    std::string warning_;
    std::atomic<int> applied_{0};
    std::string token_;              // the refresh token kept
    std::vector<std::uint8_t> key_;  // the key the refresh path is sealed with

    static inline test::Sandbox* box_ = nullptr;
    static inline test::FakeService* svc_ = nullptr;
};

// Polls follow the script one state per call. The done poll applies the handed-out cookie exactly
// once, and another poll of the finished key repeats done without asking the fake, so there are 4
// polls for 5 calls. The QR picture scans back to the URL.
TEST_F(LoginTest, EachPollStateInTurnThenTheCookieIsPutInForceOnce) {
    svc_->qr({{"script", {"waiting", "waiting", "scanned", "done"}}, {"user", {{"uname", "小明"}, {"vip", false}}}});
    auto started = login_->startQr();
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(started->Key.size(), 32u);
    EXPECT_EQ(started->URL.find(started->Key), std::string::npos) << "our key, not the service's";
    EXPECT_EQ(scan(started->Image).text, started->URL);

    std::string const want[] = {"waiting 等待扫码", "waiting 等待扫码", "scanned 已扫码，请在手机上确认",
                                "done 登录成功"};
    for (auto const& w : want) EXPECT_EQ(state(started->Key), w);
    EXPECT_EQ(cookie(), handedOut(0));
    EXPECT_EQ(state(started->Key), "done 登录成功");
    EXPECT_EQ(polls(), 4u) << "a finished code is not asked about again";
    EXPECT_EQ(applied_, 1);
    // Generate and poll go out with no Cookie header; only nav requests may carry one.
    for (auto const& r : svc_->requests()) {
        if (r["path"] != "/x/web-interface/nav") {
            EXPECT_FALSE(r["headers"].contains("Cookie")) << r.dump();
        }
    }

    // The account check follows on its own, with the new cookie.
    test::eventually([&] { return login_->account().has_value(); }, 30s);
    auto account = login_->account();
    ASSERT_TRUE(account);
    EXPECT_EQ(toJSON(*account), Json({{"checked", true}, {"isLogin", true}, {"uname", "小明"}, {"vip", false}}));
}

// Once a code reports expired, later polls answer locally, so three calls make only two polls.
// Each test's applied_ starts at 0, and the one done below makes it 1.
TEST_F(LoginTest, ExpiredCodesAndARefresh) {
    svc_->qr({{"script", {"waiting", "expired"}}});
    auto first = login_->startQr();
    ASSERT_TRUE(first);
    EXPECT_EQ(state(first->Key), "waiting 等待扫码");
    EXPECT_EQ(state(first->Key), "expired 二维码已过期");
    EXPECT_EQ(state(first->Key), "expired 二维码已过期");
    EXPECT_EQ(polls(), 2u);

    // A code that outlives the service's limit while nobody looks.
    // The first poll has to come before the limit even on a loaded machine.
    svc_->qr({{"script", {"waiting"}}, {"expireMs", 5000}});
    auto second = login_->startQr();
    ASSERT_TRUE(second);
    EXPECT_EQ(state(second->Key), "waiting 等待扫码");
    // The wait runs 200 ms past the 5000 ms limit, so the next poll sees expired although the
    // script would still say waiting.
    std::this_thread::sleep_for(5200ms);
    EXPECT_EQ(state(second->Key), "expired 二维码已过期");

    // Refreshing is a new code with a new key, which the service asks about.
    svc_->qr({{"script", {"scanned", "done"}}});
    auto fresh = login_->startQr();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->Key, second->Key);
    EXPECT_NE(fresh->URL, second->URL);
    EXPECT_EQ(state(fresh->Key), "scanned 已扫码，请在手机上确认");
    EXPECT_EQ(state(fresh->Key), "done 登录成功");
    EXPECT_EQ(applied_, 1);
    // The first code stays expired even after newer codes were made.
    EXPECT_EQ(state(first->Key), "expired 二维码已过期") << "an old code stays expired";
}

// cookieIn makes the fake hand the cookie out in Set-Cookie headers or in the URL, and the URL
// form carries no sid, hence handedOut's second argument. With the third form no usable cookie is
// found: the poll fails, nothing is applied, the earlier cookie stays, and the key is forgotten.
TEST_F(LoginTest, CookiesFromEitherPlaceAndNoneFromHostileValues) {
    for (std::string how : {"header", "url"}) {
        svc_->qr({{"script", {"done"}}, {"cookieIn", how}});
        auto started = login_->startQr();
        ASSERT_TRUE(started);
        EXPECT_EQ(state(started->Key), "done 登录成功") << how;
        EXPECT_EQ(cookie(), handedOut(svc_->logins().size() - 1, how == "header")) << how;
    }
    setCookie("SESSDATA=before");
    int const before = applied_;
    svc_->qr({{"script", {"done"}}, {"cookieIn", "hostile"}});
    auto started = login_->startQr();
    ASSERT_TRUE(started);
    EXPECT_EQ(state(started->Key), "fail 扫码登录失败: 没有拿到可用的登录 Cookie");
    EXPECT_EQ(applied_, before);
    EXPECT_EQ(cookie(), "SESSDATA=before");
    EXPECT_EQ(state(started->Key), "fail 二维码不存在或已失效") << "a failed code is dropped";

    // The warning of a cookie in force but not stored comes along.
    warning_ = "Cookie 已生效，但加密保存失败: x";
    svc_->qr({{"script", {"done"}}});
    started = login_->startQr();
    ASSERT_TRUE(started);
    auto done = login_->pollQr(started->Key);
    ASSERT_TRUE(done);
    // Whatever the apply callback returns comes back as the poll's Warning.
    EXPECT_EQ(done->Warning, warning_);
}

// Unknown keys fail without a request. Of five new codes only the four newest stay pollable: the
// oldest answers as unknown, and the other four make 4 polls.
TEST_F(LoginTest, ForeignKeysAskNothingAndOldCodesMakeRoom) {
    for (std::string const& key : std::vector<std::string>{"", "nope", "6f1d0c2b0000000000000000deadbeef",
                                                           "a&qrcode_key=b", std::string(100, 'a')})
        EXPECT_EQ(state(key), "fail 二维码不存在或已失效") << key;
    std::vector<std::string> keys;
    for (int i = 0; i < 5; ++i) {
        auto s = login_->startQr();
        ASSERT_TRUE(s);
        keys.push_back(s->Key);
    }
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(state(keys[0]), "fail 二维码不存在或已失效") << "four codes are kept, the oldest goes";
    for (int i = 1; i < 5; ++i) EXPECT_EQ(state(keys[static_cast<size_t>(i)]), "waiting 等待扫码");
    EXPECT_EQ(polls(), 4u);

    // A refusal of the call itself.
    svc_->fault({{"path", "/x/passport-login/web/qrcode/poll"}, {"code", -400}, {"message", "请求错误"}});
    EXPECT_EQ(state(keys[1]), "fail 扫码登录失败: 查询扫码状态失败: 请求错误 (code=-400)");
    // A generate answer whose url is a script URL is refused before any image is made.
    svc_->fault({{"path", "/x/passport-login/web/qrcode/generate"},
                 {"status", 200},
                 {"body", R"j({"code":0,"data":{"url":"javascript:alert(1)","qrcode_key":"abc"}})j"}});
    auto refused = login_->startQr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "获取二维码失败: 二维码内容无效");
}

// With no cookie, check() succeeds empty and sends nothing. The stored value ok%2C1*x goes to nav
// as ok,1*x, so SESSDATA is sent URL-decoded while bili_jct goes unchanged.
TEST_F(LoginTest, AccountCheckValidRejectedUnreachableAndReplaced) {
    EXPECT_EQ(login_->check().value(), std::nullopt) << "no cookie, nothing to check";
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").size(), 0u);

    svc_->account("ok%2C1*x", {{"uname", "老用户"}, {"vip", true}});
    setCookie("SESSDATA=ok%2C1*x; bili_jct=j");
    EXPECT_EQ(login_->account(), std::nullopt) << "before any check";
    auto good = login_->check();
    ASSERT_TRUE(good) << good.error().text();
    ASSERT_TRUE(*good);
    EXPECT_EQ(toJSON(**good), Json({{"checked", true}, {"isLogin", true}, {"uname", "老用户"}, {"vip", true}}));
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").back()["headers"]["Cookie"], "SESSDATA=ok,1*x; bili_jct=j");

    // A new cookie drops the cached account, which answered for the old one. The failed check then
    // records checked true and isLogin false.
    setCookie("SESSDATA=not a cookie; foo");
    EXPECT_EQ(login_->account(), std::nullopt) << "an answer about another cookie is no answer";
    EXPECT_EQ(checkError(), "Cookie 无效或已过期");
    EXPECT_EQ(toJSON(login_->account().value()),
              Json({{"checked", true}, {"isLogin", false}, {"uname", ""}, {"vip", false}}));

    // Code 0 with isLogin false is a rejection too; another refusal is not.
    svc_->fault(
        {{"path", "/x/web-interface/nav"}, {"status", 200}, {"body", R"({"code":0,"data":{"isLogin":false}})"}});
    EXPECT_EQ(checkError(), "Cookie 无效或已过期");
    // A refusal other than a rejection leaves checked false, since the cookie's standing is
    // unknown.
    svc_->fault({{"path", "/x/web-interface/nav"}, {"code", -412}, {"message", "请求被拦截"}});
    EXPECT_EQ(checkError(), "账号检查失败: 接口返回 请求被拦截 (code=-412)");
    EXPECT_EQ(login_->account().value().Checked, false);

    // Rebuilds the login against an address where the request fails, so the check ends in a
    // network error and the account stays unchecked.
    makeLogin("http://127.0.0.1:1");
    std::string const unreachable = checkError();
    EXPECT_EQ(unreachable.rfind("账号检查失败: 网络请求失败: ", 0), 0u) << unreachable;
    EXPECT_EQ(toJSON(login_->account().value()),
              Json({{"checked", false}, {"isLogin", false}, {"uname", ""}, {"vip", false}}));
}

// The done poll keeps a refresh token, and key_ is set from the fake's renewal data. While the
// fake says the login is not due, renewIfDue returns false and keepAlive stays Fine. Once due, it
// puts the second handed-out login in force, keeps a new token, and the fake counts one renewal
// and one confirmation.
TEST_F(LoginTest, ALoginDueForRenewalIsRenewedAndTheOldSessionEnds) {
    svc_->qr({{"script", {"done"}}, {"user", {{"uname", "小明"}, {"vip", true}}}});
    auto started = login_->startQr();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(state(started->Key), "done 登录成功");
    std::string const first = cookie();
    std::string const firstToken = token_;
    ASSERT_FALSE(firstToken.empty()) << "the final poll's token is kept";
    key_ = base64UrlDecode(svc_->renewal()["n"].get<std::string>()).value();

    // Not due: nothing changes.
    auto notDue = login_->renewIfDue();
    ASSERT_TRUE(notDue) << notDue.error().text();
    EXPECT_FALSE(*notDue);
    EXPECT_EQ(login_->keepAlive().State, KeepAliveState::Fine);
    EXPECT_EQ(cookie(), first);

    svc_->renewalDue(true);
    auto renewed = login_->renewIfDue();
    ASSERT_TRUE(renewed) << renewed.error().text();
    EXPECT_TRUE(*renewed);
    EXPECT_EQ(cookie(), handedOut(1)) << "the renewed cookies are in force";
    EXPECT_NE(token_, firstToken) << "and the new token is kept";
    EXPECT_FALSE(token_.empty());
    EXPECT_EQ(login_->keepAlive().State, KeepAliveState::Renewed);
    Json const fake = svc_->renewal();
    EXPECT_EQ(fake["renewals"], 1);
    EXPECT_EQ(fake["confirms"], 1);
    // The old session no longer logs in; the new one does.
    EXPECT_FALSE(service_->nav(first)->IsLogin);
    EXPECT_TRUE(service_->nav(cookie())->IsLogin);
    // The confirmation went with the new csrf and the old token.
    auto confirm = svc_->requestsTo("/x/passport-login/web/confirm/refresh");
    ASSERT_EQ(confirm.size(), 1u);
    EXPECT_EQ(confirm[0]["params"]["refresh_token"], firstToken);
}

// Two spoiled renewals, one with a key the fake cannot use and one with a token from elsewhere.
// Each makes renewIfDue fail, keeps the first cookie, sets keepAlive to Failed with
// renewRefusedText, and leaves the fake with no renewal.
TEST_F(LoginTest, ARenewalTheServiceRefusesLeavesTheOldLoginInForce) {
    svc_->qr({{"script", {"done"}}});
    auto started = login_->startQr();
    ASSERT_TRUE(started);
    ASSERT_EQ(state(started->Key), "done 登录成功");
    std::string const first = cookie();
    std::string const rightKey = svc_->renewal()["n"];
    svc_->renewalDue(true);

    struct Case {
        std::string what;
        std::function<void()> spoil;
    };
    Case const cases[] = {
        {"the service's own key, which the fake cannot open", [&] { key_ = serviceRefreshKey(); }},
        {"a token of another login",
         [&] {
             key_ = base64UrlDecode(rightKey).value();
             token_ = "0123456789abcdef";
         }},
    };
    std::string const goodToken = token_;
    for (auto const& [what, spoil] : cases) {
        SCOPED_TRACE(what);
        // The good token is restored before each spoil, so one case does not leak into the next.
        token_ = goodToken;
        spoil();
        auto r = login_->renewIfDue();
        EXPECT_FALSE(r);
        EXPECT_EQ(cookie(), first);
        EXPECT_EQ(login_->keepAlive().State, KeepAliveState::Failed);
        EXPECT_EQ(login_->keepAlive().Message, renewRefusedText);
    }
    EXPECT_EQ(svc_->renewal()["renewals"], 0);

    // A pasted cookie has no token: nothing is asked.
    setCookie("SESSDATA=pasted; bili_jct=j");
    token_.clear();
    // reset clears the fake's request log, so the empty check below covers only renewIfDue, which
    // asks nothing without a token.
    svc_->reset();
    auto none = login_->renewIfDue();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(svc_->requests().empty());
}

}  // namespace
}  // namespace vd
