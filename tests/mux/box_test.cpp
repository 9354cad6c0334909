/*
 * Tests the MP4 box layer: it decodes box headers, whole boxes and typed box trees, then encodes
 * them again and compares bytes. Each test builds bytes with the test helpers or reads a fixture
 * file. It then decodes them through readBoxHeader, decodeBoxAt, readInit or a per-type decoder,
 * and checks the typed fields, the exact error text, or that encode gives back the same bytes.
 * Error texts are compared in full, including the nested parent context prefixes, so a change to
 * any message or to the nesting order breaks these tests.
 */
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
    // The payload span starts HeaderLength bytes in, so a 64-bit header (16 bytes) and a plain one
    // (8 bytes) both reach the decoder at the first payload byte.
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
// back to the same bytes; this is what keeps 'trun' data offsets valid, and
// the sample entries (dfLa and dec3 typed among them) whole.
TEST(BoxLayer, RealStreamBoxesReencodeByteForByte) {
    for (char const* name :
         {"h264_sidx.m4s", "hevc_abs.m4s", "aac_sidx.m4s", "aac_abs_id2.m4s", "flac_frag.m4s", "eac3_frag.m4s"}) {
        SCOPED_TRACE(name);
        Bytes const file = test::readFile(test::fixture(name));
        auto in = InputFile::open(test::fixture(name));
        ASSERT_TRUE(in) << in.error().text();
        // pos walks top-level boxes one after another; typed counts how many of them decoded to a
        // typed record rather than to the empty alternative.
        std::uint64_t pos = 0;
        int typed = 0;
        while (pos < file.size()) {
            auto top = decodeBoxAt(*in, pos);
            ASSERT_TRUE(top) << top.error().text();
            // The box's exact source bytes, from its start through Header.Size, which is what a
            // byte-for-byte re-encode must reproduce.
            Bytes const original(file.begin() + static_cast<std::ptrdiff_t>(pos),
                                 file.begin() + static_cast<std::ptrdiff_t>(pos + top->Header.Size));
            std::visit(
                [&](auto const& b) {
                    // std::monostate marks a box the decoder did not type; it has nothing to
                    // encode, so it is passed over and not counted.
                    if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, std::monostate>) {
                        EXPECT_EQ(encoded(b), original) << "box @" << pos;
                        ++typed;
                    }
                },
                top->Box);
            // Advancing by the header's own size visits each top-level box exactly once; a size
            // that overran the file would already have failed decodeBoxAt above.
            pos += top->Header.Size;
        }
        // More than three typed boxes per file makes sure the loop really exercised typed decoding
        // and did not just skip untyped boxes.
        EXPECT_GT(typed, 3);
    }
}

// ffmpeg's own FLAC and E-AC-3 entries read as typed records, so the round
// trip above went through their descriptions, not around them.
TEST(BoxLayer, RealSoundEntriesAreTyped) {
    for (char const* name : {"flac_frag.m4s", "eac3_frag.m4s"}) {
        SCOPED_TRACE(name);
        auto in = InputFile::open(test::fixture(name));
        ASSERT_TRUE(in);
        auto init = readInit(*in);
        ASSERT_TRUE(init) << init.error().text();
        // The first trak's stsd; its first child is the sound sample entry under test.
        Stsd* stsd = init->moov.traks().at(0)->stsd();
        ASSERT_NE(stsd, nullptr);
        auto* entry = std::get_if<AudioSampleEntry>(&stsd->Children.at(0));
        ASSERT_NE(entry, nullptr);
        if (entry->Type == fourcc("fLaC")) {
            ASSERT_NE(entry->dfla(), nullptr);
            // A FLAC STREAMINFO metadata block holds 34 bytes of data.
            EXPECT_EQ(entry->dfla()->Blocks.at(0).Data.size(), 34u);
        } else {
            EXPECT_EQ(entry->Type, fourcc("ec-3"));
            ASSERT_FALSE(entry->Children.empty());
            // The two fixtures are the FLAC and E-AC-3 ones, so any entry that is not fLaC must be
            // ec-3, with dec3 as its first child, describing one substream.
            EXPECT_EQ(std::get<Dec3>(entry->Children[0]).Substreams.size(), 1u);
        }
    }
}

