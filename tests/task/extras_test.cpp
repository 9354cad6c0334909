/*
 * Unit tests for `inflateMaybe` and `refererFor`. The first test runs a table of inputs through
 * `inflateMaybe`. The compressed inputs come from `test::deflateWith`, whose window-bits argument
 * follows zlib's convention: 15 for zlib, 16+15 for gzip, -15 for raw deflate. Broken, truncated
 * and empty inputs must come back unchanged. The bomb test checks that a huge expansion is given
 * back as the compressed input. The referer test builds tasks by hand and checks the page address
 * given for each kind.
 */
#include <gtest/gtest.h>

#include "support/deflate.h"
#include "task/extras.h"
#include "task/pipeline.h"

namespace vd {
namespace {

TEST(InflateMaybe, KnownCompressionsAndPlainText) {
    std::string const xml = "<?xml version=\"1.0\"?><i><d p=\"1\">你好</d></i>";
    std::string const bare = "<i><d p=\"1\">bare</d></i>";
    struct Case {
        char const* name;
        std::string in;
        std::string out;
    };
    Case const cases[] = {
        {"xml as is", xml, xml},
        {"gzip", test::deflateWith(xml, 16 + 15), xml},
        {"zlib", test::deflateWith(xml, 15), xml},
        {"raw deflate", test::deflateWith(xml, -15), xml},
        {"two junk bytes then raw deflate", "\x78\x9c" + test::deflateWith(bare, -15), bare},
        {"plain without declaration", bare, bare},
        // A stream that decodes to its end counts, whatever follows it.
        {"zlib with a bad checksum",
         [&] {
             std::string z = test::deflateWith(xml, 15);
             // The last byte of a zlib stream is part of its Adler-32 trailer, so flipping bits
             // there breaks only the checksum and leaves the deflate data whole.
             z.back() = static_cast<char>(z.back() ^ 0x55);
             return z;
         }(),
         xml},
        {"raw deflate and a line break", test::deflateWith(xml, -15) + "\n", xml},
        {"two gzip members", test::deflateWith(xml, 16 + 15) + test::deflateWith(bare, 16 + 15), xml + bare},
        {"gzip and junk after it", test::deflateWith(bare, 16 + 15) + "junk",
         test::deflateWith(bare, 16 + 15) + "junk"},
        {"broken gzip", std::string("\x1f\x8b\x08garbage"), std::string("\x1f\x8b\x08garbage")},
        {"truncated zlib", test::deflateWith(xml, 15).substr(0, 10), test::deflateWith(xml, 15).substr(0, 10)},
        {"empty", "", ""},
    };
    // Each failure is printed with its case name, so a failing row can be found.
    for (auto const& [name, in, out] : cases) EXPECT_EQ(inflateMaybe(in), out) << name;
}

TEST(InflateMaybe, ABombIsNotInflatedWhole) {
    // 512 MiB of zeros compress to about half a megabyte.
    std::string const bomb = test::deflateZeros(512u << 20, -15);
    // The input is 512 << 20 = 536,870,912 bytes of zeros once inflated.
    EXPECT_EQ(inflateMaybe(bomb), bomb) << "left as it came";
}

TEST(Referer, ItemPages) {
    net::Client net;
    ServiceClient svc(net, "", nullptr);
    Task v;
    v.Kind = ItemKind::Video;
    v.BVID = "BV1xx411c7mD";
    EXPECT_EQ(refererFor(svc, v), "https://www.bilibili.com/video/BV1xx411c7mD/");
    Task e;
    // A bangumi item is addressed by its `EPID`, and a video by its `BVID`.
    e.Kind = ItemKind::Bangumi;
    e.EPID = 345;
    EXPECT_EQ(refererFor(svc, e), "https://www.bilibili.com/bangumi/play/ep345");
}

}  // namespace
}  // namespace vd
