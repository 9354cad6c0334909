// The client side of the video service: recognising pasted links, the one
// routine every JSON call goes through, item metadata, the quality list and
// the choice of streams for a download.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/item.h"
#include "common/json.h"
#include "net/net.h"

namespace vd {

// Link recognition.

struct Link {
    ItemKind Kind = ItemKind::Video;
    std::string BVID;       // as written in the link, for a video
    std::int64_t EPID = 0;  // for an episode
};

// Finds a BV id or, failing that, an episode number in pasted text. Runs in
// time linear in the text. Errors: "链接为空", or the unrecognised-link text.
[[nodiscard]] Result<Link> ParseLink(std::string_view text);

// The two link patterns, matched the way the regular expressions
// (?i)\b(BV[0-9A-Za-z]{10})\b and (?i)ep(\d{4,}) match bytes: ASCII letters
// without case, ASCII word boundaries, leftmost match, the longest digit run.
// Each returns the captured part of `text`, or nullopt. Linear time.
[[nodiscard]] std::optional<std::string_view> findBvid(std::string_view text);
[[nodiscard]] std::optional<std::string_view> findEpisodeDigits(std::string_view text);

// Every link a user copies: a video (by BV id or archive number, with the
// part it names), an episode, a season, a series' media page, a short link,
// a favourites folder, an uploader's space, a collection, a series list,
// the watch-later list.
enum class LinkKind { Video, Episode, Season, Media, Short, Favorites, Space, Collection, Series, WatchLater };

struct LinkTarget {
    LinkKind Kind = LinkKind::Video;
    std::string BVID;      // a video by its BV id, as written
    std::int64_t AID = 0;  // a video by its archive number
    int Page = 0;          // the part a video link names (?p=N); 0: none
    // The episode, season, media, favourites folder, collection or series
    // number.
    std::int64_t ID = 0;
    std::int64_t Mid = 0;  // the uploader of a space, collection or series
    std::string Path;      // a short link's path ("/abc12")

    friend bool operator==(LinkTarget const&, LinkTarget const&) = default;
};

// One address or bare id, as a whole, classified; nullopt when it names
// nothing the program knows. Addresses on the service's web hosts (www, m,
// space, or none) and b23.tv, with or without http(s)://; bare ids BV…,
// av…, ep… (four digits or more, as the episode pattern), ss…, md…. When
// `base` is given ("http://127.0.0.1:8080"), an address on it counts as one
// on the web hosts. Linear time.
[[nodiscard]] std::optional<LinkTarget> classifyLink(std::string_view token, std::string_view base = {});
// Every link in pasted text, in the order written (repeats kept): the text
// is cut at white space, non-ASCII characters and the marks that never
// stand in an address; each piece is classified from where an address
// begins in it (after text glued to its front). Linear time.
[[nodiscard]] std::vector<LinkTarget> findLinks(std::string_view text);

// The service's two spellings of a video's number. bvidOf is defined for
// archive numbers from 1 to 2^51 - 1 (empty otherwise); aidOf reads an id
// of 12 characters beginning "BV1" (the letters in any case) made of the
// id alphabet, and gives nullopt for anything else.
[[nodiscard]] std::string bvidOf(std::int64_t aid);
[[nodiscard]] std::optional<std::int64_t> aidOf(std::string_view bvid);

// Signed requests.

// The mixin key of the service's two signing keys (the file names, without
// folder and extension, of the nav answer's wbi_img addresses).
[[nodiscard]] std::string wbiMixinKey(std::string_view imgKey, std::string_view subKey);
// The file name of `url` without its extension: a signing key.
[[nodiscard]] std::string wbiKeyOf(std::string_view url);
// The query of `params` signed at Unix time `wts`: sorted by name, each value
// without the characters !'()*, names and values percent-encoded (upper-case
// hex, only A-Za-z0-9-_.~ as they are), with wts and w_rid added.
[[nodiscard]] std::string wbiSignedQuery(std::vector<std::pair<std::string, std::string>> params,
                                         std::string_view mixinKey, std::int64_t wts);

// Hosts and requests.

// The service's answer envelope; code 0 is success.
struct ApiErr {
    std::int64_t Code = 0;
    std::string Message;
};

struct PlayurlData;
struct ParseResult;

// The signed player answer about one part: the part it names, its
// subtitles and its chapters ("view points").

struct PlayerSubtitle {
    std::int64_t ID = 0;
    std::string Lan;          // "zh-Hans", "ai-zh"…
    std::string LanDoc;       // "中文（简体）"
    std::string SubtitleURL;  // as given: without a scheme ("//host/path?auth_key=…")
    std::int64_t Type = 0;    // 1: made by speech recognition
    std::int64_t AiType = 0;
    std::int64_t AiStatus = 0;