TEST(BoxLayer, HeaderChecks) {
    struct Case {
        char const* name;
        Bytes bytes;
        std::string error;  // empty: header is valid
        // size and headerLength are only checked when error is empty; failing cases leave them at
        // 0.
        std::uint64_t size = 0;
        std::uint32_t headerLength = 0;
    };
    // A 32-bit size of 1 means a 64-bit size follows the type, making the header 16 bytes; a size
    // of 0 is refused. Each size is checked against its own header length, so 7 fails against 8
    // and 15 fails against 16.
    std::vector<Case> const cases = {
        {"32-bit size", B().u32(8).fourcc("free"), "", 8, 8},
        {"64-bit size", B().u32(1).fourcc("mdat").u64(1ull << 33), "", 1ull << 33, 16},
        {"size 0 runs to end of file", B().u32(0).fourcc("mdat"), "box size=0（延伸到文件尾）不支持"},
        {"32-bit size below its header", B().u32(7).fourcc("free"), "box free 的 size=7 小于头部长度 8"},
        {"64-bit size of 0", B().u32(1).fourcc("mdat").u64(0), "box mdat 的 size=0 小于头部长度 16"},
        {"64-bit size below its header", B().u32(1).fourcc("mdat").u64(15), "box mdat 的 size=15 小于头部长度 16"},
        {"nothing left", Bytes{}, kEndOfInput},
        {"cut inside the header", B().u32(8).u16(0), "输入文件不完整：box 头 @0 被截断"},
        {"cut inside the 64-bit size", B().u32(1).fourcc("mdat").u32(0), "输入文件不完整：box 头 @0 被截断"},
    };
    test::TempDir dir;
    // Each case overwrites the same file, and readBoxHeader always starts at offset 0.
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
    // The cap in these messages is 67108864 bytes (64 MiB). The 4 GiB moof uses a plain 32-bit
    // size, so the cap applies to both header forms. The trak claims 64 bytes inside a moov
    // payload of only 16. trun flags 0x300 ask for 8 bytes per sample (duration and size) but no
    // sample data follows. tfhd flag 0x1 asks for an 8-byte base_data_offset after the track ID,
    // and only 4 bytes follow.
    std::vector<Case> const cases = {
        {"moov of 1 TiB", B().u32(1).fourcc("moov").u64(1ull << 40).zeros(64),
         "box moov 大小 1099511627776 超过上限 67108864"},
        {"moof of 4 GiB", B().u32(0xFFFFFFF0).fourcc("moof").zeros(64), "box moof 大小 4294967280 超过上限 67108864"},
        {"child larger than its parent", box("moov", B().u32(64).fourcc("trak").zeros(8)),
         "解析 moov 失败: 子 box trak @0 大小 64 超出父 box"},
        {"trun claiming 4 billion samples", box("moof", box("traf", fullBox("trun", 0, 0x300, B().u32(0xFFFFFFFF)))),
         "解析 moof 失败: 解析 traf 失败: trun 声明 4294967295 个样本，数据只有 0 字节"},
        {"tfhd cut before its base_data_offset", box("moof", box("traf", fullBox("tfhd", 0, 1, B().u32(1).u32(0)))),
         "解析 moof 失败: 解析 traf 失败: tfhd 不完整：需要 8 字节，只剩 4 字节"},
    };
    test::TempDir dir;
    for (auto const& [name, bytes, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "b", bytes);
        auto in = InputFile::open(dir / "b");
        ASSERT_TRUE(in);
        auto top = decodeBoxAt(*in, 0);
        ASSERT_FALSE(top);
        // The message must name the offending size before any storage for it is made, so each case
        // fails at decodeBoxAt rather than later.
        EXPECT_EQ(top.error().text(), error);
    }
}

