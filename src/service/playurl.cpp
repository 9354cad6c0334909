// The playurl answer: the quality list shown after a parse and the streams
// picked when a download starts. Both group and order the video streams the
// same way, so a tier's figures in the list describe the stream fetched later.
#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "common/log.h"
#include "service/answers.h"

namespace vd {

// Each field() call returns the reader, so the keys chain into one expression and result() reports
// the outcome of the whole chain.
Result<void> decodeFields(json::ObjectReader& r, DashStream& s) {
    return r.field("id", s.ID)
        .field("baseUrl", s.BaseURL)
        .field("bandwidth", s.Bandwidth)
        .field("codecs", s.Codecs)
        .field("codecid", s.CodecID)
        .field("width", s.Width)
        .field("height", s.Height)
        .field("frameRate", s.FrameRate)
        .field("backupUrl", s.BackupURL)
        .result();
}

Result<void> decodeFields(json::ObjectReader& r, DolbyBlock& d) {
    return r.field("type", d.Type).field("audio", d.Audio).result();
}

Result<void> decodeFields(json::ObjectReader& r, FlacBlock& f) {
    return r.field("display", f.Display).field("audio", f.Audio).result();
}

Result<void> decodeFields(json::ObjectReader& r, DashData& d) {
    return r.field("video", d.Video).field("audio", d.Audio).field("dolby", d.Dolby).field("flac", d.Flac).result();
}

Result<void> decodeFields(json::ObjectReader& r, DurlItem& d) {
    return r.field("size", d.Size).result();
}

// accept_quality and accept_description are parallel lists; pickQualities pairs them by index and
// stops at the shorter one.
Result<void> decodeFields(json::ObjectReader& r, PlayurlData& d) {
    return r.field("quality", d.Quality)
        .field("accept_quality", d.AcceptQ)
        .field("accept_description", d.AcceptDesc)
        .field("is_preview", d.IsPreview)
        .field("timelength", d.Timelength)
        .field("dash", d.Dash)
        .field("durl", d.DURL)
        .result();
}

namespace {

// Fallback names for tier codes; pickQualities uses them when the answer gives no description for
// a code, and tierName uses them for any code.
std::map<int, std::string> const qualityNames = {
    {6, "240P"},           {16, "360P"},     {32, "480P"}, {64, "720P"}, {74, "720P60"},    {80, "1080P"},
    {112, "1080P 高码率"}, {116, "1080P60"}, {120, "4K"},  {125, "HDR"}, {126, "杜比视界"}, {127, "8K"},
};

// The codes from 112 upward in qualityNames. pickQualities uses this for NeedsVIP and to word why
// a listed tier has no stream.
bool isVipTier(int qn) {
    switch (qn) {
        case 112:
        case 116:
        case 120:
        case 125:
        case 126:
        case 127:
            return true;
        default:
            return false;
    }
}

// Video streams by quality code, each group in answer order.
std::map<int, std::vector<DashStream const*>> groupVideo(PlayurlData const& data) {
    // The pointers point into data.Dash->Video and stay valid only while `data` lives unchanged.
    // The map keeps codes ascending, which chooseStreams relies on for rbegin and upper_bound.
    // Every group holds at least one stream, and the map is empty without a dash block.
    std::map<int, std::vector<DashStream const*>> groups;
    if (data.Dash)
        for (auto const& s : data.Dash->Video) groups[s.ID].push_back(&s);
    return groups;
}

// The highest bandwidth of `group` among the streams `keep` takes, the
// earlier one on a tie; null when it takes none.
template <typename Keep>
DashStream const* bestOf(std::vector<DashStream const*> const& group, Keep&& keep) {
    DashStream const* best = nullptr;
    for (auto const* s : group)
        if (keep(*s) && (!best || s->Bandwidth > best->Bandwidth)) best = s;
    return best;
}

// The stream a tier stands for: the first family of the preferences the
// tier offers, at its highest bandwidth; without preferences (or when the
// tier offers none of them) the highest bandwidth of all.
DashStream const& streamOf(std::vector<DashStream const*> const& group, StreamPrefs const& prefs) {
    // A download's own Codec is put in front of CodecOrder, so it is tried first. For example,
    // with CodecOrder {"hevc","avc"} and Codec "av1", the order tried is av1, hevc, avc.
    std::vector<std::string> order = prefs.CodecOrder;
    if (!prefs.Codec.empty()) order.insert(order.begin(), prefs.Codec);
    for (auto const& key : order)
        if (auto const* s = bestOf(group, [&](DashStream const& d) { return codecKey(d) == key; })) return *s;
    // The group must not be empty, or this dereferences null. Groups from groupVideo always hold
    // at least one stream.
    return *bestOf(group, [](DashStream const&) { return true; });
}

// The service's figures are outside input: a product that does not fit in 64
// bits is taken as the largest value instead of wrapping around.
std::int64_t mulSat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // The builtin stores the wrapped product and reports overflow. The true product's sign follows
    // the operands' signs, which picks the limit.
    if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}

std::int64_t addSat(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    // A sum can overflow only when both operands share a sign, so the sign of `a` alone decides
    // which limit to return.
    if (__builtin_add_overflow(a, b, &r)) return a < 0 ? INT64_MIN : INT64_MAX;
    return r;
}

// Converts bits per second to bytes per second, multiplies by seconds, and truncates to whole MiB.
// For example, 600 s with video 2,000,000 and audio 128,000 bps gives 2,128,000/8 = 266,000 B/s,
// then ×600 = 159,600,000, then /1,048,576 = 152.
std::int64_t estimateMB(std::int64_t seconds, std::int64_t videoBps, std::int64_t audioBps) {
    if (seconds <= 0) return 0;
    return mulSat(seconds, addSat(videoBps, audioBps) / 8) / 1048576;
}

// A null stream means nothing was picked. `kind` records which source the stream came from.
struct AudioPick {
    DashStream const* stream = nullptr;
    std::string kind;
};

// The ordinary list's pick: the first of the strictly highest bandwidth.
AudioPick ordinaryAudio(DashData const& dash) {
    AudioPick pick;
    // Starting at 0 means a stream whose bandwidth is 0 or below is never picked. A list of only
    // such streams gives an empty pick.
    std::int64_t bestBps = 0;
    if (dash.Audio)
        for (auto const& a : *dash.Audio)
            if (a.Bandwidth > bestBps) {
                pick = {&a, "aac"};
                bestBps = a.Bandwidth;
            }
    return pick;
}

AudioPick flacAudio(DashData const& dash) {
    // The lossless stream counts only when it has a base address.
    if (dash.Flac && dash.Flac->Audio && !dash.Flac->Audio->BaseURL.empty()) return {&*dash.Flac->Audio, "flac"};
    return {};
}

AudioPick dolbyAudio(DashData const& dash) {
    if (!dash.Dolby) return {};
    // Takes the first Dolby stream that has an address, not the one with the highest bandwidth.
    for (auto const& a : dash.Dolby->Audio)
        if (!a.BaseURL.empty()) return {&a, "dolby"};
    return {};
}

AudioPick pickAudio(DashData const& dash, std::string const& wanted) {
    // "flac" and "best" try lossless first, then Dolby; "dolby" swaps that order. Any other value,
    // including empty, "aac" or unknown text, and every miss, ends at the ordinary list.
    if (wanted == "flac" || wanted == "dolby" || wanted == "best") {
        std::array<AudioPick (*)(DashData const&), 2> order = {flacAudio, dolbyAudio};
        if (wanted == "dolby") std::swap(order[0], order[1]);
        for (auto take : order)
            if (AudioPick p = take(dash); p.stream) return p;
    }
    return ordinaryAudio(dash);
}

std::string stripTierPrefixes(std::string text) {
    // Each prefix is checked once, in list order, against the text as already trimmed. Two
    // prefixes in list order are both removed, but a repeated prefix stays.
    for (std::string_view p : {"高清 ", "清晰 ", "流畅 ", "超清 ", "标清 "})
        if (text.starts_with(p)) text.erase(0, p.size());
    return text;
}

}  // namespace

