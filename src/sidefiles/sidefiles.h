// The text files kept beside a saved video, made from what the service
// answered: its subtitles as SubRip (.srt), its comments (danmaku) as an ASS
// script a player draws over the picture, and the .nfo that media libraries
// read. No network and no files here: text in, text out. Every input is
// someone else's and is taken apart within fixed bounds; a malformed one is
// refused with a reason, never half-read into a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vd::sidefiles {

// Subtitles.

// A subtitle file larger than this is no subtitle file; it is refused.
inline constexpr std::size_t maxSubtitleBytes = 8u * 1048576;

struct Cue {
    double From = 0;  // seconds into the video
    double To = 0;
    std::string Content;  // lines separated by "\n"
};

// The cues of the service's subtitle file, {"body": [{"from", "to",
// "content", …}, …]}, in file order and unchecked (toSrt judges them).
// Refuses a text over maxSubtitleBytes, one that is no JSON, and one without
// a "body" list.
[[nodiscard]] Result<std::vector<Cue>> parseSubtitleFile(std::string_view text);

// A cue whose end is not after its start is shown this long.
inline constexpr double minCueSeconds = 0.5;

// SubRip text in UTF-8 without a byte order mark: cues sorted by start (equal
// starts keep their order), numbered from 1, times as HH:MM:SS,mmm rounded to
// the millisecond, lines ended by "\n". A cue is dropped when a time is not a
// number, its start is negative or after `videoSeconds` (0: length unknown),
// or it has no text; its end is cut to `videoSeconds`, and set minCueSeconds
// after the start when it does not come after it. Line breaks are kept, empty
// lines and control characters are not (an empty line would end the cue).
[[nodiscard]] std::string toSrt(std::vector<Cue> cues, double videoSeconds);

// "HH:MM:SS,mmm", hours widening past 99.
[[nodiscard]] std::string srtTime(double seconds);

// Comments.

// A comment file larger than this is refused.
inline constexpr std::size_t maxCommentFileBytes = 64u * 1048576;

struct Comment {
    double Time = 0;                 // seconds into the video
    int Mode = 1;                    // 1–3 scroll, 4 bottom, 5 top, 6 scroll the other way, 7–9 special
    int Size = 25;                   // the service's 18 (small), 25 (normal), 36 (large)
    std::uint32_t Color = 0xFFFFFF;  // RGB
    std::string Text;
};

struct CommentFile {
    std::vector<Comment> Comments;  // in file order
    std::size_t Unreadable = 0;     // <d> elements whose attributes made no sense, left out
};

// The comments of the service's comment file: a root <i> whose <d p="time,
// mode,size,colour,…">text</d> children are the comments. The XML is read by
// the rules that file needs and no further: the prolog, comments,
// processing instructions, CDATA, the five named entities and character
// references; a DOCTYPE is refused (entities it could declare are not
// expanded), as are a wrong root, unclosed or crossed elements, nesting
// deeper than 32, and text over maxCommentFileBytes.
[[nodiscard]] Result<CommentFile> parseCommentXml(std::string_view xml);

// What a comment that finds no room on the screen does.
enum class Overflow {
    Drop,  // left out
    Wait,  // shown as soon as room is free, at most its own time on screen later; left out after that
};

struct AssOptions {
    int Width = 1920;  // the picture, in pixels; the script's own coordinates
    int Height = 1080;
    double ScrollSeconds = 8;  // a scrolling comment crosses the picture in this time
    double FixedSeconds = 4;   // a top or bottom comment stays this long
    double Opacity = 0.8;      // of the text and its outline: 0 clear … 1 solid
    Overflow WhenFull = Overflow::Drop;
    double VideoSeconds = 0;  // comments after this are left out; 0: length unknown
    std::string Font = "Microsoft YaHei";
};

struct AssScript {
    std::string Text;
    std::size_t Shown = 0;
    std::size_t Dropped = 0;  // found no room on the screen
    std::size_t Skipped = 0;  // positioned, code and BAS comments; times out of the video
};

// An ASS script drawing the comments over a picture of the options' size:
// scrolling ones (modes 1–3 right to left, 6 left to right) from the top,
// top ones (5) and bottom ones (4) centred, each in its colour (ASS writes
// BGR) and its size scaled to the picture's height, in lanes chosen so that
// no two comments ever cover each other: a lane takes a scrolling comment
// only once the one before it has fully come in and cannot be caught up
// with, and no scrolling comment crosses a top or bottom one while it shows.
// Control characters go and the characters "{", "}" and "\" are written as
// their full-width forms, so that no comment text can restyle, move or hide
// anything. Modes 7–9 (positioned, code, BAS) are skipped.
[[nodiscard]] AssScript toAss(std::vector<Comment> comments, AssOptions const& options);

// Media libraries.

struct NfoInfo {
    bool Episode = false;    // a series episode (<episodedetails>) rather than a video (<movie>)
    std::string Title;
    std::string Plot;        // the description
    std::string Studio;      // the uploader
    std::string Premiered;   // "YYYY-MM-DD"; empty: unknown
    std::string Thumb;       // the cover: a file name beside the .nfo, or an address
    std::int64_t RuntimeMinutes = 0;
    std::string UniqueId;    // the service's id of the item (BV id, or "ep" + number)
    std::string Url;         // the item's page
};

// An .nfo as Kodi, Jellyfin and Emby read it: UTF-8 XML, every text escaped,
// characters XML cannot hold left out.
[[nodiscard]] std::string toNfo(NfoInfo const& info);

}  // namespace vd::sidefiles
