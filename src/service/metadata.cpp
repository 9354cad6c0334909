// Item metadata: the video and season information endpoints turned into a
// parse result, with the quality list from a playurl request.
#include "common/strings.h"
#include "service/answers.h"

namespace vd {
namespace {

// The owner's name, which becomes ParseResult::Owner for a video.
struct ViewOwner {
    std::string Name;
};
// One page of a video. Its Duration is copied unconverted into PartItem, unlike Episode's, which
// is in milliseconds.
struct ViewPage {
    std::int64_t CID = 0;
    int Page = 0;
    std::string Part;
    int Duration = 0;
};
// The view answer's data. Its AID and CID are the item's own, and parseVideo uses them for the
// playurl request.
struct ViewData {
    std::string BVID;
    std::int64_t AID = 0;
    std::int64_t CID = 0;
    std::string Title;
    std::string Pic;
    int Duration = 0;
    std::int64_t PubDate = 0;
    std::string Desc;
    ViewOwner Owner;
    std::vector<ViewPage> Pages;
};
using ViewResp = DataAnswer<ViewData>;

// One entry of the season's "episodes". Each becomes a part in addEpisodes, and bangumiFromAnswer
// also uses one as the item itself.
struct Episode {
    std::int64_t EpID = 0;
    std::int64_t AID = 0;
    std::int64_t CID = 0;
    std::string Title;
    std::string LongTitle;
    std::string Badge;
    std::int64_t Duration = 0;  // milliseconds
    std::string Cover;
    std::int64_t PubTime = 0;  // Unix seconds
    int Status = 0;             // 13: for members only
};
// The "result" object of the season answer, shared by bangumiFromAnswer and seasonFromAnswer.
struct Season {
    std::string Title;
    std::string Cover;
    std::string Evaluate;  // the description
    std::vector<Episode> Episodes;
    std::int64_t SeasonID = 0;
};
// The season endpoint puts its payload under "result" rather than "data", so it has its own
// decodeFields reading code, message and result.
struct SeasonResp : ApiErr {
    Season Result;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ViewOwner& o) {
    return r.field("name", o.Name).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ViewPage& p) {
    return r.field("cid", p.CID).field("page", p.Page).field("part", p.Part).field("duration", p.Duration).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ViewData& d) {
    return r.field("bvid", d.BVID)
        .field("aid", d.AID)
        .field("cid", d.CID)
        .field("title", d.Title)
        .field("pic", d.Pic)
        .field("duration", d.Duration)
        .field("pubdate", d.PubDate)
        .field("desc", d.Desc)
        .field("owner", d.Owner)
        .field("pages", d.Pages)
        .result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Episode& e) {
    return r.field("ep_id", e.EpID)
        .field("aid", e.AID)
        .field("cid", e.CID)
        .field("title", e.Title)
        .field("long_title", e.LongTitle)
        .field("badge", e.Badge)
        .field("duration", e.Duration)
        .field("cover", e.Cover)
        .field("pub_time", e.PubTime)
        .field("status", e.Status)
        .result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Season& s) {
    return r.field("title", s.Title)
        .field("cover", s.Cover)
        .field("evaluate", s.Evaluate)
        .field("episodes", s.Episodes)
        .field("season_id", s.SeasonID)
        .result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SeasonResp& s) {
    return r.field("code", s.Code).field("message", s.Message).field("result", s.Result).result();
}

// Only result.media.season_id is read from the media review answer.
struct MediaInfo {
    std::int64_t SeasonID = 0;
};
struct MediaResult {
    MediaInfo Media;
};
struct MediaResp : ApiErr {
    MediaResult Result;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, MediaInfo& m) {
    return r.field("season_id", m.SeasonID).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, MediaResult& m) {
    return r.field("media", m.Media).result();
}
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, MediaResp& m) {
    return r.field("code", m.Code).field("message", m.Message).field("result", m.Result).result();
}

// Keeps the code with the message through refusalError, so callers can branch on it.
Error refusal(char const* what, ApiErr const& e) {
    return refusalError(std::string(what) + e.Message + " (code=" + std::to_string(e.Code) + ")", e.Code);
}

// Blank texts do not count as names, but a chosen name keeps its spaces.
std::string episodeName(Episode const& e) {
    // The blank test uses the trimmed text, but the untrimmed text is what goes to plainText. A
    // long title wins over a short one.
    if (!trimSpace(e.LongTitle).empty()) return plainText(e.LongTitle);
    if (!trimSpace(e.Title).empty()) return plainText(e.Title);
    return "未命名";
}

int seconds(std::int64_t milliseconds) {
    // Integer division truncates: 90999 ms gives 90 seconds.
    return static_cast<int>(milliseconds / 1000);
}

// Every episode of the season, in the answer's order, as the parts.
void addEpisodes(Season const& s, ParseResult& r) {
    // Index counts from 1 in the answer's order, trailers included, and is unrelated to EpID.
    // Parts are appended, so r.Parts is expected to be empty beforehand.
    int index = 0;
    for (auto const& e : s.Episodes) {
        PartItem p;
        p.Index = ++index;
        p.Title = episodeName(e);
        p.Kind = ItemKind::Bangumi;
        p.AID = e.AID;
        p.CID = e.CID;
        p.EPID = e.EpID;
        p.Duration = seconds(e.Duration);
        p.Badge = e.Badge;
        // The badge is the page's word for it; the status, where the badge
        // says something else ("限免" ends), is the service's.
        p.MembersOnly = e.Status == 13 || e.Badge == "会员";
        p.Cover = e.Cover;
        p.PubDate = e.PubTime;
        r.Parts.push_back(std::move(p));
    }
    // Must run after every part is in place, because the label width depends on the final count.
    annotateParts(ItemKind::Bangumi, r.Parts);
}

}  // namespace

