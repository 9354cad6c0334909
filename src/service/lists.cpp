// Lists of the service: favourites folders, an uploader's videos, collections,
// series lists and the watch-later list, read page by page at a gentle pace;
// short links; and several pasted links made into one list of their items.
#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/log.h"
#include "common/strings.h"
#include "service/answers.h"

namespace vd {
namespace {

// The pages the service is asked for: the favourites' largest, and as many
// as the others' usual page holds.
constexpr int favoritesPageSize = 20;
constexpr int spacePageSize = 30;
constexpr int collectionPageSize = 30;
constexpr int seriesPageSize = 30;

struct Upper {
    std::int64_t Mid = 0;
    std::string Name;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Upper& u) {
    return r.field("mid", u.Mid).field("name", u.Name).result();
}

struct FavMedia {
    std::int64_t ID = 0;
    int Type = 0;
    std::string Title;
    int Page = 0;
    int Duration = 0;
    int Attr = 0;
    std::string BVID;
    Upper Up;
    std::int64_t Pubtime = 0;
    std::string Cover;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, FavMedia& m) {
    return r.field("id", m.ID)
        .field("type", m.Type)
        .field("title", m.Title)
        .field("page", m.Page)
        .field("duration", m.Duration)
        .field("attr", m.Attr)
        .field("bvid", m.BVID)
        .field("upper", m.Up)
        .field("pubtime", m.Pubtime)
        .field("cover", m.Cover)
        .result();
}
struct FavInfo {
    std::string Title;
    std::int64_t MediaCount = 0;
    Upper Up;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, FavInfo& i) {
    return r.field("title", i.Title).field("media_count", i.MediaCount).field("upper", i.Up).result();
}
struct FavData {
    FavInfo Info;
    std::vector<FavMedia> Medias;
    bool HasMore = false;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, FavData& d) {
    return r.field("info", d.Info).field("medias", d.Medias).field("has_more", d.HasMore).result();
}

struct SpaceVideo {
    std::int64_t AID = 0;
    std::string BVID;
    std::string Title;
    std::string Length;
    std::int64_t Created = 0;
    std::string Pic;
    std::string Author;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SpaceVideo& v) {
    return r.field("aid", v.AID)
        .field("bvid", v.BVID)
        .field("title", v.Title)
        .field("length", v.Length)
        .field("created", v.Created)
        .field("pic", v.Pic)
        .field("author", v.Author)
        .result();
}
struct SpaceList {
    std::vector<SpaceVideo> Vlist;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SpaceList& l) {
    return r.field("vlist", l.Vlist).result();
}
struct SpacePage {
    std::int64_t Count = 0;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SpacePage& p) {
    return r.field("count", p.Count).result();
}
struct SpaceData {
    SpaceList List;
    SpacePage Page;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SpaceData& d) {
    return r.field("list", d.List).field("page", d.Page).result();
}

struct Archive {
    std::int64_t AID = 0;
    std::string BVID;
    std::string Title;
    int Duration = 0;
    std::int64_t Pubdate = 0;
    std::string Pic;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, Archive& a) {
    return r.field("aid", a.AID)
        .field("bvid", a.BVID)
        .field("title", a.Title)
        .field("duration", a.Duration)
        .field("pubdate", a.Pubdate)
        .field("pic", a.Pic)
        .result();
}
struct ListMeta {
    std::string Name;
    std::int64_t Total = 0;
    std::int64_t Mid = 0;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ListMeta& m) {
    return r.field("name", m.Name).field("total", m.Total).field("mid", m.Mid).result();
}
// Collections and series name their page's total with other keys.
struct ArchivePage {
    std::int64_t Total = 0;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ArchivePage& p) {
    return r.field("total", p.Total).result();
}
struct ArchiveData {
    std::vector<Archive> Archives;
    ListMeta Meta;
    ArchivePage Page;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ArchiveData& d) {
    return r.field("archives", d.Archives).field("meta", d.Meta).field("page", d.Page).result();
}
struct SeriesInfo {
    ListMeta Meta;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SeriesInfo& d) {
    return r.field("meta", d.Meta).result();
}

struct LaterEntry {
    std::int64_t AID = 0;
    std::string BVID;
    std::int64_t CID = 0;
    std::string Title;
    int Videos = 0;
    int Duration = 0;
    Upper Owner;
    std::string Pic;
    std::int64_t Pubdate = 0;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, LaterEntry& e) {
    return r.field("aid", e.AID)
        .field("bvid", e.BVID)
        .field("cid", e.CID)
        .field("title", e.Title)
        .field("videos", e.Videos)
        .field("duration", e.Duration)
        .field("owner", e.Owner)
        .field("pic", e.Pic)
        .field("pubdate", e.Pubdate)
        .result();
}
struct LaterData {
    std::int64_t Count = 0;
    std::vector<LaterEntry> List;
};
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, LaterData& d) {
    return r.field("count", d.Count).field("list", d.List).result();
}

constexpr char goneText[] = "已失效视频";

// A list entry's title; one the service left out or nulled is named by the
// id, so that every row says what it is.
std::string titleOr(std::string title, std::string const& bvid, std::int64_t aid) {
    if (!title.empty()) return plainText(title);
    if (!bvid.empty()) return bvid;
    return aid != 0 ? "av" + std::to_string(aid) : std::string("未命名");
}

ListItem videoItem(std::int64_t aid, std::string bvid, std::string const& title) {
    ListItem it;
    it.Kind = ItemKind::Video;
    it.AID = aid > 0 ? aid : 0;
    // The archive number is what the service keys on; a BV id is made from
    // it when the answer left it out. An id of another shape is none: it
    // goes into addresses later.
    bool const wellFormed = findBvid(bvid) && findBvid(bvid)->size() == bvid.size();
    it.BVID = wellFormed ? std::move(bvid) : bvidOf(it.AID);
    it.Title = titleOr(title, it.BVID, it.AID);
    if (it.AID == 0 && it.BVID.empty()) it.Unavailable = "缺少视频编号";
    return it;
}

Error listRefusal(ListKind kind, ApiErr const& e) {
    std::string_view what = "读取列表失败: ";
    std::string_view sentence;
    switch (kind) {
        case ListKind::Favorites:
            what = "读取收藏夹失败: ";
            if (e.Code == -403) sentence = "这个收藏夹是私密的：只有它的主人登录后才能读取（在「登录」里登录那个账号）";
            if (e.Code == -404 || e.Code == 11010) sentence = "收藏夹不存在（可能已被删除，或链接有误）";
            break;
        case ListKind::Space:
            what = "读取 UP 主的投稿失败: ";
            if (e.Code == -404 || e.Code == -400) sentence = "这个 UP 主不存在（可能已注销，或链接有误）";
            if (e.Code == -403) sentence = "这个 UP 主的投稿列表不公开";
            break;
        case ListKind::Collection:
            what = "读取合集失败: ";
            if (e.Code == -404 || e.Code == -400) sentence = "合集不存在（可能已被删除，或链接有误）";
            break;
        case ListKind::Series:
            what = "读取系列失败: ";
            if (e.Code == -404 || e.Code == -400) sentence = "系列不存在（可能已被删除，或链接有误）";
            break;
        case ListKind::WatchLater:
            what = "读取稍后再看失败: ";
            if (e.Code == -101) sentence = "稍后再看需要先登录";
            break;
        case ListKind::Links:
            break;
    }
    std::string raw = std::string(what) + e.Message + " (code=" + std::to_string(e.Code) + ")";
    if (sentence.empty()) return refusalError(std::move(raw), e.Code);
    return Error(std::string(sentence), Error(std::move(raw)));
}

template <typename T>
Result<T> dataOf(ListKind kind, std::string_view body) {
    VD_TRY_ASSIGN(answer, json::decode<DataAnswer<T>>(body));
    if (answer.Code != 0) return tl::unexpected(listRefusal(kind, answer));
    return std::move(answer.Data);
}

// What a key says of an item for "each once".
std::string itemKey(ItemRef const& it) {
    if (it.Kind == ItemKind::Bangumi) return "e" + std::to_string(it.EPID);
    if (it.AID != 0) return "a" + std::to_string(it.AID);
    if (auto aid = aidOf(it.BVID)) return "a" + std::to_string(*aid);
    return "b" + it.BVID;
}

// A list as it is read: the items each once, up to the cap.
struct Gathered {
    ListResult& list;
    std::size_t cap = listCap;
    std::unordered_set<std::string> seen;

