/*
 * Checks pickQualities, which turns an answer's accepted quality codes, their descriptions and
 * DASH streams into one tier per code, highest first. Each tier gets a name, an availability and
 * reason, the figures of its chosen video stream, the best audio rate and a size estimate in whole
 * MiB. Estimates follow seconds × (video + audio bit/s) / 8 bytes. codecShort, which names a codec
 * string by its prefix, is checked too. The helpers video, audio and answer build the streams and
 * the PlayurlData those calls read, so each case states only the figures it tests.
 */
#include <gtest/gtest.h>

#include "service/service.h"

namespace vd {
namespace {

DashStream video(int id, std::int64_t bps, std::string codecs = "avc1.640032", int w = 1920, int h = 1080,
                 std::string fps = "30.000") {
    DashStream s;
    s.ID = id;
    s.Bandwidth = bps;
    s.Codecs = std::move(codecs);
    s.Width = w;
    s.Height = h;
    s.FrameRate = std::move(fps);
    s.BaseURL = "https://media.example/" + std::to_string(id) + "-" + std::to_string(bps);
    return s;
}

// All audio streams share id 30280 and differ only by bandwidth.
DashStream audio(std::int64_t bps, std::string url = "https://media.example/audio") {
    DashStream s;
    s.ID = 30280;
    s.Bandwidth = bps;
    s.Codecs = "mp4a.40.2";
    s.BaseURL = std::move(url);
    return s;
}

PlayurlData answer(std::vector<int> accept, std::vector<std::string> desc, std::vector<DashStream> v,
                   std::vector<DashStream> a) {
    PlayurlData d;
    d.AcceptQ = std::move(accept);
    d.AcceptDesc = std::move(desc);
    d.Dash = DashData{std::move(v), std::move(a)};
    return d;
}

TEST(PickQualities, ListsEveryTierWithAvailabilityAndReason) {
    auto d =
        answer({120, 116, 112, 80, 74, 64, 32, 16},
               {"超清 4K", "高清 1080P60", "高清 1080P+", "高清 1080P", "", "高清 720P", "清晰 480P"},
               {video(80, 2000000), video(64, 1000000, "hev1.1.6", 1280, 720), video(16, 300000, "av01.0", 640, 360)},
               {audio(128000)});
    // 600 s of video: the accepted codes list eight tiers but the descriptions only seven.
    auto q = pickQualities(600, d);

    struct Want {
        int qn;
        std::string name;
        bool available;
        std::string reason;
        std::int64_t estimate;
        std::string codec;
    };
    // 600 s × (2,000,000 + 128,000) / 8 bytes = 152.2 MiB, remainder dropped.
    Want const want[] = {
        {120, "4K", false, "需要大会员", 0, ""},     {116, "1080P60", false, "需要大会员", 0, ""},
        {112, "1080P+", false, "需要大会员", 0, ""}, {80, "1080P", true, "", 152, "H.264"},
        {74, "720P60", false, "需要登录", 0, ""},  // empty description: the fixed name
        {64, "720P", true, "", 80, "HEVC"},          {32, "480P", false, "需要登录", 0, ""},
        {16, "360P", true, "", 30, "AV1"},  // no description at that position
    };
    // For the other available tiers, 720P is 600 × 1,128,000 / 8 = 84,600,000 B, 80.7 MiB, giving
    // 80, and 360P is 600 × 428,000 / 8 = 32,100,000 B, 30.6 MiB, giving 30. Tiers without a
    // stream are unavailable: codes 112 and up need membership, the rest a login.
    ASSERT_EQ(q.size(), std::size(want));
    for (size_t i = 0; i < q.size(); ++i) {
        SCOPED_TRACE(want[i].qn);
        EXPECT_EQ(q[i].QN, want[i].qn);
        EXPECT_EQ(q[i].Name, want[i].name);
        EXPECT_EQ(q[i].Available, want[i].available);
        EXPECT_EQ(q[i].Unavailable, want[i].reason);
        EXPECT_EQ(q[i].EstimateMB, want[i].estimate);
        EXPECT_EQ(q[i].Codec, want[i].codec);
        // NeedsVIP holds for codes 112 and up whether or not a stream came back.
        EXPECT_EQ(q[i].NeedsVIP, want[i].qn >= 112);
        // Only tiers with a stream carry the audio rate; the others report 0.
        EXPECT_EQ(q[i].AudioBPS, want[i].available ? 128000 : 0);
    }
    EXPECT_EQ(q[3].Width, 1920);
    EXPECT_EQ(q[3].FPS, "30.000");
    EXPECT_EQ(q[5].Height, 720);
}

TEST(PickQualities, NamesAndOrderRules) {
    struct Case {
        std::string what;
        PlayurlData data;
        std::vector<std::pair<int, std::string>> want;  // qn, name in list order
    };
    // 超清 is stripped from "超清 4K" in the test above but survives behind 标清 here, so each prefix is
    // tried once, in a fixed order. With duplicate codes, both 64 tiers take the later
    // description, C.
    Case const cases[] = {
        {"prefixes stripped in order; a bare prefix leaves the fixed name",
         answer({80, 64, 32}, {"高清 清晰 1080P", "高清 ", "标清 超清 480P"}, {}, {}),
         {{80, "1080P"}, {64, "720P"}, {32, "超清 480P"}}},
        {"unknown code without description has no name", answer({99, 6}, {}, {}, {}), {{99, ""}, {6, "240P"}}},
        {"no accepted list: one tier per stream code, highest first",
         answer({}, {}, {video(32, 1), video(80, 1), video(64, 1), video(80, 2)}, {}),
         {{80, "1080P"}, {64, "720P"}, {32, "480P"}}},
        {"listed order is not trusted; duplicates stay; a later name wins",
         answer({64, 80, 64}, {"A", "B", "C"}, {}, {}),
         {{80, "B"}, {64, "C"}, {64, "C"}}},
        {"no dash block at all",
         [] {
             PlayurlData d;
             d.AcceptQ = {80};
             return d;
         }(),
         {{80, "1080P"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = pickQualities(60, c.data);
        ASSERT_EQ(q.size(), c.want.size());
        for (size_t i = 0; i < q.size(); ++i) {
            EXPECT_EQ(q[i].QN, c.want[i].first);
            EXPECT_EQ(q[i].Name, c.want[i].second);
        }
    }
}

TEST(PickQualities, TierFiguresComeFromTheHighestBandwidthStream) {
    struct Case {
        std::string what;
        std::vector<DashStream> streams;
        std::string codec;
        int width;
    };
    Case const cases[] = {
        {"codec plays no part",
         {video(80, 700000, "avc1.64"), video(80, 900000, "hev1.1", 1280), video(80, 800000, "av01.0")},
         "HEVC",
         1280},
        {"equal bandwidth: the first listed",
         {video(80, 900000, "av01.0", 1000), video(80, 900000, "avc1.64", 2000)},
         "AV1",
         1000},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto q = pickQualities(10, answer({80}, {}, c.streams, {}));
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].Codec, c.codec);
        EXPECT_EQ(q[0].Width, c.width);
    }
}

TEST(PickQualities, Estimates) {
    struct Case {
        std::int64_t duration;
        std::vector<DashStream> audioStreams;
        std::int64_t videoBps;
        std::int64_t want;
    };
    // The two audio streams give 152, the same as 128,000 alone. With 64,000 the result would be
    // 600 × 2,064,000 / 8 = 154,800,000 B, giving 147, so the best audio is the one used.
    Case const cases[] = {
        {600, {audio(128000), audio(64000)}, 2000000, 152},
        {0, {audio(128000)}, 2000000, 0},
        {-5, {audio(128000)}, 2000000, 0},
        {600, {}, 2000000, 143},  // video alone: 150,000,000 B / 1 MiB
        // Figures that overflow 64 bits saturate instead of wrapping.
        {1 << 30, {}, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() / 1048576},
    };
    for (auto const& [duration, audios, bps, want] : cases) {
        auto q = pickQualities(duration, answer({80}, {}, {video(80, bps)}, audios));
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].EstimateMB, want) << duration << " s, " << bps << " bit/s";
    }
}

TEST(PickQualities, EachTierListsItsCodecFamiliesAndFollowsTheOrder) {
    auto family = [](int id, std::int64_t bps, int codecId, std::string codecs) {
        DashStream s = video(id, bps, std::move(codecs));
        s.CodecID = codecId;
        return s;
    };
    // Tier 80 has one AVC, two HEVC and one AV1 stream; tier 64 has only AVC.
    PlayurlData d = answer({80, 64}, {},
                           {family(80, 2000000, 7, "avc1.640032"), family(80, 1000000, 12, "hev1.1.6"),
                            family(80, 800000, 13, "av01.0.08M"), family(80, 1500000, 12, "hev1.1.6"),
                            family(64, 900000, 7, "avc1.640028")},
                           {audio(128000)});
    auto plain = pickQualities(600, d);
    ASSERT_EQ(plain.size(), 2u);
    std::vector<std::string> offered;
    for (auto const& c : plain[0].Codecs) offered.push_back(c.Key + ":" + std::to_string(c.VideoBPS));
    // Each family is represented by its highest-bandwidth stream, so HEVC shows 1,500,000 rather
    // than 1,000,000.
    EXPECT_EQ(offered, (std::vector<std::string>{"avc:2000000", "hevc:1500000", "av1:800000"}));
    // 600 × 1,628,000 / 8 = 122,100,000 B, which gives 116 MiB.
    EXPECT_EQ(plain[0].Codecs[1].EstimateMB, 600 * (1500000 + 128000) / 8 / 1048576);
    // Without a preferred order, the tier's own figures stay those of its highest-bandwidth
    // stream, AVC at 2,000,000.
    EXPECT_EQ(plain[0].Codec, "H.264");
    EXPECT_EQ(plain[1].Codecs.size(), 1u);

    StreamPrefs prefs;
    prefs.CodecOrder = {"av1", "hevc"};
    auto ordered = pickQualities(600, d, prefs);
    EXPECT_EQ(ordered[0].Codec, "AV1") << "the tier's figures are the stream the order picks";
    EXPECT_EQ(ordered[0].VideoBPS, 800000);
    EXPECT_EQ(ordered[1].Codec, "H.264") << "a tier without the families keeps its best";
}

TEST(CodecShort, NamesByPrefixCaseSensitively) {
    std::pair<std::string, std::string> const cases[] = {
        {"avc1.640032", "H.264"},   {"hev1.1.6.L150.90", "HEVC"}, {"hvc1.2.4", "HEVC"}, {"av01.0.08M.08", "AV1"},
        {"mp4a.40.2", "mp4a.40.2"}, {"AVC1.64", "AVC1.64"},       {"av1", "av1"},       {"", ""},
    };
    // The lower-case prefixes avc1, hev1, hvc1 and av01 are named. Other strings, including upper
    // case, audio codecs, av1 and the empty string, come back unchanged.
    for (auto const& [in, want] : cases) EXPECT_EQ(codecShort(in), want) << in;
}

}  // namespace
}  // namespace vd