// Trailers (a badge containing "预告") get ordinal 0 and keep their bare title as label. The others
// are numbered 1, 2, … in order and zero-padded to the digits of the last number, with a "P"
// prefix only for videos. For example, with 12 numbered parts the third becomes "03 Title" for a
// bangumi or "P03 Title" for a video. If nothing is numbered, the width is 1.
void annotateParts(ItemKind kind, std::vector<PartItem>& parts) {
    int counter = 0;
    for (auto& p : parts) p.Ordinal = p.Badge.find("预告") != std::string::npos ? 0 : ++counter;
    int width = static_cast<int>(std::to_string(counter).size());
    for (auto& p : parts) {
        if (p.Ordinal == 0) {
            p.Label = p.Title;
            continue;
        }
        std::string number = std::to_string(p.Ordinal);
        if (static_cast<int>(number.size()) < width) number.insert(0, width - number.size(), '0');
        p.Label = (kind == ItemKind::Bangumi ? "" : "P") + number + " " + p.Title;
    }
}

Result<std::int64_t> seasonOfMedia(std::string_view body) {
    VD_TRY_ASSIGN(media, json::decode<MediaResp>(body));
    if (media.Code != 0) return tl::unexpected(refusal("取番剧信息失败: ", media));
    // A code of 0 with a missing or non-positive season id is still a failure.
    if (media.Result.Media.SeasonID <= 0) return fail("取番剧信息失败: 回答里没有这部剧的季");
    return media.Result.Media.SeasonID;
}

Result<ParseResult> videoFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(view, json::decode<ViewResp>(body));
    if (view.Code != 0) return tl::unexpected(refusal("取视频信息失败: ", view));

    ViewData const& d = view.Data;
    ParseResult r;
    r.Kind = ItemKind::Video;
    r.BVID = d.BVID;
    r.AID = d.AID;
    r.CID = d.CID;
    // The title goes through plainText, while the page count decides whether Collection is set.
    r.Title = plainText(d.Title);
    r.Cover = d.Pic;
    r.Duration = d.Duration;
    r.PubDate = d.PubDate;
    r.Description = d.Desc;
    r.Owner = d.Owner.Name;
    for (auto const& page : d.Pages) {
        PartItem p;
        p.Index = page.Page;
        // Index is the page's own number, not a counter. An empty part name falls back to "P" plus
        // that number, e.g. "P2".
        p.Title = page.Part.empty() ? "P" + std::to_string(page.Page) : plainText(page.Part);
        p.Kind = ItemKind::Video;
        p.BVID = d.BVID;
        p.AID = d.AID;
        p.CID = page.CID;
        p.Duration = page.Duration;
        r.Parts.push_back(std::move(p));
    }
    // Only a video with at least two pages gets a collection name.
    if (d.Pages.size() > 1) r.Collection = d.Title;
    annotateParts(ItemKind::Video, r.Parts);
    return r;
}

Result<ParseResult> bangumiFromAnswer(std::int64_t epid, std::string_view body) {
    VD_TRY_ASSIGN(season, json::decode<SeasonResp>(body));
    if (season.Code != 0) return tl::unexpected(refusal("取番剧信息失败: ", season));

    Season const& s = season.Result;
    // A linear search for the requested episode; if it is absent the whole parse fails, even
    // though the season decoded.
    Episode const* found = nullptr;
    for (auto const& e : s.Episodes) {
        if (e.EpID == epid) {
            found = &e;
            break;
        }
    }
    if (!found) return fail("在剧集中找不到 ep" + std::to_string(epid));

    ParseResult r;
    r.Kind = ItemKind::Bangumi;
    r.EPID = found->EpID;
    r.AID = found->AID;
    r.CID = found->CID;
    std::string const seasonName = plainText(s.Title);
    // For example, season "S" with episode "E" gives "S · E". The season name also serves as owner
    // and collection.
    r.Title = seasonName + " · " + episodeName(*found);
    r.Owner = seasonName;
    r.Cover = found->Cover;
    r.Duration = seconds(found->Duration);
    r.PubDate = found->PubTime;
    r.Description = s.Evaluate;
    r.Collection = seasonName;
    // Every episode of the season becomes a part, not only the one asked for.
    addEpisodes(s, r);
    return r;
}