// Works only on the codec text's prefix. Text it does not know, such as a Dolby Vision "dvh1",
// comes back unchanged, although codecKey maps it to hevc.
std::string codecShort(std::string_view codecs) {
    if (codecs.starts_with("avc")) return "H.264";
    if (codecs.starts_with("hev") || codecs.starts_with("hvc")) return "HEVC";
    if (codecs.starts_with("av01")) return "AV1";
    return std::string(codecs);
}

std::string codecKey(DashStream const& s) {
    // The numeric id wins over the text. The text is consulted only for ids other than 7, 12 and
    // 13.
    switch (s.CodecID) {
        case 7:
            return "avc";
        case 12:
            return "hevc";
        case 13:
            return "av1";
        default:
            break;
    }
    std::string_view c = s.Codecs;
    if (c.starts_with("avc")) return "avc";
    // Dolby Vision pictures are HEVC (dvh1, dvhe) or AV1 (dav1) underneath.
    if (c.starts_with("hev") || c.starts_with("hvc") || c.starts_with("dvh")) return "hevc";
    if (c.starts_with("av01") || c.starts_with("dav1")) return "av1";
    // An empty key matches no entry of codecKeys. Such a stream is never listed in a tier's Codecs
    // and is reached only through streamOf's catch-all fallback.
    return {};
}

