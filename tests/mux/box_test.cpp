#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mux/box.h"
#include "mux/file_io.h"
#include "mux/frag_reader.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using test::B;
using test::box;
using test::box64;
using test::fullBox;

template <typename T>
Result<T> decodeWhole(Bytes const& bytes, Result<T> (*decode)(BoxHeader const&, std::span<std::byte const>)) {
    ByteReader r(bytes);
    auto h = parseBoxHeader(r);
    if (!h) return tl::unexpected(h.error());
    return decode(*h, std::span<std::byte const>(bytes).subspan(h->HeaderLength));
}

template <typename T>
Bytes encoded(T const& b) {
    Bytes out;
    auto r = encode(b, out);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(out.size(), encodedSize(b));
    return out;
}

// Every 'ftyp', 'moov' and 'moof' of real ffmpeg output decodes and encodes
// back to the same bytes; this is what keeps 'trun' data offsets valid.
TEST(BoxLayer, RealStreamBoxesReencodeByteForByte) {
    for (char const* name : {"h264_sidx.m4s", "hevc_abs.m4s", "aac_sidx.m4s", "aac_abs_id2.m4s"}) {
        SCOPED_TRACE(name);
        Bytes const file = test::readFile(test::fixture(name));
        auto in = InputFile::open(test::fixture(name));
        ASSERT_TRUE(in) << in.error().text();
        std::uint64_t pos = 0;
        int typed = 0;
        while (pos < file.size()) {
            auto top = decodeBoxAt(*in, pos);
            ASSERT_TRUE(top) << top.error().text();
            Bytes const original(file.begin() + static_cast<std::ptrdiff_t>(pos),
                                 file.begin() + static_cast<std::ptrdiff_t>(pos + top->Header.Size));
            std::visit(
                [&](auto const& b) {
                    if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                        EXPECT_EQ(encoded(b), original) << "box @" << pos;
                        ++typed;
                    }
                },
                top->Box);
            pos += top->Header.Size;
        }
        EXPECT_GT(typed, 3);
    }
}

TEST(BoxLayer, HeaderChecks) {
    struct Case {
        char const* name;
        Bytes bytes;
        std::string error;  // empty: header is valid
        std::uint64_t size = 0;
        std::uint32_t headerLength = 0;
    };
    std::vector<Case> const cases = {
        {"32-bit size", B().u32(8).fourcc("free"), "", 8, 8},
        {"64-bit size", B().u32(1).fourcc("mdat").u64(1ull << 33), "", 1ull << 33, 16},
        {"size 0 runs to end of file", B().u32(0).fourcc("mdat"), "box size=0（延伸到文件尾）不支持"},
        {"32-bit size below its header", B().u32(7).fourcc("free"), "box free 的 size=7 小于头部长度 8"},
        {"64-bit size of 0", B().u32(1).fourcc("mdat").u64(0), "box mdat 的 size=0 小于头部长度 16"},
        {"64-bit size below its header", B().u32(1).fourcc("mdat").u64(15), "box mdat 的 size=15 小于头部长度 16"},
        {"nothing left", Bytes{}, kEndOfInput},
        {"cut inside the header", B().u32(8).u16(0), kUnexpectedEnd},
        {"cut inside the 64-bit size", B().u32(1).fourcc("mdat").u32(0), kUnexpectedEnd},
    };
    test::TempDir dir;
    for (auto const& [name, bytes, error, size, headerLength] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "h", bytes);
        auto in = InputFile::open(dir / "h");
        ASSERT_TRUE(in);
        auto h = readBoxHeader(*in, 0);
        if (error.empty()) {
            ASSERT_TRUE(h) << h.error().text();
            EXPECT_EQ(h->Size, size);
            EXPECT_EQ(h->HeaderLength, headerLength);
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().text(), error);
        }
    }
}

// Sizes in a damaged or hostile file must be refused before anything is
// allocated for them.
TEST(BoxLayer, RefusesSizesBeyondTheData) {
    struct Case {
        char const* name;
        Bytes bytes;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"moov of 1 TiB", B().u32(1).fourcc("moov").u64(1ull << 40).zeros(64),
         "box moov 大小 1099511627776 超过上限 67108864"},
        {"moof of 4 GiB", B().u32(0xFFFFFFF0).fourcc("moof").zeros(64), "box moof 大小 4294967280 超过上限 67108864"},
        {"child larger than its parent", box("moov", B().u32(64).fourcc("trak").zeros(8)),
         "解析 moov 失败: 子 box trak @0 大小 64 超出父 box"},
        {"trun claiming 4 billion samples", box("moof", box("traf", fullBox("trun", 0, 0x300, B().u32(0xFFFFFFFF)))),
         "解析 moof 失败: 解析 traf 失败: 解析 trun 失败: trun 声明 4294967295 个样本，数据只有 0 字节"},
        {"tfhd cut before its base_data_offset", box("moof", box("traf", fullBox("tfhd", 0, 1, B().u32(1).u32(0)))),
         "解析 moof 失败: 解析 traf 失败: 解析 tfhd 失败: box 数据不完整：需要 8 字节，只剩 4 字节"},
    };
    test::TempDir dir;
    for (auto const& [name, bytes, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "b", bytes);
        auto in = InputFile::open(dir / "b");
        ASSERT_TRUE(in);
        auto top = decodeBoxAt(*in, 0);
        ASSERT_FALSE(top);
        EXPECT_EQ(top.error().text(), error);
    }
}

