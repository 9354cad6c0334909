#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "mux/frag_reader.h"
#include "mux/mux.h"
#include "platform/platform.h"
#include "test_util.h"

namespace vd::mux {
namespace {

using test::B;
using test::box;
using test::cat;
using test::Frag;
using test::fullBox;

// One fragment of the merged output as read back.
struct OutFrag {
    std::uint32_t track = 0;
    std::uint32_t sequence = 0;
    double start = 0;  // seconds, by the track's own timescale
    std::uint8_t fill = 0;
    bool operator==(OutFrag const&) const = default;
};

std::ostream& operator<<(std::ostream& os, OutFrag const& f) {
    return os << "{track " << f.track << " seq " << f.sequence << " t " << f.start << " fill " << int(f.fill) << "}";
}

struct Output {
    initInfo init;
    std::vector<OutFrag> frags;
    std::uint64_t expectedSize = 0;  // ftyp + moov + every moof and mdat, as walked
    bool baseOffsetsPointAtTheirMoof = true;
};

// Reads a merged file back fragment by fragment, with the timescale of the
// track each fragment claims.
Output readOutput(std::filesystem::path const& path) {
    Output o;
    auto in = InputFile::open(path);
    EXPECT_TRUE(in);
    auto init = readInit(*in);
    EXPECT_TRUE(init) << init.error().text();
    o.init = std::move(*init);
    std::map<std::uint32_t, double> timescales;
    for (Trak* t : o.init.moov.traks()) timescales[t->tkhd()->TrackId] = t->mdia()->mdhd()->Timescale;
    o.expectedSize = o.init.fragStart;
    fragReader r;
    r.file = &*in;
    r.timescale = 1;
    r.pos = o.init.fragStart;
    while (true) {
        std::uint64_t const at = r.pos;
        if (!r.next()) break;
        Tfhd const* tfhd = r.moof->trafs().at(0)->tfhd();
        OutFrag f;
        f.track = tfhd->TrackId;
        f.sequence = r.moof->mfhd()->SequenceNumber;
        f.start = moofTime(&*r.moof, timescales[f.track]);
        Bytes one(1);
        EXPECT_TRUE(in->readExact(static_cast<std::uint64_t>(r.payloadOffset), one));
        f.fill = std::to_integer<std::uint8_t>(one[0]);
        if ((tfhd->Flags & Tfhd::kBaseDataOffsetPresent) && tfhd->BaseDataOffset != at) {
            o.baseOffsetsPointAtTheirMoof = false;
        }
        o.frags.push_back(f);
        o.expectedSize += r.moofSize + r.mdatHeader.size() + static_cast<std::uint64_t>(r.payloadSize);
    }
    return o;
}

TEST(Merge, InterleavesByStartTimeWithTiesToVideo) {
    test::TempDir dir;
    // Video at 1000 ticks/s: 0, 2, 4 s. Audio at 48000 ticks/s: 0, 1.9, 4 s.
    test::writeFile(dir / "v", test::streamFile(test::moov(1, 1000),
                                                {{.decodeTime = 0, .payload = 300, .fill = 1},
                                                 {.decodeTime = 2000, .payload = 300, .fill = 2},
                                                 {.decodeTime = 4000, .payload = 300, .fill = 3}},
                                                true));
    test::writeFile(dir / "a", test::streamFile(test::moov(1, 48000),
                                                {{.decodeTime = 0, .payload = 20, .fill = 11},
                                                 {.decodeTime = 91200, .payload = 20, .fill = 12},
                                                 {.decodeTime = 192000, .payload = 20, .fill = 13}},
                                                true));
    auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
    ASSERT_TRUE(r) << r.error().text();

    Output const o = readOutput(dir / "out.mp4");
    std::vector<OutFrag> const expected = {{1, 1, 0, 1}, {2, 2, 0, 11}, {2, 3, 1.9, 12},
                                           {1, 4, 2, 2}, {1, 5, 4, 3},  {2, 6, 4, 13}};
    EXPECT_EQ(o.frags, expected);
    EXPECT_TRUE(o.baseOffsetsPointAtTheirMoof);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.mp4"), o.expectedSize);
}

// The output moov (track IDs, 'trex' boxes, next_track_ID) and the track ID
// of every fragment.
TEST(Merge, TrackIdRules) {
    struct Case {
        char const* name;
        std::vector<std::uint32_t> videoIds;  // the first is the video track, the rest other tracks of that file
        std::uint32_t audioId;
        std::optional<std::vector<std::uint32_t>> videoTrex;  // nullopt: no mvex
        std::optional<std::vector<std::uint32_t>> audioTrex;
        std::uint32_t outAudioId;         // audio tkhd and every audio tfhd in the output
        std::vector<std::uint32_t> trex;  // track_ID of each trex in the output mvex
        std::uint32_t nextTrackId;        // above every track ID of the output
    };
    using V = std::vector<std::uint32_t>;
    std::vector<Case> const cases = {
        {"clash 1/1", V{1}, 1, V{1}, V{1}, 2, {1, 2}, 3},
        {"no clash 1/2", V{1}, 2, V{1}, V{2}, 2, {1, 2}, 3},
        {"no clash 2/1", V{2}, 1, V{2}, V{1}, 1, {2, 1}, 3},
        {"no clash 4/2", V{4}, 2, V{4}, V{2}, 2, {4, 2}, 5},
        {"clash 7/7", V{7}, 7, V{7}, V{7}, 8, {7, 8}, 9},
        {"clash, the only audio trex names another track", V{1}, 1, V{1}, V{5}, 2, {1, 2}, 3},
        {"clash, the trex naming the video ID is renumbered", V{1}, 1, V{1}, V{5, 1}, 2, {1, 5, 2}, 3},
        {"video without mvex carries no audio trex", V{1}, 1, std::nullopt, V{1}, 2, {}, 3},
        {"audio without mvex adds nothing", V{1}, 1, V{1}, std::nullopt, 2, {1}, 3},
        {"clash with a second track of the video file", V{1, 3}, 3, V{1, 3}, V{3}, 4, {1, 3, 4}, 5},
        {"no clash beside a second video track", V{1, 3}, 2, V{1, 3}, V{2}, 2, {1, 3, 2}, 4},
    };
    auto moovFor = [](V const& ids, std::optional<V> const& trexIds) {
        Bytes traks;
        for (auto id : ids) traks = cat({traks, test::trak(id, 1000)});
        Bytes ex;
        for (auto t : trexIds.value_or(V{})) ex = cat({ex, test::trex(t)});
        return box("moov", cat({test::mvhd(ids.front() + 1), traks, trexIds ? box("mvex", ex) : Bytes{}}));
    };
    test::TempDir dir;
    for (auto const& [name, videoIds, audioId, videoTrex, audioTrex, outAudioId, trex, nextTrackId] : cases) {
        SCOPED_TRACE(name);
        std::uint32_t const videoId = videoIds.front();
        test::writeFile(dir / "v", test::streamFile(moovFor(videoIds, videoTrex),
                                                    {{.trackId = videoId, .decodeTime = 0, .fill = 1},
                                                     {.trackId = videoId, .decodeTime = 1000, .fill = 1}}));
        test::writeFile(dir / "a", test::streamFile(moovFor({audioId}, audioTrex),
                                                    {{.trackId = audioId, .decodeTime = 0, .fill = 2},
                                                     {.trackId = audioId, .decodeTime = 500, .fill = 2}}));
        std::filesystem::remove(dir / "out.mp4");  // outputs are only ever created anew
        auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
        ASSERT_TRUE(r) << r.error().text();
        Output o = readOutput(dir / "out.mp4");

        V gotIds;
        for (Trak* t : o.init.moov.traks()) gotIds.push_back(t->tkhd()->TrackId);
        V wantIds = videoIds;
        wantIds.push_back(outAudioId);
        EXPECT_EQ(gotIds, wantIds);
        V gotTrex;
        if (Mvex* mvex = o.init.moov.mvex()) {
            for (Trex* t : mvex->trexes()) gotTrex.push_back(t->TrackId);
        }
        EXPECT_EQ(gotTrex, trex);
        EXPECT_EQ(o.init.moov.mvhd()->NextTrackId, nextTrackId);
        ASSERT_EQ(o.frags.size(), 4u);
        for (auto const& f : o.frags) EXPECT_EQ(f.track, f.fill == 1 ? videoId : outAudioId) << f;
    }
}

TEST(Merge, OneSideWithoutReadableFragments) {
    test::TempDir dir;
    Bytes const video =
        test::streamFile(test::moov(1, 1000), {{.decodeTime = 0, .fill = 1}, {.decodeTime = 1000, .fill = 2}});
    // A 'moof' with no 'mdat' after it: the init segment is fine, but there is
    // no fragment to read.
    Bytes const bareMoof = [] {
        Bytes f = test::fragment({});
        f.resize(f.size() - 16 - 8);
        return f;
    }();
    Bytes const audio = cat({test::ftyp(), test::moov(1, 1000), bareMoof});
    test::writeFile(dir / "v", video);
    test::writeFile(dir / "a", audio);

    auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
    ASSERT_TRUE(r) << r.error().text();
    Output const o = readOutput(dir / "out.mp4");
    EXPECT_EQ(o.frags, (std::vector<OutFrag>{{1, 1, 0, 1}, {1, 2, 1, 2}}));

    // Neither side: an error, and the output is left behind holding nothing,
    // since ftyp and moov were still in the write buffer.
    r = MergeFragmented(dir / "a", dir / "a", dir / "out2.mp4");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "两侧都没有可读分片");
    ASSERT_TRUE(std::filesystem::exists(dir / "out2.mp4"));
    EXPECT_EQ(std::filesystem::file_size(dir / "out2.mp4"), 0u);
}

TEST(Merge, Failures) {
    test::TempDir dir;
    Bytes const good = test::streamFile(test::moov(1, 1000), {{.decodeTime = 0}});
    Bytes const cutPayload = [&] {
        Bytes f = good;
        f.resize(f.size() - 3);
        return f;
    }();
    std::size_t const initLen = test::ftyp().size() + test::moov(1, 1000).size();
    struct Case {
        char const* name;
        Bytes video;
        Bytes audio;
        std::string error;
    };
    std::vector<Case> const cases = {
        {"video init without moov", cat({test::ftyp(), test::fragment({})}), good,
         "读取视频初始化段: 首个 moof 之前没有 moov"},
        {"audio is an init segment only", good, cat({test::ftyp(), test::moov(1, 1000)}),
         fmt::format("读取音频初始化段: 解析 box @{} 失败: 已到文件末尾", initLen)},
        {"video moov without trak", cat({box("moov", test::mvhd(1)), test::fragment({})}), good,
         "读取视频初始化段: moov 中没有 trak"},
        {"audio trak without mdhd", good, cat({box("moov", box("trak", test::tkhd(1))), test::fragment({})}),
         "读取音频初始化段: trak 中没有 mdia/mdhd"},
        {"zero timescale", cat({test::moov(1, 0), test::fragment({})}), good,
         "读取视频初始化段: mdhd 的 timescale 为 0"},
        {"track IDs clash at the largest ID", test::streamFile(test::moov(0xFFFFFFFF, 1000), {{}}),
         test::streamFile(test::moov(0xFFFFFFFF, 1000), {{}}), "视频与音频轨道 ID 同为 4294967295，无法为音频改号"},
        // The payload is only found short while it is copied.
        {"audio payload cut short", good, cutPayload, kEndOfInput},
        // ffmpeg without empty_moov: the first fragment's samples are listed in
        // the 'moov' and lie in a plain 'mdat' before the first 'moof'.
        {"video with its first fragment in the moov", test::readFile(test::fixture("h264_moov_samples.mp4")), good,
         "读取视频初始化段: 不支持 moov 中的样本表：轨道 1 在 moov 里列有样本（非分片或只部分分片的 MP4）"},
        {"audio not fragmented at all", good, test::readFile(test::fixture("aac_plain.mp4")),
         "读取音频初始化段: 不支持 moov 中的样本表：轨道 1 在 moov 里列有样本（非分片或只部分分片的 MP4）"},
    };
    for (auto const& [name, video, audio, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "v", video);
        test::writeFile(dir / "a", audio);
        std::filesystem::remove(dir / "out.mp4");
        auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), error);
    }

    auto r = MergeFragmented(dir / "missing", dir / "a", dir / "out.mp4");
    ASSERT_FALSE(r);
    // The system's own words for a missing file, as opening it directly gives them.
    auto direct = platform::File::openRead(textOf(dir / "missing"));
    ASSERT_FALSE(direct);
    ASSERT_NE(direct.error().cause(), nullptr);
    EXPECT_EQ(r.error().text(),
              fmt::format("打开 {} 失败: {}", textOf(dir / "missing"), direct.error().cause()->text()));
    test::writeFile(dir / "v", good);
    test::writeFile(dir / "a", good);
    r = MergeFragmented(dir / "v", dir / "a", dir / "no-such-dir" / "out.mp4");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("创建"), std::string::npos) << r.error().text();
    EXPECT_EQ(test::readFile(dir / "v"), good) << "inputs are never modified";
}

