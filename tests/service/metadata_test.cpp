/*
 * Checks how parsed metadata is shaped. annotateParts gives each part an ordinal and a label, and
 * titles marked up with tags or entities are read as plain text. Full parses of a video and of a
 * season episode against the fake service must give the expected items and exactly the expected
 * requests behind them. Failures must keep the service's message and code, with a lead naming what
 * was being fetched.
 */
#include <gtest/gtest.h>

#include "service/answers.h"
#include "service/service.h"
#include "service_fixture.h"
#include "settings/settings.h"

namespace vd {
namespace {

// Builds a part with only its title and badge set; every other field keeps PartItem's defaults.
PartItem part(std::string title, std::string badge = {}) {
    PartItem p;
    p.Title = std::move(title);
    p.Badge = std::move(badge);
    return p;
}

// Parts are numbered from 1, with "P" for videos and bare numbers for episodes, and padded to two
// digits once there are ten or more (P01…P12). A bangumi part whose badge contains the trailer
// word, even inside a longer badge, gets ordinal 0 and its bare title. Such parts do not count
// toward numbering or padding, while a members badge is numbered as usual. A title "P2" gets no
// special treatment and becomes "P2 P2".
TEST(AnnotateParts, NumbersAndLabels) {
    struct Case {
        std::string kind;
        std::vector<PartItem> parts;
        std::vector<std::pair<int, std::string>> want;  // ordinal, label
    };
    std::vector<PartItem> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(part("t" + std::to_string(i)));
    std::vector<std::pair<int, std::string>> twelveWant;
    for (int i = 1; i <= 12; ++i)
        twelveWant.emplace_back(i, (i < 10 ? "P0" : "P") + std::to_string(i) + " t" + std::to_string(i));

    Case const cases[] = {
        {"video", {part("唯一")}, {{1, "P1 唯一"}}},
        {"video", twelve, twelveWant},
        {"video", {part("a"), part("P2"), part("c")}, {{1, "P1 a"}, {2, "P2 P2"}, {3, "P3 c"}}},
        {"bangumi",
         {part("PV", "预告"), part("一"), part("花絮", "独家预告片"), part("二", "会员")},
         {{0, "PV"}, {1, "1 一"}, {0, "花絮"}, {2, "2 二"}}},
        // Ten regular episodes make two digits; the trailer does not count.
        {"bangumi",
         [] {
             std::vector<PartItem> v{part("PV", "预告")};
             for (int i = 1; i <= 10; ++i) v.push_back(part("e"));
             return v;
         }(),
         {{0, "PV"},
          {1, "01 e"},
          {2, "02 e"},
          {3, "03 e"},
          {4, "04 e"},
          {5, "05 e"},
          {6, "06 e"},
          {7, "07 e"},
          {8, "08 e"},
          {9, "09 e"},
          {10, "10 e"}}},
        {"bangumi", {part("PV", "预告")}, {{0, "PV"}}},
        {"video", {}, {}},
    };
    // Each case is copied (auto c) because annotateParts changes the parts in place and the table
    // is const.
    for (auto c : cases) {
        annotateParts(kindFromName(c.kind).value(), c.parts);
        ASSERT_EQ(c.parts.size(), c.want.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(c.parts[i].Ordinal, c.want[i].first) << c.kind << " #" << i;
            EXPECT_EQ(c.parts[i].Label, c.want[i].second) << c.kind << " #" << i;
        }
    }
}

TEST(MarkedTitles, AreReadAsPlainText) {
    // A video whose title and part the service marked up as its search pages
    // do, and an episode whose season and name carry references.
    auto video = videoFromAnswer(R"({"code":0,"data":{"bvid":"BV1QdNneVETC","aid":1,"cid":2,
        "title":"<em class=\"keyword\">硬盘</em>时钟 &amp; 更多","pages":[
        {"cid":2,"page":1,"part":"<b>上</b>&#65306;拆解","duration":5}]}})");
    // Tags are dropped and entities decoded, named and numeric alike.
    ASSERT_TRUE(video) << video.error().text();
    EXPECT_EQ(video->Title, "硬盘时钟 & 更多");
    EXPECT_EQ(video->Parts.at(0).Title, "上：拆解");