// Order: lossless, then Dolby, then the ordinary list sorted by bandwidth, highest first, with
// ties kept in answer order. Streams without a base address are dropped.
std::vector<AudioOffer> audioOffers(PlayurlData const& data) {
    std::vector<AudioOffer> out;
    if (!data.Dash) return out;
    DashData const& dash = *data.Dash;
    auto name = [](DashStream const& a, std::string const& kind) -> std::string {
        if (kind == "flac") return "Hi-Res 无损";
        if (kind == "dolby") return "杜比全景声";
        switch (a.ID) {
            case 30280:
                return "192K";
            case 30232:
                return "132K";
            case 30216:
                return "64K";
            default:
                // Unknown ids are named by truncated kbps, so 127,999 bps becomes "127K".
                return std::to_string(a.Bandwidth / 1000) + "K";
        }
    };
    auto add = [&](DashStream const& a, std::string const& kind) {
        if (!a.BaseURL.empty()) out.push_back({a.ID, kind, name(a, kind), a.Bandwidth});
    };
    if (auto f = flacAudio(dash); f.stream) add(*f.stream, "flac");
    if (auto d = dolbyAudio(dash); d.stream) add(*d.stream, "dolby");
    if (dash.Audio) {
        std::vector<DashStream const*> ordinary;
        for (auto const& a : *dash.Audio) ordinary.push_back(&a);
        std::stable_sort(ordinary.begin(), ordinary.end(),
                         [](auto const* a, auto const* b) { return a->Bandwidth > b->Bandwidth; });
        for (auto const* a : ordinary) add(*a, "aac");
    }
    return out;
}

std::string tierName(int qn) {
    if (auto f = qualityNames.find(qn); f != qualityNames.end()) return f->second;
    return "qn" + std::to_string(qn);
}

