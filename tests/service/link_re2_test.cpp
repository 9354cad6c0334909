// The link recogniser against RE2 running the two patterns it stands for,
// with the options the program used them with (Latin-1, so that case and
// word boundaries stay ASCII): the same match on every text, written and
// random.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "service/service.h"

namespace vd {
namespace {

// Latin-1 makes each byte one character, so multibyte UTF-8 such as \xc5\xbf is matched byte by
// byte; with log errors off, RE2 prints nothing for a pattern that fails to compile.
RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
}

// The capture points into text itself, so callers can compare its position, not only its content.
std::optional<std::string_view> re2Match(RE2 const& re, std::string_view text) {
    re2::StringPiece capture;
    if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re, &capture)) return std::nullopt;
    return std::string_view(capture.data(), capture.size());
}

// The same capture, at the same place in the text.
void expectSameMatch(std::optional<std::string_view> ours, std::optional<std::string_view> theirs,
                     std::string_view text, char const* which) {
    // ASSERT stops on a presence mismatch before the pointers are read. Pointers are compared so
    // that "BV1QdNneVETC BV2QdNneVETC" must pick the first id, not just an equal string.
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << which << " on \"" << text << "\"";
    if (!ours) return;
    EXPECT_EQ(ours->data(), theirs->data()) << which << " on \"" << text << "\"";
    EXPECT_EQ(ours->size(), theirs->size()) << which << " on \"" << text << "\"";
}

class LinkPatterns : public ::testing::Test {
protected:
    void compare(std::string_view text) {
        expectSameMatch(findBvid(text), re2Match(bv_, text), text, "bv");
        expectSameMatch(findEpisodeDigits(text), re2Match(ep_, text), text, "ep");
    }

    // \b on both sides, with underscore a word character, rejects "xBV…", "_BV…", "…ETCx" and
    // "BVBV1QdNneVETC"; in that last text BV plus 10 characters is followed by "TC", so neither
    // start is bounded.
    RE2 const bv_{R"((?i)\b(BV[0-9A-Za-z]{10})\b)", latin1()};
    // No boundaries and greedy digits: "deep2024" yields 2024, "ep12ep3456" yields 3456, and
    // "ep123 ep4567" skips the three-digit run and yields 4567.
    RE2 const ep_{R"((?i)ep(\d{4,}))", latin1()};
};

TEST_F(LinkPatterns, MatchLikeRe2OnWrittenTexts) {
    std::string const texts[] = {
        "",
        "BV1QdNneVETC",
        "bv1qdnnevetc",
        "bV1QdNneVETC?p=2",
        "https://www.bilibili.com/video/BV1QdNneVETC/?p=2",
        "BV1QdNneVETCx",
        "xBV1QdNneVETC",
        "_BV1QdNneVETC",
        "BV1QdNneVETC_",
        "BV1QdNneVET",
        "BVBV1QdNneVETC",
        "BV1QdNneVETC BV2QdNneVETC",
        "\xe3\x80\x90"
        "BV1QdNneVETC"
        "\xe3\x80\x91",
        "\xe9"
        "BV1QdNneVETC",
        "BV1QdNneVET\xe2\x84\xaa",
        "BV1QdNneVET\xc5\xbf",
        "bv-1QdNneVETC",
        "ep1234",
        "EP1234",
        "eP12345678901234567890",
        "ep123",
        "ep123 ep4567",
        "eep1234",
        "epep1234",
        "ep12ep3456",
        "deep2024",
        "e p1234",
        "ep\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94",
        "ss48923",
        "BV1QdNneVETx ep9999",
    };
    for (auto const& t : texts) compare(t);
}

TEST_F(LinkPatterns, MatchLikeRe2OnRandomTexts) {
    // Texts made of the bytes that matter to the patterns, so that near
    // misses are frequent; the seed is fixed so a failure repeats.
    std::string const alphabet = "bBvVeEpP0123456789QdNxyz_ -/?=\xe3\x80\x90\xc5\xbf";
    // Fixed seed, so any failing text is generated again on rerun.
    std::mt19937 rng(20240915);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    // Lengths start at 0, so the empty text is drawn too.
    std::uniform_int_distribution<size_t> length(0, 40);
    for (int i = 0; i < 200000; ++i) {
        std::string text(length(rng), ' ');
        for (auto& c : text) c = alphabet[pick(rng)];
        compare(text);
        // Only a fatal failure (the presence ASSERT) ends the loop; mismatched positions keep
        // going.
        if (HasFatalFailure()) return;
    }
}