// Both versions of the versioned boxes, the 64-bit header form, an unknown
// version, trailing bytes and a 'trun' without per-sample fields all survive
// a decode/encode cycle unchanged.
TEST(BoxLayer, VersionsAndUninterpretedBytesRoundTrip) {
    // mvhd version 1 uses 64-bit times; the 76 zero bytes cover the fields between duration and
    // next_track_ID, which is 7. tkhd version 1 carries track ID 5 and a 64-bit duration. The trex
    // has one 32-bit word beyond its five fields, mvex uses the 16-byte header form, and udta is
    // an untyped box.
    Bytes const moovBytes =
        box("moov",
            test::cat({
                fullBox("mvhd", 1, 0, B().u64(1).u64(2).u32(90000).u64(1ull << 40).zeros(76).u32(7)),
                box("trak",
                    test::cat({
                        fullBox("tkhd", 1, 3, B().u64(1).u64(2).u32(5).u32(0).u64(1ull << 35).zeros(60)),
                        box("mdia", test::cat({fullBox("mdhd", 2, 0, B().zeros(40)), box("hdlr", B().u8(1).zeros(8))})),
                    })),
                box64("mvex", fullBox("trex", 0, 0, B().u32(5).u32(1).u32(0).u32(0).u32(0).u32(0xDEADBEEF))),
                box("udta", B().fourcc("abcd")),
            }));
    // The round trip must reproduce every one of these bytes, including the unknown-version boxes
    // and the trailing word, which the decoder has to keep as opaque bytes.
    auto moov = decodeWhole<Moov>(moovBytes, decodeMoov);
    ASSERT_TRUE(moov) << moov.error().text();
    EXPECT_EQ(encoded(*moov), moovBytes);
    ASSERT_NE(moov->mvhd(), nullptr);
    EXPECT_EQ(moov->mvhd()->Duration, 1ull << 40);
    EXPECT_EQ(moov->mvhd()->NextTrackId, 7u);
    ASSERT_EQ(moov->traks().size(), 1u);
    EXPECT_EQ(moov->traks()[0]->tkhd()->TrackId, 5u);
    // A box whose version the decoder does not know is kept as raw bytes, so its typed accessor
    // returns null while the re-encode still matches.
    EXPECT_EQ(moov->traks()[0]->mdia()->mdhd(), nullptr) << "an mdhd of version 2 is not guessed at";
    EXPECT_EQ(moov->traks()[0]->mdia()->hdlr(), nullptr) << "nor an hdlr of version 1";
    ASSERT_EQ(moov->mvex()->trexes().size(), 1u);
    EXPECT_TRUE(moov->mvex()->LargeSize);

    // tfhd flags 0x3B give base_data_offset (99), sample_description_index and the three defaults,
    // six fields in all. The version 1 trun with flags 0xF05 has data_offset 100,
    // first_sample_flags 7, then two samples of four 4-byte fields each (32 bytes). The second
    // trun has only data_offset, so its sample count of 1000000 brings no per-sample bytes. The
    // second traf uses default-base-is-moof (0x20000), a version 1 tfdt and an untyped senc.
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
    // encode must report the overflow instead of writing the low 32 bits, which would be 0.
    EXPECT_EQ(r.error().text(), "tfdt version 0 的时间值 4294967296 超出 32 位");
}

// The types of the boxes in a sample entry, in order.
template <typename Entry>
std::vector<std::string> childTypes(Entry const& e) {
    // Each child is either a typed record or a RawBox, and both carry Type, so one generic lambda
    // reads the fourcc off whichever alternative is held.
    std::vector<std::string> out;
    for (auto const& c : e.Children) out.push_back(std::visit([](auto const& b) { return fourccText(b.Type); }, c));
    return out;
}