    // Made by the service's speech recognition rather than by people.
    [[nodiscard]] bool ai() const;
};

struct ViewPoint {
    std::int64_t Type = 0;  // 2: a chapter
    double From = 0;        // seconds
    double To = 0;
    std::string Content;
};

struct PlayerInfo {
    std::int64_t AID = 0;
    std::string BVID;
    std::int64_t CID = 0;
    bool NeedLoginSubtitle = false;
    std::vector<PlayerSubtitle> Subtitles;
    std::vector<ViewPoint> ViewPoints;
};

// The result text, and the log line's start, when the player answer is not
// about the part asked for.
inline constexpr char subtitleMismatchText[] = "字幕与视频不符，已跳过";
// The result text when the service keeps the subtitles from a visitor.
inline constexpr char subtitleLoginText[] = "登录后才能获取字幕";

// Why `answer` is not about the part `aid`/`cid`, naming the ids (and no
// address's key): its own aid or cid differs, or the file name of one of its
// AI subtitles does not begin with the decimal aid followed by the cid, as
// the service names them. Empty when it is about that part.
[[nodiscard]] std::string playerMismatch(PlayerInfo const& answer, std::int64_t aid, std::int64_t cid);

// A subtitle file larger than this is refused.
inline constexpr std::size_t subtitleFileCap = 8u * 1048576;

// What the user prefers when a tier offers several streams.

// The codec families a tier may offer a picture in, as the settings and the
// page name them.
inline constexpr std::string_view codecKeys[] = {"avc", "hevc", "av1"};

struct StreamPrefs {
    // Codec families in the order preferred ("avc", "hevc", "av1"); empty:
    // the stream of the highest bandwidth, whatever its codec.
    std::vector<std::string> CodecOrder;
    // This download's own pick of a codec family; empty: CodecOrder.
    std::string Codec;
    // "aac" (the highest-bandwidth stream of the ordinary list), "best"
    // (Hi-Res lossless when offered, else Dolby, else as "aac"), "flac" or
    // "dolby" (that one when offered, else as "best"); empty: "aac".
    std::string Audio;
    bool AudioOnly = false;  // the sound alone, no picture
    // The tier asked for is a ceiling: the highest tier on offer not above
    // it, the lowest on offer when all are (without: that tier, else the
    // highest).
    bool UpTo = false;
};

// Login by QR code: what the service hands out for one code.
struct QrCode {
    std::string URL;  // the text the picture encodes
    std::string Key;  // the service's key of the code, letters and digits only
};

// One look at a QR code's state. Code is the state's own code (86101 not
// scanned, 86090 scanned and waiting for the phone, 86038 expired, 0 logged
// in); on 0 the login cookies come as the answer's Set-Cookie values and, the
// same values again, as query parameters of URL.
struct QrPoll {
    std::int64_t Code = 0;
    std::string Message;
    std::vector<std::string> SetCookie;
    std::string URL;
    std::string RefreshToken;  // on 0: what keeps the login alive later
};

// Whether the service wants the login cookie `cookie` refreshed, and the
// time (milliseconds) the refresh path is made from.
struct CookieInfo {
    bool Refresh = false;
    std::int64_t Timestamp = 0;
};

// A refreshed login: its cookies as Set-Cookie values and its new token.
struct RefreshedLogin {
    std::vector<std::string> SetCookie;
    std::string RefreshToken;
};

// The account behind a cookie. Code and Message are the envelope's: -101
// when the cookie is no login at all.
struct NavInfo {
    std::int64_t Code = 0;
    std::string Message;
    bool IsLogin = false;
    std::string Uname;
    std::int64_t Mid = 0;
    std::int64_t VipStatus = 0;  // 1 while a paid membership runs
    std::int64_t VipType = 0;
};

// Lists: favourites folders, uploaders' videos, collections, series lists,
// the watch-later list, and the items of several links pasted at once.
enum class ListKind { Favorites, Space, Collection, Series, WatchLater, Links };
// "favorites", "space", "collection", "series", "watchlater", "links".
[[nodiscard]] std::string_view listKindName(ListKind kind);

// One entry of a list. CID is 0 and Parts 0 where the list does not say.
struct ListItem : ItemRef {
    std::string Title;
    int Duration = 0;  // seconds
    int Parts = 0;
    std::string Owner;
    std::string Cover;
    std::int64_t Pubdate = 0;  // Unix seconds
    std::string Unavailable;   // why it cannot be fetched ("已失效视频"…); empty: it can
    bool Downloaded = false;   // set by the caller from the library
};

struct ListResult {
    ListKind Kind = ListKind::Favorites;
    std::string Title;       // the folder, uploader, collection or series
    std::string Owner;
    std::int64_t Total = 0;  // what the service says the list holds
    bool Truncated = false;  // the cap cut it
    std::string SaveDir;     // set by the caller
    // Why the read ended before the end, the items read so far being kept
    // ("服务限流，已读取 N 项，请稍后再试"); empty when it read to the end.
    std::string Stopped;
    std::vector<ListItem> Items;
};

[[nodiscard]] json::Value toJSON(ListItem const& item);
[[nodiscard]] json::Value toJSON(ListResult const& list);

// The most items one read takes; a longer list is cut there.
inline constexpr std::size_t listCap = 10000;
// The least time between two requests of a list's paging, and between the
// look-ups a batch makes.
inline constexpr std::chrono::milliseconds listGap{300};
// What a read that stopped at the service's throttling says, with the
// count of items it kept.
[[nodiscard]] std::string throttledListText(std::size_t read);

// Keeps requests at least `gap` apart: each waits until `gap` has passed
// since the one before it ended. Safe for several threads.
class Pacer {
public:
    explicit Pacer(std::chrono::milliseconds gap) : gap_(gap) {}
    // Waits for the request's turn; false when `cancel` was set meanwhile.
    [[nodiscard]] bool begin(std::atomic<bool> const* cancel);
    // The request ended: the next waits from now.
    void end();

private:
    std::chrono::milliseconds gap_;
    std::mutex mu_;
    bool busy_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_;
};

// How a list is read: called off by `cancel`, told its progress (items so
// far and what the service says it holds, 0 when it has not said).
struct ListRead {
    std::atomic<bool> const* cancel = nullptr;
    std::function<void(std::size_t read, std::int64_t total)> progress;
    std::size_t cap = listCap;  // the most items kept
};

// How the client meets a service that pushes back.
struct ServicePacing {
    // The pauses before the second and the third try of a request the
    // service throttles (HTTP 412, code -412 or -352).
    std::vector<std::chrono::milliseconds> throttleWaits{std::chrono::seconds(2), std::chrono::seconds(5)};
    // Unix seconds, for the signature and the day its keys are kept for;
    // empty: the system clock.
    std::function<std::int64_t()> now;
};

// Where the device cookies ("buvid3=…; buvid4=…") are kept between runs. A
// client without a store sends none.
struct DeviceCookieStore {
    std::function<std::string()> load;
    std::function<void(std::string const&)> save;
};

// The text of a request the service still throttled after every try.
inline constexpr char throttledText[] = "服务暂时限制了访问（风控），请稍后再试";
// True for that failure, wherever it is in the chain: who meets it may wait
// a while instead of failing one request after another.
[[nodiscard]] bool isThrottled(Error const& e);
// The error of a refusal with `code`; `raw` is the caller's words with the
// service's message. A code users meet often gets a sentence of its own in
// front, saying what it means and what to do.
[[nodiscard]] Error refusalError(std::string raw, std::int64_t code);

// The client side of the service: its hosts, the headers of every request
// and the calls the program makes. One per program (and per test).
class ServiceClient {
public:
    // `base` replaces the API, web, comment and passport hosts by one
    // address such as "http://127.0.0.1:8080" (the tests' fake service);
    // empty keeps the real hosts. `cookie` is read at each request, so a
    // new login applies at once.
    ServiceClient(net::Client& net, std::string base, std::function<std::string()> cookie,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

    [[nodiscard]] std::string apiBase() const;
    [[nodiscard]] std::string webBase() const;
    [[nodiscard]] std::string commentBase() const;
    [[nodiscard]] std::string passportBase() const;
    [[nodiscard]] std::string spaceBase() const;
    [[nodiscard]] std::string shortBase() const;
    [[nodiscard]] std::string videoPageURL(std::string_view bvid) const;
    [[nodiscard]] std::string episodePageURL(std::int64_t epid) const;

    void setPacing(ServicePacing pacing);
    void setDeviceCookieStore(DeviceCookieStore store);

    // What every request to the service and its media hosts carries: the
    // login cookie (net::Client decides where it may go) and `referer`.
    [[nodiscard]] net::Options requestOptions(std::string referer) const;
    [[nodiscard]] net::Client& net() const { return net_; }

    // GET `url` with the service's headers (the device cookies beside the
    // login) within the client's time limit, and return the body (at most
    // 8 MiB; the rest is left unread). Fails with "网络请求失败: …" when no
    // answer came, with the read error when the body broke off, and with
    // "接口返回 HTTP %d" for any status but 200. A throttled request (HTTP
    // 412, code -412 or -352) is tried again after each of the pacing's
    // pauses, then fails with throttledText and the code. Setting `cancel`
    // (from another thread) ends the request at once with net::cancelledText.
    [[nodiscard]] Result<std::string> apiGetBody(std::string const& url, std::string const& referer,
                                                 std::atomic<bool> const* cancel = nullptr) const;
    // apiGetBody for an endpoint the service signs: `path` on the API host
    // with `params` signed by the keys of the nav answer (kept for a day,
    // asked again once after -352 or an answer holding only a voucher).
    [[nodiscard]] Result<std::string> signedGetBody(std::string const& path,
                                                    std::vector<std::pair<std::string, std::string>> const& params,
                                                    std::string const& referer,
                                                    std::atomic<bool> const* cancel = nullptr) const;

    // apiGetBody, then decodes the answer into `target` (whose fields may be
    // preset). The caller tests the answer's code itself.
    template <typename T>
    [[nodiscard]] Result<void> apiGet(std::string const& url, std::string const& referer, T& target) const {
        VD_TRY_ASSIGN(body, apiGetBody(url, referer));
        return json::decode(body, target);
    }

    // The item's metadata, tiers (their figures as `prefs` would pick) and
    // sounds; `cancel` as for apiGetBody.
    [[nodiscard]] Result<ParseResult> parseVideo(std::string const& bvid, std::atomic<bool> const* cancel = nullptr,
                                                 StreamPrefs const& prefs = {}) const;
    [[nodiscard]] Result<ParseResult> parseBangumi(std::int64_t epid, std::atomic<bool> const* cancel = nullptr,
                                                   StreamPrefs const& prefs = {}) const;
    // A whole season (by its number, or by the media number of its page),
    // as an episode link gives it but with no episode chosen.
    [[nodiscard]] Result<ParseResult> parseSeason(std::int64_t seasonID, std::atomic<bool> const* cancel = nullptr,
                                                  StreamPrefs const& prefs = {}) const;
    [[nodiscard]] Result<ParseResult> parseMedia(std::int64_t mediaID, std::atomic<bool> const* cancel = nullptr,
                                                 StreamPrefs const& prefs = {}) const;
    // A video's information without its tiers (one request, at the list
    // pacing): what a batch looks up for the parts a list did not detail.
    [[nodiscard]] Result<ParseResult> lookUpVideo(std::string const& bvid,
                                                  std::atomic<bool> const* cancel = nullptr) const;
    // Where a short link leads: one request of its address, whose redirect
    // is taken only when it points at the service's own web hosts (or the
    // base address) and at something the program knows; never a second
    // short link.
    [[nodiscard]] Result<LinkTarget> resolveShort(std::string const& path,
                                                  std::atomic<bool> const* cancel = nullptr) const;
    // A list link read to its end (or the cap), page by page at the list
    // pacing. Throttling that outlasts the client's pauses ends the read
    // with what it has (ListResult::Stopped); so does any failure after the
    // first page.
    [[nodiscard]] Result<ListResult> readList(LinkTarget const& link, ListRead const& how) const;
    // Several links as one list of their items, in order, each once.
    [[nodiscard]] Result<ListResult> readLinks(std::vector<LinkTarget> const& links, ListRead const& how) const;
    [[nodiscard]] Result<PlayurlData> fetchPlayurlRaw(ItemKind kind, std::int64_t aid, std::int64_t cid,
                                                      std::int64_t epid, int qn, std::string const& referer,
                                                      std::atomic<bool> const* cancel = nullptr) const;
    // The signed player answer for the part `aid`/`cid`, unchecked (see
    // playerMismatch). Fails on a refusal ("取字幕信息失败: …").
    [[nodiscard]] Result<PlayerInfo> fetchPlayer(std::int64_t aid, std::int64_t cid, std::string const& referer,
                                                 std::atomic<bool> const* cancel = nullptr) const;
    // A subtitle file of a player answer: `address` resolved as a page of the
    // API host would resolve it (the service gives it without a scheme), sent
    // without the login cookie (its key is in the address), refused when not
    // http(s), not answered 200 or larger than subtitleFileCap.
    [[nodiscard]] Result<std::string> fetchSubtitleFile(std::string const& address,
                                                        std::atomic<bool> const* cancel = nullptr) const;
    // True when requests go without a login cookie.
    [[nodiscard]] bool loggedOut() const;

    // A new QR code for logging in. Sent without any cookie. Fails on a
    // refusal ("<message> (code=N)") and on a key or a text that cannot be
    // used ("二维码标识无效", "二维码内容无效": not an http(s) address or
    // longer than 1 KiB).
    [[nodiscard]] Result<QrCode> qrGenerate() const;
    // The state of the code with `key` (letters and digits only). Sent
    // without any cookie. Fails on a refusal of the call itself
    // ("查询扫码状态失败: …"); the code's state is the caller's to read.
    [[nodiscard]] Result<QrPoll> qrPoll(std::string const& key) const;
    // The account that `cookie` (not the one in force) logs in as.
    [[nodiscard]] Result<NavInfo> nav(std::string const& cookie) const;
    // Asks nav through `via` instead of the proxy in force, without any
    // cookie: whether the service answers that way. Fails as get() does
    // (the proxy's 407 as net::proxyAuthRefusedText), and when what came
    // back is not the service's answer.
    [[nodiscard]] Result<void> navThrough(Proxy const& via) const;

    // Keeping a login alive, each with the cookie it is about and its csrf
    // (the bili_jct value): whether a refresh is due; the one-time csrf the
    // refresh page for `correspondPath` holds; the refresh itself, with the
    // token of the login; and the confirmation that ends the old session
    // (with the new cookie and csrf, and the old token).
    [[nodiscard]] Result<CookieInfo> cookieInfo(std::string const& cookie, std::string const& csrf) const;
    [[nodiscard]] Result<std::string> refreshCsrf(std::string const& cookie, std::string const& correspondPath) const;
    [[nodiscard]] Result<RefreshedLogin> refreshLogin(std::string const& cookie, std::string const& csrf,
                                                      std::string const& refreshCsrf,
                                                      std::string const& refreshToken) const;
    [[nodiscard]] Result<void> confirmRefresh(std::string const& cookie, std::string const& csrf,
                                              std::string const& oldToken) const;

private:
    [[nodiscard]] std::string baseOr(char const* real) const;
    // GET with the common answer rules of apiGetBody and the given options.
    [[nodiscard]] Result<net::Reply> get(std::string const& url, net::Options o) const;
    // The request of apiGetBody and signedGetBody: `address(fresh)` gives
    // the address, with signing keys asked anew when `fresh`.
    [[nodiscard]] Result<std::string> answer(std::function<Result<std::string>(bool fresh)> const& address,
                                             std::string const& referer, std::atomic<bool> const* cancel,
                                             bool isSigned) const;
    // The mixin key of the day, asked of nav when `fresh` or when none is
    // kept for today.
    [[nodiscard]] Result<std::string> mixinKey(bool fresh, std::atomic<bool> const* cancel) const;
    // "buvid3=…; buvid4=…", from the store or asked of the service once;
    // empty when neither has them.
    [[nodiscard]] std::string deviceCookies(std::atomic<bool> const* cancel) const;
    [[nodiscard]] std::int64_t now() const;

    net::Client& net_;
    std::string base_;
    std::function<std::string()> cookie_;
    std::chrono::milliseconds timeout_;
    ServicePacing pacing_;
    DeviceCookieStore deviceStore_;
    mutable std::mutex mu_;  // the keys and the device cookies
    mutable std::string mixin_;
    mutable std::int64_t mixinDay_ = -1;
    mutable std::optional<std::string> device_;
    // One pace for every list request and batch look-up of the program.
    mutable Pacer listPacer_{listGap};
};

// Playurl answers.

struct DashStream {
    int ID = 0;  // quality code for video, the service's own id for audio
    std::string BaseURL;
    std::int64_t Bandwidth = 0;  // bits per second
    std::string Codecs;
    int CodecID = 0;  // 7 AVC, 12 HEVC, 13 AV1; 0 when not given
    int Width = 0;
    int Height = 0;
    std::string FrameRate;
    std::vector<std::string> BackupURL;
};

// The Dolby sound of an answer: type 1 or 2 (Atmos) with its streams.
struct DolbyBlock {
    int Type = 0;
    std::vector<DashStream> Audio;
};

// The lossless sound of an answer.
struct FlacBlock {
    bool Display = false;
    std::optional<DashStream> Audio;
};

struct DashData {
    std::vector<DashStream> Video;
    // Absent (or null in the answer) for a video without sound; present but
    // empty is a list with nothing usable in it.
    std::optional<std::vector<DashStream>> Audio;
    std::optional<DolbyBlock> Dolby;
    std::optional<FlacBlock> Flac;
};

struct DurlItem {
    std::int64_t Size = 0;
};

struct PlayurlData {
    std::int64_t Quality = 0;
    std::vector<int> AcceptQ;
    std::vector<std::string> AcceptDesc;
    std::int64_t IsPreview = 0;
    std::int64_t Timelength = 0;  // milliseconds
    std::optional<DashData> Dash;
    std::vector<DurlItem> DURL;
};

[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DashStream& s);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DolbyBlock& d);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, FlacBlock& f);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DashData& d);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DurlItem& d);
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, PlayurlData& d);

