// Lists read from the fake service: paging and where it stops, the pace of
// the requests (measured on the fake's own log), throttling that ends a read
// with what it has, refusals in words, short links, and several links at once.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "service/answers.h"
#include "service/service_fixture.h"

namespace vd {
namespace {

using Json = nlohmann::ordered_json;

// Fixture over the fake service. read turns a link into a list through classifyLink and the
// client. The helpers read the fake's request log, where each entry has a path, params held as
// strings and an arrival time "at" in milliseconds.
class ListTest : public test::ServiceTest {
protected:
    // A link that classifyLink refuses fails the test through EXPECT and returns an error, so the
    // caller's ASSERT on the result still works.
    Result<ListResult> read(std::string const& link, ListRead how = {}) {
        auto found = classifyLink(link);
        EXPECT_TRUE(found) << link;
        if (!found) return fail("no link");
        return client().readList(*found, how);
    }
    // The `pn` (or `page_num`) of every request to `path`, in order.
    std::vector<int> pagesAsked(std::string const& path) const {
        // Takes "pn" when the request has it and "page_num" otherwise, and parses the value as an
        // integer.
        std::vector<int> out;
        for (auto const& r : svc_->requestsTo(path)) {
            auto const& p = r["params"];
            out.push_back(std::stoi(p.contains("pn") ? p["pn"].get<std::string>() : p["page_num"].get<std::string>()));
        }
        return out;
    }
    // The least time between two requests to the service's API paths.
    double leastGap() const {
        // Only requests under /x/ or /pgc/ count, leaving out the two paths named below. The gap
        // is measured between consecutive counted requests in log order. Starting at 1e9 means
        // that none or one counted request gives 1e9, which passes any lower bound.
        double least = 1e9;
        double last = -1;
        for (auto const& r : svc_->requests()) {
            std::string const path = r["path"];
            if (path.rfind("/x/", 0) != 0 && path.rfind("/pgc/", 0) != 0) continue;
            if (path == "/x/web-interface/nav" || path == "/x/frontend/finger/spi") continue;
            double const at = r["at"];
            if (last >= 0) least = std::min(least, at - last);
            last = at;
        }
        return least;
    }
};

// A folder of 28 entries read 20 to a page: two pages and a progress report after each. The
// reports are 19 and then 27, because the duplicate entry already falls on the first page and is
// dropped there. The table checks the first seven entries in order, among them an unavailable
// video, an audio entry with zero parts, and one whose null title falls back to its BV id.
TEST_F(ListTest, AFavouritesFolderPageByPageWithEveryKindOfEntry) {
    std::vector<std::pair<std::size_t, std::int64_t>> told;
    ListRead how;
    how.progress = [&](std::size_t read, std::int64_t total) { told.emplace_back(read, total); };
    auto list = read("https://space.bilibili.com/686127/favlist?fid=1052622027", how);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Kind, ListKind::Favorites);
    EXPECT_EQ(list->Title, "收藏夹标题");
    EXPECT_EQ(list->Owner, "收藏者");
    EXPECT_EQ(list->Total, 28);
    EXPECT_FALSE(list->Truncated);
    EXPECT_TRUE(list->Stopped.empty());
    ASSERT_EQ(list->Items.size(), 27u) << "the entry listed twice is kept once";
    EXPECT_EQ(pagesAsked("/x/v3/fav/resource/list"), (std::vector<int>{1, 2}));
    for (auto const& r : svc_->requestsTo("/x/v3/fav/resource/list")) EXPECT_EQ(r["params"]["ps"], "20");
    EXPECT_EQ(told, (std::vector<std::pair<std::size_t, std::int64_t>>{{19, 28}, {27, 28}}));

