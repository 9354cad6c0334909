// Audio saved alone, on inputs written byte by byte: the kind each sample
// entry gives, the MP4 and FLAC containers, the FLAC stream header checks,
// and the FLAC frames taken from every layout a 'traf' can give them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mux/frag_reader.h"
#include "mux/mux.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using test::B;
using test::box;
using test::cat;
using test::fullBox;

Bytes validDfla(std::uint64_t total = 0) {
    return fullBox("dfLa", 0, 0, cat({test::flacBlock(true, 0, test::streamInfo(4096, 4096, 96000, 2, 24, total))}));
}

// A one-track audio input: ftyp, a moov whose track (ID 1, 96 kHz) has
// `entries`, and one fragment.
Bytes audioFile(std::vector<Bytes> const& entries, char const* handler = "soun") {
    Bytes const moov = box(
        "moov", cat({test::mvhd(2), test::trakWithEntries(1, 96000, handler, entries), box("mvex", test::trex(1))}));
    return test::streamFile(moov, {{.decodeTime = 0}});
}

// The kind comes from the first sample entry, and so does the container:
// MP4 for all but FLAC, whose 'ftyp' names AAC files 'M4A '.
TEST(AudioOnly, KindAndContainerFollowTheSampleEntry) {
    struct Case {
        char const* entry;
        Bytes config;
        AudioKind kind;
        std::string extension;
        char const* major;  // nullptr: a FLAC file
    };
    std::vector<Case> const cases = {
        {"mp4a", box("esds", B().zeros(30)), AudioKind::Aac, ".m4a", "M4A "},
        {"ac-3", box("dac3", B().u24(0x103DC0)), AudioKind::Ac3, ".m4a", "isom"},
        {"ec-3", box("dec3", B().u16(192 << 3).u24(0x200F00)), AudioKind::Eac3, ".m4a", "isom"},
        {"Opus", box("dOps", B().u8(0).u8(2).u16(312).u32(48000).u16(0).u8(0)), AudioKind::Opus, ".m4a", "isom"},
        {"alac", box("alac", B().zeros(28)), AudioKind::Other, ".m4a", "isom"},
        {"fLaC", validDfla(), AudioKind::Flac, ".flac", nullptr},
    };
    test::TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.entry);
        Bytes const in = audioFile({test::audioEntry(c.entry, c.config)});
        test::writeFile(dir / "a", in);
        auto kind = audioKindOf(dir / "a");
        ASSERT_TRUE(kind) << kind.error().text();
        EXPECT_EQ(*kind, c.kind);
        EXPECT_EQ(audioExtension(*kind), c.extension);

        std::filesystem::remove(dir / "out");
        auto written = writeAudioOnly(dir / "a", dir / "out");
        ASSERT_TRUE(written) << written.error().text();
        EXPECT_EQ(*written, c.kind);
        Bytes const out = test::readFile(dir / "out");
        if (c.major == nullptr) {
            ASSERT_GE(out.size(), 4u);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), B().fourcc("fLaC").done());
            continue;
        }
        // Major brand, minor version 0, then the major brand and the input's
        // compatible brands; then the input's moov and its one fragment.
        Bytes const ftyp = box("ftyp", B().fourcc(c.major).u32(0).fourcc(c.major).fourcc("iso6").fourcc("mp41"));
        Bytes const rest(in.begin() + static_cast<std::ptrdiff_t>(test::ftyp().size()), in.end());
        EXPECT_EQ(out, cat({ftyp, rest}));
    }
}

TEST(AudioOnly, RefusesAVideoTrack) {
    test::TempDir dir;
    test::writeFile(dir / "v", audioFile({test::visualEntry("avc1", box("avcC", B().zeros(8)))}, "vide"));
    auto kind = audioKindOf(dir / "v");
    ASSERT_FALSE(kind);
    EXPECT_EQ(kind.error().text(), "读取音频初始化段: 不是音频轨道（hdlr 为 vide）");
    auto written = writeAudioOnly(dir / "v", dir / "out");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), kind.error().text());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