    // The episode title joins the season title and the long title with " · ", and the season title
    // alone becomes Collection. In this answer, status 13 comes with MembersOnly set.
    auto episode = bangumiFromAnswer(7, R"({"code":0,"result":{"title":"旅团 &lt;第二季&gt;","episodes":[
        {"ep_id":7,"aid":1,"cid":2,"title":"1","long_title":"<em>启程</em>","status":13}]}})");
    ASSERT_TRUE(episode) << episode.error().text();
    EXPECT_EQ(episode->Title, "旅团 <第二季> · 启程");
    EXPECT_EQ(episode->Collection, "旅团 <第二季>");
    EXPECT_EQ(episode->Parts.at(0).Label, "1 启程");
    EXPECT_TRUE(episode->Parts.at(0).MembersOnly);
}

// Parses against the fake service, in process.
using ParseTest = test::ServiceTest;

// The id is given in lower case. The item takes the service's spelling, while the requests keep
// the text as typed, both in bvid= and in the Referer. There are exactly three requests: view,
// then nav for the signing keys, then the signed playurl with fixed quality parameters followed by
// wts and w_rid. Only view and playurl are checked for the Referer.
TEST_F(ParseTest, MultiPageVideo) {
    auto r = client().parseVideo("bv1QdNneVETC");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Kind, ItemKind::Video);
    EXPECT_EQ(r->BVID, "BV1QdNneVETC");  // as the service spells it
    EXPECT_EQ(r->AID, 113957286594731);
    EXPECT_EQ(r->CID, 28253401971);
    EXPECT_EQ(r->Title, "【手工】用报废机械硬盘做一个桌面时钟（全流程）");
    EXPECT_EQ(r->Collection, r->Title);
    EXPECT_EQ(r->Owner, "木工小张的桌子");
    EXPECT_EQ(r->Duration, 3767);
    EXPECT_FALSE(r->IsPreview);
    ASSERT_EQ(r->Parts.size(), 3u);
    EXPECT_EQ(r->Parts[1].Title, "P2");
    EXPECT_EQ(r->Parts[1].Label, "P2 P2");
    EXPECT_EQ(r->Parts[2].CID, 28253403305);
    EXPECT_EQ(r->Parts[2].AID, r->AID);
    EXPECT_EQ(r->Parts[2].Duration, 1456);

    // The information, the signing keys, the signed playurl; the item's
    // requests with the video page as Referer, addresses exact.
    auto log = svc_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["target"], "/x/web-interface/view?bvid=bv1QdNneVETC");
    EXPECT_EQ(log[1]["path"], "/x/web-interface/nav");
    EXPECT_EQ(log[2]["path"], "/x/player/wbi/playurl");
    std::string const target = log[2]["target"];
    EXPECT_TRUE(
        target.starts_with("/x/player/wbi/playurl?avid=113957286594731&cid=28253401971&fnval=4048&fnver=0"
                           "&fourk=1&qn=127&wts="))
        << target;
    EXPECT_NE(target.find("&w_rid="), std::string::npos) << target;
    for (size_t i : {size_t{0}, size_t{2}})
        EXPECT_EQ(log[i]["headers"]["Referer"], svc_->base() + "/video/bv1QdNneVETC/");
}