// Every sample entry and configuration box a track may carry, typed here or
// not, decodes and encodes back to the same bytes, and the typed ones read
// as they were written.
TEST(BoxLayer, SampleEntriesRoundTrip) {
    using test::cat;
    // elst version 0 entries are 12 bytes each: segment duration, media time and a 16.16 rate of
    // 0x10000. The first entry has media time 0xFFFFFFFF and duration 1000; the second has
    // duration 5000 and media time 1024.
    Bytes const edts = box("edts", fullBox("elst", 0, 0,
                                           B().u32(2)
                                               .u32(1000)
                                               .u32(0xFFFFFFFF)  // an empty edit: a delay
                                               .u32(0x10000)
                                               .u32(5000)
                                               .u32(1024)
                                               .u32(0x10000)));
    // The dvh1 entry mixes typed configuration boxes with an unknown zzzz box, then four stray
    // zero bytes that no box header accounts for; these must be kept as the entry's Tail.
    Bytes const video = test::trakWithEntries(
        1, 90000, "vide",
        {
            test::visualEntry(
                "dvh1", cat({box("hvcC", B().u8(1).zeros(22)), test::dvConfig("dvcC", 8, 6, true, false, true, 1),
                             box("colr", B().fourcc("nclx").u16(9).u16(16).u16(9).u8(0)), box("mdcv", B().zeros(24)),
                             box("clli", B().u16(1000).u16(400)), box("pasp", B().u32(4).u32(3)),
                             box("zzzz", B().fourcc("abcd")), B().u32(0)})),  // four zero bytes after the last box
            test::visualEntry("hev1", box("hvcC", B().zeros(23))),
            test::visualEntry(
                "dav1", cat({box("av1C", B().u32(0x81000c00)), test::dvConfig("dvvC", 10, 9, true, false, true, 2)})),
            test::visualEntry("vp09", box("vpcC", B().zeros(12))),  // a codec not typed here at all
        },
        edts);
    // E-AC-3 with two independent substreams, the first with a dependent
    // one (and so a whole chan_loc), then the extension bytes.
    Bytes const dec3 = box("dec3", B().u16((640 << 3) | 1).u24(0x200F02).u8(0x02).u24(0x200F00).u16(0x0110));
    // mp4a is built with sound entry version 1; the last check below expects it to stay an untyped
    // RawBox.
    Bytes const audio = test::trakWithEntries(
        2, 48000, "soun",
        {
            test::audioEntry("fLaC",
                             fullBox("dfLa", 0, 0,
                                     cat({test::flacBlock(false, 0, test::streamInfo(4096, 4096, 96000, 2, 24, 0)),
                                          test::flacBlock(true, 4, B().u32(8).fourcc("abcd"))}))),
            test::audioEntry("ec-3", cat({dec3, box("btrt", B().zeros(12))})),
            test::audioEntry("ac-3", box("dac3", B().u24(0x103DC0))),
            test::audioEntry("Opus", box("dOps", B().u8(0).u8(2).u16(312).u32(48000).u16(0).u8(0))),
            test::audioEntry("mp4a", box("esds", B().zeros(30)), 1),  // QuickTime's longer form
        });
    Bytes const moovBytes = box("moov", cat({test::mvhd(3), video, audio}));
    auto moov = decodeWhole<Moov>(moovBytes, decodeMoov);
    ASSERT_TRUE(moov) << moov.error().text();
    // The re-encode must match after every entry, typed or not, has passed through the decoder.
    EXPECT_EQ(encoded(*moov), moovBytes);

    auto traks = moov->traks();
    ASSERT_EQ(traks.size(), 2u);
    Elst* elst = traks[0]->edts() != nullptr ? traks[0]->edts()->elst() : nullptr;
    ASSERT_NE(elst, nullptr);
    ASSERT_EQ(elst->Entries.size(), 2u);
    EXPECT_EQ(elst->Entries[0].MediaTime, 0xFFFFFFFFu);
    EXPECT_EQ(elst->Entries[1].SegmentDuration, 5000u);
    EXPECT_EQ(traks[0]->mdia()->hdlr()->HandlerType, fourcc("vide"));

    Stsd* vs = traks[0]->stsd();
    ASSERT_NE(vs, nullptr);
    ASSERT_EQ(vs->Children.size(), 4u);
    auto const& dvh1 = std::get<VisualSampleEntry>(vs->Children[0]);
    EXPECT_EQ(dvh1.Type, fourcc("dvh1"));
    // Children keep their source order, unknown zzzz included.
    EXPECT_EQ(childTypes(dvh1), (std::vector<std::string>{"hvcC", "dvcC", "colr", "mdcv", "clli", "pasp", "zzzz"}));
    EXPECT_EQ(dvh1.Tail, Bytes(4));
    auto const& dv = std::get<DolbyVisionConfig>(dvh1.Children[1]);
    // dvConfig was given profile 8, level 6, RPU and BL present, EL absent and compatibility ID 1,
    // with major version 1; the accessors must read each one back from the packed bits.
    EXPECT_EQ((std::vector<unsigned>{dv.VersionMajor, dv.profile(), dv.level(), dv.rpuPresent(), dv.elPresent(),
                                     dv.blPresent(), dv.compatibilityId()}),
              (std::vector<unsigned>{1, 8, 6, 1, 0, 1, 1}));
    EXPECT_EQ(std::get<VisualSampleEntry>(vs->Children[1]).Type, fourcc("hev1"));
    auto const& dav1 = std::get<VisualSampleEntry>(vs->Children[2]);
    EXPECT_EQ(std::get<DolbyVisionConfig>(dav1.Children[1]).profile(), 10u);
    EXPECT_EQ(std::get<RawBox>(vs->Children[3]).Type, fourcc("vp09"));

    Stsd* as = traks[1]->stsd();
    ASSERT_NE(as, nullptr);
    ASSERT_EQ(as->Children.size(), 5u);
    auto& flac = std::get<AudioSampleEntry>(as->Children[0]);
    ASSERT_NE(flac.dfla(), nullptr);
    ASSERT_EQ(flac.dfla()->Blocks.size(), 2u);
    EXPECT_EQ(flac.dfla()->Blocks[0].type(), FlacBlock::kStreamInfo);
    EXPECT_EQ(flac.dfla()->Blocks[0].Data.size(), 34u);
    // Block header 0x84 is the last-block flag 0x80 plus block type 4, as passed to
    // flacBlock(true, 4, ...).
    EXPECT_EQ(flac.dfla()->Blocks[1].Header, 0x84);
    auto const& ec3 = std::get<Dec3>(std::get<AudioSampleEntry>(as->Children[1]).Children[0]);
    ASSERT_EQ(ec3.Substreams.size(), 2u);
    EXPECT_EQ(ec3.Substreams[0].dependentSubstreams(), 1u);
    EXPECT_EQ(ec3.Substreams[0].ChanLocLow, 0x02);
    EXPECT_EQ(ec3.Substreams[1].dependentSubstreams(), 0u);
    // The two bytes after the substream records come from the trailing u16(0x0110) and are kept as
    // the dec3 Tail.
    EXPECT_EQ(ec3.Tail, (Bytes{std::byte{0x01}, std::byte{0x10}}));
    EXPECT_EQ(std::get<Dac3>(std::get<AudioSampleEntry>(as->Children[2]).Children[0]).Bits, 0x103DC0u);
    EXPECT_EQ(childTypes(std::get<AudioSampleEntry>(as->Children[3])), (std::vector<std::string>{"dOps"}));
    EXPECT_EQ(std::get<RawBox>(as->Children[4]).Type, fourcc("mp4a")) << "a QuickTime sound entry is not guessed at";
}