    // Adds the new items of a page; how many were new.
    std::size_t add(std::vector<ListItem>&& items) {
        std::size_t added = 0;
        for (auto& it : items) {
            if (list.Items.size() >= cap) {
                list.Truncated = true;
                break;
            }
            // An entry without an id cannot repeat another.
            bool const anonymous = it.AID == 0 && it.BVID.empty() && it.EPID == 0;
            if (!anonymous && !seen.insert(itemKey(it)).second) continue;
            list.Items.push_back(std::move(it));
            ++added;
        }
        return added;
    }
    [[nodiscard]] bool full() const { return list.Truncated || list.Items.size() >= cap; }
};

bool cancelled(ListRead const& how) {
    return how.cancel && how.cancel->load();
}

// Why a read that had items ended early; the items stay.
std::string stoppedText(Error const& e, std::size_t read) {
    if (isThrottled(e)) return throttledListText(read);
    return fmt::format("读取中断（{}），已读取 {} 项", e.text(), read);
}

}  // namespace

std::string_view listKindName(ListKind kind) {
    switch (kind) {
        case ListKind::Favorites:
            return "favorites";
        case ListKind::Space:
            return "space";
        case ListKind::Collection:
            return "collection";
        case ListKind::Series:
            return "series";
        case ListKind::WatchLater:
            return "watchlater";
        case ListKind::Links:
            break;
    }
    return "links";
}