// The codec family of a stream: from its codec id, else its codec text;
// empty when neither names a known one.
[[nodiscard]] std::string codecKey(DashStream const& s);

// One sound an answer offers, best first in audioOffers.
struct AudioOffer {
    int ID = 0;
    std::string Kind;  // "flac", "dolby" or "aac"
    std::string Name;  // "Hi-Res 无损", "杜比全景声", "192K"…
    std::int64_t BPS = 0;
};
[[nodiscard]] std::vector<AudioOffer> audioOffers(PlayurlData const& data);

// Quality list.

// One codec family a tier offers, with its best stream's figures.
struct CodecOffer {
    std::string Key;   // "avc", "hevc", "av1"
    std::string Name;  // "H.264", "HEVC", "AV1"
    std::int64_t VideoBPS = 0;
    std::int64_t EstimateMB = 0;  // with the sound the preferences pick
};

struct Quality {
    int QN = 0;
    std::string Name;
    int Width = 0;
    int Height = 0;
    std::string FPS;
    std::string Codec;
    std::int64_t VideoBPS = 0;
    std::int64_t AudioBPS = 0;
    std::int64_t EstimateMB = 0;  // units of 1,048,576 bytes
    bool NeedsVIP = false;
    bool Available = false;
    std::string Unavailable;
    std::vector<CodecOffer> Codecs;  // the families on offer, in the order of codecKeys
};

