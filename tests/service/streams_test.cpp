#include <gtest/gtest.h>

#include "service/service.h"

namespace vd {
namespace {

DashStream stream(int id, std::int64_t bps, std::string url, std::string codecs = "avc1.64") {
    DashStream s;
    s.ID = id;
    s.Bandwidth = bps;
    s.BaseURL = std::move(url);
    s.Codecs = std::move(codecs);
    s.Width = id * 10;
    s.Height = id;
    return s;
}

PlayurlData answer(std::vector<DashStream> v, std::vector<DashStream> a, std::int64_t timelength = 0) {
    PlayurlData d;
    d.Dash = DashData{std::move(v), std::move(a)};
    d.Timelength = timelength;
    return d;
}

TEST(ChooseStreams, PicksTheRequestedTierOrFallsBackToTheBest) {
    std::vector<DashStream> const videos = {stream(64, 900, "v64"), stream(80, 1000, "v80a", "av01.0"),
                                            stream(80, 3000, "v80b", "hev1.1"), stream(80, 3000, "v80c"),
                                            stream(16, 100, "v16")};
    struct Case {
        int requested;
        int qn;
        std::string url;
    };
    Case const cases[] = {
        {64, 64, "v64"},   {80, 80, "v80b"},  // highest bandwidth; on a tie the first listed
        {120, 80, "v80b"},                    // not on offer: the best tier instead, no error
        {0, 80, "v80b"},   {16, 16, "v16"},
    };
    for (auto const& [requested, qn, url] : cases) {
        auto got = chooseStreams(requested, answer(videos, {stream(30280, 192000, "a")}));
        ASSERT_TRUE(got) << requested << ": " << got.error().text();
        EXPECT_EQ(got->QN, qn) << requested;
        EXPECT_EQ(got->VideoURL, url) << requested;
        EXPECT_EQ(got->Width, qn * 10) << requested;
    }
    auto got = chooseStreams(80, answer(videos, {stream(30280, 192000, "a")}));
    EXPECT_EQ(got->Codec, "HEVC");
}

TEST(ChooseStreams, AudioIsTheFirstOfTheStrictlyHighestBandwidth) {
    struct Case {
        std::vector<DashStream> audio;
        std::string url;  // empty: refused
    };
    Case const cases[] = {
        {{stream(30232, 132000, "first"), stream(30232, 132000, "second")}, "first"},
        {{stream(30216, 64000, "low"), stream(30280, 192000, "high"), stream(30232, 132000, "mid")}, "high"},
        {{stream(30216, 0, "zero"), stream(30216, -5, "negative")}, ""},
        {{}, ""},
        {{stream(30280, 192000, ""), stream(30232, 132000, "usable")}, ""},  // the pick has no address
    };
    for (auto const& [audios, url] : cases) {
        auto got = chooseStreams(80, answer({stream(80, 1, "v")}, audios));
        if (url.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "没有可用的音频流");
        } else {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->AudioURL, url);
            EXPECT_EQ(got->AudioURLs, std::vector<std::string>{url});
        }
    }
}

TEST(ChooseStreams, RefusesPreviewsAndAnswersWithoutVideo) {
    PlayurlData preview = answer({stream(80, 1, "v")}, {stream(30280, 1, "a")});
    preview.IsPreview = 1;
    PlayurlData noDash;
    PlayurlData noVideo = answer({}, {stream(30280, 1, "a")});
    PlayurlData otherPreviewValue = answer({stream(80, 1, "v")}, {stream(30280, 1, "a")});
    otherPreviewValue.IsPreview = 2;

    EXPECT_EQ(chooseStreams(80, preview).error().text(), "这是试看片段（完整剧集需要大会员），已拒绝下载");
    EXPECT_EQ(chooseStreams(80, noDash).error().text(), "该档位无法获取（可能需要登录或大会员）");
    EXPECT_EQ(chooseStreams(80, noVideo).error().text(), "该档位无法获取（可能需要登录或大会员）");
    EXPECT_TRUE(chooseStreams(80, otherPreviewValue));
}

TEST(ChooseStreams, SizeEstimatesFromTheDuration) {
    struct Case {
        std::int64_t timelength;
        std::int64_t videoLen;
        std::int64_t audioLen;
    };
    Case const cases[] = {
        {1500, 1000000, 16000},  // 1 s × 8,000,000 / 8; 1 s × 128,000 / 8
        {999, 0, 0},
        {0, 0, 0},
        {60000, 60000000, 960000},
    };
    for (auto const& [timelength, videoLen, audioLen] : cases) {
        auto got = chooseStreams(80, answer({stream(80, 8000000, "v")}, {stream(30280, 128000, "a")}, timelength));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->VideoLen, videoLen) << timelength;
        EXPECT_EQ(got->AudioLen, audioLen) << timelength;
        EXPECT_EQ(got->VideoBPS, 8000000);
        EXPECT_EQ(got->AudioBPS, 128000);
    }
}

TEST(UrlsOf, BaseFirstThenDistinctBackups) {
    struct Case {
        std::string base;
        std::vector<std::string> backups;
        std::vector<std::string> want;
    };
    Case const cases[] = {
        {"a", {"b", "a", "", "c", "b"}, {"a", "b", "c"}},
        {"", {"b", "", "b"}, {"b"}},
        {"", {}, {}},
        {"a", {}, {"a"}},
    };
    for (auto const& [base, backups, want] : cases) {
        DashStream s;
        s.BaseURL = base;
        s.BackupURL = backups;
        EXPECT_EQ(urlsOf(s), want) << base;
    }
}

}  // namespace
}  // namespace vd
