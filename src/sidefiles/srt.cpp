// Subtitles: the service's JSON subtitle file to SubRip.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/json.h"
#include "common/strings.h"
#include "sidefiles/sidefiles.h"

namespace vd::sidefiles {
namespace {

struct CueRecord {
    std::optional<double> From;
    std::optional<double> To;
    std::string Content;
};
struct SubtitleBody {
    std::optional<std::vector<CueRecord>> Body;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, CueRecord& c) {
    return r.field("from", c.From).field("to", c.To).field("content", c.Content).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SubtitleBody& b) {
    return r.field("body", b.Body).result();
}

// The cue's lines as SubRip holds them: valid UTF-8, "\n" between lines,
// each line without the white space at its ends; no empty line (it would end
// the cue) and no control character but the line break (a tab is a space).
std::string cueText(std::string_view raw) {
    std::string const text = toValidUtf8(raw);
    std::string out;
    std::string line;
    auto endLine = [&] {
        std::string const trimmed = trimSpace(line);
        line.clear();
        if (trimmed.empty()) return;
        if (!out.empty()) out += '\n';
        out += trimmed;
    };
    forEachChar(text, [&](std::int32_t cp, std::string_view bytes) {
        if (cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029) {
            endLine();
        } else if (cp == '\t') {
            line += ' ';
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            // left out
        } else {
            line += bytes;
        }
    });
    endLine();
    return out;
}

constexpr double maxCueSeconds = 1e9;

}  // namespace

Result<std::vector<Cue>> parseSubtitleFile(std::string_view text) {
    if (text.size() > maxSubtitleBytes)
        return fail(fmt::format("字幕文件有 {} 字节，超过 {} MiB 的上限", text.size(), maxSubtitleBytes >> 20));
    auto decoded = json::decode<SubtitleBody>(stripBOM(text));
    if (!decoded) return fail("字幕文件不是有效的 JSON", decoded.error());
    if (!decoded->Body) return fail("字幕文件里没有 body 列表");
    std::vector<Cue> cues;
    cues.reserve(decoded->Body->size());
    double const nan = std::nan("");
    for (auto& c : *decoded->Body) cues.push_back({c.From.value_or(nan), c.To.value_or(nan), std::move(c.Content)});
    return cues;
}

std::string srtTime(double seconds) {
    auto ms = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000));
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string toSrt(std::vector<Cue> cues, double videoSeconds) {
    bool const bounded = std::isfinite(videoSeconds) && videoSeconds > 0;
    std::vector<Cue> kept;
    kept.reserve(cues.size());
    for (auto& c : cues) {
        if (!std::isfinite(c.From) || !std::isfinite(c.To) || c.From < 0) continue;
        if (bounded && c.From > videoSeconds) continue;
        // No video is this long; the times must stay within what is counted
        // in milliseconds.
        if (c.From > maxCueSeconds) continue;
        std::string text = cueText(c.Content);
        if (text.empty()) continue;
        double to = c.To;
        to = std::min(to, bounded ? videoSeconds : maxCueSeconds);
        // Rounded as written, so that the end never shows before the start.
        if (std::llround(to * 1000) <= std::llround(c.From * 1000)) to = c.From + minCueSeconds;
        kept.push_back({c.From, to, std::move(text)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](Cue const& a, Cue const& b) { return a.From < b.From; });
    std::string out;
    int n = 0;
    for (auto const& c : kept) {
        fmt::format_to(std::back_inserter(out), "{}\n{} --> {}\n{}\n\n", ++n, srtTime(c.From), srtTime(c.To), c.Content);
    }
    return out;
}

}  // namespace vd::sidefiles