std::string throttledListText(std::size_t read) {
    return fmt::format("服务限流，已读取 {} 项，请稍后再试", read);
}

int clockSeconds(std::string_view text) {
    int total = 0;
    int field = 0;
    int fields = 0;
    bool digits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (field > 100000) return 0;
            field = field * 10 + (c - '0');
            digits = true;
        } else if (c == ':' && digits) {
            total = total * 60 + field;
            field = 0;
            digits = false;
            if (++fields > 2) return 0;
        } else {
            return 0;
        }
    }
    if (!digits || fields == 0) return 0;
    return total * 60 + field;
}

Result<ListPage> favoritesPageFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<FavData>(ListKind::Favorites, body));
    ListPage page;
    page.Title = d.Info.Title;
    page.Owner = d.Info.Up.Name;
    page.Total = d.Info.MediaCount;
    page.HasMore = d.HasMore;
    for (auto& m : d.Medias) {
        ListItem it = videoItem(m.Type == 2 ? m.ID : 0, m.BVID, m.Title);
        if (m.Type == 2) {
            it.Parts = m.Page > 0 ? m.Page : 0;
            it.Duration = m.Duration;
        }
        it.Owner = m.Up.Name;
        it.Cover = m.Cover;
        it.Pubdate = m.Pubtime;
        if (m.Type == 12)
            it.Unavailable = "音频（不是视频）";
        else if (m.Type == 21)
            it.Unavailable = "合集（请粘贴合集的链接）";
        else if (m.Type != 2)
            it.Unavailable = "不是视频";
        else if (m.Attr != 0 || m.Title == goneText)
            it.Unavailable = goneText;
        page.Items.push_back(std::move(it));
    }
    return page;
}

Result<ListPage> spacePageFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<SpaceData>(ListKind::Space, body));
    ListPage page;
    page.Total = d.Page.Count;
    for (auto& v : d.List.Vlist) {
        if (page.Title.empty()) page.Title = v.Author;
        ListItem it = videoItem(v.AID, v.BVID, v.Title);
        it.Duration = clockSeconds(v.Length);
        it.Owner = v.Author;
        it.Cover = v.Pic;
        it.Pubdate = v.Created;
        page.Items.push_back(std::move(it));
    }
    page.Owner = page.Title;
    return page;
}

namespace {

ListPage archivePage(ArchiveData& d) {
    ListPage page;
    page.Title = d.Meta.Name;
    page.Total = d.Page.Total != 0 ? d.Page.Total : d.Meta.Total;
    for (auto& a : d.Archives) {
        ListItem it = videoItem(a.AID, a.BVID, a.Title);
        it.Duration = a.Duration;
        it.Cover = a.Pic;
        it.Pubdate = a.Pubdate;
        if (a.Title == goneText) it.Unavailable = goneText;
        page.Items.push_back(std::move(it));
    }
    return page;
}

}  // namespace

Result<ListPage> collectionPageFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<ArchiveData>(ListKind::Collection, body));
    return archivePage(d);
}

Result<ListPage> seriesPageFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<ArchiveData>(ListKind::Series, body));
    return archivePage(d);
}

