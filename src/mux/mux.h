// Turns the DASH streams of one item (each a fragmented MP4 with one track)
// into the file the user keeps, without touching the media:
//
// - video and audio: one fragmented MP4 holding both tracks. The video's
//   'moov' gains the audio 'trak', and the fragments of both inputs are
//   copied in start-time order with their sequence numbers, track IDs and
//   base data offsets rewritten;
// - video alone (the item has no sound): the same, with the one track;
// - audio alone: a one-track MP4 (.m4a), or for FLAC a native .flac file.
//
// Every sample entry goes to the output exactly as the input has it: its
// four-character type ('hev1' stays 'hev1', 'dvh1' stays 'dvh1') and every
// box in it, those this code knows ('dvcC', 'dfLa', 'dec3', 'dac3', which
// are checked) and those it does not (copied as they are); so do the
// track's edit list, timescale and language. Inputs are never modified.
// Memory use does not depend on the size of the inputs.
//
// An input that ends inside a box (an interrupted download) is refused with
// "输入文件不完整", as is any damaged one; on such a failure the output stays
// where it is, holding whatever had already been written through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/platform.h"

namespace vd::mux {

struct Chapter {
    std::uint64_t StartMs = 0;
    std::string Title;
};

// What a saved file says of itself beside its media, for players and media
// libraries: iTunes-style tags in the 'moov' ('udta'/'meta'/'ilst'), and
// chapters twice over, as a chapter text track that the first track's
// 'tref'/'chap' names (QuickTime, Apple's players, ffmpeg) and as Nero's
// 'chpl' list (mpv, VLC, foobar2000, ffmpeg). Its samples sit in a small
// 'mdat' right after the 'moov'. None of it touches a media sample; an empty
// record adds nothing, and the file is then what it always was.
struct Metadata {
    std::string Title;        // '©nam'
    std::string Artist;       // '©ART': the uploader
    std::string Date;         // '©day': "YYYY-MM-DD"
    std::string Description;  // 'desc'
    std::string Comment;      // '©cmt': the item's page
    // 'covr': the picture's bytes; embedded when they are a JPEG or a PNG.
    std::string Cover;
    // By start; the first one is taken to start at 0. At most 255 are kept
    // (what 'chpl' can count), each title at most 255 bytes.
    std::vector<Chapter> Chapters;
    std::uint64_t DurationMs = 0;  // where the last chapter ends; 0: a second after it starts

    [[nodiscard]] bool empty() const;
};

// For a file that is still being written: waits until it holds at least
// `end` bytes or its writer is done with it, and says false when the writer
// gave it up (what was read of it may not be its bytes any more).
using AwaitBytes = std::function<bool(std::uint64_t end)>;

// Creates `output`, which must not exist yet. An empty `audio` path writes
// the video track alone: what the service gives for a silent video. `tags`
// go into the output's 'moov' (replacing any 'udta' the video input had).
// With `videoArriving`, the video is read while its download still writes
// it, each read waiting for its bytes; the merge fails when the download
// gives the file up. With `keepOpen`, the finished output is handed over
// open rather than closed, so that it counts as in use until its owner has
// given it its name.
[[nodiscard]] Result<void> MergeFragmented(std::filesystem::path const& video, std::filesystem::path const& audio,
                                           std::filesystem::path const& output, Metadata const& tags = {},
                                           AwaitBytes const* videoArriving = nullptr,
                                           platform::File* keepOpen = nullptr);

// What an audio-only input holds, from its sample entry, and so how it is
// saved: FLAC as a native FLAC file, everything else as a one-track MP4.
enum class AudioKind {
    Aac,   // 'mp4a'
    Ac3,   // 'ac-3'
    Eac3,  // 'ec-3', Dolby Atmos included
    Opus,  // 'Opus'
    Flac,  // 'fLaC'
    Other  // any other audio sample entry, kept as it is
};

// The extension the saved file takes: ".flac" for FLAC, ".m4a" for the rest.
// An MP4 holding only sound is an .m4a whatever the codec; players that
// know the codec open it by its contents.
[[nodiscard]] std::string_view audioExtension(AudioKind kind);

// Reads only the initialisation boxes of an audio input, so that the caller
// can name the output before writing it. Refuses a track that is not sound.
[[nodiscard]] Result<AudioKind> audioKindOf(std::filesystem::path const& input);

// Saves the audio track of `input` as a file of its own and returns its
// kind. `output` must not exist yet.
//
// FLAC: "fLaC", the metadata blocks of the track's 'dfLa' (STREAMINFO first,
// the last-block flag on the last one only), then each sample, which is one
// FLAC frame, in order. A STREAMINFO that gives no total sample count gets
// the sum of the sample durations when the track counts time in samples, so
// that players show the length. A missing or malformed 'dfLa' or STREAMINFO
// is refused before `output` is created.
//
// Other kinds: a fragmented MP4 of the input's 'moov' and fragments, with
// an 'ftyp' of major brand 'M4A ' for AAC (Apple's brand for an audio file,
// by which its players file it as music) and 'isom' for the rest (the brand
// promises nothing about the codec, so no player is misled); the compatible
// brands are the input's, which say which fragment features the file uses.
// `tags` go into the MP4 as into a merged file; a native FLAC file gets none.
// `keepOpen` as for MergeFragmented.
[[nodiscard]] Result<AudioKind> writeAudioOnly(std::filesystem::path const& input, std::filesystem::path const& output,
                                               Metadata const& tags = {}, platform::File* keepOpen = nullptr);

// The size of the picture of the first video track in the MP4 at `path`:
// its 'tkhd' width and height, or the sample entry's when those are 0.
// Fails for a file without a video track.
[[nodiscard]] Result<std::pair<int, int>> pictureSize(std::filesystem::path const& path);

// Whether the file at `path` is whole, as every file written here is: an
// MP4 is top-level boxes up to its last byte, a FLAC file ("fLaC") is its
// metadata blocks and frames up to a last frame whose checksum holds. A file
// cut short (by a power loss before its bytes reached the disk) ends inside
// a box or a frame, or holds nothing.
[[nodiscard]] Result<void> checkWholeBoxes(std::filesystem::path const& path);

}  // namespace vd::mux