// Every tier the answer lists, highest code first; never fails. A tier's
// figures are those of the stream the preferences would pick.
[[nodiscard]] std::vector<Quality> pickQualities(std::int64_t durationSeconds, PlayurlData const& data,
                                                 StreamPrefs const& prefs = {});
[[nodiscard]] std::string codecShort(std::string_view codecs);
// The name of a tier code ("1080P"); "qn<code>" for one the program does
// not know.
[[nodiscard]] std::string tierName(int qn);

// Metadata.

// A part carries the identity of its own item: the kind and BV id of the
// whole, its own archive, content and episode ids.
struct PartItem : ItemRef {
    int Index = 0;
    std::string Title;
    int Duration = 0;  // seconds
    std::string Badge;
    std::string Cover;
    int Ordinal = 0;  // 0 for a trailer
    std::string Label;
    bool Downloaded = false;
    int SavedQN = 0;  // the tier of the saved copy; 0: none, or not known
    std::int64_t PubDate = 0;  // Unix seconds; episodes only, each has its own
    bool MembersOnly = false;  // an episode that only members may watch in full
};

struct ParseResult : ItemRef {
    std::string Title;
    std::string Owner;
    std::string Cover;
    int Duration = 0;          // seconds
    std::int64_t PubDate = 0;  // Unix seconds of the upload (of the episode); 0: unknown
    std::string Description;
    bool IsPreview = false;
    std::vector<Quality> Qualities;
    std::vector<AudioOffer> Audios;  // empty: the item has no sound
    std::string SaveDir;
    std::string Collection;
    std::vector<PartItem> Parts;
    int SelectedPage = 0;      // the part the link named (?p=N); 0: none
    bool SelectNone = false;   // a whole season: no episode chosen for the user
};