    struct Row {
        std::string bvid;
        std::string title;
        int parts;
        std::string unavailable;
    };
    Row const rows[] = {
        {"BV1QdNneVETC", "【手工】用报废机械硬盘做一个桌面时钟（全流程）", 3, ""},
        {"BV1MU411S74a", "一分钟看懂：网页视频为什么音画分离", 1, ""},
        {"BV1MU411S744", "无声的延时摄影：城市日落", 1, ""},
        {"BV1MU411S74K", "Hi-Res 无损与杜比全景声试听", 1, ""},
        {bvidOf(900090001), "已失效视频", 1, "已失效视频"},
        {bvidOf(900090002), "列表视频 90002", 0, "音频（不是视频）"},
        {bvidOf(900090004), bvidOf(900090004), 1, ""},  // the service nulled its title
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        ListItem const& it = list->Items[i];
        EXPECT_EQ(it.BVID, rows[i].bvid);
        EXPECT_EQ(it.Title, rows[i].title);
        EXPECT_EQ(it.Parts, rows[i].parts);
        EXPECT_EQ(it.Unavailable, rows[i].unavailable);
        EXPECT_EQ(it.Kind, ItemKind::Video);
        EXPECT_EQ(it.CID, 0) << "a folder names no parts";
    }
    // Items[7] is the first entry past the table; it checks that owner, publish time and duration
    // are carried over from the listing.
    EXPECT_EQ(list->Items[0].AID, 113957286594731);
    EXPECT_EQ(list->Items[7].BVID, bvidOf(900090011));
    EXPECT_EQ(list->Items[7].Owner, "列表 UP 主");
    EXPECT_GT(list->Items[7].Pubdate, 0);
    EXPECT_EQ(list->Items[7].Duration, 61);
}

TEST_F(ListTest, PagingStopsWhereTheListDoesWhateverTheServiceSaysOfMore) {
    struct Case {
        std::string what;
        std::string link;
        std::size_t items;
        std::vector<int> pages;
    };
    Case const cases[] = {
        // "has_more" stays true, but a page comes back empty.
        {"has_more never ends", "https://www.bilibili.com/medialist/detail/ml7001", 60, {1, 2, 3, 4}},
        // Page 3 onwards repeats page 2: nothing new, the read ends.
        {"the last page repeated", "https://www.bilibili.com/medialist/detail/ml7002", 40, {1, 2, 3}},
        // An uploader's videos: as many pages as the count says.
        {"pages from the count", "https://space.bilibili.com/946974/video", 599,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
        // A collection and a series: until their total is read.
        {"a collection", "https://space.bilibili.com/37737161/channel/collectiondetail?sid=1227671", 45, {1, 2}},
        {"a series", "https://space.bilibili.com/37737161/lists/250?type=series", 7, {1}},
    };
    // Each case resets the log and then gathers the page numbers asked across all four list
    // endpoints. That shows how many pages were read, and that no other list endpoint was touched.
    for (auto const& [what, link, items, pages] : cases) {
        SCOPED_TRACE(what);
        svc_->reset();
        auto list = read(link);
        ASSERT_TRUE(list) << list.error().text();
        EXPECT_EQ(list->Items.size(), items);
        std::vector<int> asked;
        for (char const* path : {"/x/v3/fav/resource/list", "/x/space/wbi/arc/search",
                                 "/x/polymer/web-space/seasons_archives_list", "/x/series/archives"})
            for (int pn : pagesAsked(path)) asked.push_back(pn);
        EXPECT_EQ(asked, pages);
        EXPECT_FALSE(list->Truncated);
    }
}

// The uploader listing takes 20 pages, so the check runs over 19 gaps. After that, two reads run
// on two threads, and the least gap over the merged log shows that they share one pace. From the
// table above, ml7002 reads three pages and ml7001 four, which makes the 7 requests counted.
TEST_F(ListTest, RequestsOfAListAreAtLeastThreeHundredMillisecondsApart) {
    // Measured by the fake, on the times the requests reached it.
    auto list = read("https://space.bilibili.com/946974");
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_EQ(svc_->requestsTo("/x/space/wbi/arc/search").size(), 20u);
    EXPECT_GE(leastGap(), 300.0);

    // Two reads at once share the pace.
    svc_->reset();
    // The other thread's result is ignored; only its requests matter. join comes before any check,
    // so the log is complete when it is read.
    std::thread other([&] { (void)read("https://www.bilibili.com/medialist/detail/ml7002"); });
    auto again = read("https://www.bilibili.com/medialist/detail/ml7001");
    other.join();
    ASSERT_TRUE(again);
    EXPECT_EQ(svc_->requestsTo("/x/v3/fav/resource/list").size(), 7u);
    EXPECT_GE(leastGap(), 300.0);
}

// ml7004 is throttled from page 3 on. The read keeps the 40 entries of pages 1 and 2 and reports
// the stop in Stopped, with the count in the text, instead of failing.
TEST_F(ListTest, ThrottlingMidListEndsTheReadWithWhatItHas) {
    auto list = read("https://www.bilibili.com/medialist/detail/ml7004");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Items.size(), 40u);
    EXPECT_EQ(list->Stopped, "服务限流，已读取 40 项，请稍后再试");
    // Page 3 asked three times: once, and after each of the two pauses.
    EXPECT_EQ(pagesAsked("/x/v3/fav/resource/list"), (std::vector<int>{1, 2, 3, 3, 3}));

    // Throttled from the first page: nothing to offer, the read fails.
    svc_->reset();
    // Three 412 answers cover the first ask of the first page and both retries. Nothing has been
    // read, so the read fails, and its text starts with the same message with a count of 0.
    svc_->guard({{"refuse", {412, 412, 412}}});
    auto none = read("https://www.bilibili.com/medialist/detail/ml1000");
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with("服务限流，已读取 0 项，请稍后再试")) << none.error().text();
}