// Without a whole, sane STREAMINFO first in 'dfLa' no FLAC file could play:
// each is refused before anything appears under the output name.
TEST(AudioOnly, RefusesABadFlacStreamHeaderBeforeWriting) {
    auto flac = [](Bytes const& config) { return test::audioEntry("fLaC", config); };
    auto dfla = [](std::initializer_list<Bytes> blocks) { return fullBox("dfLa", 0, 0, cat(blocks)); };
    Bytes const info = test::streamInfo(4096, 4096, 96000, 2, 24, 0);
    std::string const entries =
        "读取音频初始化段: 解析 box @24 失败: 解析 moov 失败: 解析 trak 失败: 解析 mdia 失败: 解析 minf 失败: 解析 "
        "stbl 失败: 解析 stsd 失败: 解析 fLaC 失败: ";
    struct Case {
        char const* name;
        std::vector<Bytes> entries;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"no dfLa", {flac(box("btrt", B().zeros(12)))}, "fLaC 样本描述中没有 dfLa"},
        {"dfLa of an unknown version",
         {flac(fullBox("dfLa", 1, 0, test::flacBlock(true, 0, info)))},
         "dfLa 的版本未知"},
        {"fLaC entry in QuickTime's longer form",
         {test::audioEntry("fLaC", validDfla(), 1)},
         "fLaC 样本描述的版本未知，读不出其中的 dfLa"},
        {"no metadata block", {flac(dfla({}))}, "dfLa 中没有元数据块，缺少 STREAMINFO"},
        {"first block not STREAMINFO",
         {flac(dfla({test::flacBlock(false, 4, B().zeros(8)), test::flacBlock(true, 0, info)}))},
         "dfLa 的第一个元数据块类型为 4，不是 STREAMINFO"},
        {"STREAMINFO too short",
         {flac(dfla({test::flacBlock(true, 0, B().zeros(20))}))},
         "dfLa 中的 STREAMINFO 长 20 字节，应为 34"},
        {"second STREAMINFO",
         {flac(dfla({test::flacBlock(false, 0, info), test::flacBlock(true, 0, info)}))},
         "dfLa 中有第二个 STREAMINFO"},
        {"block type 127",
         {flac(dfla({test::flacBlock(false, 0, info), test::flacBlock(true, 127, B().zeros(4))}))},
         "dfLa 中有类型为 127 的无效元数据块"},
        {"block size below 16",
         {flac(dfla({test::flacBlock(true, 0, test::streamInfo(8, 4096, 96000, 2, 24, 0))}))},
         "dfLa 中的 STREAMINFO 有误：块长 8–4096 样本"},
        {"largest block below the smallest",
         {flac(dfla({test::flacBlock(true, 0, test::streamInfo(4096, 1024, 96000, 2, 24, 0))}))},
         "dfLa 中的 STREAMINFO 有误：块长 4096–1024 样本"},
        {"sample rate 0",
         {flac(dfla({test::flacBlock(true, 0, test::streamInfo(4096, 4096, 0, 2, 24, 0))}))},
         "dfLa 中的 STREAMINFO 有误：采样率为 0"},
        {"three bits per sample",
         {flac(dfla({test::flacBlock(true, 0, test::streamInfo(4096, 4096, 96000, 2, 3, 0))}))},
         "dfLa 中的 STREAMINFO 有误：每样本 3 位"},
        {"two sample entries", {flac(validDfla()), flac(validDfla())}, "FLAC 轨道有 2 个样本描述，只能有 1 个"},
        // The box layer's own refusal, which names the box.
        {"dfLa cut inside STREAMINFO",
         {flac(fullBox("dfLa", 0, 0, B().u8(0x80).u24(34).zeros(12)))},
         entries + "dfLa 不完整：声明 34 字节的数据，只剩 12 字节"},
    };
    test::TempDir dir;
    for (auto const& [name, sampleEntries, error] : cases) {
        SCOPED_TRACE(name);
        Bytes const file = audioFile(sampleEntries);
        test::writeFile(dir / "a", file);
        auto written = writeAudioOnly(dir / "a", dir / "out.flac");
        ASSERT_FALSE(written);
        std::string const want = error.starts_with("读取音频初始化段") ? error : "读取音频初始化段: " + error;
        EXPECT_EQ(written.error().text(), want);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.flac"));
    }
}

// A 'moof' whose contents depend on its own length (a 'trun' data offset
// counts from its first byte): built once to measure, then for real.
Bytes moofOf(std::function<Bytes(std::uint32_t moofSize)> const& body) {
    return box("moof", body(static_cast<std::uint32_t>(box("moof", body(0)).size())));
}
Bytes tfhd(std::uint32_t flags, std::uint32_t track, Bytes const& fields = {}) {
    return fullBox("tfhd", 0, flags, B().u32(track).add(fields));
}
Bytes trun(std::uint32_t flags, std::uint32_t count, Bytes const& fields) {
    return fullBox("trun", 0, flags, B().u32(count).add(fields));
}
Bytes text(std::string const& s) {
    Bytes out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}
