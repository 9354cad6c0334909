#include <gtest/gtest.h>

#include "service/service.h"

namespace vd {
namespace {

// The service's published test vectors.
TEST(WbiSign, MixinKeyAndSignatureVectors) {
    std::string const mixin = wbiMixinKey("7cd084941338484aae1ad9425b84077c", "4932caff0ff746eab6f01bf08b70ac45");
    EXPECT_EQ(mixin, "ea1db124af3c7062474693fa704f4ff8");

    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        std::int64_t wts;
        std::string query;
    };
    Case const cases[] = {
        {{{"foo", "114"}, {"bar", "514"}, {"zab", "1919810"}},
         1702204169,
         "bar=514&foo=114&wts=1702204169&zab=1919810&w_rid=8f6f2b5b3d485fe1886cec6a0be8c5d4"},
        {{{"aid", "2"}}, 1744823207, "aid=2&wts=1744823207&w_rid=a3cd246bd42c066932752b24694eaf0d"},
        {{{"foo", "114"}, {"bar", "514"}, {"hello", "世 界"}},
         1744823207,
         "bar=514&foo=114&hello=%E4%B8%96%20%E7%95%8C&wts=1744823207&w_rid=93acf59d85f74453e40cea00056c3daf"},
    };
    for (auto const& [params, wts, query] : cases) EXPECT_EQ(wbiSignedQuery(params, mixin, wts), query);
}

TEST(WbiSign, ValuesLoseTheCharactersTheServiceDropsAndTheRestIsEncoded) {
    std::string const signedQuery = wbiSignedQuery({{"q", "a!b'c(d)e*f&g=h/i~j"}}, "k", 1);
    EXPECT_TRUE(signedQuery.starts_with("q=abcdef%26g%3Dh%2Fi~j&wts=1&w_rid=")) << signedQuery;
}

TEST(WbiSign, KeysAreTheFileNamesOfTheNavAddresses) {
    EXPECT_EQ(wbiKeyOf("https://i0.hdslb.com/bfs/wbi/7cd084941338484aae1ad9425b84077c.png"),
              "7cd084941338484aae1ad9425b84077c");
    EXPECT_EQ(wbiKeyOf("4932caff0ff746eab6f01bf08b70ac45.png"), "4932caff0ff746eab6f01bf08b70ac45");
    EXPECT_EQ(wbiKeyOf(""), "");
}

}  // namespace
}  // namespace vd