[[nodiscard]] json::Value toJSON(Quality const& q);
[[nodiscard]] json::Value toJSON(AudioOffer const& a);
[[nodiscard]] json::Value toJSON(PartItem const& p);
[[nodiscard]] json::Value toJSON(ParseResult const& r);

// Numbers the parts (trailers get 0) and builds their display labels.
void annotateParts(ItemKind kind, std::vector<PartItem>& parts);

// Stream selection for a download.

struct Streams {
    std::string VideoURL;
    std::string AudioURL;
    std::vector<std::string> VideoURLs;  // empty for the sound alone
    std::vector<std::string> AudioURLs;  // empty for a video without sound
    std::int64_t VideoBPS = 0;
    std::int64_t AudioBPS = 0;
    std::int64_t VideoLen = 0;  // bytes, estimated; 0 without a duration
    std::int64_t AudioLen = 0;
    int Width = 0;
    int Height = 0;
    std::string Codec;
    std::string CodecKey;   // "avc", "hevc", "av1"
    int QN = 0;             // the tier actually chosen
    int AudioID = 0;        // 0: no sound
    std::string AudioKind;  // "flac", "dolby", "aac"; empty: no sound
};

[[nodiscard]] Result<Streams> chooseStreams(std::int64_t qn, PlayurlData const& data, StreamPrefs const& prefs = {});
// The base address first, then the distinct non-empty backups in order.
[[nodiscard]] std::vector<std::string> urlsOf(DashStream const& s);

}  // namespace vd