// Both versions of the versioned boxes, the 64-bit header form, an unknown
// version, trailing bytes and a 'trun' without per-sample fields all survive
// a decode/encode cycle unchanged.
TEST(BoxLayer, VersionsAndUninterpretedBytesRoundTrip) {
    Bytes const moovBytes = box(
        "moov",
        test::cat({
            fullBox("mvhd", 1, 0, B().u64(1).u64(2).u32(90000).u64(1ull << 40).zeros(76).u32(7)),
            box("trak", test::cat({
                            fullBox("tkhd", 1, 3, B().u64(1).u64(2).u32(5).u32(0).u64(1ull << 35).zeros(60)),
                            box("mdia", test::cat({fullBox("mdhd", 2, 0, B().zeros(40)), box("hdlr", B().zeros(9))})),
                        })),
            box64("mvex", fullBox("trex", 0, 0, B().u32(5).u32(1).u32(0).u32(0).u32(0).u32(0xDEADBEEF))),
            box("udta", B().fourcc("abcd")),
        }));
    auto moov = decodeWhole<Moov>(moovBytes, decodeMoov);
    ASSERT_TRUE(moov) << moov.error().text();
    EXPECT_EQ(encoded(*moov), moovBytes);
    ASSERT_NE(moov->mvhd(), nullptr);
    EXPECT_EQ(moov->mvhd()->Duration, 1ull << 40);
    EXPECT_EQ(moov->mvhd()->NextTrackId, 7u);
    ASSERT_EQ(moov->traks().size(), 1u);
    EXPECT_EQ(moov->traks()[0]->tkhd()->TrackId, 5u);
    EXPECT_EQ(moov->traks()[0]->mdia()->mdhd(), nullptr) << "an mdhd of version 2 is not guessed at";
    ASSERT_EQ(moov->mvex()->trexes().size(), 1u);
    EXPECT_TRUE(moov->mvex()->LargeSize);

    Bytes const moofBytes =
        box("moof", test::cat({
                        fullBox("mfhd", 0, 0, B().u32(3)),
                        box("traf", test::cat({fullBox("tfhd", 0, 0x3B, B().u32(1).u64(99).u32(1).u32(2).u32(3).u32(4)),
                                               fullBox("tfdt", 0, 0, B().u32(4000)),
                                               fullBox("trun", 1, 0xF05, B().u32(2).u32(100).u32(7).zeros(32)),
                                               fullBox("trun", 0, 0x001, B().u32(1000000).u32(100))})),
                        box("traf", test::cat({fullBox("tfhd", 0, 0x20000, B().u32(2)),
                                               fullBox("tfdt", 1, 0, B().u64(1ull << 40)), box("senc", B().zeros(5))})),
                    }));
    auto moof = decodeWhole<Moof>(moofBytes, decodeMoof);
    ASSERT_TRUE(moof) << moof.error().text();
    EXPECT_EQ(encoded(*moof), moofBytes);
    ASSERT_EQ(moof->trafs().size(), 2u);
    EXPECT_EQ(moof->trafs()[0]->tfhd()->BaseDataOffset, 99u);
    EXPECT_EQ(moof->trafs()[1]->tfdt()->BaseMediaDecodeTime, 1ull << 40);

    // A field that no longer fits its version is an encoding error, not a
    // silently truncated time.
    moof->trafs()[0]->tfdt()->BaseMediaDecodeTime = 1ull << 32;
    Bytes out;
    auto r = encode(*moof, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "tfdt version 0 的时间值 4294967296 超出 32 位");
}

// Where the audio 'trak' lands among the video moov's children.
TEST(BoxLayer, AddTrakPlacement) {
    struct Case {
        std::vector<char const*> children;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {{"mvhd", "trak", "mvex"}, "mvhd trak TRAK mvex"},
        {{"mvhd", "trak", "trak", "udta", "mvex"}, "mvhd trak trak TRAK udta mvex"},
        {{"mvhd", "trak"}, "mvhd trak TRAK"},
        {{"trak", "mvex", "udta"}, "trak mvex udta TRAK"},
        {{"mvhd", "mvex"}, "mvhd mvex TRAK"},
    };
    for (auto const& [children, expected] : cases) {
        SCOPED_TRACE(expected);
        Bytes payload;
        for (char const* c : children) {
            std::string const type = c;
            Bytes const child = type == "trak" ? test::trak(1, 1000) : type == "mvhd" ? test::mvhd(2) : box(c, {});
            payload = test::cat({payload, child});
        }
        auto moov = decodeWhole<Moov>(box("moov", payload), decodeMoov);
        ASSERT_TRUE(moov) << moov.error().text();
        auto added = decodeWhole<Moov>(box("moov", test::trak(9, 1000)), decodeMoov);
        ASSERT_TRUE(added);
        moov->addTrak(*added->traks()[0]);
        std::string order;
        for (auto const& c : moov->Children) {
            if (!order.empty()) order += ' ';
            if (auto const* t = std::get_if<Trak>(&c)) {
                order += t->Children.empty() || std::get<Tkhd>(t->Children[0]).TrackId != 9 ? "trak" : "TRAK";
            } else if (std::holds_alternative<Mvhd>(c)) {
                order += "mvhd";
            } else if (std::holds_alternative<Mvex>(c)) {
                order += "mvex";
            } else {
                order += fourccText(std::get<RawBox>(c).Type);
            }
        }
        EXPECT_EQ(order, expected);
    }
}

}  // namespace
}  // namespace vd::mux