// Each refusal becomes a sentence that names the kind of list and what the user can do. Only the
// start of the text is compared, since more can follow it.
TEST_F(ListTest, RefusalsSayWhichAndWhatToDo) {
    struct Case {
        std::string link;
        std::string starts;
    };
    Case const cases[] = {
        {"https://www.bilibili.com/medialist/detail/ml7003", "这个收藏夹是私密的：只有它的主人登录后才能读取"},
        {"https://www.bilibili.com/medialist/detail/ml7005", "收藏夹不存在（可能已被删除，或链接有误）"},
        {"https://space.bilibili.com/404", "这个 UP 主不存在（可能已注销，或链接有误）"},
        {"https://space.bilibili.com/1/channel/collectiondetail?sid=2", "合集不存在（可能已被删除，或链接有误）"},
        {"https://space.bilibili.com/1/channel/seriesdetail?sid=2", "系列不存在（可能已被删除，或链接有误）"},
        {"https://www.bilibili.com/watchlater", "稍后再看需要先登录"},
    };
    for (auto const& [link, starts] : cases) {
        auto list = read(link);
        ASSERT_FALSE(list) << link;
        EXPECT_TRUE(list.error().text().starts_with(starts)) << link << ": " << list.error().text();
    }
    // Without a login, the watch-later list is not even asked for.
    EXPECT_TRUE(svc_->requestsTo("/x/v2/history/toview").empty());
}

// account registers a session with the fake. cookie_ is the login the client sends, and the stale
// case below shows that a later change to it is picked up by the next read.
TEST_F(ListTest, TheWatchLaterListOfTheLogin) {
    svc_->account("later-sess", {{"uname", "看客"}, {"mid", 9}});
    cookie_ = "SESSDATA=later-sess";
    auto list = read("https://www.bilibili.com/list/watchlater");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Kind, ListKind::WatchLater);
    ASSERT_EQ(list->Items.size(), 3u);
    EXPECT_EQ(list->Items[0].BVID, "BV1MU411S74a");
    EXPECT_NE(list->Items[0].CID, 0) << "a one-part video's content id is kept";
    EXPECT_EQ(list->Items[1].Parts, 3);
    EXPECT_EQ(list->Items[1].CID, 0);

    // A login the service does not take.
    cookie_ = "SESSDATA=stale";
    auto stale = read("https://www.bilibili.com/watchlater");
    ASSERT_FALSE(stale);
    EXPECT_TRUE(stale.error().text().starts_with("稍后再看需要先登录")) << stale.error().text();
}

// The listing request carries the signing parameters w_rid and wts, the dm_* fields and a fixed
// web_location. The duration arrives as a clock string: "01:01" gives 61 seconds.
TEST_F(ListTest, TheUploadersListingIsSignedAndSaysWhatABrowserSays) {
    auto list = read("https://space.bilibili.com/946974");
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Title, "UP");
    EXPECT_EQ(list->Total, 599);
    auto asked = svc_->requestsTo("/x/space/wbi/arc/search");
    ASSERT_FALSE(asked.empty());
    Json const& p = asked[0]["params"];
    for (char const* key : {"w_rid", "wts", "dm_img_list", "dm_img_str", "dm_cover_img_str"})
        EXPECT_TRUE(p.contains(key)) << key;
    EXPECT_EQ(p["web_location"], "1550101");
    EXPECT_EQ(list->Items.front().Duration, 61) << "\"01:01\"";
}

