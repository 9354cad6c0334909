// The names of everything the program writes under the download root: the
// output folder and file of an item, the numbering that keeps a name free,
// and the temporary names a file has while it is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/item.h"

namespace vd {

// Every file the program writes for an item is named stem + numbering +
// ending: the stem from sanitize, the numbering uniquePath adds to a taken
// name, and an ending that is ".mp4" (while the video is written, ".mp4" and a
// temporary suffix) or one of a side file (".danmaku.xml", ".danmaku.ass",
// ".zh-Hans.srt", ".cover.jpg", ".nfo"…). Each such name has to fit
// the file systems' limit: Linux takes 255 bytes per name, Windows 255 UTF-16
// units, which UTF-8 never has fewer bytes than.
inline constexpr std::size_t nameMaxBytes = 255;
// What may follow a finished file name while it is being written, such as
// ".part-1a2b3c4d"; code writing under a temporary name stays within this.
inline constexpr std::size_t tempSuffixMaxBytes = 24;
// The longest numbering uniquePath adds: " (" + a time stamp of 10 digits + ")".
inline constexpr std::size_t numberingMaxBytes = 13;
inline constexpr std::string_view videoExtension = ".mp4";
inline constexpr std::string_view danmakuSuffix = ".danmaku.xml";
inline constexpr std::string_view coverSuffix = ".cover.jpg";
inline constexpr std::string_view danmakuAssSuffix = ".danmaku.ass";
inline constexpr std::string_view nfoSuffix = ".nfo";
// Subtitles are ".<language>.srt" with a language of at most this many
// bytes, and ".srt".
inline constexpr std::size_t subtitleLanguageMaxBytes = 11;
// The most a name from sanitize takes: 214 bytes, 71 three-byte characters.
inline constexpr std::size_t stemMaxBytes =
    nameMaxBytes - numberingMaxBytes - videoExtension.size() - tempSuffixMaxBytes;
static_assert(danmakuSuffix.size() <= videoExtension.size() + tempSuffixMaxBytes);
static_assert(coverSuffix.size() <= videoExtension.size() + tempSuffixMaxBytes);
static_assert(danmakuAssSuffix.size() <= videoExtension.size() + tempSuffixMaxBytes);
static_assert(1 + subtitleLanguageMaxBytes + 4 <= videoExtension.size() + tempSuffixMaxBytes);

// A non-empty name for one file or folder component (no extension): the nine
// characters Windows forbids become "_", white space runs become one space,
// control characters and the marks and overrides that reorder text are
// dropped, spaces and full stops at the ends go, at most 80 characters and
// stemMaxBytes bytes (whole characters only).
[[nodiscard]] std::string sanitize(std::string_view text);

struct OutputPath {
    std::string Dir;       // under the download root
    std::string FileName;  // ends in ".mp4"

    // Dir and FileName joined.
    [[nodiscard]] std::string path() const;
};

// A series episode (kind "bangumi", title "series · episode") gets a folder
// of its series; any other title goes into `subFolder`, or the root itself.
// `root` is the download root, cleaned.
[[nodiscard]] OutputPath outputFor(std::string_view root, ItemKind kind, std::string_view title,
                                   std::string_view subFolder);
[[nodiscard]] std::string saveDirFor(std::string_view root, ItemKind kind, std::string_view title,
                                     std::string_view collection);

// The path without its extension: up to the last "." of its last element.
[[nodiscard]] std::string stemOf(std::string const& path);

// A free path for `name` in `dir`: the name itself, else with " (2)",
// " (3)"… before its extension. A name that with its numbering and a
// temporary suffix would pass the name limit is cut to whole characters.
[[nodiscard]] std::string uniquePath(std::string const& dir, std::string const& name);
// A temporary name beside `path` for its content while it is being written;
// unique to this call, so two instances never share one.
[[nodiscard]] std::string partNameFor(std::string const& path);
// Removes what earlier runs, killed while writing `path`, left under
// temporary names beside it; the ones another instance is writing stay.
void removeStaleParts(std::string const& path);

}  // namespace vd
