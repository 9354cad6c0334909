#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "mux/box.h"
#include "mux/file_io.h"
#include "mux/frag_reader.h"
#include "mux/movie.h"
#include "mux/mux.h"

namespace vd::mux {

namespace {

// `v` ticks of `from` per second in ticks of `to`, to the nearest; nullopt
// when the result does not fit 64 bits.
std::optional<std::uint64_t> rescale(std::uint64_t v, std::uint32_t from, std::uint32_t to) {
    std::uint64_t const whole = v / from;
    if (whole > std::numeric_limits<std::uint64_t>::max() / to) return std::nullopt;
    // (v % from) * to stays below 2^64 for 32-bit timescales, and so does
    // adding half of `from`.
    std::uint64_t const part = ((v % from) * to + from / 2) / from;
    if (whole * to > std::numeric_limits<std::uint64_t>::max() - part) return std::nullopt;
    return whole * to + part;
}

// The durations of a track's edit list and of its 'tkhd' count in the movie
// timescale of the file it came from. Moved into a file whose 'mvhd' counts
// differently, they are converted, so that the edit still trims or delays
// the same stretch of the track; media times count in the track's own
// timescale and stay.
Result<void> moveMovieTimes(Trak& trak, std::uint32_t from, std::uint32_t to) {
    if (from == to || from == 0 || to == 0) return {};
    auto convert = [&](std::uint64_t& v, std::uint8_t& version, char const* box) -> Result<void> {
        auto scaled = rescale(v, from, to);
        if (!scaled) return fail(fmt::format("{} 的时长 {} 换算到时间刻度 {} 后超出 64 位", box, v, to));
        v = *scaled;
        if (v > std::numeric_limits<std::uint32_t>::max()) version = 1;
        return {};
    };
    if (Tkhd* tkhd = trak.tkhd()) VD_TRY(convert(tkhd->Duration, tkhd->Version, "tkhd"));
    Edts* edts = trak.edts();
    if (edts == nullptr) return {};
    for (auto& c : edts->Children) {
        if (auto const* raw = std::get_if<RawBox>(&c); raw != nullptr && raw->Type == Elst::Type) {
            return fail(fmt::format("音频轨道的 elst 版本未知，无法把它换算到视频的时间刻度 {}", to));
        }
    }
    Elst* elst = edts->elst();
    if (elst == nullptr) return {};
    std::uint8_t version = elst->Version;
    for (ElstEntry& e : elst->Entries) VD_TRY(convert(e.SegmentDuration, version, "elst"));
    if (version != elst->Version) {
        // 32-bit media times widen with their sign: -1 marks an empty edit.
        for (ElstEntry& e : elst->Entries) {
            e.MediaTime = static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(e.MediaTime)});
        }
        elst->Version = version;
    }
    return {};
}

Result<void> writeVideoOnly(std::filesystem::path const& videoPath, std::filesystem::path const& outputPath,
                            Metadata const& tags, AwaitBytes const* arriving, platform::File* keepOpen) {
    VD_TRY_ASSIGN(video, openInput(videoPath, "视频", arriving));
    VD_TRY_ASSIGN(track, firstTrack(video.init.moov));
    raiseNextTrackId(video.init.moov);
    FragmentSource const source{&video, "视频", track.timescale, 0};
    return writeFragmented({&source, 1}, video.init.ftyp ? &*video.init.ftyp : nullptr, video.init.moov, outputPath,
                           tags, keepOpen);
}

}  // namespace

Result<void> MergeFragmented(std::filesystem::path const& videoPath, std::filesystem::path const& audioPath,
                             std::filesystem::path const& outputPath, Metadata const& tags,
                             AwaitBytes const* videoArriving, platform::File* keepOpen) {
    if (audioPath.empty()) return writeVideoOnly(videoPath, outputPath, tags, videoArriving, keepOpen);
    VD_TRY_ASSIGN(videoFile, InputFile::open(videoPath));
    videoFile.follow(videoArriving);
    VD_TRY_ASSIGN(audioFile, InputFile::open(audioPath));
    Input video{std::move(videoFile), {}};
    Input audio{std::move(audioFile), {}};

    auto videoInit = readInit(video.file);
    if (!videoInit) return fail("读取视频初始化段", std::move(videoInit.error()));
    video.init = std::move(*videoInit);
    auto audioInit = readInit(audio.file);
    if (!audioInit) return fail("读取音频初始化段", std::move(audioInit.error()));
    audio.init = std::move(*audioInit);

    auto videoTrack = firstTrack(video.init.moov);
    if (!videoTrack) return fail("读取视频初始化段", std::move(videoTrack.error()));
    auto audioTrack = firstTrack(audio.init.moov);
    if (!audioTrack) return fail("读取音频初始化段", std::move(audioTrack.error()));

    // Every track the output keeps from the video 'moov', not only the first,
    // must differ from the audio track.
    std::vector<std::uint32_t> const videoIds = trackIds(video.init.moov);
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
        if (Mvex* mvex = audio.init.moov.mvex()) {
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

    Moov& moov = video.init.moov;
    if (Mvhd const* audioMvhd = audio.init.moov.mvhd()) {
        if (Mvhd const* videoMvhd = moov.mvhd()) {
            if (auto moved = moveMovieTimes(*audioTrack->trak, audioMvhd->Timescale, videoMvhd->Timescale); !moved) {
                return fail("读取音频初始化段", std::move(moved.error()));
            }
        }
    }
    moov.addTrak(std::move(*audioTrack->trak));
    if (Mvex* videoMvex = moov.mvex()) {
        if (Mvex* audioMvex = audio.init.moov.mvex()) {
            for (Trex* t : audioMvex->trexes()) videoMvex->addTrex(*t);
        }
    }
    raiseNextTrackId(moov);

    FragmentSource const sources[] = {
        {&video, "视频", videoTrack->timescale, 0},
        {&audio, "音频", audioTrack->timescale, audioOverride},
    };
    return writeFragmented(sources, video.init.ftyp ? &*video.init.ftyp : nullptr, moov, outputPath, tags, keepOpen);
}

Result<void> checkWholeBoxes(std::filesystem::path const& path) {
    VD_TRY_ASSIGN(file, InputFile::open(path));
    VD_TRY_ASSIGN(size, file.size());
    if (size == 0) return fail("文件是空的");
    std::array<std::byte, 4> magic{};
    if (size >= magic.size() && file.readExact(0, magic) &&
        magic == std::array{std::byte{'f'}, std::byte{'L'}, std::byte{'a'}, std::byte{'C'}}) {
        return checkWholeFlac(file, size);
    }
    for (std::uint64_t at = 0; at < size;) {
        auto h = readBoxHeader(file, at);
        if (!h) return fail(fmt::format("第 {} 字节处的 box 不完整", at), std::move(h.error()));
        if (h->Size > size - at) return fail(fmt::format("第 {} 字节处的 box 超出文件末尾", at));
        at += h->Size;
    }
    return {};
}

}  // namespace vd::mux
