// Turns the DASH streams of one item (each a fragmented MP4 with one track)
// into the file the user keeps, without touching the media:
//
// - video and audio: one fragmented MP4 holding both tracks. The video's
//   'moov' gains the audio 'trak', and the fragments of both inputs are
//   copied in start-time order with their sequence numbers, track IDs and
//   base data offsets rewritten;
// - video alone (the item has no sound): the same, with the one track.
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

#include <filesystem>

#include "common/error.h"

namespace vd::mux {

// Creates `output`, which must not exist yet. An empty `audio` path writes
// the video track alone: what the service gives for a silent video.
[[nodiscard]] Result<void> MergeFragmented(std::filesystem::path const& video, std::filesystem::path const& audio,
                                           std::filesystem::path const& output);

// Whether the file at `path` is whole top-level boxes up to its last byte,
// as every file the merge writes is: a file cut short (by a power loss
// before its bytes reached the disk) ends inside a box or holds nothing.
[[nodiscard]] Result<void> checkWholeBoxes(std::filesystem::path const& path);

}  // namespace vd::mux