// A cap of 45 on a 1000-entry folder stops after three pages, which hold 60 entries at 20 a page.
// The list keeps the first 45 and is marked Truncated, while Total still gives the folder's full
// size.
TEST_F(ListTest, TheCapCutsALongList) {
    ListRead how;
    how.cap = 45;
    auto list = read("https://www.bilibili.com/medialist/detail/ml1000", how);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Items.size(), 45u);
    EXPECT_TRUE(list->Truncated);
    EXPECT_EQ(list->Total, 1000);
    EXPECT_EQ(pagesAsked("/x/v3/fav/resource/list"), (std::vector<int>{1, 2, 3}));
}

// progress sets the flag once 60 entries have been read, which is after page 3. No fourth page is
// asked. The whole read then fails with the cancellation text instead of returning the 60 entries.
TEST_F(ListTest, ACalledOffReadEndsBetweenPages) {
    std::atomic<bool> cancel{false};
    ListRead how;
    how.cancel = &cancel;
    how.progress = [&](std::size_t read, std::int64_t) {
        if (read >= 60) cancel = true;
    };
    auto list = read("https://www.bilibili.com/medialist/detail/ml1000", how);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), net::cancelledText);
    EXPECT_EQ(svc_->requestsTo("/x/v3/fav/resource/list").size(), 3u);
}

// Each body replaces the folder page's answer, sent with status 200. A medias that is not an
// array, a string id or text that is not JSON fails the read. Null data, and entries that are odd
// but of the right types, still give a list. Every entry kept must have an empty BV id, one that
// aidOf decodes, or an unavailable mark, so a value like "../../x" cannot stand as an id.
TEST_F(ListTest, HostileAnswersFailCleanly) {
    struct Case {
        std::string body;
        bool readable;  // the entries there are still taken
    };
    Case const cases[] = {
        {R"({"code":0,"data":{"medias":"x"}})", false},
        {R"({"code":0,"data":{"medias":[{"id":"1"}]}})", false},
        {R"({"code":0,"data":null})", true},
        {R"({"code":0,"data":{"medias":[{"id":-5,"type":2,"title":null,"bvid":"../../x"}],"has_more":false}})", true},
        {R"({"code":0,"data":{"medias":[{}],"has_more":false,"info":{"media_count":-1}}})", true},
        {"not json", false},
    };
    for (auto const& [body, readable] : cases) {
        SCOPED_TRACE(body);
        svc_->reset();
        svc_->fault({{"path", "/x/v3/fav/resource/list"}, {"status", 200}, {"body", body}});
        auto list = read("https://www.bilibili.com/medialist/detail/ml1");
        EXPECT_EQ(list.has_value(), readable) << (list ? "" : list.error().text());
        if (list) {
            for (auto const& it : list->Items) {
                EXPECT_TRUE(it.BVID.empty() || aidOf(it.BVID) || !it.Unavailable.empty()) << it.BVID;
            }
        }
    }
    // clockSeconds reads m:s or h:m:s, so "22:11" is 22*60+11 = 1331 and "1:00:01" is 3601.
    // Anything empty, non-numeric, negative, overflowing or with four fields gives 0.
    EXPECT_EQ(clockSeconds("22:11"), 1331);
    EXPECT_EQ(clockSeconds("1:00:01"), 3601);
    for (std::string bad : {"", ":", "1:", "a:b", "1:2:3:4", "99999999999:00", "-1:00"})
        EXPECT_EQ(clockSeconds(bad), 0) << bad;
}