Bytes trexOf(std::uint32_t id, std::uint32_t duration, std::uint32_t size) {
    return fullBox("trex", 0, 0, B().u32(id).u32(1).u32(duration).u32(size).u32(0));
}

struct FlacInput {
    Bytes file;
    std::string frames;    // what the output carries after its metadata, in order
    std::uint64_t ticks;   // the durations of those frames
    std::size_t lastMoof;  // where the last fragment starts
};

// One FLAC track (ID 1) whose fragments give their samples every way a
// 'traf' can: sizes and durations per sample; from the 'tfhd'; from the
// 'trex'; a second 'trun' going on where the first ended; a 'traf' of
// another track first, with the next one's data after its own; an absolute
// base_data_offset.
FlacInput flacInput(std::uint32_t timescale, Bytes const& dfla) {
    constexpr std::uint32_t kMoofBase = 0x020000, kAbsolute = 0x01, kDuration = 0x08, kSize = 0x10;
    constexpr std::uint32_t kOffset = 0x001, kSampleDuration = 0x100, kSampleSize = 0x200;
    Bytes const trak = test::trakWithEntries(1, timescale, "soun", {test::audioEntry("fLaC", dfla)});
    Bytes out = cat({test::ftyp(),
                     box("moov", cat({test::mvhd(3), trak, box("mvex", cat({trexOf(1, 4096, 6), trexOf(2, 0, 0)}))}))});
    auto mfhd = [](std::uint32_t seq) { return fullBox("mfhd", 0, 0, B().u32(seq)); };
    FlacInput in;
    in.ticks = 0;
    auto add = [&](Bytes const& moof, std::string const& payload, std::string const& frames, std::uint64_t ticks) {
        in.lastMoof = out.size();
        out = cat({out, moof, box("mdat", text(payload))});
        in.frames += frames;
        in.ticks += ticks;
    };
    add(moofOf([&](std::uint32_t size) {
            return cat(
                {mfhd(1),
                 box("traf", cat({tfhd(kMoofBase, 1),
                                  trun(kOffset | kSampleDuration | kSampleSize, 3,
                                       B().u32(size + 8).u32(4096).u32(5).u32(4000).u32(7).u32(4096).u32(3))}))});
        }),
        "aaaaabbbbbbbccc", "aaaaabbbbbbbccc", 3 * 4096 - 96);
    add(moofOf([&](std::uint32_t size) {
            return cat({mfhd(2), box("traf", cat({tfhd(kMoofBase | kDuration | kSize, 1, B().u32(4096).u32(4)),
                                                  trun(kOffset, 2, B().u32(size + 8)), trun(0, 1, {})}))});
        }),
        "ddddeeeeffff", "ddddeeeeffff", 3 * 4096);
    add(moofOf([&](std::uint32_t size) {
            return cat({mfhd(3), box("traf", cat({tfhd(kSize, 2, B().u32(3)), trun(kOffset, 2, B().u32(size + 8))})),
                        box("traf", cat({tfhd(0, 1), trun(0, 2, {})}))});
        }),
        "xxxxxxgggggghhhhhh", "gggggghhhhhh", 2 * 4096);
    std::size_t const at = out.size();
    add(moofOf([&](std::uint32_t size) {
            Bytes const fields = B().u64(at + size + 8).u32(4096).u32(2);
            return cat({mfhd(4), box("traf", cat({tfhd(kAbsolute | kDuration | kSize, 1, fields),
                                                  trun(kOffset, 2, B().u32(0))}))});
        }),
        "iijj", "iijj", 2 * 4096);
    in.file = out;
    return in;
}

