#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "mux/box.h"
#include "mux/file_io.h"
#include "mux/frag_reader.h"
#include "mux/mux.h"

namespace vd::mux {

namespace {

struct TrackRefs {
    Trak* trak = nullptr;
    Tkhd* tkhd = nullptr;
    std::uint32_t timescale = 0;
};

// The merge works on the first 'trak' of each input; an input without one
// (or without its 'tkhd' / 'mdhd') cannot be merged.
Result<TrackRefs> firstTrack(Moov& moov) {
    auto traks = moov.traks();
    if (traks.empty()) return fail("moov 中没有 trak");
    TrackRefs t;
    t.trak = traks.front();
    t.tkhd = t.trak->tkhd();
    if (t.tkhd == nullptr) return fail("trak 中没有 tkhd");
    Mdia* mdia = t.trak->mdia();
    Mdhd* mdhd = mdia != nullptr ? mdia->mdhd() : nullptr;
    if (mdhd == nullptr) return fail("trak 中没有 mdia/mdhd");
    // A zero timescale would make every fragment time infinite or NaN and
    // the interleaving meaningless.
    if (mdhd->Timescale == 0) return fail("mdhd 的 timescale 为 0");
    t.timescale = mdhd->Timescale;
    return t;
}

// The track_ID of every 'trak' that has a 'tkhd'; never empty for a 'moov'
// that firstTrack accepted.
std::vector<std::uint32_t> trackIds(Moov& moov) {
    std::vector<std::uint32_t> ids;
    for (Trak* t : moov.traks()) {
        if (Tkhd const* tkhd = t->tkhd()) ids.push_back(tkhd->TrackId);
    }
    return ids;
}

}  // namespace

Result<void> MergeFragmented(std::filesystem::path const& videoPath, std::filesystem::path const& audioPath,
                             std::filesystem::path const& outputPath) {
    VD_TRY_ASSIGN(videoFile, InputFile::open(videoPath));
    VD_TRY_ASSIGN(audioFile, InputFile::open(audioPath));

    auto videoInit = readInit(videoFile);
    if (!videoInit) return fail("读取视频初始化段", std::move(videoInit.error()));
    auto audioInit = readInit(audioFile);
    if (!audioInit) return fail("读取音频初始化段", std::move(audioInit.error()));

    auto videoTrack = firstTrack(videoInit->moov);
    if (!videoTrack) return fail("读取视频初始化段", std::move(videoTrack.error()));
    auto audioTrack = firstTrack(audioInit->moov);
    if (!audioTrack) return fail("读取音频初始化段", std::move(audioTrack.error()));

    // Every track the output keeps from the video 'moov', not only the first,
    // must differ from the audio track.
    std::vector<std::uint32_t> const videoIds = trackIds(videoInit->moov);
    std::uint32_t const a = audioTrack->tkhd->TrackId;
    std::uint32_t audioOverride = 0;
    if (std::find(videoIds.begin(), videoIds.end(), a) != videoIds.end()) {
        std::uint32_t const highest = *std::max_element(videoIds.begin(), videoIds.end());
        // One past the highest would wrap to 0, which is no track ID at all.
        if (highest == std::numeric_limits<std::uint32_t>::max()) {
            return fail(fmt::format("视频与音频轨道 ID 同为 {}，无法为音频改号", a));
        }
        audioOverride = highest + 1;
        audioTrack->tkhd->TrackId = audioOverride;
        if (Mvex* mvex = audioInit->moov.mvex()) {
            auto trexes = mvex->trexes();
            Trex* target = nullptr;
            for (Trex* t : trexes) {
                if (t->TrackId == a) {
                    target = t;
                    break;
                }
            }
            if (target == nullptr && !trexes.empty()) target = trexes.front();
            if (target != nullptr) target->TrackId = audioOverride;
        }
    }

    Moov& moov = videoInit->moov;
    moov.addTrak(std::move(*audioTrack->trak));
    if (Mvex* videoMvex = moov.mvex()) {
        if (Mvex* audioMvex = audioInit->moov.mvex()) {
            for (Trex* t : audioMvex->trexes()) videoMvex->addTrex(*t);
        }
    }
    if (Mvhd* mvhd = moov.mvhd()) {
        // next_track_ID must exceed every track ID in the file; all ones is
        // the value that tells a writer to search for a free ID instead.
        std::vector<std::uint32_t> const ids = trackIds(moov);
        std::uint32_t const highest = *std::max_element(ids.begin(), ids.end());
        mvhd->NextTrackId = highest == std::numeric_limits<std::uint32_t>::max() ? highest : highest + 1;
    }

    VD_TRY_ASSIGN(outFile, OutputFile::create(outputPath));
    BufferedWriter out(outFile);

    std::uint64_t written = 0;
    Bytes init;
    if (videoInit->ftyp) VD_TRY(encode(*videoInit->ftyp, init));
    VD_TRY(encode(moov, init));
    VD_TRY(out.write(init));
    written += init.size();

    fragReader video;
    video.file = &videoFile;
    video.timescale = videoTrack->timescale;
    video.pos = videoInit->fragStart;
    fragReader audio;
    audio.file = &audioFile;
    audio.timescale = audioTrack->timescale;
    audio.pos = audioInit->fragStart;
    bool videoLive = video.next().has_value();
    bool audioLive = audio.next().has_value();
    if (!videoLive && !audioLive) return fail("两侧都没有可读分片");

    // A side that stops early (damage, a second 'moov', a cut file) ends
    // there; the other side's fragments are still written.
    std::uint32_t sequence = 0;
    while (videoLive || audioLive) {
        bool const pickVideo = !audioLive || (videoLive && video.startTime <= audio.startTime);
        fragReader& r = pickVideo ? video : audio;
        ++sequence;
        VD_TRY(r.writeTo(out, written, pickVideo ? 0 : audioOverride, sequence));
        written += r.moofSize + r.mdatHeader.size() + static_cast<std::uint64_t>(r.payloadSize);
        bool const live = r.next().has_value();
        (pickVideo ? videoLive : audioLive) = live;
    }

    VD_TRY(out.flush());
    VD_TRY_ASSIGN(actual, outFile.size());
    if (actual != written) return fail(fmt::format("输出长度校验失败: 实际 {}, 预期 {}", actual, written));
    return outFile.close();
}

Result<void> checkWholeBoxes(std::filesystem::path const& path) {
    VD_TRY_ASSIGN(file, InputFile::open(path));
    VD_TRY_ASSIGN(size, file.size());
    if (size == 0) return fail("文件是空的");
    for (std::uint64_t at = 0; at < size;) {
        auto h = readBoxHeader(file, at);
        if (!h) return fail(fmt::format("第 {} 字节处的 box 不完整", at), std::move(h.error()));
        if (h->Size > size - at) return fail(fmt::format("第 {} 字节处的 box 超出文件末尾", at));
        at += h->Size;
    }
    return {};
}

}  // namespace vd::mux