// resolveShort asks the fake for the short path once, without the login cookie, and reports where
// it is sent without requesting that address. Another host, another short link, a scheme that is
// not a web address, or no redirect at all each end in a refusal that gives the reason. The base
// address counts as the service.
TEST_F(ListTest, ShortLinksAreFollowedOneHopOntoTheServiceOnly) {
    struct Case {
        std::string path;
        std::string result;  // the link it leads to, or the start of the refusal
    };
    Case const cases[] = {
        {"/abc1234", "video BV1QdNneVETC p2"},
        {"/favlnk", "favorites 686127/1052622027"},
        {"/season", "season 48923"},
        {"/av170001", "video av170001"},
        {"/toBase", "video BV1MU411S74a"},  // the base address stands for the service
        {"/offsite", "短链接指向了站外的地址（evil.example），没有打开"},
        {"/loop", "短链接又指向了另一个短链接，没有继续跟随"},
        {"/ftp", "短链接指向的不是网页地址，没有打开"},
        {"/plain", "短链接没有给出跳转地址（HTTP 200）"},
        {"/nothing", "短链接没有给出跳转地址（HTTP 404）"},
    };
    for (auto const& [path, result] : cases) {
        SCOPED_TRACE(path);
        svc_->reset();
        auto got = client().resolveShort(path);
        std::string said;
        if (got) {
            if (got->Kind == LinkKind::Video)
                said = "video " + (got->BVID.empty() ? "av" + std::to_string(got->AID) : got->BVID) +
                       (got->Page ? " p" + std::to_string(got->Page) : "");
            else if (got->Kind == LinkKind::Favorites)
                said = "favorites " + std::to_string(got->Mid) + "/" + std::to_string(got->ID);
            else if (got->Kind == LinkKind::Season)
                said = "season " + std::to_string(got->ID);
        } else {
            said = got.error().text();
        }
        EXPECT_TRUE(said.starts_with(result)) << said;
        // One request of the short address, and none where it led.
        auto all = svc_->requests();
        ASSERT_EQ(all.size(), 1u) << all.dump();
        EXPECT_EQ(all[0]["path"], path);
        EXPECT_FALSE(all[0]["headers"].contains("Cookie")) << "a short link is asked without the login";
    }
}

// readLinks merges several links into one list. A list link contributes all of its entries, later
// links add only what is not in the list yet, and a link that cannot be read becomes an
// unavailable row instead of failing the whole list. BV1MU411S74a is given twice and is already in
// the folder, while av170001 is new.
TEST_F(ListTest, SeveralLinksMakeOneListInPasteOrderEachOnce) {
    std::string const paste =
        "【收藏】https://b23.tv/favlnk\n"
        "BV1MU411S74a av170001 https://www.bilibili.com/video/BV1MU411S74a\n"
        "https://www.bilibili.com/bangumi/play/ep836402 https://b23.tv/offsite "
        "https://www.bilibili.com/video/BV1111111111";
    auto list = client().readLinks(findLinks(paste), {});
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->Kind, ListKind::Links);
    std::vector<std::string> got;
    for (auto const& it : list->Items)
        got.push_back((it.Kind == ItemKind::Bangumi ? "ep" + std::to_string(it.EPID) : it.BVID) +
                      (it.Unavailable.empty() ? "" : " ✕"));
    std::vector<std::string> want;
    // The folder's 27 entries (two of them unavailable)…
    auto folder = read("https://www.bilibili.com/medialist/detail/ml1052622027");
    ASSERT_TRUE(folder);
    for (auto const& it : folder->Items) want.push_back(it.BVID + (it.Unavailable.empty() ? "" : " ✕"));
    // …then what is not among them yet, once each, and rows for the links
    // that could not be read.
    want.push_back(bvidOf(170001));
    want.push_back("ep836402");
    want.push_back(" ✕");  // the short link that leads off the service
    want.push_back(" ✕");  // a video the service does not have
    EXPECT_EQ(got, want);
    // Index 27 is the archive-number video and 28 the episode, with the season title joined to the
    // episode name and its content id. Index 29 is the off-site short link, titled by the link
    // without its scheme.
    EXPECT_EQ(list->Items[28].Title, "星屑旅团 第二季 · 旅团，启程");
    EXPECT_EQ(list->Items[28].CID, 28061078532);
    EXPECT_TRUE(list->Items[29].Unavailable.find("站外") != std::string::npos) << list->Items[29].Unavailable;
    EXPECT_EQ(list->Items[29].Title, "b23.tv/offsite");
    EXPECT_EQ(list->Total, static_cast<std::int64_t>(list->Items.size()));
}

}  // namespace
}  // namespace vd