// Merges of real ffmpeg-made DASH streams, checked by ffprobe and ffmpeg.
class MergeRealStreams : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveTool("ffprobe") || !test::haveTool("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg not on PATH";
    }
};

std::string probe(std::filesystem::path const& f, std::string const& what) {
    return test::run(fmt::format("ffprobe -v error {} -of csv=p=0 '{}'", what, f.string()));
}

std::string packets(std::filesystem::path const& f, int stream) {
    return probe(
        f, fmt::format("-select_streams {} -show_data_hash CRC32 -show_entries packet=pts,dts,size,data_hash", stream));
}

TEST_F(MergeRealStreams, PeersSeeBothStreamsWithTheirPacketsUnchanged) {
    struct Case {
        char const* video;
        char const* audio;
        char const* audioId;  // as ffprobe prints it for the output
    };
    std::vector<Case> const cases = {
        {"h264_sidx.m4s", "aac_sidx.m4s", "0x2"},    // track IDs 1/1, relative offsets, 'sidx'
        {"hevc_abs.m4s", "aac_abs_id2.m4s", "0x2"},  // track IDs 1/2, absolute base_data_offset
        {"h264_sidx.m4s", "aac_abs_id2.m4s", "0x2"},
        {"hevc_abs.m4s", "aac_sidx.m4s", "0x2"},
        // 'styp'+'sidx' before every video fragment, 'sidx'+'prft' before every
        // audio fragment and an 'mfra' after the last.
        {"h264_styp.m4s", "aac_prft.m4s", "0x2"},
        {"h264_id2.m4s", "aac_sidx.m4s", "0x1"},  // track IDs 2/1: neither changes
    };
    test::TempDir dir;
    for (auto const& [video, audio, audioId] : cases) {
        SCOPED_TRACE(fmt::format("{} + {}", video, audio));
        auto const v = test::fixture(video);
        auto const a = test::fixture(audio);
        auto const out = dir / "out.mp4";
        std::filesystem::remove(out);
        auto r = MergeFragmented(v, a, out);
        ASSERT_TRUE(r) << r.error().text();

        // codec, id, duration per stream.
        std::string const streams = "-show_entries stream=codec_name,id,duration";
        auto line = [](std::string s) { return s.substr(0, s.find('\n')); };
        std::string const vIn = line(probe(v, streams));
        std::string const aIn = line(probe(a, streams));
        std::string const aInAsOut =
            aIn.substr(0, aIn.find(',') + 1) + audioId + aIn.substr(aIn.find(',', aIn.find(',') + 1));
        EXPECT_EQ(probe(out, streams), vIn + "\n" + aInAsOut + "\n");

        Output o = readOutput(out);
        std::uint32_t highest = 0;
        for (Trak* t : o.init.moov.traks()) highest = std::max(highest, t->tkhd()->TrackId);
        EXPECT_GT(o.init.moov.mvhd()->NextTrackId, highest);

        int status = -1;
        std::string const errors = test::run(
            fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -f null - 2>&1", out.string()), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");

        std::string const vPackets = packets(v, 0);
        EXPECT_FALSE(vPackets.empty());
        EXPECT_EQ(packets(out, 0), vPackets);
        EXPECT_EQ(packets(out, 1), packets(a, 0));
    }
}

}  // namespace
}  // namespace vd::mux