// A configuration record that is cut short, or claims more than its box
// holds, is refused with the box named, and nothing past it is read.
TEST(BoxLayer, RefusesDamagedConfigurationRecords) {
    using test::cat;
    // The parent context every sample-entry error is wrapped in, outermost first, down to stsd.
    std::string const entries =
        "解析 moov 失败: 解析 trak 失败: 解析 mdia 失败: 解析 minf 失败: 解析 stbl 失败: 解析 stsd 失败: ";
    auto video = [](Bytes const& entry) { return test::trakWithEntries(1, 90000, "vide", {entry}); };
    auto audio = [](Bytes const& entry) { return test::trakWithEntries(1, 48000, "soun", {entry}); };
    auto flac = [&](Bytes const& dfla) { return audio(test::audioEntry("fLaC", dfla)); };
    auto ec3 = [&](Bytes const& dec3) { return audio(test::audioEntry("ec-3", box("dec3", dec3))); };
    // The leading bytes of a Dolby Vision record; the dvcC case appends only 10 of the reserved
    // bytes, against the 19 that the expected error says are needed.
    Bytes const dvBits = B().u8(1).u8(0).u16((8 << 9) | (6 << 3) | 5).u8(0x10);
    struct Case {
        char const* name;
        Bytes trak;
        std::string error;
    };
    // Each case sizes the data short of what its own count or length field claims. The dfLa block
    // header says 34 bytes but carries 10. dec3 with 3 in its low bits is read as four substreams
    // of at least 3 bytes each, with only 3 bytes present. A visual sample entry's own fields take
    // 78 bytes, so the avcC child starts at @78 and its size of 100 overruns the entry. elst
    // promises 5 entries of 12 bytes but holds only 12 bytes.
    std::vector<Case> const cases = {
        {"dfLa block longer than the box", flac(fullBox("dfLa", 0, 0, B().u8(0x80).u24(34).zeros(10))),
         entries + "解析 fLaC 失败: dfLa 不完整：声明 34 字节的数据，只剩 10 字节"},
        {"dfLa cut inside a block header", flac(fullBox("dfLa", 0, 0, B().u8(0x80).u16(0))),
         entries + "解析 fLaC 失败: dfLa 不完整：需要 3 字节，只剩 2 字节"},
        {"dfLa cut after a whole block",
         flac(fullBox("dfLa", 0, 0,
                      cat({test::flacBlock(false, 0, test::streamInfo(4096, 4096, 48000, 2, 16, 0)), B().u8(4)}))),
         entries + "解析 fLaC 失败: dfLa 不完整：需要 3 字节，只剩 0 字节"},
        {"dfLa without its version and flags", flac(box("dfLa", B().u16(0))),
         entries + "解析 fLaC 失败: dfLa 不完整：需要 4 字节，只剩 2 字节"},
        {"dvcC cut inside its reserved bytes",
         video(test::visualEntry("dvh1", box("dvcC", cat({dvBits, B().zeros(10)})))),
         entries + "解析 dvh1 失败: dvcC 不完整：需要 19 字节，只剩 10 字节"},
        {"dvvC of three bytes", video(test::visualEntry("dvhe", box("dvvC", B().u8(1).u8(0).u8(0x10)))),
         entries + "解析 dvhe 失败: dvvC 不完整：需要 2 字节，只剩 1 字节"},
        {"dec3 claiming four substreams, holding one", ec3(B().u16((192 << 3) | 3).u24(0x200F00)),
         entries + "解析 ec-3 失败: dec3 不完整：声明 4 项，每项至少 3 字节，只剩 3 字节"},
        {"dec3 without the chan_loc its dependent substream needs", ec3(B().u16(192 << 3).u24(0x200F02)),
         entries + "解析 ec-3 失败: dec3 不完整：需要 1 字节，只剩 0 字节"},
        {"dec3 of one byte", ec3(B().u8(6)), entries + "解析 ec-3 失败: dec3 不完整：需要 2 字节，只剩 1 字节"},
        {"dac3 cut short", audio(test::audioEntry("ac-3", box("dac3", B().u16(0x103D)))),
         entries + "解析 ac-3 失败: dac3 不完整：需要 3 字节，只剩 2 字节"},
        {"a box in a sample entry running past it",
         video(test::visualEntry("avc1", B().u32(100).fourcc("avcC").zeros(8))),
         entries + "解析 avc1 失败: 子 box avcC @78 大小 100 超出父 box"},
        {"a sample entry shorter than its own fields", video(box("avc1", B().zeros(40))),
         entries + "avc1 不完整：需要 78 字节，只剩 40 字节"},
        {"elst listing more entries than it holds",
         test::trakWithEntries(1, 1000, "vide", {}, box("edts", fullBox("elst", 0, 0, B().u32(5).zeros(12)))),
         "解析 moov 失败: 解析 trak 失败: 解析 edts 失败: elst 不完整：声明 5 项，每项至少 12 字节，只剩 12 字节"},
    };
    for (auto const& [name, trak, error] : cases) {
        SCOPED_TRACE(name);
        // Each trak is placed after an mvhd inside a fresh moov, so the error path runs through
        // decodeMoov exactly as it would for a real file.
        auto moov = decodeWhole<Moov>(box("moov", cat({test::mvhd(2), trak})), decodeMoov);
        ASSERT_FALSE(moov);
        EXPECT_EQ(moov.error().text(), error);
    }
}

