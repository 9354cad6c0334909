/*
 * Pins down how pasted text becomes links. ParseLink picks one video id or episode number from a
 * text and reports blank or unrecognised input with fixed messages. findLinks lists every link in
 * a paste, in order. classifyLink can also take the service's base address as one of its web
 * hosts. bvidOf and aidOf convert between archive numbers and BV ids. describe and describeAll
 * flatten each LinkTarget to a short "kind:ids" string, so a whole expected list can be compared
 * at once. Two cases feed megabytes of text to check that the scanners still finish with the right
 * answer.
 */
#include <limits>

#include <gtest/gtest.h>

#include "service/service.h"

namespace vd {
namespace {

// The exact text ParseLink gives for a non-blank text that holds no id. It is compared whole, so
// any change to the wording has to be made here as well.
constexpr char unrecognised[] = "无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）";

// Each case gives the kind as kindName spells it, plus the expected BV id or episode number; a
// field that does not apply stays empty or zero.
TEST(ParseLink, RecognisesVideosAndEpisodes) {
    struct Case {
        std::string text;
        std::string kind;
        std::string bvid;
        std::int64_t epid;
    };
    // An episode number too long for int64 is clamped to this maximum instead of failing. The last
    // three ep cases show it: twenty digits, exactly 2^63-1 and 2^63 all come out as maxId.
    constexpr auto maxId = std::numeric_limits<std::int64_t>::max();
    // What the table fixes: blanks around the text are ignored, including the ideographic space; a
    // BV id keeps the case it was typed in; a BV id wins over an episode wherever each stands; the
    // first episode in the text is taken; "deep2024" gives 2024 because the episode pattern has no
    // word boundary in front of "ep".
    Case const cases[] = {
        {"https://www.bilibili.com/video/BV1QdNneVETC/?p=2&share_source=copy", "video", "BV1QdNneVETC", 0},
        {"BV1QdNneVETC", "video", "BV1QdNneVETC", 0},
        {"  \t\u3000bv1qdnnevetc\n", "video", "bv1qdnnevetc", 0},
        {"看这个【BV1QdNneVETC】", "video", "BV1QdNneVETC", 0},  // CJK around the id is no word character
        {"BV1QdNneVETC ep836401", "video", "BV1QdNneVETC", 0},   // the id wins over an episode
        {"ep836401 BV1QdNneVETC", "video", "BV1QdNneVETC", 0},
        {"ep12345", "bangumi", "", 12345},
        {"EP12345", "bangumi", "", 12345},
        {"https://www.bilibili.com/bangumi/play/ep836401?from=search", "bangumi", "", 836401},
        {"https://www.bilibili.com/bangumi/play/ss48923?deep2024", "bangumi", "", 2024},
        {"ep1234 then ep5678", "bangumi", "", 1234},
        {"ep12345678901234567890", "bangumi", "", maxId},
        {"ep9223372036854775807", "bangumi", "", maxId},
        {"ep9223372036854775808", "bangumi", "", maxId},
        // Eleven characters after BV, or a word character before it: no id,
        // so the episode test decides.
        {"BV1QdNneVETCx ep4321", "bangumi", "", 4321},
        {"xBV1QdNneVETC ep4321", "bangumi", "", 4321},
        {"_BV1QdNneVETC ep4321", "bangumi", "", 4321},
    };
    // ASSERT_TRUE ends the whole test at the first text that fails to parse. That way got->Kind is
    // never read from an error result.
    for (auto const& [text, kind, bvid, epid] : cases) {
        auto got = ParseLink(text);
        ASSERT_TRUE(got) << text << ": " << got.error().text();
        EXPECT_EQ(kindName(got->Kind), kind) << text;
        EXPECT_EQ(got->BVID, bvid) << text;
        EXPECT_EQ(got->EPID, epid) << text;
    }
}

// Blank means nothing but whitespace, including no-break and ideographic spaces, and it has its
// own message. Short links, archive numbers and bare season pages are refused here, although
// findLinks accepts all three.
TEST(ParseLink, RejectsBlankAndUnknownTexts) {
    struct Case {
        std::string text;
        std::string error;
    };
    Case const cases[] = {
        {"", "链接为空"},
        {" \t\r\n\u00a0\u3000", "链接为空"},
        {"ep123", unrecognised},
        {"https://www.bilibili.com/bangumi/play/ss48923", unrecognised},
        {"https://b23.tv/abcdEF1", unrecognised},
        {"av170001", unrecognised},
        {"BV1QdNneVET", unrecognised},  // nine characters after BV
        // The Kelvin sign folds to k only under Unicode case rules.
        {"BV1QdNneVET\u212a", unrecognised},
    };
    for (auto const& [text, error] : cases) {
        auto got = ParseLink(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().text(), error) << text;
    }
}

// Four MiB of 'a' with a space at every third byte, so the text is thousands of short words, and
// the only episode sits at the very end. The test checks only that the episode is still found
// after the whole text is scanned.
TEST(ParseLink, FindsAnIdAtTheEndOfMegabytesOfText) {
    std::string text(4 << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 3) text[i] = ' ';
    text += " ep4242";
    auto got = ParseLink(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->EPID, 4242);
}


// What each pasted text comes to: the links in it, in order, as "kind:ids"
// ("video:BV…", "video:av…#p", "episode:N", "favorites:mid/id"…).
std::string describe(LinkTarget const& t) {
    // A video prints its BV id when it has one, and otherwise "av" plus the archive number.
    // "#page" is added only for a nonzero page: AID 170001 with page 0 gives "video:av170001".
    // Lists owned by a user print the user id and then the list id. A folder taken from an ml link
    // has Mid 0, which is why it prints as "favorites:0/…".
    switch (t.Kind) {
        case LinkKind::Video:
            return "video:" + (t.BVID.empty() ? "av" + std::to_string(t.AID) : t.BVID) +
                   (t.Page ? "#" + std::to_string(t.Page) : "");
        case LinkKind::Episode:
            return "episode:" + std::to_string(t.ID);
        case LinkKind::Season:
            return "season:" + std::to_string(t.ID);
        case LinkKind::Media:
            return "media:" + std::to_string(t.ID);
        case LinkKind::Short:
            return "short:" + t.Path;
        case LinkKind::Favorites:
            return "favorites:" + std::to_string(t.Mid) + "/" + std::to_string(t.ID);
        case LinkKind::Space:
            return "space:" + std::to_string(t.Mid);
        case LinkKind::Collection:
            return "collection:" + std::to_string(t.Mid) + "/" + std::to_string(t.ID);
        case LinkKind::Series:
            return "series:" + std::to_string(t.Mid) + "/" + std::to_string(t.ID);
        case LinkKind::WatchLater:
            return "watchlater";
    }
    // Reached only for a Kind value that none of the cases above handles. A new kind then shows up
    // as "?" in a failure message instead of running off the end of the function.
    return "?";
}

// Keeps findLinks' order and its repeats, so the expectations can check both.
std::vector<std::string> describeAll(std::string_view text) {
    std::vector<std::string> out;
    for (auto const& t : findLinks(text)) out.push_back(describe(t));
    return out;
}

// Each case is a pasted text and every link findLinks should report from it, in order. A ?p= sets
// the page only for a plausible number, so 0 and 12345 drop it. "AV" is accepted in capitals but
// printed in lower case. A short link keeps its path as typed, loses its query and is not
// followed. "ss48923?deep2024" is read as a season here, while ParseLink reads the same text as
// episode 2024. Uploader subpages such as /video and /upload/video still mean the uploader.
TEST(FindLinks, EveryFormAUserCopies) {
    struct Case {
        std::string text;
        std::vector<std::string> links;
    };
    Case const cases[] = {
        // Videos, by BV id and by archive number, with the part they name.
        {"https://www.bilibili.com/video/BV1QdNneVETC/?p=2&share_source=copy", {"video:BV1QdNneVETC#2"}},
        {"https://m.bilibili.com/video/BV1QdNneVETC?p=3", {"video:BV1QdNneVETC#3"}},
        {"www.bilibili.com/video/av170001", {"video:av170001"}},
        {"https://www.bilibili.com/video/av170001/?p=0", {"video:av170001"}},  // no part 0
        {"https://www.bilibili.com/video/BV1QdNneVETC?p=12345", {"video:BV1QdNneVETC"}},
        {"av170001", {"video:av170001"}},
        {"AV170001", {"video:av170001"}},
        {"BV1QdNneVETC", {"video:BV1QdNneVETC"}},
        // Seasons and episodes.
        {"https://www.bilibili.com/bangumi/play/ep836401?from=search", {"episode:836401"}},
        {"https://www.bilibili.com/bangumi/play/ep123", {"episode:123"}},
        {"https://www.bilibili.com/bangumi/play/ss48923", {"season:48923"}},
        {"https://www.bilibili.com/bangumi/play/ss48923?deep2024", {"season:48923"}},
        {"https://www.bilibili.com/bangumi/media/md28347612/", {"media:28347612"}},
        {"ss48923", {"season:48923"}},
        {"md28347612", {"media:28347612"}},
        // Short links, alone and in what the app shares.
        {"https://b23.tv/abcdEF1", {"short:/abcdEF1"}},
        {"【星屑旅团 第二季】 https://b23.tv/xYz12", {"short:/xYz12"}},
        {"【标题】https://b23.tv/xYz12。", {"short:/xYz12"}},
        {"b23.tv/BV1QdNneVETC", {"short:/BV1QdNneVETC"}},
        {"https://b23.tv/av170001?share_medium=android", {"short:/av170001"}},
        // Lists.
        {"https://space.bilibili.com/686127/favlist?fid=1052622027&ftype=create", {"favorites:686127/1052622027"}},
        {"https://www.bilibili.com/medialist/detail/ml1052622027", {"favorites:0/1052622027"}},
        {"https://www.bilibili.com/list/ml1052622027?oid=1", {"favorites:0/1052622027"}},
        {"https://space.bilibili.com/946974", {"space:946974"}},
        {"https://space.bilibili.com/946974/", {"space:946974"}},
        {"space.bilibili.com/946974/video?tid=0", {"space:946974"}},
        {"https://space.bilibili.com/946974/upload/video", {"space:946974"}},
        {"https://space.bilibili.com/37737161/channel/collectiondetail?sid=1227671", {"collection:37737161/1227671"}},
        {"https://space.bilibili.com/37737161/channel/seriesdetail?sid=250&ctype=0", {"series:37737161/250"}},
        {"https://space.bilibili.com/37737161/lists/1227671?type=season", {"collection:37737161/1227671"}},
        {"https://space.bilibili.com/37737161/lists/250?type=series", {"series:37737161/250"}},
        {"https://www.bilibili.com/watchlater/#/list", {"watchlater"}},
        {"https://www.bilibili.com/list/watchlater?bvid=BV1QdNneVETC", {"watchlater"}},
        // Several at once: lines, spaces, text around them; repeats kept
        // here (the list takes each once).
        {"BV1QdNneVETC\nav170001\r\nhttps://b23.tv/x1 ep836401",
         {"video:BV1QdNneVETC", "video:av170001", "short:/x1", "episode:836401"}},
        {"看这个【BV1QdNneVETC】和这个：https://www.bilibili.com/video/BV1MU411S74a!",
         {"video:BV1QdNneVETC", "video:BV1MU411S74a"}},
        {"BV1QdNneVETC BV1QdNneVETC", {"video:BV1QdNneVETC", "video:BV1QdNneVETC"}},
        {"(https://space.bilibili.com/946974),\"ss48923\"", {"space:946974", "season:48923"}},
    };
    // Comparing whole vectors shows the count, order and content of a mismatch in one message.
    for (auto const& [text, links] : cases) EXPECT_EQ(describeAll(text), links) << text;
}

// Texts that look like links but must give none: another scheme or host, ids of the wrong length
// or a zero id, list pages that name no list, and short paths that are empty, hold a dash or run
// to 33 characters. The whole host is matched, so a lookalike prefix or suffix around the
// service's name does not count.
TEST(FindLinks, NothingFromTextsThatOnlyLookLikeLinks) {
    std::string const texts[] = {
        "",
        "随便一段话",
        "ep123",                                             // an episode number needs four digits alone
        "av0",                                               // no video has number 0
        "av1234567890123456789",                             // more digits than any id
        "https://evil.example/video/BV1QdNneVETC",           // another site
        "https://bilibili.com.evil.example/video/av170001",  // a host that only begins like ours
        "https://xbilibili.com/video/av170001",
        "javascript:alert(1)",
        "file:///video/BV1QdNneVETC",
        "ftp://www.bilibili.com/video/av170001",
        "https://www.bilibili.com/video/BV1QdNneVET",  // eleven characters
        "https://www.bilibili.com/video/",
        "https://www.bilibili.com/video/BV1QdNneVETC/extra/path",
        "https://space.bilibili.com/686127/favlist",  // no folder named
        "https://space.bilibili.com/686127/favlist?fid=abc",
        "https://space.bilibili.com/37737161/lists/250",  // neither season nor series
        "https://space.bilibili.com/abc",
        "https://b23.tv/",
        "https://b23.tv/a-b",
        "https://b23.tv/" + std::string(33, 'a'),
        "https://www.bilibili.com/bangumi/play/ss",
        "https://www.bilibili.com/bangumi/play/xx48923",
    };
    for (auto const& text : texts) EXPECT_TRUE(findLinks(text).empty()) << text;
}

// With a base given, classifyLink treats that address as one of the service's web hosts and
// compares its scheme, host and port. On the base, "/686127/favlist" is read as a favourites
// folder even without the "space." host. Without the base, or with any of its three parts changed,
// the same address is no link.
TEST(FindLinks, TheServiceBaseStandsForItsWebHosts) {
    std::string const base = "http://127.0.0.1:8080";
    auto video = classifyLink("http://127.0.0.1:8080/video/BV1MU411S74a/", base);
    ASSERT_TRUE(video);
    EXPECT_EQ(describe(*video), "video:BV1MU411S74a");
    auto fav = classifyLink("http://127.0.0.1:8080/686127/favlist?fid=9", base);
    ASSERT_TRUE(fav);
    EXPECT_EQ(describe(*fav), "favorites:686127/9");
    EXPECT_FALSE(classifyLink("http://127.0.0.1:8080/video/BV1MU411S74a/")) << "no base given";
    EXPECT_FALSE(classifyLink("http://127.0.0.1:9090/video/BV1MU411S74a/", base)) << "another port";
    EXPECT_FALSE(classifyLink("https://127.0.0.1:8080/video/BV1MU411S74a/", base)) << "another scheme";
}

// The filler repeats three fragments that each begin like a link but end too early, up to about 4
// MiB. The only real link comes last, so links.back() has to be that archive number.
TEST(FindLinks, MegabytesOfPasteInLinearTime) {
    // Pieces that begin like addresses over and over: each byte is looked at
    // a bounded number of times.
    std::string text;
    while (text.size() < (4u << 20)) text += "https://b23.tv/ bilibili.com/ av ";
    text += " av170001";
    auto links = findLinks(text);
    ASSERT_FALSE(links.empty());
    EXPECT_EQ(describe(links.back()), "video:av170001");
}

// Known pairs of archive number and BV id, checked in both directions. aidOf accepts "bv" in lower
// case. It refuses an empty string, ten characters after BV, a '2' where the id has '1' after BV,
// a last character '0' or 'l' where 'x' stood, and an "XV" prefix.
TEST(ArchiveNumbers, TheServicesVectorsBothWays) {
    std::pair<std::int64_t, std::string> const pairs[] = {
        {170001, "BV17x411w7KC"},
        {111298867365120, "BV1L9Uoa9EUx"},
        {1004871019, "BV16x4y1H7M1"},
        {643755790, "BV1bY4y1j7RA"},
        {305988942, "BV1aP411K7it"},
    };
    for (auto const& [aid, bvid] : pairs) {
        EXPECT_EQ(bvidOf(aid), bvid) << aid;
        EXPECT_EQ(aidOf(bvid), aid) << bvid;
    }
    EXPECT_EQ(aidOf("bv1L9Uoa9EUx"), 111298867365120) << "the letters BV in any case";
    for (std::string bad : {"", "BV1L9Uoa9EU", "BV2L9Uoa9EUx", "BV1L9Uoa9EU0", "BV1L9Uoa9EUl", "XV1L9Uoa9EUx"})
        EXPECT_FALSE(aidOf(bad)) << bad;
    // Archive numbers outside 1 to 2^51-1 give an empty id rather than an error: 0, -5 and 2^51
    // here. The round trip that follows steps x*3+7 from 1, so both small and very large numbers
    // are covered.
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1} << 51})
        EXPECT_EQ(bvidOf(bad), "") << bad;
    // Every number below 2^51 goes there and back.
    for (std::int64_t aid = 1; aid < (std::int64_t{1} << 51); aid = aid * 3 + 7) EXPECT_EQ(aidOf(bvidOf(aid)), aid);
}

}  // namespace
}  // namespace vd
