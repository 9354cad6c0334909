// The side files of a saved video, written beside it under its stem: its
// comments (danmaku) as the service's XML and as an ASS script, its
// subtitles as SRT, its cover picture and an .nfo; and the tags the video
// file itself carries, made from the same answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/item.h"
#include "download/download.h"
#include "mux/mux.h"
#include "service/service.h"
#include "sidefiles/sidefiles.h"

namespace vd {

class WriteBehind;

// What the settings say of the side files.
struct SideSettings {
    // Subtitle languages by preference; each found is written, the first
    // found also as the stem's own ".srt".
    std::vector<std::string> SubtitleLangs;
    bool SubtitleAI = true;  // the service's AI-made subtitles too
    bool DanmakuXml = true;
    bool DanmakuAss = false;
    sidefiles::AssOptions Ass;  // its picture size and length are the item's
    bool EmbedTags = true;
    bool WriteNfo = false;
};

// The part the side files are about.
struct SideItem : ItemRef {
    std::string Title;
    std::string Owner;
    std::string Cover;  // the picture's address
    std::string Description;
    std::int64_t PubDate = 0;  // Unix seconds
    double Seconds = 0;        // the video's length; 0: unknown
    int Width = 0;             // of the picture; 0: unknown
    int Height = 0;
};

// Which side files to make.
struct SideWishes {
    bool Danmaku = false;
    bool Subtitle = false;
    bool Cover = false;
    bool Nfo = false;
};

// The service's answers asked for before the merge (the tags need them) and
// used again for the side files after it, so that nothing is asked twice.
struct SidePrefetch {
    // The player answer, already held against the part: one about another
    // part is an error of subtitleMismatchText (and logged with the ids).
    std::optional<Result<PlayerInfo>> Player;
    std::optional<Result<std::string>> Cover;  // the picture's bytes
};

// A cover picture larger than this is refused.
inline constexpr std::int64_t maxCoverBytes = 32 * 1048576;

// Asks for the player answer and the cover as told, each on its own; a
// failure is kept in the result, never returned.
[[nodiscard]] SidePrefetch prefetchSide(ServiceClient const& svc, SideItem const& item, bool player, bool cover,
                                        std::atomic<bool> const* cancel, DownloadEnv const& env = defaultDownloadEnv());

// The saved file's own tags: title, uploader, upload date (the service's
// own day, UTC+8), description, the item's page, and, from `pre`, the cover
// and the chapters (the player answer's view points of type 2).
[[nodiscard]] mux::Metadata tagsFor(ServiceClient const& svc, SideItem const& item, SidePrefetch const& pre);

// The side files beside `stem` + ".mp4", as `wishes` and `settings` say;
// what `pre` holds is used instead of asking again. One result text for
// each file tried, in the order danmaku ("弹幕 1.2 MB", "弹幕 ASS 300 KB"),
// subtitles ("字幕 zh-Hans 3 KB", "字幕 ai-zh（AI 生成）3 KB", or
// subtitleMismatchText, subtitleLoginText…), cover, .nfo; failures as
// "弹幕失败: …" and the like; nullopt when nothing was tried. No file is
// written in part, and none is left under a temporary name.
// With `behind`, no file waits for the disk: each is noted there before it
// gets its name, and its path is added to `written` for the caller to have
// flushed; without, each is on the disk before it gets its name.
[[nodiscard]] std::optional<std::vector<std::string>> downloadExtras(
    ServiceClient const& svc, std::string const& stem, SideItem const& item, SideWishes const& wishes,
    SideSettings const& settings, SidePrefetch pre = {}, DownloadEnv const& env = defaultDownloadEnv(),
    WriteBehind* behind = nullptr, std::vector<std::string>* written = nullptr);

// The comment file of the part `cid`, inflated when it came compressed:
// refused when it is larger than 64 MiB either way, and when it holds no
// "<i>".
[[nodiscard]] Result<std::string> fetchComments(ServiceClient const& svc, std::int64_t cid);

// The comment host's answer, inflated when it came compressed (gzip, zlib or
// raw deflate); anything else as it is.
[[nodiscard]] std::string inflateMaybe(std::string const& data);

// "YYYY-MM-DD" of `unixSeconds` on the service's own clock (UTC+8); empty
// for 0 or less.
[[nodiscard]] std::string serviceDate(std::int64_t unixSeconds);

}  // namespace vd
