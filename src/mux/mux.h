// Joins the separate DASH video and audio streams of one item (each a
// fragmented MP4 with one track) into one fragmented MP4 holding both tracks,
// without touching the media: the video's 'moov' gains the audio 'trak', and
// the fragments of both inputs are copied in start-time order with their
// sequence numbers, track IDs and base data offsets rewritten.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace vd::mux {

// Creates or truncates `output`. On failure the output file stays where it
// is, holding whatever had already been written through; the inputs are
// never modified. Memory use does not depend on the size of the inputs.
[[nodiscard]] Result<void> MergeFragmented(std::filesystem::path const& video, std::filesystem::path const& audio,
                                           std::filesystem::path const& output);

// Whether the file at `path` is whole top-level boxes up to its last byte,
// as every file the merge writes is: a file cut short (by a power loss
// before its bytes reached the disk) ends inside a box or holds nothing.
[[nodiscard]] Result<void> checkWholeBoxes(std::filesystem::path const& path);

}  // namespace vd::mux
