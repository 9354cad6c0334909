/*
 * Checks the platform layer's digest and public-key encryption: MD5 against fixed known digests,
 * and RSA-OAEP with SHA-256 for its block size, its randomness and what it refuses. Inputs reach
 * the functions as byte spans made by bytesOf, and digests are compared as the lowercase hex that
 * hexOf builds.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"
#ifdef _WIN32
#include "support/wine_browser.h"
#endif

namespace vd {
namespace {

// Views the string's own bytes without copying; the span is valid only while that string lives,
// which for each call here is at least the full expression.
std::span<std::uint8_t const> bytesOf(std::string_view s) {
    return {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
}

// Two lowercase digits per byte, high nibble first: byte 0x4f gives '4' from 0x4f >> 4 and 'f'
// from 0x4f & 15.
std::string hexOf(std::span<std::uint8_t const> b) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (auto c : b) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

TEST(Crypto, Md5Vectors) {
    std::pair<std::string, std::string> const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    // The input's size, not the input, is printed on failure, since one input is a thousand
    // characters long.
    for (auto const& [in, want] : cases) EXPECT_EQ(hexOf(platform::md5(bytesOf(in))), want) << in.size();
}

TEST(Crypto, RsaOaepGivesOneBlockOfTheKeySizeAndRefusesNoKey) {
#ifdef _WIN32
    // Wine's bcrypt answers RSA with OAEP padding, and unpadded RSA, with
    // STATUS_NOT_IMPLEMENTED; Windows has had both since Vista.
    if (test::underWine()) GTEST_SKIP() << "wine's bcrypt does not implement OAEP padding";
#endif
    // The 1024-bit modulus of the video service's published key.
    std::string const hex =
        "cb81dd8e02470656da04dd38544446e2a3412051cfe9adc6a330a5ef90228509684960970b91c3360ca29c49e1690ff8fa068cb9dfc6"
        "179d1e9585cb9424e847db1ef59f33e37dd4dca8ccfb7631ee9b4a92640d00c8204300152a0ab7cd802889d3445aec69918fe6022b5349"
        "12e7b095be3424dad1ba81145e969b533181f1";
    std::vector<std::uint8_t> modulus;
    // Two hex digits make one byte, so 256 digits yield the 128 bytes checked next; the i + 1
    // bound would skip a trailing odd digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        modulus.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(modulus.size(), 128u);
    // The exponent 65537, big-endian like the modulus.
    std::vector<std::uint8_t> const exponent = {0x01, 0x00, 0x01};
    auto sealed = platform::rsaOaepSha256(modulus, exponent, bytesOf("refresh_1684466082562"));
    ASSERT_TRUE(sealed) << sealed.error().text();
    // One OAEP block is as long as the modulus, whatever the input's length.
    EXPECT_EQ(sealed->size(), 128u);
    auto again = platform::rsaOaepSha256(modulus, exponent, bytesOf("refresh_1684466082562"));
    ASSERT_TRUE(again);
    EXPECT_NE(*sealed, *again) << "OAEP is randomised";

    // An empty modulus gives an error, not a block.
    EXPECT_FALSE(platform::rsaOaepSha256({}, exponent, bytesOf("x")));
    // More than one block can hold.
    EXPECT_FALSE(platform::rsaOaepSha256(modulus, exponent, bytesOf(std::string(200, 'x'))));
}

}  // namespace
}  // namespace vd