// An episode takes two requests, the season view and then the playurl. Neither is signed, and both
// carry the episode page as Referer. An empty long title falls back to the short one. Part 0 is a
// trailer with ordinal 0, and only the fifth part is members-only.
TEST_F(ParseTest, SeasonEpisode) {
    auto r = client().parseBangumi(836403);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Kind, ItemKind::Bangumi);
    EXPECT_EQ(r->EPID, 836403);
    EXPECT_EQ(r->Title, "星屑旅团 第二季 · 3");  // empty long title: the short one
    EXPECT_EQ(r->Owner, "星屑旅团 第二季");
    EXPECT_EQ(r->Collection, "星屑旅团 第二季");
    EXPECT_EQ(r->Duration, 1419);
    // The fake serves the catalogue's pictures itself.
    EXPECT_EQ(r->Cover, svc_->base() + "/cover/bfs/archive/6e8c54554f2cc4cfac2b3f5230acbad8af822711.png");
    ASSERT_EQ(r->Parts.size(), 5u);
    EXPECT_EQ(r->Parts[0].Ordinal, 0);
    EXPECT_EQ(r->Parts[0].Label, "先导预告");
    EXPECT_EQ(r->Parts[1].Label, "1 星屑降落的夜晚");
    EXPECT_EQ(r->Parts[4].Badge, "会员");
    EXPECT_EQ(r->Parts[4].Index, 5);
    for (std::size_t i = 0; i < r->Parts.size(); ++i) EXPECT_EQ(r->Parts[i].MembersOnly, i == 4) << i;
    EXPECT_FALSE(r->IsPreview);

    auto log = svc_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["target"], "/pgc/view/web/season?ep_id=836403");
    EXPECT_EQ(log[1]["target"], "/pgc/player/web/playurl?ep_id=836403&qn=127&fnval=4048&fnver=0&fourk=1");
    for (auto const& req : log) EXPECT_EQ(req["headers"]["Referer"], svc_->base() + "/bangumi/play/ep836403");

    // The next episode parses as a preview.
    auto preview = client().parseBangumi(836404);
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_TRUE(preview->IsPreview);
}

// A service refusal reads as "lead: message (code=N)", and a missing video gets an extra sentence
// in front. An HTTP error status, or a body that is not JSON, gives its own text regardless of the
// body. A type mismatch names each field on the way down to the bad value.
TEST_F(ParseTest, FailuresKeepTheirTexts) {
    struct Case {
        std::string what;
        nlohmann::ordered_json fault;
        bool bangumi;
        std::string error;
    };
    Case const cases[] = {
        {"video refused",
         {{"path", "/x/web-interface/view"}, {"code", -404}, {"message", "啥都木有"}},
         false,
         "找不到这个视频（可能已删除或链接有误）: 取视频信息失败: 啥都木有 (code=-404)"},
        {"video playurl refused",
         {{"path", "/x/player/wbi/playurl"}, {"code", 87007}, {"message", "当前视频为充电专属视频"}},
         false,
         "取播放地址失败: 当前视频为充电专属视频 (code=87007)"},
        {"season refused",
         {{"path", "/pgc/view/web/season"}, {"code", -10403}, {"message", "抱歉您所在地区不可观看！"}},
         true,
         "取番剧信息失败: 抱歉您所在地区不可观看！ (code=-10403)"},
        {"series playurl refused",
         {{"path", "/pgc/player/web/playurl"}, {"code", -10403}, {"message", "大会员专享限制"}},
         true,
         "取播放地址失败: 大会员专享限制 (code=-10403)"},
        {"metadata status",
         {{"path", "/x/web-interface/view"}, {"status", 403}, {"body", R"({"code":-403})"}},
         false,
         "接口返回 HTTP 403"},
        {"playurl status", {{"path", "/pgc/player/web/playurl"}, {"status", 500}}, true, "接口返回 HTTP 500"},
        {"playurl not JSON",
         {{"path", "/x/player/wbi/playurl"}, {"status", 200}, {"body", "<html>"}},
         false,
         "JSON 格式错误"},
        {"wrong type",
         {{"path", "/x/web-interface/view"}, {"status", 200}, {"body", R"({"code":0,"data":{"aid":"1"}})"}},
         false,
         "字段 data: 字段 aid: 需要整数，得到 string"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        svc_->reset();
        svc_->fault(c.fault);
        auto r = c.bangumi ? client().parseBangumi(836401) : client().parseVideo("BV1QdNneVETC");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST_F(ParseTest, EpisodeOutsideTheMainList) {
    // A character PV of the season sits in a side section, not in "episodes".
    auto r = client().parseBangumi(836391);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "在剧集中找不到 ep836391");
    EXPECT_EQ(svc_->requests().size(), 1u) << "no playurl request after the failure";
}

}  // namespace
}  // namespace vd