TEST(AudioOnly, FlacFramesAreTheSamplesInOrder) {
    Bytes const info = test::streamInfo(4096, 4096, 96000, 2, 24, 0);
    Bytes const tags = B().u32(0).u32(0);  // an empty VORBIS_COMMENT
    struct Case {
        char const* name;
        std::uint32_t timescale;
        Bytes dfla;
        std::uint64_t total;  // expected in the output's STREAMINFO; ~0: the track's durations
        Bytes metadata;       // expected blocks, "fLaC" before them
    };
    std::uint64_t const sum = ~std::uint64_t{0};
    std::vector<Case> const cases = {
        {"total filled in from the durations", 96000, fullBox("dfLa", 0, 0, test::flacBlock(true, 0, info)), sum, {}},
        // The flags were wrong in 'dfLa': STREAMINFO said last, the comment
        // did not.
        {"last-block flag on the last block only", 96000,
         fullBox("dfLa", 0, 0, cat({test::flacBlock(true, 0, info), test::flacBlock(false, 4, tags)})), sum,
         test::flacBlock(true, 4, tags)},
        {"timescale other than the sample rate: total stays unknown",
         48000,
         fullBox("dfLa", 0, 0, test::flacBlock(true, 0, info)),
         0,
         {}},
        {"a total the STREAMINFO gives is kept",
         96000,
         fullBox("dfLa", 0, 0, test::flacBlock(true, 0, test::streamInfo(4096, 4096, 96000, 2, 24, 12345))),
         12345,
         {}},
    };
    test::TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FlacInput const in = flacInput(c.timescale, c.dfla);
        test::writeFile(dir / "a", in.file);
        std::filesystem::remove(dir / "out.flac");
        auto kind = writeAudioOnly(dir / "a", dir / "out.flac");
        ASSERT_TRUE(kind) << kind.error().text();
        EXPECT_EQ(*kind, AudioKind::Flac);
        std::uint64_t const total = c.total == sum ? in.ticks : c.total;
        bool const alone = c.metadata.empty();
        Bytes const want =
            cat({text("fLaC"), test::flacBlock(alone, 0, test::streamInfo(4096, 4096, 96000, 2, 24, total)), c.metadata,
                 text(in.frames)});
        EXPECT_EQ(test::readFile(dir / "out.flac"), want);
    }
}

TEST(AudioOnly, FlacSamplesMustBeWholeFramesInTheirMdat) {
    Bytes const dfla = validDfla();
    Bytes const trak = test::trakWithEntries(1, 96000, "soun", {test::audioEntry("fLaC", dfla)});
    Bytes const head = cat({test::ftyp(), box("moov", cat({test::mvhd(2), trak, box("mvex", test::trex(1))}))});
    auto fragment = [](std::uint32_t size) {
        return moofOf([size](std::uint32_t moofSize) {
            return cat({fullBox("mfhd", 0, 0, B().u32(1)),
                        box("traf", cat({tfhd(0x020000, 1), trun(0x201, 1, B().u32(moofSize + 8).u32(size))}))});
        });
    };
    std::size_t const moofLen = fragment(0).size();
    std::size_t const data = head.size() + moofLen + 8;
    struct Case {
        char const* name;
        std::uint32_t size;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"a sample longer than the mdat", 9,
         fmt::format("读取音频分片: 分片 @{} 的样本 @{}（9 字节）不在其 mdat 数据 @{}–{} 之内", head.size(), data, data,
                     data + 8)},
        {"an empty sample", 0, fmt::format("读取音频分片: 分片 @{} 中有长度为 0 的 FLAC 样本", head.size())},
    };
    test::TempDir dir;
    for (auto const& [name, size, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "a", cat({head, fragment(size), box("mdat", B().zeros(8))}));
        std::filesystem::remove(dir / "out.flac");
        auto kind = writeAudioOnly(dir / "a", dir / "out.flac");
        ASSERT_FALSE(kind);
        EXPECT_EQ(kind.error().text(), error);
    }
}

// A cut input fails the audio alone as it fails a merge, for both writers.
TEST(AudioOnly, ACutInputIsAnError) {
    test::TempDir dir;
    for (auto const& entry :
         {test::audioEntry("mp4a", box("esds", B().zeros(30))), test::audioEntry("fLaC", validDfla())}) {
        Bytes file = audioFile({entry});
        file.resize(file.size() - 1);
        test::writeFile(dir / "a", file);
        std::filesystem::remove(dir / "out");
        auto kind = writeAudioOnly(dir / "a", dir / "out");
        ASSERT_FALSE(kind);
        EXPECT_TRUE(isCutInput(kind.error())) << kind.error().text();
        EXPECT_TRUE(kind.error().text().starts_with("读取音频分片: 输入文件不完整：mdat @")) << kind.error().text();
    }
}

}  // namespace
}  // namespace vd::mux
