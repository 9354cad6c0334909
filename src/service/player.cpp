// The signed player answer: which part it is about, its subtitles and its
// chapters; and the subtitle files it points at. The unsigned endpoint has
// been seen answering with another video's subtitles, so the answer names
// its part and is held against the part asked for before anything of it is
// used.
#include <fmt/format.h>

#include "service/answers.h"

namespace vd {

Result<void> decodeFields(json::ObjectReader& r, PlayerSubtitle& s) {
    return r.field("id", s.ID)
        .field("lan", s.Lan)
        .field("lan_doc", s.LanDoc)
        .field("subtitle_url", s.SubtitleURL)
        .field("type", s.Type)
        .field("ai_type", s.AiType)
        .field("ai_status", s.AiStatus)
        .result();
}
Result<void> decodeFields(json::ObjectReader& r, ViewPoint& v) {
    return r.field("type", v.Type).field("from", v.From).field("to", v.To).field("content", v.Content).result();
}

namespace {

// The player answer nests the list one level down, under "subtitle" and then "subtitles".
struct SubtitleBlock {
    std::vector<PlayerSubtitle> Subtitles;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SubtitleBlock& b) {
    return r.field("subtitles", b.Subtitles).result();
}

// Only these keys are read. AID and CID are what the answer claims to be about, and playerMismatch
// compares them.
struct PlayerData {
    std::int64_t AID = 0;
    std::string BVID;
    std::int64_t CID = 0;
    bool NeedLoginSubtitle = false;
    SubtitleBlock Subtitle;
    std::vector<ViewPoint> ViewPoints;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, PlayerData& d) {
    return r.field("aid", d.AID)
        .field("bvid", d.BVID)
        .field("cid", d.CID)
        .field("need_login_subtitle", d.NeedLoginSubtitle)
        .field("subtitle", d.Subtitle)
        .field("view_points", d.ViewPoints)
        .result();
}

// The path of an address without its query or fragment (where the key is).
std::string_view pathOf(std::string_view address) {
    std::size_t from = 0;
    if (auto scheme = address.find("//"); scheme != std::string_view::npos) {
        from = address.find('/', scheme + 2);
        if (from == std::string_view::npos) return {};
    }
    std::string_view path = address.substr(from);
    return path.substr(0, path.find_first_of("?#"));
}

}  // namespace

bool PlayerSubtitle::ai() const {
    // Any one of three signs is enough. The path test ignores the query and fragment, so a value
    // there cannot make a subtitle count as AI.
    return Type == 1 || Lan.starts_with("ai-") || pathOf(SubtitleURL).find("/ai_subtitle/") != std::string_view::npos;
}

Result<PlayerInfo> playerFromAnswer(std::string_view body) {
    auto decoded = json::decode<DataAnswer<PlayerData>>(body);
    // An undecodable body fails with the decode error kept as its cause. A nonzero code is kept
    // with its message through refusalError.
    if (!decoded) return fail("取字幕信息失败: 回答无法解析", decoded.error());
    DataAnswer<PlayerData>& answer = *decoded;
    if (answer.Code != 0)
        return tl::unexpected(refusalError(
            "取字幕信息失败: " + answer.Message + " (code=" + std::to_string(answer.Code) + ")", answer.Code));
    PlayerData& d = answer.Data;
    return PlayerInfo{d.AID, std::move(d.BVID), d.CID, d.NeedLoginSubtitle, std::move(d.Subtitle.Subtitles),
                      std::move(d.ViewPoints)};
}

// An empty result means the answer matches. The ids must match exactly, and then each AI
// subtitle's file name must start with the decimal aid followed by the cid. For example, aid 12
// and cid 345 need the prefix "12345". A path with no slash is taken as a whole name, since npos +
// 1 wraps to 0.
std::string playerMismatch(PlayerInfo const& answer, std::int64_t aid, std::int64_t cid) {
    if (answer.AID != aid || answer.CID != cid)
        return fmt::format("请求 aid={} cid={}，回答是 aid={} cid={}", aid, cid, answer.AID, answer.CID);
    std::string const prefix = std::to_string(aid) + std::to_string(cid);
    for (auto const& s : answer.Subtitles) {
        if (!s.ai()) continue;
        std::string_view const path = pathOf(s.SubtitleURL);
        std::string_view const name = path.substr(path.find_last_of('/') + 1);
        if (!name.starts_with(prefix))
            return fmt::format("请求 aid={} cid={}，AI 字幕 {} 的文件名不以 {} 开头", aid, cid, path, prefix);
    }
    return {};
}

Result<PlayerInfo> ServiceClient::fetchPlayer(std::int64_t aid, std::int64_t cid, std::string const& referer,
                                              std::atomic<bool> const* cancel) const {
    // A signed request carrying aid and cid; the answer is parsed but not compared with them here.
    VD_TRY_ASSIGN(body, signedGetBody("/x/player/wbi/v2", {{"aid", std::to_string(aid)}, {"cid", std::to_string(cid)}},
                                      referer, cancel));
    return playerFromAnswer(body);
}

Result<std::string> ServiceClient::fetchSubtitleFile(std::string const& address,
                                                     std::atomic<bool> const* cancel) const {
    // A relative address is resolved against the API base, and the result must parse as an address
    // before anything is fetched.
    std::string const url = net::resolveURL(apiBase() + "/", address);
    if (!net::parseAddress(url)) return fail("字幕地址无效（只允许 http 和 https）: " + std::string(pathOf(address)));
    net::Options o;
    o.referer = webBase() + "/";
    o.cancel = cancel;
    o.timeout = timeout_;
    // The fetch is capped at one byte over the limit, so a file that reaches the cap is known to
    // be over it and refused instead of cut short.
    auto got = net_.fetch(url, o, subtitleFileCap + 1);
    if (got.error) {
        // A cancellation and an answered error pass their text on alone; a request that got no
        // answer is wrapped as a network failure with the text as its cause.
        if (got.error->cancelled) return fail(got.error->text);
        if (!got.error->answered) return fail("网络请求失败", Error(got.error->text));
        return fail(got.error->text);
    }
    if (got.reply->head.status != 200) return fail("字幕文件返回 HTTP " + std::to_string(got.reply->head.status));
    if (got.reply->capped || got.reply->body.size() > subtitleFileCap)
        return fail(fmt::format("字幕文件超过 {} MiB，已拒绝", subtitleFileCap >> 20));
    return std::move(got.reply->body);
}

bool ServiceClient::loggedOut() const {
    // True when no cookie source is set or it yields an empty cookie.
    return !cookie_ || cookie_().empty();
}

}  // namespace vd
