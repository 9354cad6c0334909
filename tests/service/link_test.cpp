#include <limits>

#include <gtest/gtest.h>

#include "service/service.h"

namespace vd {
namespace {

constexpr char unrecognised[] = "无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）";

TEST(ParseLink, RecognisesVideosAndEpisodes) {
    struct Case {
        std::string text;
        std::string kind;
        std::string bvid;
        std::int64_t epid;
    };
    constexpr auto maxId = std::numeric_limits<std::int64_t>::max();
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
    for (auto const& [text, kind, bvid, epid] : cases) {
        auto got = ParseLink(text);
        ASSERT_TRUE(got) << text << ": " << got.error().text();
        EXPECT_EQ(kindName(got->Kind), kind) << text;
        EXPECT_EQ(got->BVID, bvid) << text;
        EXPECT_EQ(got->EPID, epid) << text;
    }
}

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

TEST(ParseLink, FindsAnIdAtTheEndOfMegabytesOfText) {
    std::string text(4 << 20, 'a');
    for (size_t i = 0; i < text.size(); i += 3) text[i] = ' ';
    text += " ep4242";
    auto got = ParseLink(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->EPID, 4242);
}

}  // namespace
}  // namespace vd
