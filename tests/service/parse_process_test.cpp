// "/api/parse" of the real program against the fake service.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "fakesvc/fake_service.h"
#include "support/app.h"
#include "support/sandbox.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;
using test::fs::path;

// Collects the keys in stored order. Json is nlohmann::ordered_json, which keeps insertion order,
// so comparing the result with a vector checks the order of an answer's fields as well as their
// names.
std::vector<std::string> keysOf(Json const& o) {
    std::vector<std::string> out;
    for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
    return out;
}

// Each test gets its own sandbox. SetUp writes the settings and builds the fake service, and
// start() launches the program against them. A test that needs more files under cfg, such as the
// library, must write them before calling start().
class ParseEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A root with capitals: the library keys are lower-cased, the files are not.
        root_ = box_ / "Media/Vidarium";
        test::writeAll(box_ / "cfg/config.json", Json({{"rootDir", root_}}).dump());
        svc_ = std::make_unique<test::FakeService>(box_.path());
    }
    void start() {
        app_ = std::make_unique<test::App>(box_, svc_->base());
        // A port of zero or below means the program did not come up, and the failure message
        // carries what it wrote to stderr.
        ASSERT_GT(app_->port(), 0) << app_->process().err();
    }
    Json call(std::string const& path, std::string const& body = {}) { return app_->call(path, body); }
    // The link is percent-encoded as one query value, so spaces, newlines, '?' and '&' in pasted
    // text reach the program intact. A test that also sends a key builds the query itself, as the
    // call-off tests do.
    Json parse(std::string const& link) { return call("/api/parse?url=" + httplib::detail::encode_query_param(link)); }

    test::Sandbox box_;
    std::string root_;
    std::unique_ptr<test::FakeService> svc_;
    std::unique_ptr<test::App> app_;
};

