/*
 * Fetches and writes the files kept beside a saved video: the comment XML (possibly compressed,
 * inflated here) as XML and/or ASS, subtitles picked by the preferred languages and turned into
 * SRT, the cover picture, and the .nfo. downloadExtras runs one SideWriter through danmaku,
 * subtitles, cover and nfo in that order; nfo must come after cover because its thumb points at
 * the local picture only when that was written. prefetchSide can fetch the player answer and the
 * cover earlier, with cancellation, and both downloadExtras and tagsFor reuse those results. Each
 * step adds status lines that downloadExtras returns, and every written path is collected in
 * `written`.
 */
#include "task/extras.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "common/log.h"
#include "common/strings.h"
#include "library/names.h"
#include "library/write_behind.h"
#include "net/net.h"
#include "platform/platform.h"
#include "task/pipeline.h"

namespace vd {
namespace {

// Comment files are a few MiB; one larger than this, as it came or
// inflated, is not one of them and must not exhaust memory.
constexpr size_t maxCommentBytes = sidefiles::maxCommentFileBytes;
// The inflated text is held to the same cap as the fetched text, so a small compressed answer
// cannot grow past it.
constexpr size_t maxInflated = maxCommentBytes;

// This tag marks the error for a player answer about another part, which subtitles() tells apart
// with is(mismatchTag).
Error::Tag const mismatchTag;

// These are zlib's windowBits: adding 16 expects a gzip header, MAX_WBITS a zlib header, and a
// negative value raw deflate with no header.
enum class Wrap { Gzip = 16 + MAX_WBITS, Zlib = MAX_WBITS, Raw = -MAX_WBITS };

// Inflates `in` up to the end of its compressed stream; what follows that end
// is not looked at, except that a gzip member may be followed by further
// members, whose contents are appended (a gzip file may hold several).
// nullopt when the stream is broken, cut short, or grows past the cap.
std::optional<std::string> inflateAll(std::string_view in, Wrap wrap) {
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, which makes zlib use its
    // default allocator.
    z_stream zs{};
    if (inflateInit2(&zs, static_cast<int>(wrap)) != Z_OK) return std::nullopt;
    // zlib's next_in is not const, but inflate only reads through it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    std::string out;
    char buf[65536];
    bool complete = false;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        int rc = inflate(&zs, Z_NO_FLUSH);
        // Any other result (a data error, no memory, no progress) leaves the loop with `complete`
        // still false, so the result is nullopt.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buf, sizeof buf - zs.avail_out);
        // The cap is checked after each chunk of up to 64 KiB, and going over it yields nullopt,
        // not a cut text.
        if (out.size() > maxInflated) break;
        if (rc == Z_STREAM_END) {
            // A following member is recognised only by the gzip magic bytes 1F 8B.
            bool another = wrap == Wrap::Gzip && zs.avail_in >= 2 && zs.next_in[0] == 0x1F && zs.next_in[1] == 0x8B;
            // After a gzip stream, trailing bytes that are not another member reject the whole
            // input; zlib and raw streams ignore what follows.
            if (wrap == Wrap::Gzip && zs.avail_in > 0 && !another) break;  // not a gzip member
            if (!another) {
                complete = true;
                break;
            }
            // A reset keeps the gzip mode, so the next member is decoded into the same `out`.
            if (inflateReset(&zs) != Z_OK) break;
            continue;
        }
        // If inflate had output room left but no input remains, the stream was cut short.
        if (zs.avail_in == 0 && zs.avail_out != 0) break;  // input ended inside the stream
    }
    inflateEnd(&zs);
    // Empty output also counts as failure, so inflateMaybe goes on to its next way of reading.
    if (!complete || out.empty()) return std::nullopt;
    return out;
}

// Plain HTTP to a host on the network would carry the login cookie in the
// clear; the picture hosts answer over HTTPS as well.
std::string secureCover(std::string const& url) {
    auto a = net::parseAddress(url);
    // Only plain http to a host that is not loopback is changed; anything unparsable or with
    // another scheme is returned unchanged.
    if (!a || a->scheme != "http" || net::isLoopbackHost(a->host)) return url;
    return "https://" + url.substr(7);
}

// The picture, in memory: up to three tries with the downloads' pauses
// between them. Nothing is written here, so a failure leaves nothing.
Result<std::string> fetchCover(ServiceClient const& svc, std::string const& url, std::atomic<bool> const* cancel,
                               DownloadEnv const& env) {
    net::Options o = svc.requestOptions(svc.webBase() + "/");
    o.idleLimit = env.idleLimit;
    o.cancel = cancel;
    Error last;
    for (int run = 1; run <= 3; ++run) {
        // Asking for one byte over the cap makes `capped` show that the picture is too large
        // rather than silently cut.
        auto got = svc.net().fetch(secureCover(url), o, static_cast<size_t>(maxCoverBytes) + 1);
        // Cancellation ends at once, without further tries or pauses.
        if (got.error && got.error->cancelled) return fail(net::cancelledText);
        if (got.error) {
            // `answered` separates an error the server sent from a connection that failed.
            last = Error(got.error->answered ? got.error->text : "连接失败: " + got.error->text);
        } else if (got.reply->head.status != 200) {
            last = Error("服务器返回 HTTP " + std::to_string(got.reply->head.status));
        } else if (got.reply->capped) {
            // A larger answer is no picture; asking again gives the same.
            return fail(fmt::format("封面超过 {} MiB，已拒绝", maxCoverBytes >> 20));
        } else if (got.reply->body.empty()) {
            last = Error("封面是空的");
        } else {
            return std::move(got.reply->body);
        }
        // The pauses are 2 s after the first try and 4 s after the second, with none after the
        // last.
        if (run < 3) env.sleep(std::chrono::milliseconds(2000 * run));
    }
    return fail("重试 3 次仍失败", last);
}

// The player answer held against the part: one about another part is
// refused, and the ids go to the log.
Result<PlayerInfo> checkedPlayer(ServiceClient const& svc, SideItem const& item, std::atomic<bool> const* cancel) {
    VD_TRY_ASSIGN(player, svc.fetchPlayer(item.AID, item.CID, refererFor(svc, item), cancel));
    // playerMismatch gives an empty reason when the answer matches the part's AID and CID.
    if (std::string why = playerMismatch(player, item.AID, item.CID); !why.empty()) {
        logf("[字幕] {}（{}）", subtitleMismatchText, why);
        // The error carries mismatchTag so subtitles() reports the fixed mismatch text without the
        // "字幕失败" prefix.
        return tl::unexpected(Error(subtitleMismatchText, mismatchTag));
    }
    return player;
}

// Writes `content` to `dest` beside the video under a temporary name and
// gives it its name once whole, replacing what was there.
Result<std::int64_t> writeSide(std::string const& dest, std::string_view content, unsigned mode, WriteBehind* behind) {
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(content.data()), content.size());
    auto const size = static_cast<std::int64_t>(content.size());
    // The destination is noted before writing and forgotten again if the write fails; the last
    // argument is true only when there is no WriteBehind.
    if (behind) VD_TRY(behind->note({dest, size, false}));
    if (auto w = platform::writeFileReplacing(dest, bytes, mode, behind == nullptr); !w) {
        if (behind) behind->forget(dest);
        return tl::unexpected(w.error());
    }
    return size;
}

