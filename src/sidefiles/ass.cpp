// Comments as an ASS script. The picture is cut into lanes one normal line
// high; a comment takes as many lanes as its size needs, and a lane keeps
// the comments that are on screen in it. A new comment goes into the first
// lanes (from the top; bottom comments from the bottom) where it meets none
// of them: what "meets" means is worked out from the motion, since every
// scrolling comment crosses the picture in the same time and so moves at a
// speed set by its width.
#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/strings.h"
#include "sidefiles/sidefiles.h"

namespace vd::sidefiles {
namespace {

enum class Motion { Left, Right, Top, Bottom };

// A comment as the lanes see it.
struct Placed {
    double start = 0;
    double life = 0;   // seconds on screen
    double width = 0;  // pixels, as estimated
    double speed = 0;  // pixels per second; 0 for a fixed one
    Motion motion = Motion::Left;

    [[nodiscard]] bool scrolls() const { return motion == Motion::Left || motion == Motion::Right; }
    [[nodiscard]] double end() const { return start + life; }
};

// The picture and the rules every placement is judged by.
struct Stage {
    double width = 0;
    double gap = 0;  // pixels kept free between two comments

    // When a scrolling comment `s` covers some of the middle stretch `fixedWidth` wide.
    [[nodiscard]] std::pair<double, double> middleWindow(Placed const& s, double fixedWidth) const {
        double const margin = gap / s.speed;
        return {s.start + (width - fixedWidth) / (2 * s.speed) - margin,
                s.start + (width + fixedWidth + 2 * s.width) / (2 * s.speed) + margin};
    }

    // Whether `a` and `b`, in one lane, would cover each other at some moment.
    [[nodiscard]] bool meet(Placed const& a, Placed const& b) const {
        if (a.end() <= b.start || b.end() <= a.start) return false;
        if (!a.scrolls() && !b.scrolls()) return true;
        if (a.scrolls() && b.scrolls()) {
            if (a.motion != b.motion) return true;  // they come at each other
            Placed const& first = a.start <= b.start ? a : b;
            Placed const& second = &first == &a ? b : a;
            // The first one has wholly come in, with room behind it, when the
            // second one appears…
            if (first.speed * (second.start - first.start) < first.width + gap) return true;
            // …and the second one, when faster, has not reached its tail by
            // the time that tail leaves the picture.
            double const tailLeaves = first.end();
            return second.speed > first.speed && width - second.speed * (tailLeaves - second.start) < gap;
        }
        Placed const& s = a.scrolls() ? a : b;
        Placed const& f = a.scrolls() ? b : a;
        auto [from, to] = middleWindow(s, f.width);
        return from < f.end() && to > f.start;
    }

    // The moments after which `b` (placed at that start instead of its own)
    // would no longer meet `a`: where a waiting comment may try again.
    void retryTimes(Placed const& a, Placed const& b, std::vector<double>& out) const {
        out.push_back(a.end());
        if (a.scrolls() && b.scrolls() && a.motion == b.motion) {
            double entered = a.start + (a.width + gap) / a.speed;
            if (b.speed > a.speed) entered = std::max(entered, a.end() - (width - gap) / b.speed);
            out.push_back(entered);
        } else if (b.scrolls() && !a.scrolls()) {
            out.push_back(a.end() - (width - a.width) / (2 * b.speed) + gap / b.speed);
        } else if (!b.scrolls() && a.scrolls()) {
            out.push_back(middleWindow(a, b.width).second);
        }
    }
};

// The width of `text` in ems, as a player is likely to draw it: wide
// (East Asian) characters a whole em, the rest a little over half. An
// overestimate only costs room; an underestimate could let two meet.
double emsOf(std::string_view text) {
    double ems = 0;
    forEachChar(text, [&](std::int32_t cp, std::string_view) {
        bool const wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F000 && cp <= 0x1FAFF) || cp >= 0x20000;
        ems += wide ? 1.0 : 0.62;
    });
    return ems;
}

// The text on one line, unable to carry ASS codes: control and direction
// characters go, line breaks become spaces, and "{", "}" and "\" (which open
// override blocks and escapes) become their full-width forms.
std::string assText(std::string_view raw) {
    std::string out;
    forEachChar(raw, [&](std::int32_t cp, std::string_view bytes) {
        if (cp == '\n' || cp == '\r' || cp == '\t' || cp == 0x2028 || cp == 0x2029) {
            out += ' ';
        } else if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x200E || cp == 0x200F ||
                   (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp < 0) {
            // left out
        } else if (cp == '{') {
            out += "\xEF\xBD\x9B";  // U+FF5B
        } else if (cp == '}') {
            out += "\xEF\xBD\x9D";  // U+FF5D
        } else if (cp == '\\') {
            out += "\xEF\xBC\xBC";  // U+FF3C
        } else {
            out += bytes;
        }
    });
    return trimSpace(out);
}

std::string assTime(double seconds) {
    auto cs = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 100));
    return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

