// The service pushing back: signed endpoints, their keys, device ids,
// throttling and refusals, against the fake's risk control.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace vd {
namespace {

using GuardTest = test::ServiceTest;
using Json = nlohmann::ordered_json;

constexpr char mp[] = "BV1QdNneVETC";  // the multi-page video of the catalogue

// The client gets its signing keys from the nav endpoint and keeps them for the day. So two parses
// at the same clock reading ask nav once, and each signed playurl request carries wts set to the
// injected clock in seconds.
TEST_F(GuardTest, TheSigningKeysAreAskedOnceADayAndAgainWhenTheServiceRefusesThem) {
    std::int64_t now = 1744823207;
    auto pacing = shortPauses();
    // A clock held in a local makes wts predictable and lets the test move the day by hand.
    pacing.now = [&] { return now; };
    client_->setPacing(pacing);

    ASSERT_TRUE(client().parseVideo(mp));
    ASSERT_TRUE(client().parseVideo(mp));
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").size(), 1u) << "kept for the day";
    auto signedOnes = svc_->requestsTo("/x/player/wbi/playurl");
    ASSERT_EQ(signedOnes.size(), 2u);
    EXPECT_EQ(signedOnes[0]["params"]["wts"], std::to_string(now));

    // 86400 seconds is one day, so the next parse must ask nav again.
    now += 86400;
    ASSERT_TRUE(client().parseVideo(mp));
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").size(), 2u) << "a new day asks again";

    // The service turns to new keys: the old signature gets a voucher alone,
    // then the keys are asked again and the request goes through.
    svc_->guard({{"img", "0123456789abcdef0123456789abcdef"}, {"sub", "fedcba9876543210fedcba9876543210"}});
    // Traced: the parse at the line above brought playurl to 3. This parse sends one request with
    // the old keys, which is refused; nav is then asked a third time and the retry succeeds,
    // giving 5.
    auto r = client().parseVideo(mp);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/nav").size(), 3u);
    EXPECT_EQ(svc_->requestsTo("/x/player/wbi/playurl").size(), 5u);
}

TEST_F(GuardTest, AThrottledRequestIsTriedAgainAfterEachPauseThenFailsSayingSo) {
    struct Case {
        std::string what;
        std::vector<int> refuse;
        bool ok;
        std::string error;
    };
    // In refuse, negative values are refusal codes in the answer and positive ones are HTTP
    // statuses. The error text reports the last refusal, so {412, -412, -412} reads code=-412 and
    // {-412, -412, 412} reads HTTP 412; -352 counts as throttling too.
    Case const cases[] = {
        {"once, then answered", {-412}, true, ""},
        {"twice, then answered", {412, -352}, true, ""},
        {"every try", {412, -412, -412}, false, "服务暂时限制了访问（风控），请稍后再试 (code=-412): 请求被拦截"},
        {"every try over HTTP", {-412, -412, 412}, false, "服务暂时限制了访问（风控），请稍后再试 (HTTP 412): 请求被拦截"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        svc_->reset();
        svc_->guard({{"refuse", c.refuse}});
        auto r = client().parseVideo(mp);
        auto views = svc_->requestsTo("/x/web-interface/view");
        // At most 3 tries are made. With one refusal there are 2 requests and the parse succeeds;
        // with three refusals min(4, 3) = 3, so every try is refused and the parse fails.
        ASSERT_EQ(views.size(), std::min<size_t>(c.refuse.size() + 1, 3));
        if (c.ok) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_TRUE(isThrottled(r.error()));
    }
    // Other refusals are not throttling and are not tried again.
    svc_->reset();
    // -404 is not throttling, so exactly one view request is made and the error is not marked
    // throttled.
    svc_->guard({{"refuse", {-404}}});
    auto gone = client().parseVideo(mp);
    ASSERT_FALSE(gone);
    EXPECT_FALSE(isThrottled(gone.error()));
    EXPECT_EQ(svc_->requestsTo("/x/web-interface/view").size(), 1u);
    // The default ServicePacing holds two pauses, one before each retry, which fits the three
    // tries counted above.
    EXPECT_EQ(ServicePacing{}.throttleWaits,
              (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(5)}))
        << "the program's own pauses";
}

TEST_F(GuardTest, RefusalsSayWhatTheyMeanAndKeepTheServicesWords) {
    struct Case {
        int code;
        std::string sentence;
    };
    Case const cases[] = {
        {-101, "需要先登录（在「登录」里扫码或粘贴 Cookie）"},
        {-403, "没有权限访问（可能需要大会员，或账号受到限制）"},
        {-404, "找不到这个视频（可能已删除或链接有误）"},
        {62002, "这个视频已被设为不可见"},
        {62004, "这个视频还在审核中，请过一阵再试"},
        {62012, "这个视频只有 UP 主自己能看"},
        {-400, ""},
    };
    // For a code with a known sentence, the text is that sentence, ": ", then the raw text; -400
    // has none, so the raw text alone is expected. Either way the service's own message is kept.
    for (auto const& [code, sentence] : cases) {
        SCOPED_TRACE(code);
        svc_->reset();
        svc_->fault({{"path", "/x/web-interface/view"}, {"code", code}, {"message", "服务的原话"}});
        auto r = client().parseVideo(mp);
        ASSERT_FALSE(r);
        std::string const raw = "取视频信息失败: 服务的原话 (code=" + std::to_string(code) + ")";
        EXPECT_EQ(r.error().text(), sentence.empty() ? raw : sentence + ": " + raw);
    }
}

TEST_F(GuardTest, DeviceIdsAreAskedOnceKeptAndSentOnlyToTheService) {
    std::string stored;
    int saves = 0;
    // A loader and a saver; saves counts how many times the client writes a new device id.
    client_->setDeviceCookieStore({[&] { return stored; },
                                   [&](std::string const& v) {
                                       stored = v;
                                       ++saves;
                                   }});
    svc_->guard({{"requireBuvid", true}});
    auto r = client().parseVideo(mp);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(svc_->requestsTo("/x/frontend/finger/spi").size(), 1u);
    EXPECT_EQ(saves, 1);
    // The fixed prefix comes from the fake's spi answer.
    EXPECT_TRUE(stored.starts_with("buvid3=A1B2C3D4-")) << stored;
    // Every signed request carries exactly the stored cookie string.
    for (auto const& req : svc_->requestsTo("/x/player/wbi/playurl")) EXPECT_EQ(req["headers"]["Cookie"], stored);

    // A later client takes them from the store; one that is damaged is
    // replaced, never sent.
    for (std::string kept : {stored, std::string("buvid3=x; evil=1; buvid4=y"), std::string("junk")}) {
        SCOPED_TRACE(kept);
        svc_->reset();
        svc_->guard({{"requireBuvid", true}});
        stored = kept;
        ServiceClient next(net_, svc_->base(), [] { return std::string(); });
        next.setPacing(shortPauses());
        next.setDeviceCookieStore({[&] { return stored; }, [&](std::string const& v) { stored = v; }});
        ASSERT_TRUE(next.parseVideo(mp));
        bool const reused = kept.find("evil") == std::string::npos && kept != "junk";
        EXPECT_EQ(svc_->requestsTo("/x/frontend/finger/spi").size(), reused ? 0u : 1u);
        // No request to any path may carry the extra cookie from the damaged value.
        for (auto const& req : svc_->requests())
            EXPECT_EQ(std::string(req["headers"].value("Cookie", "")).find("evil"), std::string::npos);
    }

    // Without them the signed endpoint refuses, as the service does.
    svc_->reset();
    svc_->guard({{"requireBuvid", true}});
    // A client with no device store and requireBuvid on: the fake refuses the signed endpoint, and
    // the client reports that as throttling.
    ServiceClient bare(net_, svc_->base(), [] { return std::string(); });
    bare.setPacing(shortPauses());
    auto refused = bare.parseVideo(mp);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(isThrottled(refused.error())) << refused.error().text();
}

TEST_F(GuardTest, TheOlderPlayurlServesWhatTheSignedOneRefusesAsGone) {
    // When the signed playurl answers -404, the parse still succeeds through one request to the
    // older unsigned playurl, sent with the avid and cid and the asked quality.
    svc_->fault({{"path", "/x/player/wbi/playurl"}, {"code", -404}, {"message", "啥都木有"}});
    auto r = client().parseVideo(mp);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->Qualities.empty());
    Json const old = svc_->requestsTo("/x/player/playurl");
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0]["target"],
              "/x/player/playurl?avid=113957286594731&cid=28253401971&qn=127&fnval=4048&fnver=0&fourk=1");

    // A refusal for another reason is not sent elsewhere.
    svc_->reset();
    // A refusal code other than -404 fails the parse without falling back.
    svc_->fault({{"path", "/x/player/wbi/playurl"}, {"code", 87007}, {"message", "充电专属"}});
    ASSERT_FALSE(client().parseVideo(mp));
    EXPECT_TRUE(svc_->requestsTo("/x/player/playurl").empty());
}

}  // namespace
}  // namespace vd