TEST_F(ParseEndpointTest, MultiPageVideoWithLibraryMarks) {
    std::string const title = "【手工】用报废机械硬盘做一个桌面时钟（全流程）";
    // A video with several parts is saved in a folder named by its title under the root, which is
    // what saveDir and collection are checked against below.
    std::string const folder = root_ + "/" + title;
    // P2 is held under another name (found by its content id through a
    // lower-cased key); P3 by the name a download of it gets; P1's record
    // points at a file that is gone.
    test::writeAll(folder + "/Renamed.mp4", "x");
    test::writeAll(folder + "/P3 第三集：组装与调试.mp4", "x");
    // Lower-cases ASCII letters only, adding 32 to 'A'..'Z' (so 'M', 77, becomes 'm', 109). The
    // bytes of the Chinese title fall outside that range and pass unchanged, matching the
    // lower-cased library keys.
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return s;
    };
    Json lib = {
        {lower(folder + "/Renamed.mp4"), {{"kind", "video"}, {"cid", 28253402218}}},
        {lower(folder + "/Gone.mp4"), {{"kind", "video"}, {"cid", 28253401971}}},
    };
    // The library file starts with a UTF-8 byte-order mark, so the program has to read past it for
    // the download marks below to come out right; dump(1) indents by one space.
    test::writeAll(box_ / "cfg/library.json", "\xEF\xBB\xBF" + lib.dump(1));
    start();

    // The p=2 query names the second part, and selectedPage reports it counting from 1.
    Json r = parse("https://www.bilibili.com/video/BV1QdNneVETC/?p=2");
    ASSERT_EQ(r["ok"], true) << r.dump();
    Json const& d = r["data"];
    EXPECT_EQ(keysOf(d),
              (std::vector<std::string>{"kind", "bvid", "aid", "cid", "title", "owner", "cover", "duration", "pubdate",
                                        "desc", "isPreview", "qualities", "audios", "saveDir", "collection", "parts",
                                        "selectedPage"}));
    EXPECT_EQ(d["selectedPage"], 2) << "the part the link names";
    EXPECT_EQ(d["pubdate"], 1739347200);
    EXPECT_EQ(d["desc"], "三集讲完：拆解、清洁、组装。\n用到的工具清单放在评论区置顶。\nBGM：自己弹的（别骂了）");
    EXPECT_EQ(d["saveDir"], folder);
    EXPECT_EQ(d["collection"], title);
    ASSERT_EQ(d["parts"].size(), 3u);
    EXPECT_EQ(keysOf(d["parts"][0]),
              (std::vector<std::string>{"index", "title", "aid", "cid", "duration", "ordinal", "label", "downloaded"}));
    std::string const labels[] = {"P1 第一集：拆解与清洁", "P2 P2", "P3 第三集：组装与调试"};
    bool const downloaded[] = {false, true, true};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d["parts"][i]["label"], labels[i]);
        EXPECT_EQ(d["parts"][i]["downloaded"], downloaded[i]) << i;
    }

    // No account is set in this test, so the three top tiers come back unavailable, as the table
    // below spells out.
    ASSERT_EQ(d["qualities"].size(), 7u);
    EXPECT_EQ(keysOf(d["qualities"][0]),
              (std::vector<std::string>{"qn", "name", "width", "height", "fps", "codec", "videoBps", "audioBps",
                                        "estimateMb", "needsVip", "available", "unavailable", "codecs"}));
    // Each tier names its codec families with their own sizes; the sounds
    // are listed best first.
    std::vector<std::string> families;
    // Takes the codec families of the first available tier only (1080P here) and stops there.
    for (auto const& q : d["qualities"])
        if (q["available"] == true) {
            for (auto const& c : q["codecs"]) families.push_back(c["key"]);
            break;
        }
    EXPECT_EQ(families, (std::vector<std::string>{"avc", "hevc", "av1"}));
    ASSERT_FALSE(d["audios"].empty());
    EXPECT_EQ(d["audios"][0]["name"], "192K");
    struct Tier {
        int qn;
        std::string name;
        bool available;
        std::string reason;
        std::int64_t estimate;
    };
    // Unavailable tiers give their reason text and an estimate of 0, while available ones give an
    // empty reason and a size in whole MiB.
    Tier const tiers[] = {{120, "4K", false, "需要大会员", 0},
                          {116, "1080P60", false, "需要大会员", 0},
                          {112, "1080P+", false, "需要大会员", 0},
                          {80, "1080P", true, "", 1011},
                          {64, "720P", true, "", 604},
                          {32, "480P", true, "", 321},
                          {16, "360P", true, "", 235}};
    for (size_t i = 0; i < std::size(tiers); ++i) {
        Json const& q = d["qualities"][i];
        EXPECT_EQ(q["qn"], tiers[i].qn);
        EXPECT_EQ(q["name"], tiers[i].name);
        EXPECT_EQ(q["available"], tiers[i].available);
        EXPECT_EQ(q["unavailable"], tiers[i].reason);
        EXPECT_EQ(q["estimateMb"], tiers[i].estimate) << tiers[i].qn;
    }
    // 360P offers HEVC first in the answer, but the AVC stream has more bits.
    EXPECT_EQ(d["qualities"][6]["codec"], "H.264");
    EXPECT_EQ(d["qualities"][6]["videoBps"], 331808);
    // The 1080P tier's audio rate is that of the first, best sound, the one named 192K above.
    EXPECT_EQ(d["qualities"][3]["audioBps"], 191874);
}