// Pixels of the service's font size on a picture `height` high: its 25 is
// 48 pixels at 1080 lines, about what its own player shows.
double fontPixels(int size, int height) {
    double const s = std::clamp(size, 12, 64);
    return std::max(8.0, std::round(s * height / 562.5));
}

}  // namespace

AssScript toAss(std::vector<Comment> comments, AssOptions const& o) {
    int const W = std::clamp(o.Width, 64, 16384);
    int const H = std::clamp(o.Height, 64, 16384);
    double const scroll = std::clamp(std::isfinite(o.ScrollSeconds) ? o.ScrollSeconds : 8.0, 1.0, 60.0);
    double const fixed = std::clamp(std::isfinite(o.FixedSeconds) ? o.FixedSeconds : 4.0, 1.0, 60.0);
    double const opacity = std::clamp(std::isfinite(o.Opacity) ? o.Opacity : 0.8, 0.0, 1.0);
    bool const bounded = std::isfinite(o.VideoSeconds) && o.VideoSeconds > 0;

    double const normal = fontPixels(25, H);
    double const laneHeight = std::ceil(normal * 1.125);
    int const lanes = std::max(1, static_cast<int>(H / laneHeight));
    Stage const stage{static_cast<double>(W), normal / 2};
    std::vector<std::vector<Placed>> occupied(static_cast<std::size_t>(lanes));

    std::stable_sort(comments.begin(), comments.end(),
                     [](Comment const& a, Comment const& b) { return a.Time < b.Time; });

    AssScript out;
    std::string font = o.Font.empty() ? "sans-serif" : o.Font;
    std::erase_if(font, [](char c) { return c == ',' || c == '\n' || c == '\r' || c == '{' || c == '}'; });
    unsigned const alpha = static_cast<unsigned>(std::lround((1 - opacity) * 255));
    auto& t = out.Text;
    t.reserve(1024 + comments.size() * 110);
    fmt::format_to(std::back_inserter(t),
                   "[Script Info]\n"
                   "; Comments of the video, laid out by Vidarium\n"
                   "ScriptType: v4.00+\n"
                   "WrapStyle: 2\n"
                   "ScaledBorderAndShadow: yes\n"
                   "PlayResX: {0}\n"
                   "PlayResY: {1}\n"
                   "\n"
                   "[V4+ Styles]\n"
                   "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, "
                   "Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
                   "Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                   "Style: Danmaku,{2},{3},&H{4:02X}FFFFFF,&H{4:02X}FFFFFF,&H{4:02X}000000,&H{4:02X}000000,"
                   "0,0,0,0,100,100,0,0,1,{5},0,7,0,0,0,1\n"
                   "\n"
                   "[Events]\n"
                   "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
                   W, H, font, normal, alpha, std::max(1.0, std::round(normal / 24)));

    std::vector<double> retries;
    for (auto const& c : comments) {
        Motion motion;
        switch (c.Mode) {
            case 1:
            case 2:
            case 3:
                motion = Motion::Left;
                break;
            case 6:
                motion = Motion::Right;
                break;
            case 4:
                motion = Motion::Bottom;
                break;
            case 5:
                motion = Motion::Top;
                break;
            default:
                ++out.Skipped;
                continue;
        }
        if (!std::isfinite(c.Time) || c.Time < 0 || (bounded && c.Time > o.VideoSeconds)) {
            ++out.Skipped;
            continue;
        }
        std::string const text = assText(c.Text);
        if (text.empty()) {
            ++out.Skipped;
            continue;
        }
        double const px = fontPixels(c.Size, H);
        int const span = std::min(lanes, std::max(1, static_cast<int>(std::ceil(px / laneHeight - 0.01))));
        Placed me;
        me.motion = motion;
        me.width = std::ceil(emsOf(text) * px + 2);
        me.start = c.Time;
        if (me.scrolls()) {
            me.life = scroll;
            me.speed = (W + me.width) / scroll;
        } else {
            me.life = fixed;
        }

        // Nothing that has left the picture can meet this comment or any
        // later one.
        for (auto& lane : occupied)
            std::erase_if(lane, [&](Placed const& p) { return p.end() <= c.Time; });

        auto fits = [&](int first, double start) {
            Placed at = me;
            at.start = start;
            for (int l = first; l < first + span; ++l)
                for (Placed const& p : occupied[static_cast<std::size_t>(l)])
                    if (stage.meet(p, at)) return false;
            return true;
        };
        double const latest = o.WhenFull == Overflow::Wait ? c.Time + me.life : c.Time;
        std::optional<std::pair<int, double>> best;  // first lane, start
        for (int k = 0; k + span <= lanes; ++k) {
            int const first = motion == Motion::Bottom ? lanes - span - k : k;
            if (fits(first, c.Time)) {
                best = {first, c.Time};
                break;
            }
            if (o.WhenFull != Overflow::Wait) continue;
            retries.clear();
            for (int l = first; l < first + span; ++l)
                for (Placed const& p : occupied[static_cast<std::size_t>(l)]) stage.retryTimes(p, me, retries);
            std::sort(retries.begin(), retries.end());
            for (double at : retries) {
                if (at <= c.Time || (best && at >= best->second)) continue;
                if (at > latest) break;
                if (fits(first, at)) {
                    best = {first, at};
                    break;
                }
            }
        }
        if (!best || (bounded && best->second > o.VideoSeconds)) {
            ++out.Dropped;
            continue;
        }
        auto const [first, start] = *best;
        me.start = start;
        for (int l = first; l < first + span; ++l) occupied[static_cast<std::size_t>(l)].push_back(me);
        ++out.Shown;

        double const top = first * laneHeight + (span * laneHeight - px) / 2;
        int const y = static_cast<int>(std::lround(top));
        int const w = static_cast<int>(me.width);
        fmt::format_to(std::back_inserter(t), "Dialogue: {},{},{},Danmaku,,0,0,0,,{{", me.scrolls() ? 0 : 1,
                       assTime(start), assTime(start + me.life));
        switch (motion) {
            case Motion::Left:
                fmt::format_to(std::back_inserter(t), "\\move({},{},{},{})", W, y, -w, y);
                break;
            case Motion::Right:
                fmt::format_to(std::back_inserter(t), "\\move({},{},{},{})", -w, y, W, y);
                break;
            case Motion::Top:
                fmt::format_to(std::back_inserter(t), "\\an8\\pos({},{})", W / 2, y);
                break;
            case Motion::Bottom:
                fmt::format_to(std::back_inserter(t), "\\an2\\pos({},{})", W / 2, y + static_cast<int>(px));
                break;
        }
        if (px != normal) fmt::format_to(std::back_inserter(t), "\\fs{}", px);
        std::uint32_t const rgb = c.Color & 0xFFFFFF;
        if (rgb != 0xFFFFFF) {
            unsigned const r = rgb >> 16, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
            fmt::format_to(std::back_inserter(t), "\\c&H{:02X}{:02X}{:02X}&", b, g, r);
            // Dark text gets a light outline, or it would vanish on its black one.
            if (299 * r + 587 * g + 114 * b < 64000) t += "\\3c&HFFFFFF&";
        }
        t += '}';
        t += text;
        t += '\n';
    }
    return out;
}

}  // namespace vd::sidefiles
