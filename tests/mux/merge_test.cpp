/*
 * Tests MergeFragmented, which combines a fragmented-MP4 video file and an optional audio file
 * into one output, and checkWholeBoxes, which checks a finished file. Each test builds inputs with
 * the test helpers in a TempDir, runs the merge, and reads the result back through readOutput.
 * readOutput walks the fragments with fragReader and records, for each one, its track, sequence
 * number, start in seconds and first payload byte. Because the inputs fill every payload with a
 * single byte value, that byte shows which input fragment each output fragment came from. Error
 * cases compare the whole error text, including the context prefix that each layer adds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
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
    // Track ID from the tfhd of the fragment's first traf.
    std::uint32_t track = 0;
    // The moof's mfhd sequence number. The tests expect 1, 2, 3 and so on in output order,
    // whatever the inputs carried.
    std::uint32_t sequence = 0;
    double start = 0;  // seconds, by the track's own timescale
    // First byte of the fragment's mdat payload. Since test payloads are one repeated byte, it
    // identifies the input fragment.
    std::uint8_t fill = 0;
    // The defaulted equality compares all four fields, so EXPECT_EQ can compare whole vectors of
    // fragments.
    bool operator==(OutFrag const&) const = default;
};

// Used by gtest to print OutFrag values when a comparison fails, and streamed as context after the
// per-fragment track check in TrackIdRules.
std::ostream& operator<<(std::ostream& os, OutFrag const& f) {
    return os << "{track " << f.track << " seq " << f.sequence << " t " << f.start << " fill " << int(f.fill) << "}";
}

struct Output {
    initInfo init;
    std::vector<OutFrag> frags;
    std::uint64_t expectedSize = 0;  // ftyp + moov + every moof and mdat, as walked
    // Cleared when a fragment's tfhd has base-data-offset-present set to anything but the file
    // offset of its own moof. Fragments without the flag leave it true.
    bool baseOffsetsPointAtTheirMoof = true;
};

// Reads a merged file back fragment by fragment, with the timescale of the
// track each fragment claims.
Output readOutput(std::filesystem::path const& path) {
    Output o;
    auto in = InputFile::open(path);
    EXPECT_TRUE(in);
    // The init segment's ftyp and moov are parsed first. fragStart is the offset where the
    // fragment walk begins.
    auto init = readInit(*in);
    EXPECT_TRUE(init) << init.error().text();
    o.init = std::move(*init);
    // Maps track ID to mdhd timescale, so each fragment's decode time is converted at its own
    // track's rate: 1000 for video and 48000 for audio in most tests.
    std::map<std::uint32_t, double> timescales;
    for (Trak* t : o.init.moov.traks()) timescales[t->tkhd()->TrackId] = t->mdia()->mdhd()->Timescale;
    // The size tally starts at the end of the init segment and grows by exactly what the loop
    // walks.
    o.expectedSize = o.init.fragStart;
    fragReader r;
    r.file = &*in;
    r.timescale = 1;
    r.pos = o.init.fragStart;
    while (true) {
        // Saved before next() advances pos, so it can be compared with the tfhd base data offset.
        std::uint64_t const at = r.pos;
        if (!r.next()) break;
        Tfhd const* tfhd = r.moof->trafs().at(0)->tfhd();
        OutFrag f;
        f.track = tfhd->TrackId;
        f.sequence = r.moof->mfhd()->SequenceNumber;
        // If a fragment claimed a track ID missing from the moov, operator[] would insert and use
        // a timescale of 0.
        f.start = moofTime(&*r.moof, timescales[f.track]);
        Bytes one(1);
        // Reads only the first payload byte; that byte is the fill value that identifies the
        // fragment.
        EXPECT_TRUE(in->readExact(static_cast<std::uint64_t>(r.payloadOffset), one));
        f.fill = std::to_integer<std::uint8_t>(one[0]);
        if ((tfhd->Flags & Tfhd::kBaseDataOffsetPresent) && tfhd->BaseDataOffset != at) {
            o.baseOffsetsPointAtTheirMoof = false;
        }
        o.frags.push_back(f);
        // Counts only moof, mdat header and payload. Any sidx, free or other box between fragments
        // is left out, so comparing against the file size shows that nothing else was written.
        o.expectedSize += r.moofSize + r.mdatHeader.size() + static_cast<std::uint64_t>(r.payloadSize);
    }
    return o;
}

// Both inputs use track ID 1, so audio is renumbered to 2. Starts sort as video 0, audio 0, audio
// 1.9 (91200/48000), video 2, video 4, audio 4 (192000/48000). At both ties the video fragment
// comes first.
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
    // No fourth or fifth argument is passed, so the merge reads both inputs as complete files.
    auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
    ASSERT_TRUE(r) << r.error().text();

    Output const o = readOutput(dir / "out.mp4");
    // Sequence numbers run 1 to 6 in merged order, regardless of each input's own numbering.
    std::vector<OutFrag> const expected = {{1, 1, 0, 1}, {2, 2, 0, 11}, {2, 3, 1.9, 12},
                                           {1, 4, 2, 2}, {1, 5, 4, 3},  {2, 6, 4, 13}};
    EXPECT_EQ(o.frags, expected);
    EXPECT_TRUE(o.baseOffsetsPointAtTheirMoof);
    // The file size equals the init plus the walked fragments, with nothing trailing.
    EXPECT_EQ(std::filesystem::file_size(dir / "out.mp4"), o.expectedSize);
}

// The output moov (track IDs, 'trex' boxes, next_track_ID) and the track ID
// of every fragment.
TEST(Merge, TrackIdRules) {
    struct Case {
        char const* name;
        std::vector<std::uint32_t> videoIds;  // the first is the video track, the rest other tracks of that file
        std::uint32_t audioId;
        // With nullopt the moov gets no mvex box at all. An empty vector would give an empty mvex.
        std::optional<std::vector<std::uint32_t>> videoTrex;  // nullopt: no mvex
        std::optional<std::vector<std::uint32_t>> audioTrex;
        std::uint32_t outAudioId;         // audio tkhd and every audio tfhd in the output
        std::vector<std::uint32_t> trex;  // track_ID of each trex in the output mvex
        std::uint32_t nextTrackId;        // above every track ID of the output
    };
    using V = std::vector<std::uint32_t>;
    // On a clash, audio takes one above every track ID of the video file: 1/1 gives 2, 7/7 gives
    // 8, and 1,3 with 3 gives 4. nextTrackId is then one above the highest output ID. Audio trexes
    // follow the video's. A sole audio trex naming 5 still comes out as 2, while of 5 and 1 only
    // the 1 is renumbered.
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
    // Builds one trak per ID at 1000 ticks/s, plus trexes only when given. mvhd's next_track_ID is
    // set to the first ID plus one, which is too low for V{1, 3}. The output's value must
    // therefore be worked out by the merge, not copied.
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
        // Two fragments per side, video at 0 and 1 s and audio at 0 and 0.5 s, so the output holds
        // four fragments.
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
        // Track order in the output is the video file's traks in their order, then the audio
        // track.
        for (Trak* t : o.init.moov.traks()) gotIds.push_back(t->tkhd()->TrackId);
        V wantIds = videoIds;
        wantIds.push_back(outAudioId);
        EXPECT_EQ(gotIds, wantIds);
        V gotTrex;
        // A missing mvex yields an empty list, matching the cases that expect {}.
        if (Mvex* mvex = o.init.moov.mvex()) {
            for (Trex* t : mvex->trexes()) gotTrex.push_back(t->TrackId);
        }
        EXPECT_EQ(gotTrex, trex);
        EXPECT_EQ(o.init.moov.mvhd()->NextTrackId, nextTrackId);
        ASSERT_EQ(o.frags.size(), 4u);
        // Fill 1 marks video fragments and fill 2 audio ones. Every fragment of a side must carry
        // that side's output track ID, including a renumbered audio ID.
        for (auto const& f : o.frags) EXPECT_EQ(f.track, f.fill == 1 ? videoId : outAudioId) << f;
    }
}

// A side that ends inside a box fails the merge, wherever the cut falls,
// instead of giving a file that silently stops where the cut was.
TEST(Merge, ACutSideFailsTheMerge) {
    test::TempDir dir;
    Bytes const whole =
        test::streamFile(test::moov(1, 1000), {{.decodeTime = 0, .fill = 1}, {.decodeTime = 1000, .fill = 2}});
    Bytes const last = test::fragment({.decodeTime = 1000, .fill = 2});
    // Offset of the last fragment's moof within the whole file.
    std::size_t const lastAt = whole.size() - last.size();
    // The last fragment minus its mdat: an 8-byte header and a 16-byte payload, which is the 24
    // bytes the mdat declares in the last case.
    std::size_t const moofLen = last.size() - 16 - 8;
    struct Case {
        char const* name;
        std::size_t keep;   // bytes of the file kept
        std::string where;  // after "输入文件不完整："
        bool wrapped;       // the reader names the fragment it was reading
    };
    // Cuts inside the moof header or inside the moof are reported with the reader's extra prefix
    // naming the fragment at lastAt. Cuts at or after the moof's end are not.
    std::vector<Case> const cases = {
        {"inside the header of a moof", lastAt + 4, fmt::format("box 头 @{} 被截断", lastAt), true},
        {"inside a moof", lastAt + 20,
         fmt::format("moof @{} 声明 {} 字节，文件在 {} 字节处结束", lastAt, moofLen, lastAt + 20), true},
        {"right after a moof", lastAt + moofLen, fmt::format("moof @{} 之后没有 mdat", lastAt), false},
        {"inside an mdat header", lastAt + moofLen + 3, fmt::format("box 头 @{} 被截断", lastAt + moofLen), false},
        {"inside an mdat payload", whole.size() - 1,
         fmt::format("mdat @{} 声明 24 字节，文件在 {} 字节处结束", lastAt + moofLen, whole.size() - 1), false},
    };
    // VideoCut pairs a cut video with whole audio, AudioCut the reverse. VideoAloneCut merges a
    // cut video with no audio at all.
    enum Mode { VideoCut, AudioCut, VideoAloneCut };
    for (auto const& [name, keep, where, wrapped] : cases) {
        for (Mode const mode : {VideoCut, AudioCut, VideoAloneCut}) {
            // VideoAloneCut also cuts the video, so its message names the video side.
            bool const videoCut = mode != AudioCut;
            SCOPED_TRACE(fmt::format("{}, mode {}", name, int(mode)));
            Bytes const cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            test::writeFile(dir / "v", videoCut ? cut : whole);
            test::writeFile(dir / "a", videoCut ? whole : cut);
            std::filesystem::remove(dir / "out.mp4");
            // An empty audio path selects the video-alone output.
            auto r = MergeFragmented(dir / "v", mode == VideoAloneCut ? std::filesystem::path() : dir / "a",
                                     dir / "out.mp4");
            ASSERT_FALSE(r);
            std::string const inner = "输入文件不完整：" + where;
            // Expected text: the side prefix, then the fragment prefix when wrapped, then the
            // incomplete-input message with where the cut fell.
            EXPECT_EQ(r.error().text(), fmt::format("读取{}分片: {}{}", videoCut ? "视频" : "音频",
                                                    wrapped ? fmt::format("读取分片 @{} 失败: ", lastAt) : "", inner));
        }
    }
}

// The merge can read a video that is still being written, each read waiting
// for its bytes; it then makes the same file as after the writing, and
// fails when the writer gives the file up.
TEST(Merge, FollowsAVideoWhileItIsWritten) {
    test::TempDir dir;
    std::vector<Frag> frags;
    // Six fragments 2 s apart. Payloads of 40000 + 977·i bytes put box boundaries at uneven
    // offsets, so writes of a fixed step split them in varied places.
    for (std::uint8_t i = 0; i < 6; ++i)
        frags.push_back({.decodeTime = 2000u * i, .payload = 40000u + 977u * i, .fill = std::uint8_t(i + 1)});
    Bytes const video = test::streamFile(test::moov(1, 1000), frags, true);
    // Audio starts at 0, 3.125 s (150000/48000) and about 8.33 s (400000/48000), interleaving with
    // the video fragments.
    test::writeFile(dir / "a", test::streamFile(test::moov(1, 48000),
                                                {{.decodeTime = 0, .payload = 20, .fill = 11},
                                                 {.decodeTime = 150000, .payload = 20, .fill = 12},
                                                 {.decodeTime = 400000, .payload = 20, .fill = 13}},
                                                true));
    test::writeFile(dir / "v", video);
    for (bool const withAudio : {true, false}) {
        std::filesystem::path const audio = withAudio ? dir / "a" : std::filesystem::path();
        std::filesystem::remove(dir / "plain.mp4");
        // The reference is a merge of the complete file, read without waiting.
        ASSERT_TRUE(MergeFragmented(dir / "v", audio, dir / "plain.mp4"));
        Bytes const reference = test::readFile(dir / "plain.mp4");

        struct Case {
            char const* name;
            std::size_t step;    // bytes per write; every box boundary falls somewhere inside one
            std::size_t giveUp;  // the writer gives the file up once it holds this much; 0: never
        };
        // With a step of 7 and a giveUp of 40, the writer stops after the write that reaches 42
        // bytes, its sixth.
        for (auto const& [name, step, giveUp] : std::vector<Case>{{"in odd steps", 4099, 0},
                                                                  {"in small steps", 7, 0},
                                                                  {"given up half way", 4099, video.size() / 2},
                                                                  {"given up in the init", 7, 40}}) {
            SCOPED_TRACE(fmt::format("{}, {}", name, withAudio ? "with audio" : "alone"));
            std::filesystem::remove(dir / "growing");
            std::filesystem::remove(dir / "followed.mp4");
            // The file exists and is empty before the writer starts, so the merge can open it at
            // once.
            test::writeFile(dir / "growing", {});
            std::mutex mu;
            std::condition_variable cv;
            std::uint64_t have = 0;
            bool done = false;
            bool givenUp = false;
            // The merge passes the byte offset it needs to reach. The wait ends when the writer
            // has flushed that much, has finished or has given up, and it returns false only after
            // a give-up.
            AwaitBytes const arriving = [&](std::uint64_t end) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return givenUp || done || have >= end; });
                return !givenUp;
            };
            std::thread writer([&] {
                // Appends to the file created empty above, growing it step by step.
                std::ofstream out(dir / "growing", std::ios::binary | std::ios::app);
                for (std::size_t at = 0; at < video.size(); at += step) {
                    std::size_t const n = std::min(step, video.size() - at);
                    out.write(reinterpret_cast<char const*>(video.data() + at), static_cast<std::streamsize>(n));
                    // Flushed before `have` is published, so bytes a waiter is told about are
                    // already in the file.
                    out.flush();
                    std::lock_guard lock(mu);
                    have = at + n;
                    // Breaking out skips the notify below, but the final block still sets done and
                    // notifies. Waiters then wake and see givenUp.
                    if (giveUp != 0 && have >= giveUp) {
                        givenUp = true;
                        break;
                    }
                    cv.notify_all();
                }
                std::lock_guard lock(mu);
                done = true;
                cv.notify_all();
            });
            // The fourth argument is left at its default. Passing &arriving makes every read wait
            // for its bytes.
            auto r = MergeFragmented(dir / "growing", audio, dir / "followed.mp4", {}, &arriving);
            // Joined only after the merge returns. Because waits end on done or givenUp, the merge
            // cannot block past the writer's end.
            writer.join();
            if (giveUp == 0) {
                ASSERT_TRUE(r) << r.error().text();
                EXPECT_TRUE(test::readFile(dir / "followed.mp4") == reference) << "the files differ";
            } else {
                ASSERT_FALSE(r);
                // Only checks that the give-up message appears somewhere in the text, since the
                // surrounding prefixes depend on where the read stopped.
                EXPECT_NE(r.error().text().find("输入文件在读取时被放弃"), std::string::npos) << r.error().text();
            }
        }
    }
}

// A silent video (the service gives no audio stream) is written alone: the
// input's 'ftyp' and 'moov' as they are, its fragments renumbered and
// re-addressed like those of a merge, and what lay between them left out.
TEST(Merge, VideoAloneWithAnEmptyAudioPath) {
    test::TempDir dir;
    Bytes const moov = test::moov(1, 1000);
    // A 24-byte sidx of zeros, placed between fragments along with a free box. Neither may reach
    // the output.
    Bytes const sidx = box("sidx", B().zeros(24));
    // Input sequence numbers 7, 9 and 11 must become 1, 2 and 3. A base data offset of 0 is not
    // where any of these moofs lie.
    Bytes const f1 = test::fragment({.decodeTime = 0, .baseDataOffset = 0, .sequence = 7, .fill = 1});
    Bytes const f2 = test::fragment({.decodeTime = 1000, .baseDataOffset = 0, .sequence = 9, .fill = 2});
    Bytes const f3 = test::fragment({.decodeTime = 2000, .baseDataOffset = 0, .sequence = 11, .fill = 3});
    test::writeFile(dir / "v", cat({test::ftyp(), moov, sidx, f1, sidx, f2, box("free", {}), f3}));
    // An empty string as the audio path means no audio, just like an empty path.
    auto r = MergeFragmented(dir / "v", "", dir / "out.mp4");
    ASSERT_TRUE(r) << r.error().text();

    Bytes const out = test::readFile(dir / "out.mp4");
    Bytes const head = cat({test::ftyp(), moov});
    ASSERT_GE(out.size(), head.size());
    // The output begins with the input's ftyp and moov byte for byte.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    Output const o = readOutput(dir / "out.mp4");
    EXPECT_EQ(o.frags, (std::vector<OutFrag>{{1, 1, 0, 1}, {1, 2, 1, 2}, {1, 3, 2, 3}}));
    EXPECT_TRUE(o.baseOffsetsPointAtTheirMoof);
    EXPECT_EQ(out.size(), o.expectedSize) << "nothing but the fragments follows the moov";
}

// The audio track's edit list and duration count in its own file's movie
// timescale; in the output they count in the video's, and still describe
// the same stretch of time. Media times stay in the track's timescale.
TEST(Merge, AudioMovieTimesFollowTheVideoMovieTimescale) {
    struct Entry {
        std::uint64_t segment;
        std::uint64_t mediaTime;
    };
    struct Case {
        char const* name;
        std::uint32_t audioMovieScale;
        std::uint32_t videoMovieScale;
        std::uint64_t tkhdDuration;
        std::vector<Entry> in;
        std::uint8_t outVersion;
        std::uint64_t outTkhdDuration;
        std::vector<Entry> out;
    };
    // 48 kHz to 1 kHz divides by 48: 96000 becomes 2000, and 96024 gives 2000.5, which comes out
    // as 2001. An empty edit's media time of 0xFFFFFFFF and the media time 1024 are left as they
    // are.
    std::vector<Case> const cases = {
        {"same timescale: untouched", 1000, 1000, 1500, {{1500, 1024}}, 0, 1500, {{1500, 1024}}},
        {"48 kHz to 1 kHz",
         48000,
         1000,
         96000,
         {{48000, 0xFFFFFFFF}, {96024, 1024}},
         0,
         2000,
         {{1000, 0xFFFFFFFF}, {2001, 1024}}},
        {"1 kHz to 90 kHz", 1000, 90000, 0, {{0, 2048}}, 0, 0, {{0, 2048}}},
        // Past 32 bits the times widen, and an empty edit's -1 keeps its sign.
        {"growing past 32 bits",
         1,
         1000000,
         5000,
         {{5000, 0xFFFFFFFF}, {1, 7}},
         1,
         5000000000,
         {{5000000000, 0xFFFFFFFFFFFFFFFF}, {1000000, 7}}},
    };
    test::TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        B elst;
        // Version-0 elst entries: 32-bit segment duration, 32-bit media time, and a rate of
        // 0x10000 (1.0 in 16.16).
        elst.u32(c.in.size());
        for (auto const& e : c.in) elst.u32(e.segment).u32(e.mediaTime).u32(0x10000);
        Bytes const edts = box("edts", fullBox("elst", 0, 0, elst));
        // A version-0 tkhd with flags 3: creation, modification, track ID 1, reserved and
        // duration, then 60 bytes for the remaining fields.
        Bytes const tkhd = fullBox("tkhd", 0, 3, B().u32(0).u32(0).u32(1).u32(0).u32(c.tkhdDuration).zeros(60));
        Bytes const audioTrak =
            box("trak", cat({tkhd, edts, box("mdia", cat({test::mdhd(48000), test::emptyMinf()}))}));
        // The audio track ID 1 clashes with the video's, so the audio trak is renumbered in every
        // case.
        Bytes const audioMoov =
            box("moov", cat({test::mvhd(2, c.audioMovieScale), audioTrak, box("mvex", test::trex(1))}));
        Bytes const videoMoov =
            box("moov", cat({test::mvhd(2, c.videoMovieScale), test::trak(1, 1000), box("mvex", test::trex(1))}));
        // One fragment per side is enough, since only the init segment is checked.
        test::writeFile(dir / "v", test::streamFile(videoMoov, {{.decodeTime = 0}}));
        test::writeFile(dir / "a", test::streamFile(audioMoov, {{.decodeTime = 0}}));
        std::filesystem::remove(dir / "out.mp4");
        auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
        ASSERT_TRUE(r) << r.error().text();
        Output o = readOutput(dir / "out.mp4");
        Trak* audio = o.init.moov.traks().at(1);
        EXPECT_EQ(audio->tkhd()->Duration, c.outTkhdDuration);
        Elst* got = audio->edts()->elst();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->Version, c.outVersion);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries, want;
        for (auto const& e : got->Entries) entries.emplace_back(e.SegmentDuration, e.MediaTime);
        for (auto const& e : c.out) want.emplace_back(e.segment, e.mediaTime);
        EXPECT_EQ(entries, want);
        if (c.audioMovieScale == c.videoMovieScale) {
            Bytes kept;
            ASSERT_TRUE(encode(o.init.moov, kept));
            // Offset 32 skips the trak header (8), the tkhd full-box header (12), and creation,
            // modification and track ID (4 each). The track ID is renumbered from 1 to 2, so only
            // the bytes after it can match.
            auto const at = std::search(kept.begin(), kept.end(), audioTrak.begin() + 32, audioTrak.end());
            EXPECT_NE(at, kept.end()) << "the audio trak after its tkhd's track ID is kept byte for byte";
        }
    }
}

// A damaged configuration record stops the merge before the output exists,
// with the record named, whichever side carries it.
TEST(Merge, RefusesDamagedConfigurationRecords) {
    // Builds a one-track stream whose only sample entry is the given one, at the given timescale
    // and handler.
    auto file = [](std::uint32_t timescale, char const* handler, Bytes const& entry) {
        Bytes const moov = box("moov", cat({test::mvhd(2), test::trakWithEntries(1, timescale, handler, {entry}),
                                            box("mvex", test::trex(1))}));
        return test::streamFile(moov, {{.decodeTime = 0}});
    };
    // These two sides have configuration records that are accepted. Each case damages one side and
    // pairs it with the other's sound file.
    Bytes const video = file(90000, "vide", test::visualEntry("avc1", box("avcC", B().zeros(8))));
    Bytes const audio = file(48000, "soun", test::audioEntry("mp4a", box("esds", B().zeros(30))));
    // The chain of context prefixes the init reader adds from the moov box down to stsd. The
    // damaged entry's own message follows it.
    std::string const entries =
        "解析 box @24 失败: 解析 moov 失败: 解析 trak 失败: 解析 mdia 失败: 解析 minf 失败: 解析 stbl 失败: 解析 "
        "stsd 失败: ";
    struct Case {
        char const* name;
        Bytes video;
        Bytes audio;
        std::string error;
    };
    // Each record declares more than it holds. dec3's num_ind_sub field of 2 asks for three
    // substream entries, but only one 3-byte entry follows. dfLa's block header declares 34 bytes,
    // but only 30 follow.
    std::vector<Case> const cases = {
        {"dvcC cut short",
         file(90000, "vide", test::visualEntry("dvh1", box("dvcC", B().u8(1).u8(0).u16(0x1035).u8(0x10).zeros(7)))),
         audio, "读取视频初始化段: " + entries + "解析 dvh1 失败: dvcC 不完整：需要 19 字节，只剩 7 字节"},
        {"dec3 claiming more substreams than it holds", video,
         file(48000, "soun", test::audioEntry("ec-3", box("dec3", B().u16((192 << 3) | 2).u24(0x200F00)))),
         "读取音频初始化段: " + entries + "解析 ec-3 失败: dec3 不完整：声明 3 项，每项至少 3 字节，只剩 3 字节"},
        {"dfLa block claiming more than the box holds", video,
         file(96000, "soun", test::audioEntry("fLaC", fullBox("dfLa", 0, 0, B().u8(0x80).u24(34).zeros(30)))),
         "读取音频初始化段: " + entries + "解析 fLaC 失败: dfLa 不完整：声明 34 字节的数据，只剩 30 字节"},
    };
    test::TempDir dir;
    for (auto const& [name, v, a, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "v", v);
        test::writeFile(dir / "a", a);
        auto r = MergeFragmented(dir / "v", dir / "a", dir / "out.mp4");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), error);
        // The failure must come before the output file is created.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.mp4"));
    }
    // Reuses the last case's video file, which carries the sound video record.
    ASSERT_TRUE(MergeFragmented(dir / "v", "", dir / "out.mp4")) << "the video alone is sound";
}

// What the next start checks on a file written before a power loss.
TEST(Merge, WholeFilesAreToldFromCutOnes) {
    test::TempDir dir;
    Bytes const merged = test::streamFile(test::moov(1, 1000), {{.decodeTime = 0}, {.decodeTime = 1000}});
    std::size_t const last = merged.size() - 24;  // the last mdat: 8 bytes of header, 16 of payload
    struct Case {
        char const* name;
        Bytes file;
        std::string error;  // empty: whole
    };
    // The 28-byte cut leaves only 4 bytes of the box at 24, which is shorter than a box header.
    // The zero tail makes the last box's size field 0, which is refused instead of being read as
    // running to the end.
    std::vector<Case> const cases = {
        {"whole", merged, ""},
        {"empty", {}, "文件是空的"},
        {"cut inside the last mdat", Bytes(merged.begin(), merged.end() - 3),
         fmt::format("第 {} 字节处的 box 超出文件末尾", last)},
        {"cut inside a box header", Bytes(merged.begin(), merged.begin() + 28),
         "第 24 字节处的 box 不完整: 输入文件不完整：box 头 @24 被截断"},
        {"zeros where the tail should be", cat({Bytes(merged.begin(), merged.end() - 24), B().zeros(24)}),
         fmt::format("第 {} 字节处的 box 不完整: box size=0（延伸到文件尾）不支持", last)},
    };
    for (auto const& [name, file, error] : cases) {
        SCOPED_TRACE(name);
        test::writeFile(dir / "f", file);
        // Walks the file's top-level boxes only. It returns success for the whole file and, for
        // each other case, the error text shown.
        auto r = checkWholeBoxes(dir / "f");
        if (error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), error);
        }
    }
}

TEST(Merge, Failures) {
    test::TempDir dir;
    Bytes const good = test::streamFile(test::moov(1, 1000), {{.decodeTime = 0}});
    // Drops the last 3 bytes, which lie inside the final mdat payload.
    Bytes const cutPayload = [&] {
        Bytes f = good;
        f.resize(f.size() - 3);
        return f;
    }();
    // Where the first box after the init would start. In the init-only audio case the reader
    // reaches the end of the file exactly there.
    std::size_t const initLen = test::ftyp().size() + test::moov(1, 1000).size();
    struct Case {
        char const* name;
        Bytes video;
        Bytes audio;
        std::string error;
    };
    // In the largest-ID case both sides use 0xFFFFFFFF, and no ID exists above it to move the
    // audio to.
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
        // The 'mdat' header claims more than the file holds.
        {"audio payload cut short", good, cutPayload,
         fmt::format("读取音频分片: 输入文件不完整：mdat @{} 声明 24 字节，文件在 {} 字节处结束", good.size() - 24,
                     good.size() - 3)},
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

    // A missing video path must fail with the platform's own open error, wrapped with the path.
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
    // The output's directory does not exist, so creating the output fails after both inputs have
    // been opened.
    r = MergeFragmented(dir / "v", dir / "a", dir / "no-such-dir" / "out.mp4");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("创建"), std::string::npos) << r.error().text();
    // Merges only read their inputs: the video file is unchanged after the failed merge.
    EXPECT_EQ(test::readFile(dir / "v"), good) << "inputs are never modified";
}

// The Windows build has no ffmpeg: these cases are the Linux build's.
#ifndef _WIN32
// Merges of real ffmpeg-made DASH streams, checked by ffprobe and ffmpeg.
class MergeRealStreams : public ::testing::Test {
protected:
    // The tools are part of the test installs (scripts/install-deps.sh):
    // without them the streams are not checked, which is a failure.
    void SetUp() override {
        ASSERT_TRUE(test::haveTool("ffprobe") && test::haveTool("ffmpeg")) << "ffprobe/ffmpeg not on PATH";
    }
};

// Runs ffprobe on one file, printing the selected entries as bare CSV values without section
// prefixes. The path is single-quoted for the shell.
std::string probe(std::filesystem::path const& f, std::string const& what) {
    return test::run(fmt::format("ffprobe -v error {} -of csv=p=0 '{}'", what, f.string()));
}

// One CSV line per packet of the stream, with pts, dts, size and a CRC32 of its data. Equal lists
// mean the packets' timing and bytes came through unchanged.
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
        // Keeps only the first line, which describes the input file's first stream.
        auto line = [](std::string s) { return s.substr(0, s.find('\n')); };
        std::string const vIn = line(probe(v, streams));
        std::string const aIn = line(probe(a, streams));
        // Replaces the second comma-separated field, the stream id, with the audio track ID the
        // output should show. The other fields must match the audio input's.
        std::string const aInAsOut =
            aIn.substr(0, aIn.find(',') + 1) + audioId + aIn.substr(aIn.find(',', aIn.find(',') + 1));
        EXPECT_EQ(probe(out, streams), vIn + "\n" + aInAsOut + "\n");

        Output o = readOutput(out);
        std::uint32_t highest = 0;
        for (Trak* t : o.init.moov.traks()) highest = std::max(highest, t->tkhd()->TrackId);
        // next_track_ID must lie above every track ID in the output.
        EXPECT_GT(o.init.moov.mvhd()->NextTrackId, highest);

        int status = -1;
        // Decodes the whole output into the null muxer with stderr folded into the captured text.
        // Any decoding complaint therefore shows up as a non-empty string.
        std::string const errors = test::run(
            fmt::format("ffmpeg -hide_banner -nostdin -v error -i '{}' -f null - 2>&1", out.string()), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(errors, "");

        std::string const vPackets = packets(v, 0);
        // Guards against passing vacuously: an empty packet list would compare equal to another
        // empty one.
        EXPECT_FALSE(vPackets.empty());
        EXPECT_EQ(packets(out, 0), vPackets);
        // The audio, stream 0 of its own file, must be stream 1 of the output.
        EXPECT_EQ(packets(out, 1), packets(a, 0));
    }
}
#endif

}  // namespace
}  // namespace vd::mux