TEST_F(ParseEndpointTest, SingleVideoEpisodeAndPreview) {
    start();
    Json single = parse("BV1MU411S74a");
    ASSERT_EQ(single["ok"], true) << single.dump();
    EXPECT_EQ(single["data"]["collection"], "");
    // A video with one part gets no folder of its own: collection is empty and saveDir is the root
    // itself.
    EXPECT_EQ(single["data"]["saveDir"], root_);
    EXPECT_EQ(single["data"]["parts"][0]["label"], "P1 一分钟看懂DASH");
    EXPECT_EQ(single["data"]["qualities"][3]["estimateMb"], 19);

    Json ep = parse("https://www.bilibili.com/bangumi/play/ep836402");
    ASSERT_EQ(ep["ok"], true) << ep.dump();
    Json const& d = ep["data"];
    EXPECT_EQ(keysOf(d),
              (std::vector<std::string>{"kind", "bvid", "epid", "aid", "cid", "title", "owner", "cover", "duration",
                                        "pubdate", "desc", "isPreview", "qualities", "audios", "saveDir", "collection",
                                        "parts"}));
    EXPECT_EQ(d["desc"], "为了寻找坠落在世界尽头的星屑，少女艾莉卡与旅团再次踏上旅途……");
    // An episode's title joins the season title and the episode's own with " · ", while its folder
    // is named by the season alone.
    EXPECT_EQ(d["title"], "星屑旅团 第二季 · 旅团，启程");
    EXPECT_EQ(d["saveDir"], root_ + "/星屑旅团 第二季");
    EXPECT_EQ(d["isPreview"], false);
    EXPECT_EQ(keysOf(d["parts"][0]), (std::vector<std::string>{"index", "title", "aid", "cid", "epid", "duration",
                                                               "badge", "cover", "pubdate", "ordinal", "label",
                                                               "downloaded"}));
    EXPECT_EQ(d["parts"][0]["pubdate"], 1735387200);
    EXPECT_EQ(d["pubdate"], d["parts"][2]["pubdate"]) << "the episode's own";
    std::string const labels[] = {"先导预告", "1 星屑降落的夜晚", "2 旅团，启程", "3 3", "4 无人知晓的灯塔"};
    // The preview part's label is its title alone, while numbered episodes get their number, a
    // space and their title.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d["parts"][i]["label"], labels[i]);
    // badge is among part 0's keys but absent on this ordinary episode, so the key is left out
    // rather than written empty.
    EXPECT_FALSE(d["parts"][1].contains("badge"));
    EXPECT_EQ(d["qualities"][2]["estimateMb"], 381);

    // An upper-case EP prefix is accepted too. This episode is a preview, and its second tier
    // gives the login reason rather than the membership one.
    Json preview = parse("EP836404");
    ASSERT_EQ(preview["ok"], true) << preview.dump();
    EXPECT_EQ(preview["data"]["isPreview"], true);
    EXPECT_EQ(preview["data"]["qualities"][1]["unavailable"], "需要登录");
}

TEST_F(ParseEndpointTest, FailureTextsReachTheEnvelope) {
    start();
    struct Case {
        std::string link;
        Json fault;  // null: none
        std::string error;
    };
    // Each case names the exact error text the envelope must carry, and a non-null fault is armed
    // on the fake before the parse. A link of spaces alone counts as empty.
    Case const cases[] = {
        {"   ", nullptr, "链接为空"},
        // A page of the service that is none of the links the program takes.
        {"https://www.bilibili.com/read/cv48923", nullptr,
         "无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）"},
        {"BV1xx411c7XX", nullptr, "找不到这个视频（可能已删除或链接有误）: 取视频信息失败: 啥都木有 (code=-404)"},
        {"ep836391", nullptr, "在剧集中找不到 ep836391"},
        {"ep999999", nullptr, "找不到这个视频（可能已删除或链接有误）: 取番剧信息失败: 啥都木有 (code=-404)"},
        {"BV1MU411S74a",
         {{"path", "/x/player/wbi/playurl"}, {"code", -400}, {"message", "请求错误"}},
         "取播放地址失败: 请求错误 (code=-400)"},
        // Throttled on every try (the program's own pauses, 2 s and 5 s).
        {"ep836401",
         {{"path", "/pgc/view/web/season"}, {"status", 412}},
         "服务暂时限制了访问（风控），请稍后再试 (HTTP 412)"},
    };
    for (auto const& c : cases) {
        // Clears the previous case's fault and request log, so one case cannot change the next.
        svc_->reset();
        if (!c.fault.is_null()) svc_->fault(c.fault);
        Json r = parse(c.link);
        EXPECT_EQ(r["ok"], false) << c.link;
        EXPECT_EQ(r["error"], c.error) << c.link;
        // A failed parse answers with ok and error only, never a data member.
        EXPECT_FALSE(r.contains("data")) << c.link;
    }
}

// The device ids the fake hands out, as the program sends them.
constexpr char deviceCookies[] =
    "buvid3=A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90infoc; buvid4=F1E2D3C4-B5A6-9788-6958-4A3B2C1D0E0F-022012116-k9Jx2w";

// The parse's own requests: the account check, the signing keys and the
// device ids are asked beside them.
Json itemRequests(Json const& all) {
    // Keeps every other request in the order the fake logged it.
    Json log = Json::array();
    for (auto const& req : all)
        if (req["path"] != "/x/web-interface/nav" && req["path"] != "/x/frontend/finger/spi") log.push_back(req);
    return log;
}

