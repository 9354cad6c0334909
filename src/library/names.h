// The names of everything the program writes under the download root: the
// output folder and file of an item, the numbering that keeps a name free,
// and the temporary names a file has while it is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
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

// Naming templates: the user's own file names, such as "{ordinal} {title}".

// What a template may name. Ordinal is zero-padded to the width of Count;
// Date is Unix seconds, written as the day in China (UTC+8) the service
// counts in, YYYY-MM-DD.
struct NameFields {
    std::string Title;  // the video, or the series of an episode
    std::string Part;   // the part or episode; empty for a video of one part
    int Ordinal = 0;    // the place in its list, or the part's number
    int Count = 0;
    std::string Owner;
    std::string BVID;  // or "ep<number>" for an episode without one
    std::string Tier;
    std::int64_t Date = 0;
    std::string List;
};

// The fields a template may use, as written in it.
inline constexpr std::string_view nameTemplateFields[] = {"{title}", "{part}",  "{ordinal}", "{owner}",
                                                          "{bvid}",  "{tier}", "{date}",    "{list}"};
inline constexpr std::size_t nameTemplateMaxBytes = 200;
// A template that can name files: at most 200 bytes, only the fields above
// (at least one), no unpaired braces, no folder separators (a template
// names the file; the folders follow the fixed rules).
[[nodiscard]] Result<void> checkNameTemplate(std::string_view tmpl);
// The file name stem `tmpl` makes of `fields`, cleaned as sanitize cleans
// it. Each field's text is put in as it is: braces in a title stay text.
[[nodiscard]] std::string fillNameTemplate(std::string_view tmpl, NameFields const& fields);
// Whether the file name made by `tmpl` depends on the tier got.
[[nodiscard]] bool templateNamesTier(std::string_view tmpl);

// How the settings have files named: the template (empty: the plain
// names) and whether the files of a list go into a folder of the list.
struct NamingRule {
    std::string Template;
    bool ListFolders = true;
};

// One file to name: the plain name's title and folder as outputFor takes
// them, the list it came from, and the template's fields.
struct NameRequest {
    ItemKind Kind = ItemKind::Video;
    std::string Title;      // the plain name: a part's label, a title, "series · episode"
    std::string SubFolder;  // the item's own folder; empty: none
    std::string List;       // the list's folder; empty: the item is no list's
    NameFields Fields;
};

// The one rule for where a file goes and what it is called: the root, the
// list's folder when the rule keeps one, then outputFor's folder and name,
// with the template's name instead when there is a template. With an empty
// template and no list it is outputFor exactly.
[[nodiscard]] OutputPath nameFor(std::string_view root, NamingRule const& rule, NameRequest const& request);
// The folder a list's files go into: the list's own under the root, or the
// root.
[[nodiscard]] std::string listFolderFor(std::string_view root, NamingRule const& rule, std::string_view list);

// The name of a second copy kept at another tier: "title [1080P].mp4" for
// "title.mp4", the title cut to whole characters where the mark would take
// the name past what sanitize allows a stem.
[[nodiscard]] std::string tierMarked(std::string const& fileName, std::string_view tier);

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
