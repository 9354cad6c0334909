// What the merge and the single-track writers share: an input read up to
// its first fragment, the track it carries, and the writing of a fragmented
// movie from the fragments of one or more inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mux/box.h"
#include "mux/file_io.h"
#include "mux/frag_reader.h"
#include "mux/mux.h"

namespace vd::mux {

// An input opened and read up to its first 'moof'.
struct Input {
    InputFile file;
    initInfo init;
};

// The first 'trak' of a 'moov' and what the writers need of it; the
// pointers are into the 'moov' and go stale when its children change.
struct TrackRefs {
    Trak* trak = nullptr;
    Tkhd* tkhd = nullptr;
    std::uint32_t timescale = 0;  // ticks per second of the track's media
};

// Each writer works on the first 'trak' of its input; an input without one
// (or without its 'tkhd' / 'mdhd', or with a zero timescale) is refused.
[[nodiscard]] Result<TrackRefs> firstTrack(Moov& moov);

// Opens `path` and reads its initialisation boxes; `what` ("视频", "音频")
// names the input in the error, which also covers its first track.
[[nodiscard]] Result<Input> openInput(std::filesystem::path const& path, std::string_view what,
                                     AwaitBytes const* arriving = nullptr);

// The track_ID of every 'trak' that has a 'tkhd'.
[[nodiscard]] std::vector<std::uint32_t> trackIds(Moov& moov);

// next_track_ID must exceed every track ID in the file; it is raised when it
// does not, and otherwise kept as the input has it. All ones is the value
// that tells a writer to search for a free ID instead.
void raiseNextTrackId(Moov& moov);

// One input's fragments as the output carries them.
struct FragmentSource {
    Input* input = nullptr;
    std::string_view what;        // names the input in errors
    std::uint32_t timescale = 0;  // of its track: fragments are ordered by start time
    std::uint32_t trackId = 0;    // written into every 'tfhd'; 0 keeps the input's
};

// Creates `output` (which must not exist) and writes `ftyp` when given,
// `moov`, then every fragment of every source, by start time with ties
// going to the earlier source. Sequence numbers run from 1 over the whole
// output, and every base_data_offset present points at the fragment's new
// place. An input that ends inside a box (or with a 'moof' without its
// whole 'mdat') fails the write, as any damage does; an 'mfra' or the end of
// the file at a box boundary ends that input's fragments.
[[nodiscard]] Result<void> writeFragmented(std::span<FragmentSource const> sources, Ftyp const* ftyp, Moov const& moov,
                                           std::filesystem::path const& output, Metadata const& tags = {},
                                           platform::File* keepOpen = nullptr);

// Puts `tags` into `moov`, which will start `moovOffset` bytes into the
// file: the 'udta' (in place of any there), and with chapters the chapter
// track, after the last 'trak', named by the first track's 'tref'. Returns
// what must follow the 'moov' in the file: the 'mdat' of the chapters'
// samples, which the chapter track's 'stco' points into; empty without
// chapters.
[[nodiscard]] Result<Bytes> addTags(Moov& moov, Metadata const& tags, std::uint64_t moovOffset);

// Whether a native FLAC file of `size` bytes (its "fLaC" already seen) is
// whole: its metadata blocks up to the last, a frame after them, and a last
// frame whose checksum holds.
[[nodiscard]] Result<void> checkWholeFlac(InputFile const& file, std::uint64_t size);

}  // namespace vd::mux
