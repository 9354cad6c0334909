// The service's answers decoded without the network: what parseVideo,
// parseBangumi, fetchPlayurlRaw and the login calls do with a body once it
// was fetched.
// Separate from service.h because only those and the fuzz target need it.
#pragma once

#include <cstdint>
#include <string_view>

#include "service/service.h"

namespace vd {

// The envelope most of the service's answers come in: code, message and the
// "data" member.
template <typename T>
struct DataAnswer : ApiErr {
    T Data;
};

template <typename T>
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DataAnswer<T>& a) {
    return r.field("code", a.Code).field("message", a.Message).field("data", a.Data).result();
}

// A video information answer: the result without qualities, or the decoder's
// error, or "取视频信息失败: …" for a refusal.
[[nodiscard]] Result<ParseResult> videoFromAnswer(std::string_view body);
// A season information answer for the linked episode `epid`.
[[nodiscard]] Result<ParseResult> bangumiFromAnswer(std::int64_t epid, std::string_view body);
// A season information answer as a whole, with no episode chosen, and the
// episode whose tiers stand for the season (the first that is no trailer).
struct SeasonAnswer {
    ParseResult Result;
    std::int64_t ShownEpisode = 0;
};
[[nodiscard]] Result<SeasonAnswer> seasonFromAnswer(std::string_view body);
// The season a series' media page answer names.
[[nodiscard]] Result<std::int64_t> seasonOfMedia(std::string_view body);

// One page of a list's answer, decoded: its items and what it says of the
// whole list.
struct ListPage {
    std::vector<ListItem> Items;
    std::int64_t Total = 0;
    bool HasMore = false;  // the favourites' own word that more pages follow
    std::string Title;     // the folder's, collection's or series' name, the uploader's
    std::string Owner;
};
// A refusal of a list request, in the words of what the list is
// ("收藏夹", "UP 主"…) with the service's message and code.
[[nodiscard]] Result<ListPage> favoritesPageFromAnswer(std::string_view body);
[[nodiscard]] Result<ListPage> spacePageFromAnswer(std::string_view body);
[[nodiscard]] Result<ListPage> collectionPageFromAnswer(std::string_view body);
[[nodiscard]] Result<ListPage> seriesPageFromAnswer(std::string_view body);
[[nodiscard]] Result<ListPage> seriesInfoFromAnswer(std::string_view body);
[[nodiscard]] Result<ListPage> watchLaterFromAnswer(std::string_view body);
// "MM:SS" or "H:MM:SS" as seconds; 0 for anything else.
[[nodiscard]] int clockSeconds(std::string_view text);

// A playurl answer of the video (pgc false) or series endpoint.
[[nodiscard]] Result<PlayurlData> playurlFromAnswer(bool pgc, std::string_view body);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, PlayerSubtitle& s);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, ViewPoint& v);
// A player answer: what it says, or "取字幕信息失败: …" for a refusal.
[[nodiscard]] Result<PlayerInfo> playerFromAnswer(std::string_view body);

// The login answers: a new QR code, a code's state (without the Set-Cookie
// values, which are not in the body) and the account behind a cookie.
[[nodiscard]] Result<QrCode> qrCodeFromAnswer(std::string_view body);
[[nodiscard]] Result<QrPoll> qrPollFromAnswer(std::string_view body);
[[nodiscard]] Result<NavInfo> navFromAnswer(std::string_view body);

}  // namespace vd
