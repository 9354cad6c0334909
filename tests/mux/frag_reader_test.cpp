/*
 * Tests how a fragmented MP4 is read: readInit locates ftyp and moov and the start of the first
 * fragment, and fragReader then walks moof/mdat pairs and writes each one out again. readInit
 * returns fragStart, which seeds fragReader.pos; each next() call fills moof, startTime,
 * payloadSize, payloadOffset, mdatHeader and moofSize, and writeTo then writes that fragment with
 * a base data offset, track ID and sequence number. The walk helper reduces a whole run to a trace
 * string, so each edge case is stated as one expected string that includes the exact error text.
 * The remaining tests check moofTime and that writeTo rewrites fields in place without changing
 * the moof's length.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mux/frag_reader.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using test::B;
using test::box;
using test::box64;
using test::cat;
using test::fullBox;

Bytes initSegment() {
    // A minimal init segment (ftyp plus a one-track moov with track ID 1 and timescale 1000) with
    // no fragment after it.
    return cat({test::ftyp(), test::moov(1, 1000)});
}

TEST(ReadInit, KeepsFtypAndMoovAndSkipsSidx) {
    auto in = InputFile::open(test::fixture("h264_sidx.m4s"));
    ASSERT_TRUE(in);
    auto init = readInit(*in);
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_TRUE(init->ftyp.has_value());
    EXPECT_EQ(init->moov.traks().size(), 1u);

    std::vector<std::string> types;
    // The loop uses <= so that it also reads the header at fragStart itself, which must be the
    // first moof.
    for (std::uint64_t p = 0; p <= init->fragStart;) {
        auto h = readBoxHeader(*in, p);
        ASSERT_TRUE(h);
        types.push_back(fourccText(h->Type));
        p += h->Size;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"ftyp", "moov", "sidx", "moof"}));
}

TEST(ReadInit, EdgeCases) {
    Bytes const init = initSegment();
    // n is the offset at which the first box after the init segment starts, used in the expected
    // error offsets.
    std::size_t const n = init.size();
    struct Case {
        char const* name;
        Bytes file;
        std::string error;  // empty: success
        std::uint64_t fragStart = 0;
        std::uint32_t trackId = 1;
        bool ftyp = true;
    };
    // Sample tables as ffmpeg writes them into a 'moov': every table, each
    // with the given count.
    auto tables = [](std::uint32_t count) {
        // Each of the four tables is built with the same entry count; a count of 0 models an init
        // segment, which lists no samples.
        std::vector<std::string> const types = {"stts", "stsc", "stsz", "stco"};
        Bytes all;
        for (auto const& t : types) all = cat({all, test::sampleTable(t, count)});
        return test::trakWithTables(1, {all});
    };
    auto moovOf = [](Bytes const& traks) { return box("moov", cat({test::mvhd(3), traks})); };
    auto inMoov = [](std::uint32_t track) {
        return fmt::format("不支持 moov 中的样本表：轨道 {} 在 moov 里列有样本（非分片或只部分分片的 MP4）", track);
    };
    Bytes const noSamples = moovOf(tables(0));
    // Worked offsets. In the later-moov case the free box is 8 + 3 = 11 bytes and the empty sidx
    // is 8 bytes, so the first moof starts at n + 11 + the second moov's size + 8, and that later
    // moov's track 7 is the one kept. The skipped free box of 8 + 10 bytes ends the file at n +
    // 18. ftyp takes 24 bytes, so the truncated moov starts @24 and declares n - 24 bytes.
    std::vector<Case> cases = {
        {"init segment only", init, fmt::format("解析 box @{} 失败: 已到文件末尾", n)},
        {"moof before moov", cat({test::ftyp(), test::fragment({}), test::moov(1, 1000)}), "首个 moof 之前没有 moov"},
        {"later moov replaces earlier, other boxes skipped",
         cat({test::ftyp(), test::moov(1, 1000), box("free", B().zeros(3)), test::moov(7, 1000), box("sidx", {}),
              test::fragment({})}),
         "", n + 11 + test::moov(7, 1000).size() + 8, 7},
        {"no ftyp", cat({test::moov(1, 1000), test::fragment({})}), "", test::moov(1, 1000).size(), 1, false},
        {"box of size 0", cat({init, B().u32(0).fourcc("free")}),
         fmt::format("解析 box @{} 失败: box size=0（延伸到文件尾）不支持", n)},
        {"box smaller than its header", cat({init, B().u32(4).fourcc("free"), test::fragment({})}),
         fmt::format("解析 box @{} 失败: box free 的 size=4 小于头部长度 8", n)},
        {"skipped box running past the end", cat({init, B().u32(1000).fourcc("free").zeros(10)}),
         fmt::format("解析 box @{} 失败: 输入文件不完整：free @{} 声明 1000 字节，文件在 {} 字节处结束", n, n, n + 18)},
        {"moov cut short", Bytes(init.begin(), init.begin() + 60),
         fmt::format("解析 box @24 失败: 输入文件不完整：moov @24 声明 {} 字节，文件在 60 字节处结束", n - 24)},
        {"cut inside the header of the first moof", cat({init, B().u32(100).u16(0)}),
         fmt::format("解析 box @{} 失败: 输入文件不完整：box 头 @{} 被截断", n, n)},
        {"moov with 64-bit size beyond the cap", cat({test::ftyp(), B().u32(1).fourcc("moov").u64(1ull << 62)}),
         "解析 box @24 失败: box moov 大小 4611686018427387904 超过上限 67108864"},
        {"empty sample tables, as in an init segment", cat({test::ftyp(), noSamples, test::fragment({})}), "",
         test::ftyp().size() + noSamples.size()},
        {"a later trak lists samples",
         cat({test::ftyp(), moovOf(cat({tables(0), test::trakWithTables(2, {test::sampleTable("stsz", 5)})})),
              test::fragment({})}),
         inMoov(2)},
        // A plain MP4 has no fragment at all; its 'moov' is what says why.
        {"plain MP4, moov last", cat({test::ftyp(), box("mdat", B().zeros(40)), moovOf(tables(40))}), inMoov(1)},
    };
    // Any one table with entries is enough to refuse.
    for (char const* type : {"stts", "stsc", "stsz", "stz2", "stco", "co64"}) {
        // Each table type alone, with 3 entries, is enough for readInit to refuse the file, even
        // when an mdat and a fragment follow.
        cases.push_back({type,
                         cat({test::ftyp(), moovOf(test::trakWithTables(1, {test::sampleTable(type, 3)})),
                              box("mdat", B().zeros(40)), test::fragment({})}),
                         inMoov(1)});
    }
    test::TempDir dir;
    // On an error case the loop checks only the message; on success it checks where fragments
    // start, whether ftyp was kept, and which moov's track survived.
    for (auto const& [name, file, error, fragStart, trackId, hasFtyp] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "in", file);
        auto in = InputFile::open(dir / "in");
        ASSERT_TRUE(in);
        auto got = readInit(*in);
        if (!error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->fragStart, fragStart);
        EXPECT_EQ(got->ftyp.has_value(), hasFtyp);
        EXPECT_EQ(got->moov.traks().at(0)->tkhd()->TrackId, trackId);
    }
}

// Runs a reader over a whole file, writing each fragment, and describes what
// happened: "frag t=<s> payload=<n> hdr=<n>" per fragment, then "end",
// "error: <text>" or "write: <text>".
std::string walk(std::filesystem::path const& path, std::filesystem::path const& out) {
    auto in = InputFile::open(path);
    auto init = readInit(*in);
    if (!init) return "init: " + init.error().text();
    auto outFile = OutputFile::create(out);
    BufferedWriter w(*outFile);
    fragReader r;
    r.file = &*in;
    r.timescale = 1000;
    // The reader starts at the first fragment's offset from readInit; timescale 1000 turns decode
    // times into seconds in the trace.
    r.pos = init->fragStart;
    std::string trace;
    for (std::uint32_t seq = 1;; ++seq) {
        auto n = r.next();
        if (!n) return trace + (isEndOfInput(n.error()) ? "end" : "error: " + n.error().text());
        trace += fmt::format("frag t={} payload={} hdr={}; ", r.startTime, r.payloadSize, r.mdatHeader.size());
        // writeTo is called even though the output content is never inspected here, so write-time
        // failures also appear in the trace.
        if (auto wr = r.writeTo(w, 0, 0, seq); !wr) return trace + "write: " + wr.error().text();
    }
}

TEST(FragReader, EdgeCases) {
    Bytes const init = initSegment();
    // By the expected trace, the default fragment has a 16-byte payload and an 8-byte mdat header;
    // f2 starts at decode time 1500, which is 1.5 s at timescale 1000.
    Bytes const f1 = test::fragment({.decodeTime = 0});
    Bytes const f2 = test::fragment({.decodeTime = 1500, .payload = 40});
    std::size_t const at2 = init.size() + f1.size();  // offset after the first fragment
    // The moof's length is f1 minus its 16-byte payload and 8-byte mdat header.
    std::size_t const moofLen = f1.size() - 16 - 8;
    Bytes const moofOnly(f1.begin(), f1.begin() + static_cast<std::ptrdiff_t>(moofLen));

    // The same moof followed by a 16-byte-header mdat, so the reader must report hdr=16 for the
    // same payload.
    Bytes const big = cat({moofOnly, box64("mdat", Bytes(16, std::byte{0xAB}))});
    std::string const one = "frag t=0 payload=16 hdr=8; ";
    // The second fragment cut after `keep` bytes, and what the reader says.
    auto cut2 = [&](std::size_t keep) {
        // The file holds init and f1 whole, then only the first keep bytes of f2, so the error
        // lands inside the second fragment at at2.
        return cat({init, f1, Bytes(f2.begin(), f2.begin() + static_cast<std::ptrdiff_t>(keep))});
    };
    std::size_t const mdat2 = at2 + moofLen;  // both moofs have the same length
    auto cutAt = [&](std::string const& where) {
        return one + fmt::format("error: 读取分片 @{} 失败: 输入文件不完整：{}", at2, where);
    };
    struct Case {
        char const* name;
        Bytes file;
        std::string trace;
    };
    // Expected messages differ by where the failure happens: errors while locating the next moof
    // carry the "@at2" context prefix, while errors in the mdat that follows a moof do not. The
    // truncated mdat declares 48 bytes, which is its 40-byte payload plus its 8-byte header. An
    // mfra box ends the walk as a normal end, and a second moov between fragments is refused.
    std::vector<Case> cases = {
        {"fragments to the end of the file", cat({init, f1, f2}), one + "frag t=1.5 payload=40 hdr=8; end"},
        {"64-bit mdat header", cat({init, big}), "frag t=0 payload=16 hdr=16; end"},
        {"trailing mfra stops the walk", cat({init, f1, box("mfra", B().zeros(8)), f2}), one + "end"},
        {"moov between fragments", cat({init, f1, test::moov(1, 1000), f2}),
         one + fmt::format("error: 读取分片 @{} 失败: 分片之间出现新的 moov，不支持", at2)},
        {"box to skip running past the end", cat({init, f1, B().u32(1000).fourcc("free").zeros(10)}),
         cutAt(fmt::format("free @{} 声明 1000 字节，文件在 {} 字节处结束", at2, at2 + 18))},
        {"box to skip smaller than its header", cat({init, f1, B().u32(4).fourcc("free"), f2}),
         one + fmt::format("error: 读取分片 @{} 失败: box free 的 size=4 小于头部长度 8", at2)},
        // A file that ends inside any box is cut, wherever the cut falls.
        {"cut inside the header of a moof", cut2(5), cutAt(fmt::format("box 头 @{} 被截断", at2))},
        {"cut inside a moof", cut2(30),
         cutAt(fmt::format("moof @{} 声明 {} 字节，文件在 {} 字节处结束", at2, moofLen, at2 + 30))},
        {"cut right after a moof", cut2(moofLen),
         one + fmt::format("error: 输入文件不完整：moof @{} 之后没有 mdat", at2)},
        {"cut inside an mdat header", cut2(moofLen + 6),
         one + fmt::format("error: 输入文件不完整：box 头 @{} 被截断", mdat2)},
        {"cut inside an mdat", cut2(f2.size() - 5),
         one + fmt::format("error: 输入文件不完整：mdat @{} 声明 48 字节，文件在 {} 字节处结束", mdat2,
                           at2 + f2.size() - 5)},
        {"cut inside a 64-bit mdat header", cat({init, moofOnly, B().u32(1).fourcc("mdat").u32(0)}),
         fmt::format("error: 输入文件不完整：box 头 @{} 被截断", init.size() + moofLen)},
        {"moof not followed by mdat", cat({init, f1, moofOnly, box("free", {})}),
         one + fmt::format("error: @{} 期望 mdat，实际 free", at2 + moofLen)},
        {"box of size 0 after the fragments", cat({init, f1, B().u32(0).fourcc("mdat")}),
         one + fmt::format("error: 读取分片 @{} 失败: box size=0（延伸到文件尾）不支持", at2)},
        {"mdat with a 64-bit size of 0", cat({init, moofOnly, B().u32(1).fourcc("mdat").u64(0)}),
         "error: box mdat 的 size=0 小于头部长度 16"},
        {"damaged moof", cat({init, f1, box("moof", B().u32(99).fourcc("traf"))}),
         one + fmt::format("error: 读取分片 @{} 失败: 解析 moof 失败: 子 box traf @0 大小 99 超出父 box", at2)},
    };
    // What DASH tools put between fragments (concatenated segments, -movflags
    // +dash, producer reference times, events) is passed over.
    std::string const both = one + "frag t=1.5 payload=40 hdr=8; end";
    struct Between {
        char const* name;
        Bytes boxes;
    };
    // The styp, sidx, prft, emsg, free/skip and ftyp boxes here are all built well formed, so
    // passing over them must not change the trace.
    std::vector<Between> const between = {
        {"styp", box("styp", B().fourcc("msdh").u32(0).fourcc("msdh").fourcc("msix"))},
        {"sidx", fullBox("sidx", 1, 0, B().u32(1).u32(1000).u64(0).u64(0).u16(0).u16(1).u32(64).u32(1500).u32(0))},
        {"prft", fullBox("prft", 1, 0, B().u32(1).u64(0).u64(0))},
        {"emsg", fullBox("emsg", 0, 0, B().add(Bytes{std::byte{'a'}, std::byte{0}, std::byte{0}}).zeros(16))},
        {"free and skip", cat({box("free", {}), box("skip", B().zeros(5))})},
        {"free with a 64-bit size", box64("free", B().zeros(7))},
        {"ftyp", test::ftyp()},
        {"a whole segment header: styp, sidx, prft",
         cat({box("styp", B().fourcc("msdh")), box("sidx", B().zeros(8)), box("prft", B().zeros(12))})},
    };
    for (auto const& [name, boxes] : between) {
        // Each set of boxes goes before the first fragment, between the two, and after the last;
        // the trace must match the plain two-fragment run in every position.
        cases.push_back({name, cat({init, boxes, f1, boxes, f2, boxes}), both});
    }
    test::TempDir dir;
    for (auto const& [name, file, trace] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "in", file);
        EXPECT_EQ(walk(dir / "in", dir / "out"), trace);
    }
}

// With the input's own offset, track ID and sequence number, a fragment is
// written back exactly as it was read, 16-byte 'mdat' header included.
TEST(FragReader, UnchangedFragmentIsCopiedExactly) {
    Bytes const frag = test::fragment({.payload = 100});
    // moofLen is the fragment minus its 100-byte payload and 8-byte mdat header; the copy replaces
    // that header with a 16-byte one.
    std::size_t const moofLen = frag.size() - 100 - 8;
    Bytes const moof(frag.begin(), frag.begin() + static_cast<std::ptrdiff_t>(moofLen));
    Bytes const big = cat({moof, box64("mdat", Bytes(frag.end() - 100, frag.end()))});
    test::TempDir dir;
    test::writeFile(dir / "in", cat({initSegment(), big}));
    auto in = InputFile::open(dir / "in");
    auto init = readInit(*in);
    ASSERT_TRUE(init);
    fragReader r;
    r.file = &*in;
    r.timescale = 1000;
    r.pos = init->fragStart;
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.payloadSize, 100);
    // The payload starts after the moof and the 16-byte mdat header, counted from the fragment's
    // start in the file.
    EXPECT_EQ(r.payloadOffset, static_cast<std::int64_t>(init->fragStart + moofLen + 16));
    {
        auto out = OutputFile::create(dir / "out");
        BufferedWriter w(*out);
        // Base 0, track 0 and sequence 1 match the source fragment; by the expected output, with
        // these values the moof is written unchanged.
        ASSERT_TRUE(r.writeTo(w, 0, 0, 1));
        ASSERT_TRUE(w.flush());
    }
    EXPECT_EQ(test::readFile(dir / "out"), big);
}

Moof decodeMoofBytes(Bytes const& bytes) {
    // Same as decodeWhole in the box tests, but it returns the Moof directly and records a test
    // failure if the bytes do not decode.
    ByteReader r(bytes);
    auto h = parseBoxHeader(r);
    EXPECT_TRUE(h);
    auto m = decodeMoof(*h, std::span<std::byte const>(bytes).subspan(h->HeaderLength));
    EXPECT_TRUE(m) << m.error().text();
    return *m;
}

TEST(MoofTime, FirstNonZeroTfdtOfAnyTraf) {
    auto traf = [](std::int64_t t) {
        // A negative time stands for a traf with a tfhd and no tfdt; otherwise it builds a traf
        // holding only a version 1 tfdt.
        return box("traf", t < 0 ? fullBox("tfhd", 0, 0, B().u32(1)) : fullBox("tfdt", 1, 0, B().u64(t)));
    };
    struct Case {
        char const* name;
        std::vector<std::int64_t> trafTimes;  // -1: a traf without tfdt
        double seconds;
    };
    std::vector<Case> const cases = {
        {"second traf gives the time when the first says 0", {0, 90000}, 1.0},
        {"first non-zero wins", {45000, 90000}, 0.5},
        {"traf without tfdt is passed over", {-1, 180000}, 2.0},
        {"no tfdt at all", {-1}, 0.0},
        {"no traf at all", {}, 0.0},
    };
    for (auto const& [name, times, seconds] : cases) {
        SCOPED_TRACE(name);
        Bytes payload = fullBox("mfhd", 0, 0, B().u32(1));
        for (auto t : times) payload = cat({payload, traf(t)});
        Moof const moof = decodeMoofBytes(box("moof", payload));
        // moofTime divides the first non-zero tfdt time across the trafs by the timescale: 90000 /
        // 90000 = 1.0 and 45000 / 90000 = 0.5; when no traf has one, the result is 0.
        EXPECT_DOUBLE_EQ(moofTime(&moof, 90000), seconds);
    }
    // A null moof also gives 0.
    EXPECT_EQ(moofTime(nullptr, 90000), 0.0);
}

// Two 'traf' boxes: one whose 'tfhd' carries base_data_offset, one that
// relies on default-base-is-moof.
struct TwoTrafFile {
    // The first tfhd has flag 0x1 with base_data_offset 777; the second has only 0x020000. The
    // mfhd sequence number is 5.
    Bytes moof = box(
        "moof", cat({fullBox("mfhd", 0, 0, B().u32(5)), box("traf", fullBox("tfhd", 0, 0x000001, B().u32(1).u64(777))),
                     box("traf", fullBox("tfhd", 0, 0x020000, B().u32(1)))}));
    // The mdat holds a 4-byte payload, so with its 8-byte header it is 12 bytes.
    Bytes file = cat({initSegment(), moof, box("mdat", B().u32(42))});
};

Result<Moof> writeOnce(fragReader& r, std::filesystem::path const& out, std::uint64_t base, std::uint32_t track,
                       std::uint32_t seq, std::function<void(Moof&)> const& tamper = {}) {
    auto n = r.next();
    if (!n) return tl::unexpected(n.error());
    // tamper runs after next() and before writeTo, so the altered moof is the one that gets
    // encoded.
    if (tamper) tamper(*r.moof);
    std::filesystem::remove(out);  // outputs are only ever created anew
    auto f = OutputFile::create(out);
    BufferedWriter w(*f);
    if (auto wr = r.writeTo(w, base, track, seq); !wr) return tl::unexpected(wr.error());
    if (auto fl = w.flush(); !fl) return tl::unexpected(fl.error());
    Bytes written = test::readFile(out);
    // The output must be the moof followed by the 12-byte mdat from TwoTrafFile.
    EXPECT_EQ(written.size(), r.moofSize + 12);
    // Only the leading moofSize bytes are the moof; the mdat is cut off before decoding.
    written.resize(r.moofSize);
    return decodeMoofBytes(written);
}

TEST(FragReader, WriteToRewritesTrackIdsOffsetsAndSequence) {
    TwoTrafFile const src;
    test::TempDir dir;
    test::writeFile(dir / "in", src.file);
    auto in = InputFile::open(dir / "in");
    auto init = readInit(*in);
    ASSERT_TRUE(init);
    struct Case {
        std::uint32_t track;
        std::uint32_t expectTrack;
    };
    // Track 0 keeps the source track ID 1, while track 2 replaces it in both trafs.
    for (auto const& [track, expectTrack] : {Case{0, 1}, Case{2, 2}}) {
        SCOPED_TRACE(track);
        fragReader r;
        r.file = &*in;
        r.timescale = 1000;
        r.pos = init->fragStart;
        auto moof = writeOnce(r, dir / "out", 123456, track, 9);
        ASSERT_TRUE(moof) << moof.error().text();
        EXPECT_EQ(moof->mfhd()->SequenceNumber, 9u);
        auto trafs = moof->trafs();
        ASSERT_EQ(trafs.size(), 2u);
        EXPECT_EQ(trafs[0]->tfhd()->TrackId, expectTrack);
        EXPECT_EQ(trafs[1]->tfhd()->TrackId, expectTrack);
        EXPECT_EQ(trafs[0]->tfhd()->BaseDataOffset, 123456u);
        // Only a tfhd that already carries base_data_offset receives the new base (777 becomes
        // 123456); the second traf's flags stay 0x020000.
        EXPECT_EQ(trafs[1]->tfhd()->Flags, 0x020000u) << "the base-data-offset flag is never added";
    }
}

TEST(FragReader, WriteToRefusesAMoofThatChangedLength) {
    TwoTrafFile const src;
    test::TempDir dir;
    test::writeFile(dir / "in", src.file);
    auto in = InputFile::open(dir / "in");
    auto init = readInit(*in);
    fragReader r;
    r.file = &*in;
    r.timescale = 1000;
    r.pos = init->fragStart;
    auto moof = writeOnce(r, dir / "out", 0, 0, 1,
                          [](Moof& m) { m.trafs()[1]->tfhd()->Flags |= Tfhd::kDefaultSampleSizePresent; });
    ASSERT_FALSE(moof);
    // writeTo must refuse to write a moof whose length changed, because trun data offsets are
    // counted from the moof's start and would no longer point at the payload.
    EXPECT_EQ(moof.error().text(),
              fmt::format("moof 编码后长度 {} != 原始 {}，data_offset 会失效", src.moof.size() + 4, src.moof.size()));
}

}  // namespace
}  // namespace vd::mux