TEST_F(ParseEndpointTest, CookieGoesVerbatimOnlyWhenSet) {
    start();
    ASSERT_EQ(parse("BV1MU411S74a")["ok"], true);
    // Logged out, the service's own hosts still get the device ids.
    for (auto const& req : itemRequests(svc_->requests())) EXPECT_EQ(req["headers"]["Cookie"], deviceCookies);
    // The device ids are fetched exactly once for this parse.
    EXPECT_EQ(svc_->requestsTo("/x/frontend/finger/spi").size(), 1u);

    svc_->reset();
    // The fake is given an account for the SESSDATA value a,b, comma included.
    svc_->account("a,b", {{"uname", "某人"}, {"vip", false}});
    // The stored cookie is the body's text with the outer spaces trimmed and nothing else changed,
    // as the Cookie checks below show.
    ASSERT_EQ(call("/api/cookie", R"({"cookie":"  SESSDATA=a,b; bili_jct=c  "})")["ok"], true);
    ASSERT_EQ(parse("BV1MU411S74a")["ok"], true);
    EXPECT_TRUE(svc_->requestsTo("/x/frontend/finger/spi").empty()) << "the device ids are asked once";
    Json log = itemRequests(svc_->requests());
    // Once the side requests are set aside, a single video takes two requests.
    ASSERT_EQ(log.size(), 2u);
    for (auto const& req : log) {
        // The user's cookie goes first and the device ids follow after "; ", so a set cookie is
        // extended rather than replaced.
        EXPECT_EQ(req["headers"]["Cookie"], std::string("SESSDATA=a,b; bili_jct=c; ") + deviceCookies);
        EXPECT_EQ(req["headers"]["User-Agent"],
                  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                  "Chrome/120.0.0.0 Safari/537.36");
        // Referer is the fake's base plus the video's page path, ending with a slash.
        EXPECT_EQ(req["headers"]["Referer"], svc_->base() + "/video/BV1MU411S74a/");
    }
    // Neither the cookie name nor the device id name may reach stderr or the log file.
    for (std::string secret : {"SESSDATA", "buvid"}) {
        EXPECT_EQ(app_->process().err().find(secret), std::string::npos) << secret;
        EXPECT_EQ(test::readAll(box_ / "cfg/vidarium.log").find(secret), std::string::npos) << secret;
    }
    // Kept for the next start, beside the settings.
    EXPECT_NE(test::readAll(box_ / "cfg/device.json").find("buvid3="), std::string::npos);
}

TEST_F(ParseEndpointTest, AParseWaitingOnTheServiceIsCalledOffByItsKey) {
    start();
    // The service holds the answer far past the 20 s limit: only the call-off
    // can end the parse with its own text.
    svc_->fault({{"path", "/x/web-interface/view"}, {"delayMs", 120000}});
    Json answer;
    std::atomic<bool> answered{false};
    // The parse runs on its own thread because call() blocks until the program answers.
    std::thread parsing([&] {
        answer = call("/api/parse?url=BV1QdNneVETC&key=k1");
        answered = true;
    });
    // Lets the service answer and joins the parse on every way out, a failed
    // assertion included: a thread left joinable would end the whole program.
    struct Joined {
        test::FakeService const& svc;
        std::thread& thread;
        ~Joined() {
            if (!thread.joinable()) return;
            svc.reset();
            thread.join();
        }
    } joined{*svc_, parsing};
    // Waits up to 30 s for the program to reach the delayed request, so the call-offs below land
    // while the parse is in flight.
    test::eventually([&] { return !svc_->requestsTo("/x/web-interface/view").empty(); }, std::chrono::seconds(30));
    ASSERT_EQ(svc_->requestsTo("/x/web-interface/view").size(), 1u) << "the parse is waiting on the service";
    // A call-off answers ok even when its key matches no parse.
    EXPECT_EQ(call("/api/parse/cancel", R"({"key":"other"})"), Json({{"ok", true}})) << "another key calls off nothing";
    // 300 ms with no answer shows that the wrong key left the parse running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(answered.load());
    EXPECT_EQ(call("/api/parse/cancel", R"({"key":"k1"})"), Json({{"ok", true}}));
    // Joining here leaves the thread not joinable, so Joined's destructor returns without touching
    // the fake.
    parsing.join();
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "解析已取消"}}));

    // Called off before it began (the page's call-off overtook its parse).
    EXPECT_EQ(call("/api/parse/cancel", R"({"key":"k2"})"), Json({{"ok", true}}));
    // The k2 call-off was kept, so the later parse under k2 ends at once with the call-off text.
    EXPECT_EQ(call("/api/parse?url=BV1QdNneVETC&key=k2"), Json({{"ok", false}, {"error", "解析已取消"}}));

    // A key that is not a string is refused as a body error rather than treated as no match.
    EXPECT_EQ(call("/api/parse/cancel", R"({"key":5})"), Json({{"ok", false}, {"error", "请求体解析失败"}}));
    // A parse under a key that was called off and has ended runs in full.
    svc_->reset();
    EXPECT_EQ(call("/api/parse?url=BV1QdNneVETC&key=k1")["ok"], true);
}

