#include <limits>

#include "common/strings.h"
#include "service/service.h"

namespace vd {
namespace {

// ASCII only: a byte of a multi-byte UTF-8 character is never a letter, a
// digit or a word character, so no other script's letters can stand in an id
// and an id right after a CJK character still begins at a word boundary.
bool isAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isWordChar(char c) {
    return isAsciiAlnum(c) || c == '_';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool equalsIgnoringCase(char c, char lower) {
    return c == lower || c == lower - ('a' - 'A');
}

// Reads a run of ASCII digits; a value past 64 bits is taken as the largest.
std::int64_t clampedDecimal(std::string_view digits) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    std::int64_t v = 0;
    for (char c : digits) {
        int d = c - '0';
        if (v > (max - d) / 10) return max;
        v = v * 10 + d;
    }
    return v;
}

constexpr size_t bvidLength = 12;  // "BV" and ten letters or digits
constexpr size_t minEpisodeDigits = 4;

}  // namespace

std::optional<std::string_view> findBvid(std::string_view text) {
    // Every start is tried once and looks at most 13 bytes ahead.
    for (size_t i = 0; i + bvidLength <= text.size(); ++i) {
        if (!equalsIgnoringCase(text[i], 'b') || !equalsIgnoringCase(text[i + 1], 'v')) continue;
        if (i > 0 && isWordChar(text[i - 1])) continue;
        size_t end = i + 2;
        while (end < i + bvidLength && isAsciiAlnum(text[end])) ++end;
        if (end < i + bvidLength) continue;
        if (end < text.size() && isWordChar(text[end])) continue;
        return text.substr(i, bvidLength);
    }
    return std::nullopt;
}

std::optional<std::string_view> findEpisodeDigits(std::string_view text) {
    for (size_t i = 0; i + 2 + minEpisodeDigits <= text.size(); ++i) {
        if (!equalsIgnoringCase(text[i], 'e') || !equalsIgnoringCase(text[i + 1], 'p')) continue;
        size_t end = i + 2;
        while (end < text.size() && isDigit(text[end])) ++end;
        if (end - (i + 2) >= minEpisodeDigits) return text.substr(i + 2, end - (i + 2));
        // A run too short here is too short from any start inside it: none
        // of its digits is an "e".
        i = end > i + 2 ? end - 1 : i;
    }
    return std::nullopt;
}

Result<Link> ParseLink(std::string_view text) {
    std::string s = trimSpace(text);
    if (s.empty()) return fail("链接为空");
    if (auto id = findBvid(s)) return Link{ItemKind::Video, std::string(*id), 0};
    if (auto digits = findEpisodeDigits(s)) return Link{ItemKind::Bangumi, "", clampedDecimal(*digits)};
    return fail("无法识别的链接。支持视频页（/video/BV…）与番剧页（/bangumi/play/ep…）");
}

}  // namespace vd