// Each link form as an RE2 pattern over the whole piece: the address split
// into scheme, host, path and query, the path held against the patterns of
// its host, the query's first parameter of a name read by a pattern too.
// What the recogniser makes of a piece must be what the patterns make of it.
class LinkForms : public ::testing::Test {
protected:
    struct Form {
        std::string kind;
        std::unique_ptr<RE2> re;  // RE2 itself cannot move into a vector
        std::string param;  // the query parameter the form needs; empty: none
    };

    // Accepts only min to 18 decimal digits that are not all zeros, and returns them without
    // leading zeros. 18 digits always fit stoll. For example, "0012" gives "12", while "00" and ""
    // give nothing.
    static std::optional<std::string> number(std::string const& digits, size_t min = 1) {
        if (digits.size() < min || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        if (digits.find_first_not_of('0') == std::string::npos) return std::nullopt;
        return std::to_string(std::stoll(digits));
    }

    // The first parameter `name` of `query`, by a pattern.
    std::optional<std::string> param(std::string const& query, std::string const& name) const {
        // The lazy prefix skips whole parameters only, so name must begin a parameter.
        // "xfid=1&fid=2" gives 2; "fid=x&fid=2" gives x, the first, which number() then rejects.
        RE2 re("^(?:[^&]*&)*?" + name + "=([^&]*)", latin1());
        std::string value;
        if (!RE2::PartialMatch(query, re, &value)) return std::nullopt;
        return value;
    }

    // Gives the expected classification as a string in the same shape as ours(); an empty string
    // means no link.
    std::string theirs(std::string const& piece) const {
        std::string id, second;
        // Bare ids are tried first and must match the whole piece.
        for (auto const& [re, kind] : bare_) {
            if (RE2::FullMatch(piece, *re, &id)) {
                if (kind == "bv") return "video:" + id;
                if (kind == "video") return number(id) ? "video:av" + *number(id) : "";
                // Episodes need at least 4 digits: "ep123" and the all-zero "EP0000" both give "".
                auto n = number(id, kind == "episode" ? 4 : 1);
                return n ? kind + ":" + *n : "";
            }
        }
        std::string scheme, host, path, query;
        if (!RE2::FullMatch(piece, split_, &scheme, &host, &path, &query)) return "";
        // A piece with no scheme, path or query and none of /?# is a lone word such as "abc"; it
        // is not an address.
        if (scheme.empty() && path.empty() && query.empty() && piece.find_first_of("/?#") == std::string::npos)
            return "";
        std::vector<Form> const* forms = nullptr;
        std::string h = host;
        for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (h == "www.bilibili.com" || h == "m.bilibili.com" || h == "bilibili.com") forms = &web_;
        if (h == "space.bilibili.com") forms = &space_;
        if (h == "b23.tv") forms = &short_;
        if (!forms) return "";
        // The first form whose pattern matches the whole path decides, even when its checks then
        // give "".
        for (auto const& f : *forms) {
            std::string a, b;
            if (!RE2::FullMatch(path, *f.re, &a, &b)) continue;
            // A trailing slash is dropped; the pattern needs at least one character after "/", so
            // the path always has more than one character.
            if (f.kind == "short") return "short:" + (path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path);
            if (f.kind == "watchlater") return "watchlater";
            if (f.kind == "video") {
                // A 12-character bv/BV id is kept as written. Otherwise it is av plus digits, so
                // "av0" gives "" and "Av0012" gives av12.
                bool const bv = a.size() == 12 && (a[0] | 0x20) == 'b' && (a[1] | 0x20) == 'v';
                std::string out = bv ? "video:" + a : number(a.substr(2)) ? "video:av" + *number(a.substr(2)) : "";
                if (out.empty()) return "";
                // Only the first p counts, with at most 4 characters and nonzero: "p=00" and
                // "p=12345" add no page.
                if (auto p = param(query, "p"); p && p->size() <= 4 && number(*p)) out += "#" + *number(*p);
                return out;
            }
            // A web favorites link has no owner in its path, so the owner is 0.
            if (f.kind == "favorites-web") return number(a) ? "favorites:0/" + *number(a) : "";
            if (f.kind == "space") return number(a) ? "space:" + *number(a) : "";
            if (f.kind == "lists") {
                auto type = param(query, "type");
                // The type match is case-sensitive, so "type=Season" gives "".
                if (!type || (*type != "season" && *type != "series")) return "";
                if (!number(a) || !number(b)) return "";
                return (*type == "season" ? "collection:" : "series:") + *number(a) + "/" + *number(b);
            }
            if (!f.param.empty()) {
                auto v = param(query, f.param);
                // The parameter must be present and nonzero; "fid=0" and "fid=" give "".
                if (!v || !number(a) || !number(*v)) return "";
                return f.kind + ":" + *number(a) + "/" + *number(*v);
            }
            return number(a) ? f.kind + ":" + *number(a) : "";
        }
        return "";
    }

    // Renders classifyLink's result in theirs()' shape; a page of 0 means no page.
    static std::string ours(std::string const& piece) {
        auto t = classifyLink(piece);
        if (!t) return "";
        switch (t->Kind) {
            case LinkKind::Video:
                return "video:" + (t->BVID.empty() ? "av" + std::to_string(t->AID) : t->BVID) +
                       (t->Page ? "#" + std::to_string(t->Page) : "");
            case LinkKind::Episode:
                return "episode:" + std::to_string(t->ID);
            case LinkKind::Season:
                return "season:" + std::to_string(t->ID);
            case LinkKind::Media:
                return "media:" + std::to_string(t->ID);
            case LinkKind::Short:
                return "short:" + t->Path;
            case LinkKind::Favorites:
                return "favorites:" + std::to_string(t->Mid) + "/" + std::to_string(t->ID);
            case LinkKind::Space:
                return "space:" + std::to_string(t->Mid);
            case LinkKind::Collection:
                return "collection:" + std::to_string(t->Mid) + "/" + std::to_string(t->ID);
            case LinkKind::Series:
                return "series:" + std::to_string(t->Mid) + "/" + std::to_string(t->ID);
            case LinkKind::WatchLater:
                return "watchlater";
        }
        // Reached only if Kind holds a value outside the listed cases.
        return "?";
    }

    void compare(std::string const& piece) { EXPECT_EQ(ours(piece), theirs(piece)) << "\"" << piece << "\""; }

    static std::unique_ptr<RE2> re(std::string const& pattern) { return std::make_unique<RE2>(pattern, latin1()); }

    std::vector<std::pair<std::unique_ptr<RE2>, std::string>> bare_ = [] {
        std::vector<std::pair<std::unique_ptr<RE2>, std::string>> v;
        // bv comes first, so a BV id is never read as another form.
        v.emplace_back(re("((?i:bv)[0-9A-Za-z]{10})"), "bv");
        v.emplace_back(re("(?i:av)([0-9]+)"), "video");
        v.emplace_back(re("(?i:ep)([0-9]+)"), "episode");
        v.emplace_back(re("(?i:ss)([0-9]+)"), "season");
        v.emplace_back(re("(?i:md)([0-9]+)"), "media");
        return v;
    }();
    // Groups: an optional scheme of any case, the host up to the first / ? or #, the path up to ?
    // or #, then the query up to #; the fragment is dropped. So "…/watchlater/#/list" has the path
    // "/watchlater/".
    RE2 split_{"((?i:https?://))?([^/?#]*)([^?#]*)(?:\\?([^#]*))?(?:#.*)?", latin1()};
    std::vector<Form> web_ = [] {
        std::vector<Form> v;
        // Each pattern yields two captures, padded with an empty "()" where it has one, because
        // theirs() always reads a and b.
        v.push_back({"video", re("/(?i:video)/((?i:bv)[0-9A-Za-z]{10}|(?i:av)[0-9]+)()/?"), ""});
        v.push_back({"episode", re("/(?i:bangumi)/(?i:play)/(?i:ep)([0-9]+)()/?"), ""});
        v.push_back({"season", re("/(?i:bangumi)/(?i:play)/(?i:ss)([0-9]+)()/?"), ""});
        v.push_back({"media", re("/(?i:bangumi)/(?i:media)/(?i:md)([0-9]+)()/?"), ""});
        v.push_back({"favorites-web", re("/(?i:medialist)/(?i:detail)/(?i:ml)([0-9]+)()/?"), ""});
        v.push_back({"favorites-web", re("/(?i:list)/(?i:ml)([0-9]+)()/?"), ""});
        v.push_back({"watchlater", re("/(?i:list/)?(?i:watchlater)()()/?"), ""});
        return v;
    }();
    std::vector<Form> space_ = [] {
        std::vector<Form> v;
        // Bare, video and upload/video paths of a space all give the owner alone.
        v.push_back({"space", re("/([0-9]+)()(?:/(?i:video)|/(?i:upload)/(?i:video))?/?"), ""});
        // The last field names the query parameter these forms read their second number from.
        v.push_back({"favorites", re("/([0-9]+)()/(?i:favlist)/?"), "fid"});
        v.push_back({"collection", re("/([0-9]+)()/(?i:channel)/(?i:collectiondetail)/?"), "sid"});
        v.push_back({"series", re("/([0-9]+)()/(?i:channel)/(?i:seriesdetail)/?"), "sid"});
        // The only form whose two captures are both real: the owner, then the list id.
        v.push_back({"lists", re("/([0-9]+)/(?i:lists)/([0-9]+)/?"), ""});
        return v;
    }();
    std::vector<Form> short_ = [] {
        std::vector<Form> v;
        // A path of 1 to 32 ASCII letters or digits, so "b23.tv/av170001" is a short link, not a
        // video.
        v.push_back({"short", re("/([0-9A-Za-z]{1,32})()/?"), ""});
        return v;
    }();
};

TEST_F(LinkForms, ClassifyLikeRe2OnWrittenPieces) {
    std::string const pieces[] = {
        "https://www.bilibili.com/video/BV1QdNneVETC/?p=2&share_source=copy",
        "http://m.bilibili.com/video/av170001?x=1&p=3",
        "www.bilibili.com/video/av170001?p=00",
        "bilibili.com/VIDEO/Av0012",
        "https://www.bilibili.com/video/av0",
        "https://www.bilibili.com/video/BV1QdNneVETC//",
        "https://www.bilibili.com/bangumi/play/ep836401?from=search#comments",
        "https://www.bilibili.com/bangumi/play/ss48923",
        "https://www.bilibili.com/bangumi/media/md28347612/",
        "https://b23.tv/abcdEF1",
        "https://b23.tv/abcdEF1/",
        "b23.tv/av170001?share=1",
        "https://space.bilibili.com/686127/favlist?fid=1052622027&ftype=create",
        "https://space.bilibili.com/686127/favlist?fid=0",
        "https://space.bilibili.com/686127/favlist?xfid=1&fid=2",
        "https://space.bilibili.com/686127/favlist?fid=x&fid=2",
        "https://space.bilibili.com/37737161/lists/250?type=series",
        "https://space.bilibili.com/37737161/lists/250?type=Season",
        "https://space.bilibili.com/946974/upload/video",
        "https://www.bilibili.com/watchlater/#/list",
        "https://www.bilibili.com/list/watchlater",
        "ep1234", "ep123", "EP0000", "ss1", "md0", "av1", "BV1QdNneVETC", "bv1qdnnevetc", "BV1QdNneVETC/",
        "https://evil.example/video/av1", "", "/", "?", "#",
    };
    for (auto const& p : pieces) compare(p);
}

TEST_F(LinkForms, ClassifyLikeRe2OnRandomPieces) {
    // Addresses put together from the parts that matter, right and nearly
    // right; the seed is fixed so a failure repeats.
    std::vector<std::string> const schemes = {"", "https://", "http://", "HTTPS://", "ftp://"};
    // An empty host and hosts of other cases are included to reach the rejections.
    std::vector<std::string> const hosts = {"www.bilibili.com", "m.bilibili.com", "bilibili.com", "space.bilibili.com",
                                            "b23.tv", "WWW.Bilibili.COM", "evil.example", ""};
    std::vector<std::string> const segments = {"video", "BV1QdNneVETC", "av170001", "av0", "bangumi", "play", "media",
                                               "ep12", "ss3", "md4", "medialist", "detail", "ml5", "list", "watchlater",
                                               "686127", "favlist", "channel", "collectiondetail", "seriesdetail",
                                               "lists", "250", "upload", "abc", "", "0"};
    std::vector<std::string> const params = {"p=2", "p=12345", "p=0", "fid=9", "fid=", "sid=7", "type=season",
                                             "type=series", "x=1", "", "fid=a"};
    // Fixed seed, so a failing piece is generated again.
    std::mt19937 rng(20250101);
    auto pick = [&](auto const& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
    std::uniform_int_distribution<int> count(0, 4);
    for (int i = 0; i < 100000; ++i) {
        std::string piece = pick(schemes) + pick(hosts);
        for (int n = count(rng); n > 0; --n) piece += "/" + pick(segments);
        // count() ranges over 0 to 4, so "> 1" adds the part 3 times in 5 and "> 3" below adds it
        // 1 time in 5.
        if (count(rng) > 1) piece += "/";
        if (count(rng) > 1) {
            piece += "?";
            for (int n = count(rng); n > 0; --n) piece += pick(params) + (n > 1 ? "&" : "");
        }
        if (count(rng) > 3) piece += "#/x";
        compare(piece);
        // Stops at the first mismatch so that one fault does not flood the output.
        if (HasFailure()) return;
    }
}

}  // namespace
}  // namespace vd