TEST_F(ParseEndpointTest, EveryLinkFormGivesItsAnswer) {
    start();
    // An archive number is the video's BV link; a season has no episode chosen.
    Json av = parse("av170001");
    ASSERT_EQ(av["ok"], true) << av.dump();
    EXPECT_EQ(av["data"]["kind"], "video");
    // The av number is turned into the video's BV id, and no selectedPage appears when the link
    // names no part.
    EXPECT_EQ(av["data"]["bvid"], "BV17x411w7KC");
    EXPECT_EQ(av["data"]["aid"], 170001);
    EXPECT_FALSE(av["data"].contains("selectedPage"));
    // The ss season link and the md media link lead to the same season, which is answered with
    // nothing preselected.
    for (std::string link : {"https://www.bilibili.com/bangumi/play/ss48923", "https://www.bilibili.com/bangumi/media/md28347612"}) {
        Json season = parse(link);
        ASSERT_EQ(season["ok"], true) << link << season.dump();
        EXPECT_EQ(season["data"]["kind"], "bangumi") << link;
        EXPECT_EQ(season["data"]["selectNone"], true) << link;
        EXPECT_EQ(season["data"]["title"], "星屑旅团 第二季") << link;
        EXPECT_EQ(season["data"]["parts"].size(), 5u) << link;
        EXPECT_EQ(season["data"]["saveDir"], root_ + "/星屑旅团 第二季") << link;
        EXPECT_FALSE(season["data"]["qualities"].empty()) << link;
    }
    // A list: its keys, and each item's.
    Json fav = parse("【分享】https://space.bilibili.com/686127/favlist?fid=1052622027 快来看");
    ASSERT_EQ(fav["ok"], true) << fav.dump();
    Json const& d = fav["data"];
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"kind", "listKind", "title", "owner", "total", "truncated", "saveDir",
                                                   "items"}));
    EXPECT_EQ(d["kind"], "list");
    EXPECT_EQ(d["listKind"], "favorites");
    EXPECT_EQ(d["saveDir"], root_ + "/收藏夹标题");
    EXPECT_EQ(d["items"].size(), 27u);
    EXPECT_EQ(keysOf(d["items"][0]), (std::vector<std::string>{"kind", "bvid", "aid", "title", "duration", "parts", "owner",
                                                              "cover", "pubdate", "available", "unavailable",
                                                              "downloaded"}));
    // Item 4 is a video the service marks as gone: it stays in the list, unavailable and with a
    // reason.
    EXPECT_EQ(d["items"][4]["available"], false);
    EXPECT_EQ(d["items"][4]["unavailable"], "已失效视频");
    // Without a login the watch-later list says what to do.
    Json later = parse("https://www.bilibili.com/watchlater/#/list");
    EXPECT_EQ(later, Json({{"ok", false}, {"error", "稍后再看需要先登录"}}));
    // Several links: one list, in paste order, each once.
    Json many = parse("BV1MU411S74a\nav170001 https://www.bilibili.com/video/BV1MU411S74a");
    ASSERT_EQ(many["ok"], true) << many.dump();
    EXPECT_EQ(many["data"]["listKind"], "links");
    ASSERT_EQ(many["data"]["items"].size(), 2u);
    EXPECT_EQ(many["data"]["items"][0]["bvid"], "BV1MU411S74a");
    EXPECT_EQ(many["data"]["items"][1]["bvid"], "BV17x411w7KC");
    EXPECT_EQ(many["data"]["saveDir"], root_) << "several links have no folder of their own";
}