namespace vd {
namespace {

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

bool startsNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsNoCase(s.substr(0, prefix.size()), prefix);
}

// A number the service gives out: 1 to 18 digits, not zero. A longer run is
// no id of its (they fit 64 bits with room to spare), not a clamped one.
std::optional<std::int64_t> idNumber(std::string_view digits, size_t minDigits = 1) {
    if (digits.size() < minDigits || digits.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v == 0) return std::nullopt;
    return v;
}

// `prefix` (any case) and an id number after it: the whole of `s`.
std::optional<std::int64_t> prefixedNumber(std::string_view s, std::string_view prefix, size_t minDigits = 1) {
    if (!startsNoCase(s, prefix)) return std::nullopt;
    return idNumber(s.substr(prefix.size()), minDigits);
}

bool isBvid(std::string_view s) {
    if (s.size() != bvidLength || !equalsIgnoringCase(s[0], 'b') || !equalsIgnoringCase(s[1], 'v')) return false;
    for (size_t i = 2; i < s.size(); ++i)
        if (!isAsciiAlnum(s[i])) return false;
    return true;
}

// The value of the first parameter named `name` in a query (the text after
// "?", up to "#").
std::optional<std::string_view> queryValue(std::string_view query, std::string_view name) {
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(at, end - at);
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

struct Address {
    std::string_view host;  // as written, port included
    std::string_view path;  // from its "/", without one trailing "/" (beyond the first)
    std::string_view query;
};

// Splits what follows the scheme (or the whole text when it has none).
Address splitAddress(std::string_view rest) {
    Address a;
    size_t hostEnd = rest.find_first_of("/?#");
    a.host = rest.substr(0, hostEnd);
    if (hostEnd == std::string_view::npos) return a;
    std::string_view tail = rest.substr(hostEnd);
    size_t hash = tail.find('#');
    std::string_view beforeHash = tail.substr(0, hash);
    size_t q = beforeHash.find('?');
    a.path = beforeHash.substr(0, q);
    if (q != std::string_view::npos) a.query = beforeHash.substr(q + 1);
    if (a.path.size() > 1 && a.path.back() == '/') a.path.remove_suffix(1);
    return a;
}

// The path's segments after its leading "/"; false when there are more than
// `n` or it has none.
bool segments(std::string_view path, std::string_view (&out)[4], size_t& n) {
    n = 0;
    if (path.empty() || path[0] != '/') return false;
    size_t at = 1;
    while (at <= path.size()) {
        if (n == 4) return false;
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        out[n++] = path.substr(at, end - at);
        at = end + 1;
    }
    return true;
}

std::optional<LinkTarget> withNumber(LinkKind kind, std::optional<std::int64_t> id) {
    if (!id) return std::nullopt;
    LinkTarget t;
    t.Kind = kind;
    t.ID = *id;
    return t;
}

// A path of the main web host (www, m, or the bare domain).
std::optional<LinkTarget> webPath(std::string_view path, std::string_view query) {
    std::string_view seg[4];
    size_t n = 0;
    if (!segments(path, seg, n)) return std::nullopt;
    if (n == 2 && equalsNoCase(seg[0], "video")) {
        LinkTarget t;
        t.Kind = LinkKind::Video;
        if (isBvid(seg[1])) {
            t.BVID = std::string(seg[1]);
        } else if (auto aid = prefixedNumber(seg[1], "av")) {
            t.AID = *aid;
        } else {
            return std::nullopt;
        }
        if (auto p = queryValue(query, "p"); p && p->size() <= 4)
            if (auto page = idNumber(*p)) t.Page = static_cast<int>(*page);
        return t;
    }
    if (n == 3 && equalsNoCase(seg[0], "bangumi") && equalsNoCase(seg[1], "play")) {
        if (auto ep = prefixedNumber(seg[2], "ep")) return withNumber(LinkKind::Episode, ep);
        return withNumber(LinkKind::Season, prefixedNumber(seg[2], "ss"));
    }
    if (n == 3 && equalsNoCase(seg[0], "bangumi") && equalsNoCase(seg[1], "media"))
        return withNumber(LinkKind::Media, prefixedNumber(seg[2], "md"));
    if ((n == 3 && equalsNoCase(seg[0], "medialist") && equalsNoCase(seg[1], "detail")) ||
        (n == 2 && equalsNoCase(seg[0], "list") && startsNoCase(seg[1], "ml")))
        return withNumber(LinkKind::Favorites, prefixedNumber(seg[n - 1], "ml"));
    if ((n == 1 && equalsNoCase(seg[0], "watchlater")) ||
        (n == 2 && equalsNoCase(seg[0], "list") && equalsNoCase(seg[1], "watchlater"))) {
        LinkTarget t;
        t.Kind = LinkKind::WatchLater;
        return t;
    }
    return std::nullopt;
}

// A path of the uploaders' host: "/<mid>" and what lies under it.
std::optional<LinkTarget> spacePath(std::string_view path, std::string_view query) {
    std::string_view seg[4];
    size_t n = 0;
    if (!segments(path, seg, n)) return std::nullopt;
    auto mid = idNumber(seg[0]);
    if (!mid) return std::nullopt;
    LinkTarget t;
    t.Mid = *mid;
    auto numberAt = [&](std::string_view key) -> std::optional<std::int64_t> {
        auto v = queryValue(query, key);
        return v ? idNumber(*v) : std::nullopt;
    };
    if (n == 1 || (n == 2 && equalsNoCase(seg[1], "video")) ||
        (n == 3 && equalsNoCase(seg[1], "upload") && equalsNoCase(seg[2], "video"))) {
        t.Kind = LinkKind::Space;
        return t;
    }
    std::optional<std::int64_t> id;
    if (n == 2 && equalsNoCase(seg[1], "favlist")) {
        t.Kind = LinkKind::Favorites;
        id = numberAt("fid");
    } else if (n == 3 && equalsNoCase(seg[1], "channel") && equalsNoCase(seg[2], "collectiondetail")) {
        t.Kind = LinkKind::Collection;
        id = numberAt("sid");
    } else if (n == 3 && equalsNoCase(seg[1], "channel") && equalsNoCase(seg[2], "seriesdetail")) {
        t.Kind = LinkKind::Series;
        id = numberAt("sid");
    } else if (n == 3 && equalsNoCase(seg[1], "lists")) {
        auto type = queryValue(query, "type");
        if (!type || (*type != "season" && *type != "series")) return std::nullopt;
        t.Kind = *type == "season" ? LinkKind::Collection : LinkKind::Series;
        id = idNumber(seg[2]);
    }
    if (!id) return std::nullopt;
    t.ID = *id;
    return t;
}

std::optional<LinkTarget> shortPath(std::string_view path) {
    std::string_view code = path.empty() ? path : path.substr(1);
    if (code.empty() || code.size() > 32) return std::nullopt;
    for (char c : code)
        if (!isAsciiAlnum(c)) return std::nullopt;
    LinkTarget t;
    t.Kind = LinkKind::Short;
    t.Path = std::string(path);
    return t;
}

std::optional<LinkTarget> bareId(std::string_view s) {
    if (isBvid(s)) {
        LinkTarget t;
        t.BVID = std::string(s);
        return t;
    }
    if (auto aid = prefixedNumber(s, "av")) {
        LinkTarget t;
        t.AID = *aid;
        return t;
    }
    if (auto ep = prefixedNumber(s, "ep", minEpisodeDigits)) return withNumber(LinkKind::Episode, ep);
    if (auto ss = prefixedNumber(s, "ss")) return withNumber(LinkKind::Season, ss);
    return withNumber(LinkKind::Media, prefixedNumber(s, "md"));
}

// A byte that may stand in a pasted address: printable ASCII without the
// quotes, brackets and separators that surround addresses in shared text.
bool addressByte(char c) {
    if (c <= ' ' || c > '~') return false;
    return std::string_view("\"'<>()[]{}|,;`^\\").find(c) == std::string_view::npos;
}

// Where `needle` (lower case) first stands in `s` in any case.
size_t findNoCase(std::string_view s, std::string_view needle) {
    if (s.size() < needle.size()) return std::string_view::npos;
    for (size_t i = 0; i + needle.size() <= s.size(); ++i)
        if (lowerAscii(s[i]) == needle[0] && equalsNoCase(s.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// The address or id inside one piece of pasted text: from its scheme, else
// from the start of the service's host name, else the whole piece.
std::string_view linkStart(std::string_view piece) {
    size_t at = std::min(findNoCase(piece, "http://"), findNoCase(piece, "https://"));
    if (at != std::string_view::npos) return piece.substr(at);
    for (std::string_view host : {std::string_view("bilibili.com"), std::string_view("b23.tv")}) {
        size_t h = findNoCase(piece, host);
        if (h == std::string_view::npos) continue;
        while (h > 0 && (isAsciiAlnum(piece[h - 1]) || piece[h - 1] == '.' || piece[h - 1] == '-')) --h;
        // The host of an address of another scheme (ftp://, file://…) is
        // none of ours to ask.
        if (h >= 3 && piece.substr(h - 3, 3) == "://") return {};
        return piece.substr(h);
    }
    return piece;
}

}  // namespace

std::optional<LinkTarget> classifyLink(std::string_view token, std::string_view base) {
    std::string_view rest = token;
    bool schemed = false;
    if (startsNoCase(rest, "https://")) {
        rest.remove_prefix(8);
        schemed = true;
    } else if (startsNoCase(rest, "http://")) {
        rest.remove_prefix(7);
        schemed = true;
    }
    Address a = splitAddress(rest);
    if (!schemed && a.path.empty() && a.query.empty() && rest.find_first_of("/?#") == std::string_view::npos)
        if (auto id = bareId(token)) return id;
    if (a.path.empty()) return std::nullopt;
    // The fake service (or whatever --service-base names) stands for every
    // web host at once: its paths are tried as either host's.
    if (!base.empty() && schemed) {
        std::string_view b = base;
        bool const secure = startsNoCase(b, "https://");
        b.remove_prefix(secure ? 8 : startsNoCase(b, "http://") ? 7 : 0);
        while (!b.empty() && b.back() == '/') b.remove_suffix(1);
        if (secure == startsNoCase(token, "https://") && equalsNoCase(a.host, b)) {
            if (auto t = webPath(a.path, a.query)) return t;
            return spacePath(a.path, a.query);
        }
    }
    if (equalsNoCase(a.host, "www.bilibili.com") || equalsNoCase(a.host, "m.bilibili.com") ||
        equalsNoCase(a.host, "bilibili.com"))
        return webPath(a.path, a.query);
    if (equalsNoCase(a.host, "space.bilibili.com")) return spacePath(a.path, a.query);
    if (equalsNoCase(a.host, "b23.tv")) return shortPath(a.path);
    return std::nullopt;
}

std::vector<LinkTarget> findLinks(std::string_view text) {
    std::vector<LinkTarget> out;
    size_t i = 0;
    while (i < text.size()) {
        if (!addressByte(text[i])) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && addressByte(text[end])) ++end;
        std::string_view piece = text.substr(i, end - i);
        i = end;
        // Sentence marks after an address belong to the sentence.
        while (!piece.empty() && std::string_view(".:!?").find(piece.back()) != std::string_view::npos)
            piece.remove_suffix(1);
        if (auto link = classifyLink(linkStart(piece))) out.push_back(std::move(*link));
    }
    return out;
}

namespace {

constexpr std::string_view bvAlphabet = "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
constexpr std::int64_t bvXor = 23442827791579;
constexpr std::int64_t bvMask = (std::int64_t{1} << 51) - 1;

}  // namespace

std::string bvidOf(std::int64_t aid) {
    if (aid <= 0 || aid > bvMask) return {};
    std::string out = "BV1000000000";
    std::int64_t t = ((std::int64_t{1} << 51) | aid) ^ bvXor;
    for (size_t at = out.size() - 1; t > 0 && at >= 3; --at) {
        out[at] = bvAlphabet[static_cast<size_t>(t % 58)];
        t /= 58;
    }
    std::swap(out[3], out[9]);
    std::swap(out[4], out[7]);
    return out;
}

std::optional<std::int64_t> aidOf(std::string_view bvid) {
    if (bvid.size() != bvidLength || !equalsIgnoringCase(bvid[0], 'b') || !equalsIgnoringCase(bvid[1], 'v') ||
        bvid[2] != '1')
        return std::nullopt;
    std::string s(bvid);
    std::swap(s[3], s[9]);
    std::swap(s[4], s[7]);
    std::int64_t t = 0;
    for (size_t i = 3; i < s.size(); ++i) {
        size_t d = bvAlphabet.find(s[i]);
        if (d == std::string_view::npos) return std::nullopt;
        // Nine base-58 digits stay far below 2^63.
        t = t * 58 + static_cast<std::int64_t>(d);
    }
    std::int64_t aid = (t & bvMask) ^ bvXor;
    if (aid <= 0) return std::nullopt;
    return aid;
}

}  // namespace vd