Result<SeasonAnswer> seasonFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(season, json::decode<SeasonResp>(body));
    if (season.Code != 0) return tl::unexpected(refusal("取番剧信息失败: ", season));
    Season const& s = season.Result;
    // An empty season fails here, before any other field is read.
    if (s.Episodes.empty()) return fail("这一季还没有可以下载的剧集");
    // The tiers of the first episode that is no trailer stand for the season.
    Episode const* shown = &s.Episodes.front();
    for (auto const& e : s.Episodes) {
        if (e.Badge.find("预告") == std::string::npos) {
            shown = &e;
            break;
        }
    }
    SeasonAnswer a;
    ParseResult& r = a.Result;
    r.Kind = ItemKind::Bangumi;
    r.AID = shown->AID;
    r.CID = shown->CID;
    r.Title = plainText(s.Title);
    r.Owner = r.Title;
    r.Cover = s.Cover;
    r.Duration = seconds(shown->Duration);
    r.Collection = r.Title;
    // No part is preselected for a whole season. ShownEpisode tells parseSeason which episode's
    // playurl to fetch.
    r.SelectNone = true;
    addEpisodes(s, r);
    a.ShownEpisode = shown->EpID;
    return a;
}

Result<ParseResult> ServiceClient::parseVideo(std::string const& bvid, std::atomic<bool> const* cancel,
                                              StreamPrefs const& prefs) const {
    std::string referer = videoPageURL(bvid);
    // The view answer is fetched first, because the playurl request needs its aid and cid.
    VD_TRY_ASSIGN(body, apiGetBody(apiBase() + "/x/web-interface/view?bvid=" + bvid, referer, cancel));
    VD_TRY_ASSIGN(r, videoFromAnswer(body));
    // The item's own aid and cid, not those of a page.
    VD_TRY_ASSIGN(play, fetchPlayurlRaw(ItemKind::Video, r.AID, r.CID, 0, 127, referer, cancel));
    // The quality list uses the item's duration together with the playurl answer and the caller's
    // preferences.
    r.Qualities = pickQualities(r.Duration, play, prefs);
    r.Audios = audioOffers(play);
    return r;
}

Result<ParseResult> ServiceClient::parseBangumi(std::int64_t epid, std::atomic<bool> const* cancel,
                                                StreamPrefs const& prefs) const {
    std::string referer = episodePageURL(epid);
    // The season is looked up by episode id, and the playurl is fetched by that same epid with aid
    // and cid left 0.
    VD_TRY_ASSIGN(body, apiGetBody(apiBase() + "/pgc/view/web/season?ep_id=" + std::to_string(epid), referer, cancel));
    VD_TRY_ASSIGN(r, bangumiFromAnswer(epid, body));
    VD_TRY_ASSIGN(play, fetchPlayurlRaw(ItemKind::Bangumi, 0, 0, epid, 127, referer, cancel));
    // Only an IsPreview of exactly 1 counts as a preview.
    r.IsPreview = play.IsPreview == 1;
    r.Qualities = pickQualities(r.Duration, play, prefs);
    r.Audios = audioOffers(play);
    return r;
}

Result<ParseResult> ServiceClient::parseSeason(std::int64_t seasonID, std::atomic<bool> const* cancel,
                                               StreamPrefs const& prefs) const {
    std::string referer = webBase() + "/bangumi/play/ss" + std::to_string(seasonID);
    VD_TRY_ASSIGN(body, apiGetBody(apiBase() + "/pgc/view/web/season?season_id=" + std::to_string(seasonID), referer,
                                   cancel));
    VD_TRY_ASSIGN(season, seasonFromAnswer(body));
    ParseResult r = std::move(season.Result);
    // The playurl is fetched for the shown episode, with that episode's page as referer rather
    // than the season page.
    VD_TRY_ASSIGN(play, fetchPlayurlRaw(ItemKind::Bangumi, 0, 0, season.ShownEpisode, 127,
                                        episodePageURL(season.ShownEpisode), cancel));
    r.IsPreview = play.IsPreview == 1;
    r.Qualities = pickQualities(r.Duration, play, prefs);
    r.Audios = audioOffers(play);
    return r;
}