std::vector<Quality> pickQualities(std::int64_t durationSeconds, PlayurlData const& data, StreamPrefs const& prefs) {
    auto groups = groupVideo(data);
    // One sound is chosen by the preferences and clamped at 0. Every tier's and every codec
    // offer's estimate uses that same sound.
    std::int64_t audioBps = 0;
    if (data.Dash)
        if (AudioPick a = pickAudio(*data.Dash, prefs.Audio); a.stream)
            audioBps = std::max<std::int64_t>(0, a.stream->Bandwidth);

    std::map<int, std::string> serviceNames;
    for (size_t i = 0; i < data.AcceptQ.size() && i < data.AcceptDesc.size(); ++i)
        if (!data.AcceptDesc[i].empty()) serviceNames[data.AcceptQ[i]] = stripTierPrefixes(data.AcceptDesc[i]);

    std::vector<int> codes = data.AcceptQ;
    // Without accept_quality, the codes come from the streams themselves, ascending. The sort at
    // the end reverses them.
    if (codes.empty())
        for (auto const& [code, group] : groups) codes.push_back(code);

    std::vector<Quality> out;
    out.reserve(codes.size());
    for (int code : codes) {
        Quality q;
        q.QN = code;
        // A description that stripping emptied, such as a bare prefix, falls back to the known
        // name. An unknown code with no description keeps an empty name.
        if (auto n = serviceNames.find(code); n != serviceNames.end() && !n->second.empty())
            q.Name = n->second;
        else if (auto f = qualityNames.find(code); f != qualityNames.end())
            q.Name = f->second;
        q.NeedsVIP = isVipTier(code);
        if (auto g = groups.find(code); g != groups.end()) {
            // streamOf is called with the same preferences chooseStreams receives, so the figures
            // here describe the stream a download of this tier would fetch.
            DashStream const& s = streamOf(g->second, prefs);
            q.Width = s.Width;
            q.Height = s.Height;
            q.FPS = s.FrameRate;
            q.Codec = codecShort(s.Codecs);
            q.VideoBPS = s.Bandwidth;
            q.AudioBPS = audioBps;
            q.EstimateMB = estimateMB(durationSeconds, q.VideoBPS, q.AudioBPS);
            q.Available = true;
            // Each family's figures come from its own highest-bandwidth stream, whatever the
            // preferences are. Families the tier lacks are skipped.
            for (std::string_view key : codecKeys) {
                auto const* best = bestOf(g->second, [&](DashStream const& d) { return codecKey(d) == key; });
                if (!best) continue;
                q.Codecs.push_back({std::string(key), codecShort(best->Codecs), best->Bandwidth,
                                    estimateMB(durationSeconds, best->Bandwidth, audioBps)});
            }
        } else {
            // A listed code with no stream gets no figures; only the reason text differs for
            // member-only codes.
            q.Unavailable = q.NeedsVIP ? "需要大会员" : "需要登录";
        }
        out.push_back(std::move(q));
    }
    // Highest code first. A code listed twice in accept_quality yields two entries, which keep
    // their relative order.
    std::stable_sort(out.begin(), out.end(), [](Quality const& a, Quality const& b) { return a.QN > b.QN; });
    return out;
}

namespace {

// `pgc` must be set before decoding, because decodeFields reads it to choose between the "result"
// and "data" keys.
struct PlayurlAnswer : ApiErr {
    bool pgc = false;  // the series endpoint answers under "result"
    PlayurlData Block;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, PlayurlAnswer& a) {
    return r.field("code", a.Code).field("message", a.Message).field(a.pgc ? "result" : "data", a.Block).result();
}

}  // namespace

// Decoding failures pass through VD_TRY unchanged. A nonzero code becomes refusalError, carrying
// the service's message and code.
Result<PlayurlData> playurlFromAnswer(bool pgc, std::string_view body) {
    PlayurlAnswer answer;
    answer.pgc = pgc;
    VD_TRY(json::decode(body, answer));
    if (answer.Code != 0)
        return tl::unexpected(refusalError(
            "取播放地址失败: " + answer.Message + " (code=" + std::to_string(answer.Code) + ")", answer.Code));
    return std::move(answer.Block);
}

Result<PlayurlData> ServiceClient::fetchPlayurlRaw(ItemKind kind, std::int64_t aid, std::int64_t cid, std::int64_t epid,
                                                   int qn, std::string const& referer,
                                                   std::atomic<bool> const* cancel) const {
    // Episodes use the series endpoint by episode id with a plain GET. Everything else goes
    // through the signed endpoint by archive and content id.
    if (kind == ItemKind::Bangumi) {
        std::string const url = apiBase() + "/pgc/player/web/playurl?ep_id=" + std::to_string(epid) +
                                "&qn=" + std::to_string(qn) + "&fnval=4048&fnver=0&fourk=1";
        VD_TRY_ASSIGN(body, apiGetBody(url, referer, cancel));
        return playurlFromAnswer(true, body);
    }
    std::vector<std::pair<std::string, std::string>> const params = {{"avid", std::to_string(aid)},
                                                                     {"cid", std::to_string(cid)},
                                                                     {"qn", std::to_string(qn)},
                                                                     {"fnval", "4048"},
                                                                     {"fnver", "0"},
                                                                     {"fourk", "1"}};
    // A transport or HTTP failure of the signed request returns at once; only a decoded refusal
    // can reach the fallback.
    VD_TRY_ASSIGN(body, signedGetBody("/x/player/wbi/playurl", params, referer, cancel));
    auto play = playurlFromAnswer(false, body);
    // The signed endpoint has refused items the older one still serves.
    if (auto refused = json::decode<DataAnswer<json::Value>>(body);
        !play && refused && (refused->Code == -403 || refused->Code == -404)) {
        logf("[取流] 签名接口拒绝（code={}），改用旧接口", refused->Code);
        std::string query;
        // The values are decimal numbers and fixed texts, so they are joined without encoding.
        for (auto const& [key, value] : params) query += (query.empty() ? "" : "&") + key + "=" + value;
        VD_TRY_ASSIGN(old, apiGetBody(apiBase() + "/x/player/playurl?" + query, referer, cancel));
        return playurlFromAnswer(false, old);
    }
    return play;
}

