#include <gtest/gtest.h>

#include "service/answers.h"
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

DashStream coded(int id, std::int64_t bps, std::string url, int codecId, std::string codecs) {
    DashStream s = stream(id, bps, std::move(url), std::move(codecs));
    s.CodecID = codecId;
    return s;
}

TEST(ChooseStreams, TheCodecOrderPicksAFamilyThenItsHighestBandwidth) {
    std::vector<DashStream> const videos = {
        coded(80, 3000, "avc-hi", 7, "avc1.640032"),
        coded(80, 2000, "avc-lo", 7, "avc1.640032"),
        coded(80, 1500, "hevc", 12, "hev1.1.6.L150.90"),
        coded(80, 1200, "av1", 13, "av01.0.08M.08"),
        coded(64, 900, "720-avc", 7, "avc1.640028"),
        // No codec id: the family comes from the codec text.
        coded(64, 800, "720-hvc1", 0, "hvc1.1.6.L120.90"),
        coded(64, 700, "720-dv", 0, "dvh1.05.06"),
    };
    struct Case {
        std::string what;
        int qn;
        std::vector<std::string> order;
        std::string codec;  // the task's own pick
        std::string url;
        std::string key;
    };
    Case const cases[] = {
        {"no order: highest bandwidth", 80, {}, "", "avc-hi", "avc"},
        {"first family on offer", 80, {"av1", "hevc"}, "", "av1", "av1"},
        {"a family the tier lacks is passed over", 64, {"av1", "hevc"}, "", "720-hvc1", "hevc"},
        {"none of the order on offer: highest bandwidth", 64, {"av1"}, "", "720-avc", "avc"},
        {"the task's pick comes first", 80, {"av1"}, "hevc", "hevc", "hevc"},
        {"the task's pick not on offer: the order", 64, {"hevc"}, "av1", "720-hvc1", "hevc"},
        {"an unknown word picks nothing", 80, {"vp9"}, "", "avc-hi", "avc"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        StreamPrefs prefs;
        prefs.CodecOrder = c.order;
        prefs.Codec = c.codec;
        auto got = chooseStreams(c.qn, answer(videos, {stream(30280, 192000, "a")}), prefs);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->VideoURL, c.url);
        EXPECT_EQ(got->CodecKey, c.key);
        EXPECT_EQ(got->QN, c.qn);
    }
}

TEST(ChooseStreams, SoundByPreference) {
    PlayurlData d = answer({stream(80, 1, "v")}, {stream(30216, 64000, "64k"), stream(30280, 192000, "192k")});
    PlayurlData rich = d;
    rich.Dash->Dolby = DolbyBlock{2, {stream(30250, 768000, "atmos")}};
    rich.Dash->Flac = FlacBlock{true, stream(30251, 2000000, "flac")};
    PlayurlData dolbyOnly = d;
    dolbyOnly.Dash->Dolby = DolbyBlock{2, {stream(30250, 768000, "atmos")}};
    struct Case {
        std::string what;
        PlayurlData const& data;
        std::string pref;
        std::string url;
        std::string kind;
        int id;
    };
    Case const cases[] = {
        {"default: the ordinary list's best", rich, "", "192k", "aac", 30280},
        {"aac keeps the ordinary list", rich, "aac", "192k", "aac", 30280},
        {"best: lossless first", rich, "best", "flac", "flac", 30251},
        {"best without lossless: Dolby", dolbyOnly, "best", "atmos", "dolby", 30250},
        {"best with neither: the ordinary list", d, "best", "192k", "aac", 30280},
        {"dolby asked for", rich, "dolby", "atmos", "dolby", 30250},
        {"flac asked for but not offered: Dolby", dolbyOnly, "flac", "atmos", "dolby", 30250},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        StreamPrefs prefs;
        prefs.Audio = c.pref;
        auto got = chooseStreams(80, c.data, prefs);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->AudioURL, c.url);
        EXPECT_EQ(got->AudioKind, c.kind);
        EXPECT_EQ(got->AudioID, c.id);
    }
    auto offers = audioOffers(rich);
    std::vector<std::string> names;
    for (auto const& o : offers) names.push_back(o.Kind + ":" + o.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"flac:Hi-Res 无损", "dolby:杜比全景声", "aac:192K", "aac:64K"}));
}

TEST(ChooseStreams, AVideoWithoutSoundIsItsPictureAlone) {
    PlayurlData silent = answer({stream(80, 1000, "v")}, {});
    silent.Dash->Audio.reset();  // "audio": null
    silent.Timelength = 10000;
    auto got = chooseStreams(80, silent);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->VideoURL, "v");
    EXPECT_TRUE(got->AudioURLs.empty());
    EXPECT_EQ(got->AudioID, 0);
    EXPECT_EQ(got->AudioKind, "");
    EXPECT_EQ(got->AudioLen, 0);
    EXPECT_TRUE(audioOffers(silent).empty());
    StreamPrefs soundOnly;
    soundOnly.AudioOnly = true;
    auto none = chooseStreams(80, silent, soundOnly);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "该视频没有音轨");

    // Decoded from the service's spelling: null, absent and an empty list.
    struct Case {
        std::string body;
        bool silent;
    };
    Case const cases[] = {
        {R"({"code":0,"data":{"dash":{"video":[{"id":80,"baseUrl":"v","bandwidth":1}],"audio":null}}})", true},
        {R"({"code":0,"data":{"dash":{"video":[{"id":80,"baseUrl":"v","bandwidth":1}]}}})", true},
        {R"({"code":0,"data":{"dash":{"video":[{"id":80,"baseUrl":"v","bandwidth":1}],"audio":[]}}})", false},
    };
    for (auto const& [body, isSilent] : cases) {
        SCOPED_TRACE(body);
        auto play = playurlFromAnswer(false, body);
        ASSERT_TRUE(play) << play.error().text();
        auto chosen = chooseStreams(80, *play);
        if (isSilent) {
            ASSERT_TRUE(chosen) << chosen.error().text();
            EXPECT_TRUE(chosen->AudioURLs.empty());
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().text(), "没有可用的音频流") << "a list that is there but unusable";
        }
    }
}

TEST(ChooseStreams, TheSoundAloneNeedsNoPicture) {
    PlayurlData d = answer({}, {stream(30280, 192000, "a")}, 10000);
    d.Dash->Flac = FlacBlock{true, stream(30251, 2000000, "flac")};
    StreamPrefs prefs;
    prefs.AudioOnly = true;
    prefs.Audio = "best";
    auto got = chooseStreams(0, d, prefs);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->VideoURLs.empty());
    EXPECT_EQ(got->AudioKind, "flac");
    EXPECT_EQ(got->AudioLen, 10 * 2000000 / 8);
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
