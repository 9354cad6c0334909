// The link recogniser against RE2 running the two patterns it stands for,
// with the options the program used them with (Latin-1, so that case and
// word boundaries stay ASCII): the same match on every text, written and
// random.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "service/service.h"

namespace vd {
namespace {

RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

std::optional<std::string_view> re2Match(RE2 const& re, std::string_view text) {
    re2::StringPiece capture;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture)) return std::nullopt;
    return std::string_view(capture.data(), capture.size());
}

// The same capture, at the same place in the text.
void expectSameMatch(std::optional<std::string_view> ours, std::optional<std::string_view> theirs,
                     std::string_view text, char const* which) {
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << which << " on \"" << text << "\"";
    if (!ours) return;
    EXPECT_EQ(ours->data(), theirs->data()) << which << " on \"" << text << "\"";
    EXPECT_EQ(ours->size(), theirs->size()) << which << " on \"" << text << "\"";
}

class LinkPatterns : public ::testing::Test {
protected:
    void compare(std::string_view text) {
        expectSameMatch(findBvid(text), re2Match(bv_, text), text, "bv");
        expectSameMatch(findEpisodeDigits(text), re2Match(ep_, text), text, "ep");
    }

    RE2 const bv_{R"((?i)\b(BV[0-9A-Za-z]{10})\b)", latin1()};
    RE2 const ep_{R"((?i)ep(\d{4,}))", latin1()};
};

TEST_F(LinkPatterns, MatchLikeRe2OnWrittenTexts) {
    std::string const texts[] = {
        "",
        "BV1QdNneVETC",
        "bv1qdnnevetc",
        "bV1QdNneVETC?p=2",
        "https://www.bilibili.com/video/BV1QdNneVETC/?p=2",
        "BV1QdNneVETCx",
        "xBV1QdNneVETC",
        "_BV1QdNneVETC",
        "BV1QdNneVETC_",
        "BV1QdNneVET",
        "BVBV1QdNneVETC",
        "BV1QdNneVETC BV2QdNneVETC",
        "\xe3\x80\x90"
        "BV1QdNneVETC"
        "\xe3\x80\x91",
        "\xe9"
        "BV1QdNneVETC",
        "BV1QdNneVET\xe2\x84\xaa",
        "BV1QdNneVET\xc5\xbf",
        "bv-1QdNneVETC",
        "ep1234",
        "EP1234",
        "eP12345678901234567890",
        "ep123",
        "ep123 ep4567",
        "eep1234",
        "epep1234",
        "ep12ep3456",
        "deep2024",
        "e p1234",
        "ep\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
        "ss48923",
        "BV1QdNneVETx ep9999",
    };
    for (auto const& t : texts) compare(t);
}

TEST_F(LinkPatterns, MatchLikeRe2OnRandomTexts) {
    // Texts made of the bytes that matter to the patterns, so that near
    // misses are frequent; the seed is fixed so a failure repeats.
    std::string const alphabet = "bBvVeEpP0123456789QdNxyz_ -/?=\xe3\x80\x90\xc5\xbf";
    std::mt19937 rng(20240915);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int i = 0; i < 200000; ++i) {
        std::string text(length(rng), ' ');
        for (auto& c : text) c = alphabet[pick(rng)];
        compare(text);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace vd