// Where the audio 'trak' lands among the video moov's children.
TEST(BoxLayer, AddTrakPlacement) {
    struct Case {
        std::vector<char const*> children;
        std::string expected;
    };
    // The placement of the added trak (TRAK) depends on which children surround the existing
    // traks; these cases fix the order that addTrak produces for each layout.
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
            // trak and mvhd children get real decodable bodies from the helpers; any other type is
            // an empty box that decodes as RawBox.
            Bytes const child = type == "trak" ? test::trak(1, 1000) : type == "mvhd" ? test::mvhd(2) : box(c, {});
            payload = test::cat({payload, child});
        }
        auto moov = decodeWhole<Moov>(box("moov", payload), decodeMoov);
        ASSERT_TRUE(moov) << moov.error().text();
        // The added trak comes from its own decoded moov, with track ID 9, so it can be told apart
        // from the existing ones (track ID 1).
        auto added = decodeWhole<Moov>(box("moov", test::trak(9, 1000)), decodeMoov);
        ASSERT_TRUE(added);
        moov->addTrak(*added->traks()[0]);
        std::string order;
        for (auto const& c : moov->Children) {
            if (!order.empty()) order += ' ';
            if (auto const* t = std::get_if<Trak>(&c)) {
                // The trak's first child is taken to be its tkhd; track ID 9 marks the trak added
                // by addTrak.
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