Result<ListPage> seriesInfoFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<SeriesInfo>(ListKind::Series, body));
    ListPage page;
    page.Title = d.Meta.Name;
    page.Total = d.Meta.Total;
    return page;
}

Result<ListPage> watchLaterFromAnswer(std::string_view body) {
    VD_TRY_ASSIGN(d, dataOf<LaterData>(ListKind::WatchLater, body));
    ListPage page;
    page.Total = d.Count;
    for (auto& e : d.List) {
        ListItem it = videoItem(e.AID, e.BVID, e.Title);
        it.Parts = e.Videos > 0 ? e.Videos : 0;
        // The content id of its first part: a one-part video needs no
        // look-up before it downloads.
        if (it.Parts == 1) it.CID = e.CID;
        it.Duration = e.Duration;
        it.Owner = e.Owner.Name;
        it.Cover = e.Pic;
        it.Pubdate = e.Pubdate;
        if (e.Title == goneText) it.Unavailable = goneText;
        page.Items.push_back(std::move(it));
    }
    return page;
}

bool Pacer::begin(std::atomic<bool> const* cancel) {
    for (;;) {
        if (cancel && cancel->load()) return false;
        {
            std::lock_guard lock(mu_);
            auto const now = std::chrono::steady_clock::now();
            if (!busy_ && (!last_ || now - *last_ >= gap_)) {
                busy_ = true;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Pacer::end() {
    std::lock_guard lock(mu_);
    busy_ = false;
    last_ = std::chrono::steady_clock::now();
}

std::string ServiceClient::spaceBase() const {
    return baseOr("https://space.bilibili.com");
}

std::string ServiceClient::shortBase() const {
    return baseOr("https://b23.tv");
}

Result<LinkTarget> ServiceClient::resolveShort(std::string const& path, std::atomic<bool> const* cancel) const {
    std::string const address = shortBase() + path;
    net::Options o;
    o.keepRedirect = true;
    o.cancel = cancel;
    o.timeout = timeout_;
    if (!listPacer_.begin(cancel)) return fail(net::cancelledText);
    auto got = net_.fetch(address, o, 65536);
    listPacer_.end();
    if (got.error) {
        if (got.error->cancelled) return fail(got.error->text);
        return fail("短链接打不开", Error(got.error->text));
    }
    std::string location = got.reply->head.location;
    if (location.empty())
        return fail("短链接没有给出跳转地址（HTTP " + std::to_string(got.reply->head.status) + "）");
    location = net::resolveURL(address, location);
    auto where = net::parseAddress(location);
    if (!where) return fail("短链接指向的不是网页地址，没有打开");
    if (location.size() > 4096) return fail("短链接指向的地址过长，没有打开");
    std::string const host = where->host;
    bool const ours = host == "www.bilibili.com" || host == "m.bilibili.com" || host == "bilibili.com" ||
                      host == "space.bilibili.com" || host == "b23.tv" ||
                      (!base_.empty() && classifyLink(location, base_).has_value());
    if (!ours) return fail("短链接指向了站外的地址（" + host + "），没有打开");
    auto target = classifyLink(location, base_);
    if (target && target->Kind == LinkKind::Short) return fail("短链接又指向了另一个短链接，没有继续跟随");
    if (!target) return fail("短链接指向的页面不是视频、番剧或列表: " + location);
    return *target;
}

Result<ListResult> ServiceClient::readList(LinkTarget const& link, ListRead const& how) const {
    ListResult list;
    Gathered got{list, std::min(how.cap, listCap), {}};
    std::string referer;
    // How each page is asked for, and whether the page just read was the last.
    std::function<Result<std::string>(int pn)> ask;
    std::function<Result<ListPage>(std::string_view)> decode;
    std::function<bool(ListPage const&, int pn)> last;
    switch (link.Kind) {
        case LinkKind::Favorites: {
            list.Kind = ListKind::Favorites;
            referer = link.Mid != 0
                          ? spaceBase() + "/" + std::to_string(link.Mid) + "/favlist?fid=" + std::to_string(link.ID)
                          : webBase() + "/medialist/detail/ml" + std::to_string(link.ID);
            ask = [&, id = link.ID](int pn) {
                return apiGetBody(apiBase() + fmt::format("/x/v3/fav/resource/list?media_id={}&pn={}&ps={}&platform=web",
                                                          id, pn, favoritesPageSize),
                                  referer, how.cancel);
            };
            decode = favoritesPageFromAnswer;
            last = [](ListPage const& p, int) { return !p.HasMore; };
            break;
        }
        case LinkKind::Space: {
            list.Kind = ListKind::Space;
            referer = spaceBase() + "/" + std::to_string(link.Mid) + "/video";
            ask = [&, mid = link.Mid](int pn) {
                // What a browser's page sends besides the query proper; the
                // service refuses the listing without it.
                return signedGetBody("/x/space/wbi/arc/search",
                                     {{"mid", std::to_string(mid)},
                                      {"pn", std::to_string(pn)},
                                      {"ps", std::to_string(spacePageSize)},
                                      {"order", "pubdate"},
                                      {"platform", "web"},
                                      {"web_location", "1550101"},
                                      {"dm_img_list", "[]"},
                                      {"dm_img_str", "V2ViR0wgMS4wIChPcGVuR0wgRVMgMi4wIENocm9taXVtKQ"},
                                      {"dm_cover_img_str", "QU5HTEUgKEludGVsLCBJbnRlbChSKSBVSEQgR3JhcGhpY3MgNjMwKQ"}},
                                     referer, how.cancel);
            };
            decode = spacePageFromAnswer;
            last = [](ListPage const& p, int pn) {
                return static_cast<std::int64_t>(pn) * spacePageSize >= p.Total;
            };
            list.Title = "UP 主 " + std::to_string(link.Mid);
            break;
        }
        case LinkKind::Collection: {
            list.Kind = ListKind::Collection;
            referer = spaceBase() + "/" + std::to_string(link.Mid) + "/channel/collectiondetail?sid=" +
                      std::to_string(link.ID);
            ask = [&, mid = link.Mid, id = link.ID](int pn) {
                return apiGetBody(
                    apiBase() + fmt::format("/x/polymer/web-space/seasons_archives_list?mid={}&season_id={}&sort_reverse="
                                            "false&page_num={}&page_size={}",
                                            mid, id, pn, collectionPageSize),
                    referer, how.cancel);
            };
            decode = collectionPageFromAnswer;
            last = [&](ListPage const& p, int) { return static_cast<std::int64_t>(list.Items.size()) >= p.Total; };
            break;
        }
        case LinkKind::Series: {
            list.Kind = ListKind::Series;
            referer = spaceBase() + "/" + std::to_string(link.Mid) + "/channel/seriesdetail?sid=" +
                      std::to_string(link.ID);
            if (!listPacer_.begin(how.cancel)) return fail(net::cancelledText);
            auto info = apiGetBody(apiBase() + "/x/series/series?series_id=" + std::to_string(link.ID), referer,
                                   how.cancel);
            listPacer_.end();
            if (!info) return tl::unexpected(info.error());
            VD_TRY_ASSIGN(meta, seriesInfoFromAnswer(*info));
            list.Title = meta.Title;
            list.Total = meta.Total;
            ask = [&, mid = link.Mid, id = link.ID](int pn) {
                return apiGetBody(apiBase() + fmt::format("/x/series/archives?mid={}&series_id={}&only_normal=true&sort="
                                                          "desc&pn={}&ps={}",
                                                          mid, id, pn, seriesPageSize),
                                  referer, how.cancel);
            };
            decode = seriesPageFromAnswer;
            last = [&](ListPage const& p, int) { return static_cast<std::int64_t>(list.Items.size()) >= p.Total; };
            break;
        }
        case LinkKind::WatchLater: {
            list.Kind = ListKind::WatchLater;
            list.Title = "稍后再看";
            if (cookie_ && cookie_().empty()) return fail("稍后再看需要先登录");
            referer = webBase() + "/watchlater/";
            ask = [&](int) { return apiGetBody(apiBase() + "/x/v2/history/toview", referer, how.cancel); };
            decode = watchLaterFromAnswer;
            // One page holds the whole list.
            last = [](ListPage const&, int) { return true; };
            break;
        }
        default:
            return fail("这个链接不是列表");
    }

    for (int pn = 1;; ++pn) {
        if (cancelled(how)) return fail(net::cancelledText);
        if (!listPacer_.begin(how.cancel)) return fail(net::cancelledText);
        auto body = ask(pn);
        listPacer_.end();
        Result<ListPage> page = body ? decode(*body) : Result<ListPage>(tl::unexpected(body.error()));
        if (!page) {
            if (cancelled(how)) return fail(net::cancelledText);
            // What the first page could not give is the answer; later pages
            // end the read with what it has.
            if (list.Items.empty()) {
                if (isThrottled(page.error())) return fail(throttledListText(0), page.error());
                return tl::unexpected(page.error());
            }
            list.Stopped = stoppedText(page.error(), list.Items.size());
            logf("[列表] {}", list.Stopped);
            break;
        }
        if (pn == 1 || list.Title.empty()) {
            if (!page->Title.empty()) list.Title = page->Title;
            if (!page->Owner.empty()) list.Owner = page->Owner;
        }
        if (page->Total > 0) list.Total = page->Total;
        // An empty page ends the list, whatever the service says of more;
        // so does one that only repeats what was read.
        if (page->Items.empty()) break;
        std::size_t const added = got.add(std::move(page->Items));
        if (how.progress) how.progress(list.Items.size(), list.Total);
        if (added == 0) break;
        bool const end = last(*page, pn);
        if (got.full()) {
            // Full with more to come: the cap cut the list.
            if (!end) list.Truncated = true;
            break;
        }
        if (end) break;
    }
    if (list.Total == 0) list.Total = static_cast<std::int64_t>(list.Items.size());
    return list;
}

Result<ListResult> ServiceClient::readLinks(std::vector<LinkTarget> const& links, ListRead const& how) const {
    ListResult list;
    list.Kind = ListKind::Links;
    list.Title = std::to_string(links.size()) + " 个链接";
    Gathered got{list, std::min(how.cap, listCap), {}};
    auto tell = [&] {
        if (how.progress) how.progress(list.Items.size(), 0);
    };
    // A link that cannot be read stays in the list as a row that says why.
    auto unreadable = [&](std::string title, Error const& why) {
        ListItem it;
        it.Title = std::move(title);
        it.Unavailable = why.text();
        got.add({std::move(it)});
    };
    // Requests of their own, at the pace of the list.
    auto paced = [&](std::string const& url, std::string const& referer) -> Result<std::string> {
        if (!listPacer_.begin(how.cancel)) return fail(net::cancelledText);
        auto body = apiGetBody(url, referer, how.cancel);
        listPacer_.end();
        return body;
    };
    auto season = [&](std::string const& url, std::string const& referer) -> Result<std::vector<ListItem>> {
        VD_TRY_ASSIGN(body, paced(url, referer));
        VD_TRY_ASSIGN(s, seasonFromAnswer(body));
        std::vector<ListItem> items;
        for (auto const& p : s.Result.Parts) {
            ListItem it;
            static_cast<ItemRef&>(it) = p;
            it.Title = s.Result.Title + " · " + p.Title;
            it.Owner = s.Result.Title;
            it.Duration = p.Duration;
            it.Cover = p.Cover;
            it.Parts = 1;
            items.push_back(std::move(it));
        }
        return items;
    };

    for (LinkTarget link : links) {
        if (cancelled(how)) return fail(net::cancelledText);
        if (got.full()) break;
        std::string const shortName = "b23.tv" + link.Path;
        std::optional<Error> failed;
        std::string name;
        if (link.Kind == LinkKind::Short) {
            auto resolved = resolveShort(link.Path, how.cancel);
            if (!resolved) {
                if (cancelled(how)) return fail(net::cancelledText);
                unreadable(shortName, resolved.error());
                tell();
                continue;
            }
            link = *resolved;
        }
        switch (link.Kind) {
            case LinkKind::Video: {
                std::string const bvid = !link.BVID.empty() ? link.BVID : bvidOf(link.AID);
                name = bvid;
                auto v = lookUpVideo(bvid, how.cancel);
                if (!v) {
                    failed = v.error();
                    break;
                }
                ListItem it = videoItem(v->AID, v->BVID, v->Title);
                it.Parts = static_cast<int>(v->Parts.size());
                if (!v->Parts.empty()) it.CID = v->Parts.front().CID;
                it.Duration = v->Duration;
                it.Owner = v->Owner;
                it.Cover = v->Cover;
                it.Pubdate = v->PubDate;
                got.add({std::move(it)});
                break;
            }
            case LinkKind::Episode: {
                name = "ep" + std::to_string(link.ID);
                auto items = season(apiBase() + "/pgc/view/web/season?ep_id=" + std::to_string(link.ID),
                                    episodePageURL(link.ID));
                if (!items) {
                    failed = items.error();
                    break;
                }
                std::erase_if(*items, [&](ListItem const& it) { return it.EPID != link.ID; });
                if (items->empty()) failed = Error("在剧集中找不到 ep" + std::to_string(link.ID));
                got.add(std::move(*items));
                break;
            }
            case LinkKind::Season:
            case LinkKind::Media: {
                std::int64_t id = link.ID;
                name = (link.Kind == LinkKind::Season ? "ss" : "md") + std::to_string(link.ID);
                if (link.Kind == LinkKind::Media) {
                    auto body = paced(apiBase() + "/pgc/review/user?media_id=" + std::to_string(link.ID),
                                      webBase() + "/bangumi/media/md" + std::to_string(link.ID));
                    auto found = body ? seasonOfMedia(*body) : Result<std::int64_t>(tl::unexpected(body.error()));
                    if (!found) {
                        failed = found.error();
                        break;
                    }
                    id = *found;
                }
                auto items = season(apiBase() + "/pgc/view/web/season?season_id=" + std::to_string(id),
                                    webBase() + "/bangumi/play/ss" + std::to_string(id));
                if (!items) {
                    failed = items.error();
                    break;
                }
                got.add(std::move(*items));
                break;
            }
            case LinkKind::Short:
                break;  // resolved above
            default: {
                name = link.Kind == LinkKind::Favorites    ? "收藏夹 ml" + std::to_string(link.ID)
                       : link.Kind == LinkKind::Space      ? "UP 主 " + std::to_string(link.Mid)
                       : link.Kind == LinkKind::Collection ? "合集 " + std::to_string(link.ID)
                       : link.Kind == LinkKind::Series     ? "系列 " + std::to_string(link.ID)
                                                           : std::string("稍后再看");
                std::size_t const before = list.Items.size();
                ListRead inner;
                inner.cancel = how.cancel;
                inner.cap = got.cap - list.Items.size();
                inner.progress = [&](std::size_t read, std::int64_t) {
                    if (how.progress) how.progress(before + read, 0);
                };
                auto sub = readList(link, inner);
                if (!sub) {
                    failed = sub.error();
                    break;
                }
                got.add(std::move(sub->Items));
                if (!sub->Stopped.empty()) {
                    list.Stopped = sub->Stopped;
                    return list;
                }
                break;
            }
        }
        if (failed) {
            if (cancelled(how)) return fail(net::cancelledText);
            // Throttling ends the read with what it has.
            if (isThrottled(*failed)) {
                if (list.Items.empty()) return fail(throttledListText(0), *failed);
                list.Stopped = throttledListText(list.Items.size());
                return list;
            }
            unreadable(name.empty() ? shortName : name, *failed);
        }
        tell();
    }
    list.Total = static_cast<std::int64_t>(list.Items.size());
    return list;
}

json::Value toJSON(ListItem const& it) {
    json::Value v = json::Value::object();
    v["kind"] = kindName(it.Kind);
    if (it.Kind == ItemKind::Bangumi) {
        v["epid"] = it.EPID;
    } else {
        v["bvid"] = it.BVID;
    }
    v["aid"] = it.AID;
    if (it.CID != 0) v["cid"] = it.CID;
    v["title"] = it.Title;
    v["duration"] = it.Duration;
    if (it.Parts != 0) v["parts"] = it.Parts;
    v["owner"] = it.Owner;
    v["cover"] = it.Cover;
    v["pubdate"] = it.Pubdate;
    v["available"] = it.Unavailable.empty();
    v["unavailable"] = it.Unavailable;
    v["downloaded"] = it.Downloaded;
    return v;
}

json::Value toJSON(ListResult const& l) {
    json::Value v = json::Value::object();
    v["kind"] = "list";
    v["listKind"] = listKindName(l.Kind);
    v["title"] = l.Title;
    v["owner"] = l.Owner;
    v["total"] = l.Total;
    v["truncated"] = l.Truncated;
    v["saveDir"] = l.SaveDir;
    if (!l.Stopped.empty()) v["stopped"] = l.Stopped;
    json::Value items = json::Value::array();
    for (auto const& it : l.Items) items.push_back(toJSON(it));
    v["items"] = std::move(items);
    return v;
}

}  // namespace vd