// Two steps: the media review answer gives the season id, then parseSeason does the rest with the
// same cancel flag and preferences.
Result<ParseResult> ServiceClient::parseMedia(std::int64_t mediaID, std::atomic<bool> const* cancel,
                                              StreamPrefs const& prefs) const {
    std::string referer = webBase() + "/bangumi/media/md" + std::to_string(mediaID);
    VD_TRY_ASSIGN(body,
                  apiGetBody(apiBase() + "/pgc/review/user?media_id=" + std::to_string(mediaID), referer, cancel));
    VD_TRY_ASSIGN(season, seasonOfMedia(body));
    return parseSeason(season, cancel, prefs);
}

Result<ParseResult> ServiceClient::lookUpVideo(std::string const& bvid, std::atomic<bool> const* cancel) const {
    // A false begin is treated as cancellation. end() is called right after the request, whether
    // or not it succeeded, so the pacer is released before the error check.
    if (!listPacer_.begin(cancel)) return fail(net::cancelledText);
    auto body = apiGetBody(apiBase() + "/x/web-interface/view?bvid=" + bvid, videoPageURL(bvid), cancel);
    listPacer_.end();
    if (!body) return tl::unexpected(body.error());
    // Unlike parseVideo, no playurl is fetched, so Qualities and Audios stay empty.
    return videoFromAnswer(*body);
}

json::Value toJSON(Quality const& q) {
    json::Value v = json::Value::object();
    v["qn"] = q.QN;
    v["name"] = q.Name;
    v["width"] = q.Width;
    v["height"] = q.Height;
    v["fps"] = q.FPS;
    v["codec"] = q.Codec;
    v["videoBps"] = q.VideoBPS;
    v["audioBps"] = q.AudioBPS;
    v["estimateMb"] = q.EstimateMB;
    v["needsVip"] = q.NeedsVIP;
    v["available"] = q.Available;
    v["unavailable"] = q.Unavailable;
    // One object per codec, each with its key, name, bitrate and size estimate.
    json::Value codecs = json::Value::array();
    for (auto const& c : q.Codecs)
        codecs.push_back({{"key", c.Key}, {"name", c.Name}, {"videoBps", c.VideoBPS}, {"estimateMb", c.EstimateMB}});
    v["codecs"] = std::move(codecs);
    return v;
}

json::Value toJSON(AudioOffer const& a) {
    return {{"id", a.ID}, {"kind", a.Kind}, {"name", a.Name}, {"bps", a.BPS}};
}

json::Value toJSON(PartItem const& p) {
    json::Value v = json::Value::object();
    v["index"] = p.Index;
    v["title"] = p.Title;
    // A part names only its own ids; kind and BV id are the whole item's.
    v["aid"] = p.AID;
    v["cid"] = p.CID;
    // Optional keys are left out when zero or empty, so their presence alone carries meaning.
    if (p.EPID != 0) v["epid"] = p.EPID;
    v["duration"] = p.Duration;
    if (!p.Badge.empty()) v["badge"] = p.Badge;
    if (p.MembersOnly) v["membersOnly"] = true;
    if (!p.Cover.empty()) v["cover"] = p.Cover;
    if (p.PubDate != 0) v["pubdate"] = p.PubDate;
    v["ordinal"] = p.Ordinal;
    v["label"] = p.Label;
    v["downloaded"] = p.Downloaded;
    // savedTier is derived from SavedQN through tierName and sent only for a positive SavedQN.
    if (p.SavedQN > 0) {
        v["savedQn"] = p.SavedQN;
        v["savedTier"] = tierName(p.SavedQN);
    }
    return v;
}

json::Value toJSON(ParseResult const& r) {
    json::Value v = json::Value::object();
    // eachItemField writes the shared item fields first; the explicit assignments below then add
    // or overwrite keys.
    eachItemField(r, [&](char const* key, auto const& field) { v[key] = json::valueOf(field); });
    if (r.EPID == 0) v.erase("epid");  // a video has no episode number
    v["title"] = r.Title;
    v["owner"] = r.Owner;
    v["cover"] = r.Cover;
    v["duration"] = r.Duration;
    v["pubdate"] = r.PubDate;
    v["desc"] = r.Description;
    v["isPreview"] = r.IsPreview;
    // Empty lists go out as [] so that the page can walk them unchecked.
    v["qualities"] = json::Value::array();
    for (auto const& q : r.Qualities) v["qualities"].push_back(toJSON(q));
    v["audios"] = json::Value::array();
    for (auto const& a : r.Audios) v["audios"].push_back(toJSON(a));
    v["saveDir"] = r.SaveDir;
    v["collection"] = r.Collection;
    v["parts"] = json::Value::array();
    for (auto const& p : r.Parts) v["parts"].push_back(toJSON(p));
    if (r.SelectedPage != 0) v["selectedPage"] = r.SelectedPage;
    if (r.SelectNone) v["selectNone"] = true;
    return v;
}

}  // namespace vd