std::string nameOf(std::string const& path) {
    std::size_t const slash = path.find_last_of("/\\");
    // Both separators count, e.g. "a/b\\c.mp4" gives "c.mp4"; with no separator the whole path is
    // returned.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A language as a part of a file name: what the settings let through, and
// nothing that could lead out of the folder should they not have.
bool plainLanguage(std::string_view lan) {
    // Only ASCII letters, digits and "-" are allowed, so "zh-CN" passes and "../x" fails on its
    // "." and "/".
    return !lan.empty() && lan.size() <= subtitleLanguageMaxBytes && std::all_of(lan.begin(), lan.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// SideWriter holds references to the caller's objects, so they must outlive it. Each public step
// writes its files and adds status lines; results() moves those out and belongs last.
class SideWriter {
public:
    SideWriter(ServiceClient const& svc, std::string const& stem, SideItem const& item, SideSettings const& settings,
               WriteBehind* behind, std::vector<std::string>* written)
        : svc_(svc), stem_(stem), item_(item), settings_(settings), behind_(behind), written_(written) {}

    void danmaku() {
        auto comments = fetchComments(svc_, item_.CID);
        if (!comments) return add("弹幕失败: " + comments.error().text());
        // The file is parsed before either form is written, so a malformed one writes neither XML
        // nor ASS; the XML saved is the fetched, inflated text as it came.
        auto parsed = sidefiles::parseCommentXml(*comments);
        if (!parsed) return add("弹幕失败: " + parsed.error().text());
        if (settings_.DanmakuXml) {
            auto r = write(stem_ + std::string(danmakuSuffix), *comments, 0644);
            add(r ? "弹幕 " + humanBytes(*r) : "弹幕失败: " + r.error().text());
        }
        if (settings_.DanmakuAss) {
            sidefiles::AssOptions o = settings_.Ass;
            // A size is used only when both width and height are positive; otherwise both fall
            // back to 1920×1080.
            o.Width = item_.Width > 0 && item_.Height > 0 ? item_.Width : 1920;
            o.Height = item_.Width > 0 && item_.Height > 0 ? item_.Height : 1080;
            // Lengths are whole seconds, rounded down.
            o.VideoSeconds = item_.Seconds > 0 ? item_.Seconds + 1 : 0;
            sidefiles::AssScript ass = sidefiles::toAss(std::move(parsed->Comments), o);
            auto r = write(stem_ + std::string(danmakuAssSuffix), ass.Text, 0644);
            std::string note = ass.Dropped ? fmt::format("（{} 条放不下，已略去）", ass.Dropped) : "";
            add(r ? "弹幕 ASS " + humanBytes(*r) + note : "弹幕失败: " + r.error().text());
        }
    }

    void subtitles(std::optional<Result<PlayerInfo>> const& known) {
        // A prefetched answer is reused; without one the player is fetched now, with no
        // cancellation.
        Result<PlayerInfo> player = known ? *known : checkedPlayer(svc_, item_, nullptr);
        if (!player) {
            if (player.error().is(mismatchTag)) return add(subtitleMismatchText);
            return add("字幕失败: " + player.error().text());
        }
        auto const& offered = player->Subtitles;
        if (offered.empty()) {
            // An empty list is blamed on login when the client is logged out or the answer says
            // subtitles need login.
            if (svc_.loggedOut() || player->NeedLoginSubtitle) return add(subtitleLoginText);
            return add("该视频没有字幕");
        }
        // Each wanted language once, in the order of the preference.
        std::vector<std::pair<std::string, PlayerSubtitle const*>> chosen;
        bool aiOnly = true;
        for (auto const& s : offered) aiOnly = aiOnly && s.ai();
        // The preferred languages set the order; for each, the first offered subtitle matching it
        // case-insensitively is taken, and AI subtitles are skipped unless the setting allows
        // them.
        for (auto const& lan : settings_.SubtitleLangs) {
            if (!plainLanguage(lan)) continue;
            for (auto const& s : offered) {
                if (!equalFoldAscii(s.Lan, lan) || (s.ai() && !settings_.SubtitleAI)) continue;
                chosen.emplace_back(lan, &s);
                break;
            }
        }
        if (chosen.empty()) {
            if (aiOnly && !settings_.SubtitleAI) return add("只有 AI 生成的字幕（设置里已关闭 AI 字幕）");
            std::string have;
            for (auto const& s : offered)
                if (plainLanguage(s.Lan)) have += (have.empty() ? "" : ", ") + s.Lan;
            return add("没有所选语言的字幕" + (have.empty() ? "" : "（有 " + have + "）"));
        }
        bool first = true;
        for (auto const& [lan, s] : chosen) {
            std::string const label = lan + (s->ai() ? "（AI 生成）" : "");
            auto srt = subtitleText(*s);
            if (!srt) {
                add("字幕失败: " + label + ": " + srt.error().text());
                continue;
            }
            // The file name uses the preference's spelling of the language, not the service's.
            auto r = write(stem_ + "." + lan + ".srt", *srt, 0644);
            // The first subtitle written successfully is also copied to the plain ".srt"; if an
            // earlier choice failed, a later one takes that place.
            if (r && first) r = write(stem_ + ".srt", *srt, 0644);
            if (r) first = false;
            add(r ? "字幕 " + label + " " + humanBytes(*r) : "字幕失败: " + label + ": " + r.error().text());
        }
    }

    // The picture as fetched before, or now. True when it was written.
    bool cover(std::optional<Result<std::string>> const& known, DownloadEnv const& env) {
        std::string const dest = stem_ + std::string(coverSuffix);
        // What an earlier version of the program left under a temporary name.
        removeStaleParts(dest);
        Result<std::string> bytes = known ? *known : fetchCover(svc_, item_.Cover, nullptr, env);
        if (!bytes) {
            add("封面失败: " + bytes.error().text());
            return false;
        }
        auto r = write(dest, *bytes, 0666);
        add(r ? "封面 " + humanBytes(*r) : "封面失败: " + r.error().text());
        // True only when the picture was written, so nfo() refers to a local file only if it
        // exists.
        return r.has_value();
    }

    void nfo(bool coverBeside) {
        sidefiles::NfoInfo info;
        info.Episode = item_.Kind == ItemKind::Bangumi;
        info.Title = item_.Title;
        info.Plot = item_.Description;
        info.Studio = item_.Owner;
        info.Premiered = serviceDate(item_.PubDate);
        // The thumb is the picture's file name relative to the .nfo when it was written beside it;
        // otherwise it is the remote address, upgraded to https.
        info.Thumb = coverBeside ? nameOf(stem_) + std::string(coverSuffix) : secureCover(item_.Cover);
        info.RuntimeMinutes = static_cast<std::int64_t>(std::lround(item_.Seconds / 60));
        // BVID is preferred, then "ep" with the EPID; with neither the id is empty and toNfo
        // writes no <uniqueid>.
        info.UniqueId = !item_.BVID.empty() ? item_.BVID : item_.EPID ? "ep" + std::to_string(item_.EPID) : "";
        info.Url = refererFor(svc_, item_);
        auto r = write(stem_ + std::string(nfoSuffix), sidefiles::toNfo(info), 0644);
        add(r ? "NFO " + humanBytes(*r) : "NFO 失败: " + r.error().text());
    }

    // Moving out leaves nothing to return a second time; nullopt means no step added a line.
    std::optional<std::vector<std::string>> results() { return std::move(results_); }

private:
    void add(std::string text) {
        // results_ stays nullopt until the first line, so a run in which no step reported returns
        // nullopt.
        if (!results_) results_.emplace();
        results_->push_back(std::move(text));
    }

    Result<std::int64_t> write(std::string const& dest, std::string_view content, unsigned mode) {
        auto r = writeSide(dest, content, mode, behind_);
        // Only successful writes are recorded in `written`.
        if (r && written_) written_->push_back(dest);
        return r;
    }

    Result<std::string> subtitleText(PlayerSubtitle const& s) {
        VD_TRY_ASSIGN(body, svc_.fetchSubtitleFile(s.SubtitleURL));
        VD_TRY_ASSIGN(cues, sidefiles::parseSubtitleFile(body));
        std::string srt = sidefiles::toSrt(std::move(cues), item_.Seconds > 0 ? item_.Seconds + 1 : 0);
        // An empty SRT means toSrt dropped every cue.
        if (srt.empty()) return fail("字幕文件里没有可用的字幕");
        return srt;
    }

    ServiceClient const& svc_;
    std::string const& stem_;
    SideItem const& item_;
    SideSettings const& settings_;
    WriteBehind* behind_;
    std::vector<std::string>* written_;
    std::optional<std::vector<std::string>> results_;
};

}  // namespace

// The data is tried in order as XML, gzip (only with its magic bytes), zlib, raw deflate after the
// first two bytes, then raw deflate from the start. If every way fails, the data comes back
// unchanged, and fetchComments then rejects it unless it holds "<i>".
std::string inflateMaybe(std::string const& data) {
    std::string_view d(data);
    // The size test makes sure five bytes exist before comparing against "<?xml".
    if (d.size() > 4 && d.substr(0, 5) == "<?xml") return data;
    if (d.size() > 2 && static_cast<unsigned char>(d[0]) == 0x1F && static_cast<unsigned char>(d[1]) == 0x8B)
        if (auto out = inflateAll(d, Wrap::Gzip)) return *out;
    if (auto out = inflateAll(d, Wrap::Zlib)) return *out;
    if (d.size() > 2)
        if (auto out = inflateAll(d.substr(2), Wrap::Raw)) return *out;
    if (auto out = inflateAll(d, Wrap::Raw)) return *out;
    return data;
}

std::string serviceDate(std::int64_t unixSeconds) {
    if (unixSeconds <= 0) return {};
    // Days since 1970-01-01 on the service's clock, to a civil date
    // (Howard Hinnant's days_from_civil, run backwards).
    std::int64_t const z = (unixSeconds + 8 * 3600) / 86400 + 719468;
    std::int64_t const era = z / 146097;
    std::int64_t const doe = z - era * 146097;
    // This is the year within the 400-year era (0–399); years here begin on 1 March, so January
    // and February count toward the next year, as the `m <= 2` term adds.
    std::int64_t const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t const mp = (5 * doy + 2) / 153;
    std::int64_t const d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t const m = mp < 10 ? mp + 3 : mp - 9;
    std::int64_t const y = yoe + era * 400 + (m <= 2);
    // A year past 9999 gives an empty date, keeping the format at four digits.
    if (y > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

Result<std::string> fetchComments(ServiceClient const& svc, std::int64_t cid) {
    std::string const url = svc.commentBase() + "/" + std::to_string(cid) + ".xml";
    net::Options o = svc.requestOptions(svc.webBase() + "/");
    o.idleLimit = std::chrono::seconds(60);
    // The limit is one byte over the cap, so `capped` shows that the answer was too large.
    auto got = svc.net().fetch(url, o, maxCommentBytes + 1);
    if (got.error && !got.error->answered) return fail("连接失败: " + got.error->text);
    if (got.error) return fail(got.error->text);
    if (got.reply->head.status != 200) return fail("服务器返回 HTTP " + std::to_string(got.reply->head.status));
    std::string const tooLarge = fmt::format("弹幕文件超过 {} MiB，已拒绝", maxCommentBytes >> 20);
    if (got.reply->capped || got.reply->body.size() > maxCommentBytes) return fail(tooLarge);
    std::string content = inflateMaybe(got.reply->body);
    if (content.size() > maxCommentBytes) return fail(tooLarge);
    // This cheap test only checks for an <i> element; parseCommentXml does the full reading.
    if (content.find("<i>") == std::string::npos) return fail("返回内容不是有效的弹幕 XML");
    return content;
}

SidePrefetch prefetchSide(ServiceClient const& svc, SideItem const& item, bool player, bool cover,
                          std::atomic<bool> const* cancel, DownloadEnv const& env) {
    SidePrefetch out;
    // The player is fetched only with both ids and the cover only with a URL; otherwise the field
    // stays empty and later steps fetch or skip on their own.
    if (player && item.AID != 0 && item.CID != 0) out.Player = checkedPlayer(svc, item, cancel);
    if (cover && !item.Cover.empty()) out.Cover = fetchCover(svc, item.Cover, cancel, env);
    return out;
}

mux::Metadata tagsFor(ServiceClient const& svc, SideItem const& item, SidePrefetch const& pre) {
    mux::Metadata m;
    m.Title = item.Title;
    m.Artist = item.Owner;
    m.Date = serviceDate(item.PubDate);
    m.Description = item.Description;
    m.Comment = refererFor(svc, item);
    // The cover is embedded only when it was prefetched successfully.
    if (pre.Cover && *pre.Cover) m.Cover = **pre.Cover;
    double end = item.Seconds;
    if (pre.Player && *pre.Player) {
        for (auto const& v : (*pre.Player)->ViewPoints) {
            // Only view points of type 2 with a sane start become chapters, their start in
            // milliseconds, e.g. 83.4567 s gives 83457.
            if (v.Type != 2 || !std::isfinite(v.From) || v.From < 0 || v.From > 1e9) continue;
            if (item.Seconds > 0 && v.From >= item.Seconds + 1) continue;
            m.Chapters.push_back({static_cast<std::uint64_t>(std::llround(v.From * 1000)), v.Content});
            // When the length is unknown, the duration grows to the latest finite chapter end
            // below 1e9.
            if (item.Seconds <= 0 && std::isfinite(v.To) && v.To > end && v.To < 1e9) end = v.To;
        }
    }
    m.DurationMs = static_cast<std::uint64_t>(std::llround(std::max(0.0, end) * 1000));
    return m;
}

std::optional<std::vector<std::string>> downloadExtras(ServiceClient const& svc, std::string const& stem,
                                                       SideItem const& item, SideWishes const& wishes,
                                                       SideSettings const& settings, SidePrefetch pre,
                                                       DownloadEnv const& env, WriteBehind* behind,
                                                       std::vector<std::string>* written) {
    SideWriter w(svc, stem, item, settings, behind, written);
    // Comments are fetched only when the part has a CID and at least one of the XML or ASS outputs
    // is enabled.
    if (wishes.Danmaku && item.CID != 0 && (settings.DanmakuXml || settings.DanmakuAss)) w.danmaku();
    if (wishes.Subtitle && item.AID != 0 && item.CID != 0) w.subtitles(pre.Player);
    bool coverBeside = false;
    // The cover runs before the .nfo because nfo() needs to know whether the picture is beside it.
    if (wishes.Cover && !item.Cover.empty()) coverBeside = w.cover(pre.Cover, env);
    if (wishes.Nfo) w.nfo(coverBeside);
    return w.results();
}

}  // namespace vd