TEST_F(ParseEndpointTest, ALongListShowsItsProgressAndIsCalledOffByItsKey) {
    start();
    // 599 videos: twenty pages, at least 300 ms apart.
    std::atomic<bool> done{false};
    Json answer;
    // The long read runs on its own thread, and the main thread polls progress under the same key.
    std::thread reader([&] {
        test::App& app = *app_;
        answer = app.call("/api/parse?url=" + httplib::detail::encode_query_param("https://space.bilibili.com/946974") +
                          "&key=long");
        done = true;
    });
    Json seen;
    // Polls every 50 ms for up to 30 s until at least 60 items are read, two pages' worth at 30
    // per page (599 items in 20 pages).
    bool const progressed = test::eventually(
        [&] {
            seen = call("/api/parse/progress?key=long")["data"];
            return seen.is_object() && seen["read"].get<int>() >= 60;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(50));
    EXPECT_TRUE(progressed) << seen.dump();
    EXPECT_EQ(seen["total"], 599);
    // A key with no read in progress gives null data.
    EXPECT_EQ(call("/api/parse/progress?key=other")["data"], nullptr);
    EXPECT_EQ(call("/api/parse/cancel", R"({"key":"long"})"), Json({{"ok", true}}));
    reader.join();
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", "解析已取消"}}));
    // Fewer than 20 page requests shows the read stopped before its last page.
    EXPECT_LT(svc_->requestsTo("/x/space/wbi/arc/search").size(), 20u) << "no page is asked after the call-off";
    EXPECT_EQ(call("/api/parse/progress?key=long")["data"], nullptr) << "a read that ended shows no progress";
}

TEST_F(ParseEndpointTest, OneListIsReadAtATime) {
    start();
    // Two lists pasted at once in two tabs: the second waits for the first.
    std::string const links[] = {"https://space.bilibili.com/686127/favlist?fid=1052622027",
                                 "https://space.bilibili.com/37737161/channel/collectiondetail?sid=1227671"};
    Json answers[2];
    // The second list is asked from another thread while this one asks for the first.
    std::thread other([&] { answers[1] = app_->call("/api/parse?url=" + httplib::detail::encode_query_param(links[1])); });
    answers[0] = parse(links[0]);
    other.join();
    for (auto const& a : answers) ASSERT_EQ(a["ok"], true) << a.dump();
    std::vector<std::string> order;
    for (auto const& r : svc_->requests()) {
        std::string const p = r["path"];
        if (p == "/x/v3/fav/resource/list" || p == "/x/polymer/web-space/seasons_archives_list") order.push_back(p);
    }
    // Each list takes two pages. Which list goes first is not fixed, so the check is only that
    // each pair of neighbouring requests comes from one list.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], order[1]) << "the pages of one list are read before any of the other's";
    EXPECT_EQ(order[2], order[3]);
}

TEST_F(ParseEndpointTest, AThrottledListWaitsTwoThenFiveSecondsAndOffersWhatItRead) {
    start();
    // A medialist link is read through the favourites list requests.
    Json r = parse("https://www.bilibili.com/medialist/detail/ml7004");
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The throttled read still answers ok, with the 40 items from the pages before page 3 and a
    // stopped text.
    EXPECT_EQ(r["data"]["stopped"], "服务限流，已读取 40 项，请稍后再试");
    EXPECT_EQ(r["data"]["items"].size(), 40u);
    std::vector<double> third;
    for (auto const& q : svc_->requestsTo("/x/v3/fav/resource/list"))
        if (q["params"]["pn"] == "3") third.push_back(q["at"].get<double>());
    ASSERT_EQ(third.size(), 3u) << "page 3 asked, then again after each pause";
    EXPECT_GE(third[1] - third[0], 2000.0);
    EXPECT_GE(third[2] - third[1], 5000.0);
}

}  // namespace
}  // namespace vd