std::vector<std::string> urlsOf(DashStream const& s) {
    std::vector<std::string> out;
    // The views point into `s`'s strings, which outlive this function. Empty addresses and repeats
    // are skipped, so the base address stays first.
    std::set<std::string_view> seen;
    auto add = [&](std::string const& u) {
        if (u.empty() || !seen.insert(u).second) return;
        out.push_back(u);
    };
    add(s.BaseURL);
    for (auto const& b : s.BackupURL) add(b);
    return out;
}

Result<Streams> chooseStreams(std::int64_t qn, PlayurlData const& data, StreamPrefs const& prefs) {
    if (data.IsPreview == 1)
        return tl::unexpected(Error("这是试看片段（完整剧集需要大会员），已拒绝下载", finalTag).plainly());
    // Missing video streams are tolerated only for an audio-only download.
    if (!data.Dash || (data.Dash->Video.empty() && !prefs.AudioOnly))
        return fail("该档位无法获取（可能需要登录或大会员）");
    DashData const& dash = *data.Dash;
    Streams s;
    if (!prefs.AudioOnly) {
        auto groups = groupVideo(data);
        // Video is non-empty at this point, so `groups` is too and rbegin is valid. The default
        // choice is the highest tier.
        int chosen = groups.rbegin()->first;
        // A tier is a small code; anything beyond an int names none of them.
        if (qn > 0 && qn <= std::numeric_limits<int>::max() && groups.contains(static_cast<int>(qn))) {
            chosen = static_cast<int>(qn);
        } else if (prefs.UpTo) {
            // Best up to the ceiling: the highest tier not above it, else
            // the lowest there is.
            auto above = groups.upper_bound(static_cast<int>(std::clamp<std::int64_t>(qn, 0, INT32_MAX)));
            chosen = above == groups.begin() ? groups.begin()->first : std::prev(above)->first;
        }
        // `chosen` is always a key already in the map, so operator[] never inserts an empty group
        // here.
        DashStream const& video = streamOf(groups[chosen], prefs);
        s.VideoURL = video.BaseURL;
        s.VideoURLs = urlsOf(video);
        s.VideoBPS = video.Bandwidth;
        s.Width = video.Width;
        s.Height = video.Height;
        s.Codec = codecShort(video.Codecs);
        s.CodecKey = codecKey(video);
        s.QN = chosen;
    }

    AudioPick audio = pickAudio(dash, prefs.Audio);
    // Only a fully absent sound counts as silent. A present but empty ordinary list, with neither
    // lossless nor Dolby, falls to the failure below.
    bool const silent = !dash.Audio && !flacAudio(dash).stream && !dolbyAudio(dash).stream;
    if (silent) {
        // The service answers "audio": null for a video without sound: its
        // picture alone is the whole item.
        if (prefs.AudioOnly) return fail("该视频没有音轨");
    } else {
        // This also fails when the ordinary list held only streams at zero bandwidth, since
        // ordinaryAudio picks none of them.
        if (!audio.stream || audio.stream->BaseURL.empty()) return fail("没有可用的音频流");
        s.AudioURL = audio.stream->BaseURL;
        s.AudioURLs = urlsOf(*audio.stream);
        s.AudioBPS = audio.stream->Bandwidth;
        s.AudioID = audio.stream->ID;
        s.AudioKind = audio.kind;
    }
    if (data.Timelength > 0) {
        // Milliseconds are truncated to whole seconds. For example, 90,500 ms with 1,600,000 bps
        // gives 90 × 200,000 = 18,000,000 bytes. Under one second gives 0, and audio-only leaves
        // VideoLen 0.
        std::int64_t seconds = data.Timelength / 1000;
        s.VideoLen = mulSat(seconds, s.VideoBPS / 8);
        s.AudioLen = mulSat(seconds, s.AudioBPS / 8);
    }
    return s;
}

}  // namespace vd
