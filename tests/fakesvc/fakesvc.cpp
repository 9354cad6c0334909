// A stand-in for the video service, for tests. It answers the service's API
// endpoints from a catalogue of items (answers shaped like the real ones),
// records every request it gets, and misbehaves on demand.
//
//   fakesvc [--port N] [--catalogue DIR] [--tls CERT KEY]
//
// prints "PORT <n>" once listening. With --tls (Linux builds, where this
// HTTP library has OpenSSL) every host serves HTTPS with that certificate
// and key, and the control endpoints move to a plain-http port of their own
// on 127.0.0.1, printed as "CONTROL <n>" before the PORT line: tests drive
// the fake in clear while the program meets TLS.
//
// Control endpoints (not part of the service):
//   GET  /__requests   the recorded requests, oldest first, as JSON (this
//                      HTTP library percent-decodes header values on the way in)
//   POST /__reset      forgets the requests and every fault
//   POST /__fault      {"path": P, ...}: from now on P answers with
//                      "status" + "body" (raw), or "code" + "message" (a
//                      refusal), or "hugeBytes" (a valid JSON answer of that
//                      size), or "redirect" (a 302 to that address), after
//                      "delayMs" (alone: the real answer, that late);
//                      "stallBodyMs" sends the headers and half a
//                      body, then stalls. A later /__fault for the same
//                      path, or /__reset, cuts a delay short: a test holds
//                      an answer with a long delay and lets it go when it
//                      is ready.
//   POST /__media      {"host": "127.0.0.2", "mode": …}: how that host serves
//                      stream files from now on: "normal", "status" (+"status"),
//                      "ignoreRange", "closeAfter" (+"bytes": body bytes sent
//                      before the connection drops), "throttle" (+"rate" B/s),
//                      "stall" (+"bytes", then silence). "host": "*" for all.
//   POST /__comment    {"cid": N, "mode": "deflate"|"gzip"|"zlib"|"plain"|
//                      "broken"|"empty", "status": S}: how /N.xml answers.
//
// Media: the playurl answers name stream files on three loopback hosts
// (127.0.0.1, 127.0.0.2, 127.0.0.3: base address first, then two backups),
// all served by this process from real DASH files (--video/--audio replace
// them, e.g. with large files for benchmarks). Comments are served under
// "/<cid>.xml" (raw deflate by default, like the real host), covers under
// "/cover/…" (a small JPEG).
// Version files for the update check are served under "/version/<case>.json".
//
// Subtitles: the signed player answer "/x/player/wbi/v2?aid=&cid=" names the
// part it is about and, for a login nav accepts, two subtitles whose
// addresses have no scheme ("//127.0.0.1:<port>/bfs/…"): a human one
// ("zh-Hans", under "/bfs/subtitle/") and an AI one ("ai-zh", under
// "/bfs/ai_subtitle/prod/<aid><cid>…"); without a login the list is empty
// and need_login_subtitle true. The single video (BV1MU411S74a) has view
// points (chapters).
//   POST /__player   {"mode": "normal" | "wrongVideo" (the answer names
//                    another part) | "wrongAiPath" (the AI subtitle's file
//                    is another part's)}
// The subtitle files answer /__fault like any path.
//
// Login: the passport host's QR endpoints and the API host's "nav" (the
// same base address stands for every host). Each code follows the script
// set with POST /__qr when it was made:
//   POST /__qr       {"script": ["waiting", "scanned", "done", …] (one state
//                    per poll, the last one repeated; "expired" too),
//                    "expireMs": N (age at which the code expires, default
//                    180000), "cookieIn": "both" | "header" | "url" |
//                    "hostile" (where the login cookies travel on success;
//                    "hostile": values no cookie may hold), "user":
//                    {"uname", "mid", "vip"}}
//   GET  /__logins   the cookies handed out so far, oldest first
//   POST /__account  {"sessdata", "uname", "mid", "vip"}: a login that nav
//                    accepts without a QR code
// A code that logged in once, expired or was never made answers 86038. nav
// is logged in exactly for the SESSDATA values handed out or registered.
//
// Risk control: nav names the signing keys (wbi_img) logged in or not;
// "/x/frontend/finger/spi" hands out device ids; signed endpoints
// ("/x/player/wbi/playurl") answer a voucher alone unless w_rid is the
// signature of their query under the current keys.
//   POST /__guard    {"img", "sub": the signing keys from now on;
//                    "requireBuvid": signed endpoints answer -352 without a
//                    buvid3 cookie; "burst": N (more than N service
//                    requests within a second answer HTTP 412);
//                    "refuse": [codes] (the next service requests answer
//                    these, one each: 412 as HTTP 412, else the code)}
//   GET  /__guard    the same, as set now
//
// Renewing a login (Linux builds, which have OpenSSL): the fake holds an RSA
// key of its own for the refresh path; cookie/info, correspond/1/<path>,
// cookie/refresh (POST) and confirm/refresh (POST) follow the service's
// steps for the accounts the QR login handed out or /__account registered
// (with "jct" and "token").
//   GET  /__refresh  {"n": the key's modulus as base64url, "due", "renewals",
//                    "confirms"}
//   POST /__refresh  {"due": true|false}: whether cookie/info asks for renewal
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#endif

#include "platform/platform.h"
#include "support/deflate.h"

namespace {

using Json = nlohmann::ordered_json;

Json loadJson(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fakesvc: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
}

// The items the fake knows, keyed as the service's endpoints look them up.
struct Catalogue {
    std::map<std::string, Json> views;          // bvid -> video information answer
    std::map<std::string, Json> videoPlayurls;  // "aid/cid" -> playurl answer
    std::map<std::int64_t, Json> seasons;       // episode id -> season answer
    std::map<std::int64_t, Json> pgcPlayurls;   // episode id -> series playurl answer
    Json dash;                                  // the common playurl answer

    // An episode of the season with `seasonID`; 0 when there is none.
    std::int64_t seasonEpisode(std::int64_t seasonID) const {
        for (auto const& [ep, season] : seasons)
            if (season["result"].value("season_id", std::int64_t{0}) == seasonID) return ep;
        return 0;
    }
    std::map<std::string, std::string> parts;   // "aid/cid" -> the BV id of its item

    void load(std::string const& dir) {
        dash = loadJson(dir + "/playurl_dash.json");
        // Each video with its playurl: "view_X.json" plays "playurl_X.json"
        // when there is one (the silent video, the one with lossless and
        // Dolby sound), else the catalogue's common answer.
        for (std::string f : {"view", "view_single", "view_silent", "view_hires"}) {
            Json view = loadJson(dir + "/" + f + ".json");
            std::string const own = dir + "/playurl" + f.substr(4) + ".json";
            Json const play = f.size() > 4 && std::filesystem::exists(own) ? loadJson(own) : dash;
            auto const& d = view["data"];
            for (auto const& page : d["pages"]) {
                std::string const k = key(d["aid"].get<std::int64_t>(), page["cid"].get<std::int64_t>());
                videoPlayurls[k] = play;
                parts[k] = d["bvid"].get<std::string>();
            }
            views[d["bvid"].get<std::string>()] = std::move(view);
        }
        Json season = loadJson(dir + "/season.json");
        Json pgc = loadJson(dir + "/pgc_playurl.json");
        Json preview = loadJson(dir + "/pgc_playurl_preview.json");
        for (auto const& ep : season["result"]["episodes"]) {
            auto id = ep["ep_id"].get<std::int64_t>();
            parts[key(ep["aid"].get<std::int64_t>(), ep["cid"].get<std::int64_t>())] = ep.value("bvid", std::string());
            seasons[id] = season;
            // The member-only episode is offered as a preview only.
            pgcPlayurls[id] = ep["badge"] == "会员" ? preview : pgc;
        }
        // Side episodes (trailers, extras) belong to the season without
        // being among its episodes.
        for (auto const& section : season["result"]["section"])
            for (auto const& ep : section["episodes"]) seasons[ep["ep_id"].get<std::int64_t>()] = season;
    }

    static std::string key(std::int64_t aid, std::int64_t cid) {
        return std::to_string(aid) + "/" + std::to_string(cid);
    }

    // The service reads the "BV" prefix in any case; the rest is exact.
    Json const* view(std::string const& bvid) const {
        for (auto const& [id, answer] : views)
            if (bvid.size() == id.size() && bvid.size() > 2 && (bvid[0] | 0x20) == 'b' && (bvid[1] | 0x20) == 'v' &&
                bvid.compare(2, std::string::npos, id, 2) == 0)
                return &answer;
        return nullptr;
    }
};

struct Fault {
    std::optional<int> status;
    std::string body = "{}";
    std::optional<std::int64_t> code;
    std::string message;
    std::int64_t hugeBytes = 0;
    std::string redirect;
    int delayMs = 0;
    int stallBodyMs = 0;
    std::uint64_t serial = 0;  // tells this setting from a later one for the path
};

std::mutex mu;
Json requestLog = Json::array();
std::map<std::string, Fault> faults;
std::uint64_t faultsSet = 0;
std::condition_variable faultsChanged;  // a fault set, or all of them reset
Catalogue catalogue;

void sendJson(httplib::Response& res, Json const& body) {
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

std::int64_t queryInt(httplib::Request const& req, char const* name) {
    try {
        return std::stoll(req.get_param_value(name));
    } catch (...) {
        return 0;
    }
}

// Stream files, served from disk so that large benchmark files cost no memory.
struct MediaFile {
    std::string path;
    std::int64_t size = 0;
};
struct MediaMode {
    std::string mode = "normal";
    int status = 200;
    std::int64_t bytes = 0;
    std::int64_t rate = 0;
};
std::map<std::string, MediaFile> mediaFiles;  // "video-avc", "video-hevc", "audio"
std::map<std::string, MediaMode> mediaModes;  // host address -> behaviour
std::vector<int> mediaPorts;                  // one per host, index 0 = 127.0.0.1
std::string fixtureDir = VD_FAKESVC_MEDIA;
std::string catalogueDir;
struct CommentMode {
    std::string mode = "deflate";
    int status = 200;
};
std::map<std::int64_t, CommentMode> commentModes;
std::atomic<bool> stopping{false};

MediaFile mediaFile(std::string const& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec) {
        std::fprintf(stderr, "fakesvc: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    return {path, static_cast<std::int64_t>(size)};
}

std::string scheme = "http";

std::string hostURL(size_t i) {
    return scheme + "://127.0.0." + std::to_string(i + 1) + ":" + std::to_string(mediaPorts[i]);
}

// The stream file a stream of an answer is served from, by its codec.
std::string mediaKind(Json const& st, bool audio) {
    std::string const codecs = st.value("codecs", std::string());
    auto starts = [&](char const* p) { return codecs.rfind(p, 0) == 0; };
    if (audio) return starts("ec-3") ? "audio-eac3" : starts("fLaC") || starts("flac") ? "audio-flac" : "audio";
    if (starts("hev") || starts("hvc") || starts("dvh")) return "video-hevc";
    return starts("av01") ? "video-av1" : "video-avc";
}

void pointAtHosts(Json& st, bool audio) {
    std::string file = "/media/" + mediaKind(st, audio) + "/" + std::to_string(st.value("id", 0)) + ".m4s";
    std::string base = hostURL(0) + file;
    Json backups = Json::array({hostURL(1) + file, hostURL(2) + file});
    st["baseUrl"] = base;
    st["base_url"] = base;
    st["backupUrl"] = backups;
    st["backup_url"] = backups;
}

// Points every stream of a playurl answer at our three hosts.
void rewriteStreams(Json& dash) {
    for (char const* list : {"video", "audio"}) {
        if (!dash.contains(list) || !dash[list].is_array()) continue;
        for (auto& st : dash[list]) pointAtHosts(st, std::string(list) == "audio");
    }
    if (dash.contains("dolby") && dash["dolby"].is_object() && dash["dolby"].contains("audio") &&
        dash["dolby"]["audio"].is_array())
        for (auto& st : dash["dolby"]["audio"]) pointAtHosts(st, true);
    if (dash.contains("flac") && dash["flac"].is_object() && dash["flac"].contains("audio") &&
        dash["flac"]["audio"].is_object())
        pointAtHosts(dash["flac"]["audio"], true);
}

// Picture addresses of the answers lead to our cover route.
void rewriteCovers(Json& j) {
    if (j.is_object() || j.is_array()) {
        for (auto& v : j) rewriteCovers(v);
    } else if (j.is_string()) {
        std::string s = j.get<std::string>();
        auto at = s.find(".hdslb.com/");
        if (at != std::string::npos && s.rfind("http", 0) == 0) j = hostURL(0) + "/cover/" + s.substr(at + 11);
    }
}

std::string readWhole(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void serveMedia(httplib::Request const& req, httplib::Response& res) {
    // The route owns Range handling: the library must not re-apply it.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string kind = req.matches[1];
    MediaFile file;
    MediaMode mode;
    {
        std::lock_guard lock(mu);
        auto it = mediaFiles.find(kind);
        if (it == mediaFiles.end()) {
            res.status = 404;
            return;
        }
        file = it->second;
        std::string host = req.local_addr;
        if (auto m = mediaModes.find(host); m != mediaModes.end())
            mode = m->second;
        else if (auto all = mediaModes.find("*"); all != mediaModes.end())
            mode = all->second;
    }
    if (mode.mode == "status") {
        res.status = mode.status;
        res.set_content("refused", "text/plain");
        return;
    }
    std::int64_t from = 0;
    std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) == 0 && mode.mode != "ignoreRange") from = std::atoll(range.c_str() + 6);
    if (from > file.size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
        return;
    }
    res.status = from > 0 ? 206 : 200;
    if (from > 0)
        res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(file.size - 1) + "/" +
                                            std::to_string(file.size));
    auto length = static_cast<size_t>(file.size - from);
    auto start = std::chrono::steady_clock::now();
    res.set_content_provider(
        length, "video/mp4", [file, from, mode, start](size_t offset, size_t, httplib::DataSink& sink) {
            if (mode.mode == "closeAfter" && static_cast<std::int64_t>(offset) >= mode.bytes) return false;
            if (mode.mode == "stall" && static_cast<std::int64_t>(offset) >= mode.bytes) {
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                while (!stopping && sink.is_writable() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return false;
            }
            std::int64_t chunk = 256 * 1024;
            if (mode.mode == "closeAfter" || mode.mode == "stall")
                chunk = std::min<std::int64_t>(chunk, mode.bytes - static_cast<std::int64_t>(offset));
            if (mode.mode == "throttle" && mode.rate > 0) {
                chunk = std::min<std::int64_t>(chunk, std::max<std::int64_t>(1, mode.rate / 20));
                std::this_thread::sleep_until(
                    start + std::chrono::microseconds(static_cast<std::int64_t>(offset) * 1000000 / mode.rate));
            }
            std::int64_t left = file.size - from - static_cast<std::int64_t>(offset);
            chunk = std::min(chunk, left);
            std::string buf(static_cast<size_t>(chunk), '\0');
            std::ifstream in(file.path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(from + static_cast<std::int64_t>(offset)));
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            std::streamsize n = in.gcount();
            if (n <= 0) return false;
            return sink.write(buf.data(), static_cast<size_t>(n));
        });
}

void serveComment(httplib::Request const& req, httplib::Response& res) {
    std::int64_t cid = std::atoll(std::string(req.matches[1]).c_str());
    CommentMode mode;
    {
        std::lock_guard lock(mu);
        if (auto it = commentModes.find(cid); it != commentModes.end()) mode = it->second;
    }
    if (mode.status != 200) {
        res.status = mode.status;
        res.set_content("", "text/plain");
        return;
    }
    std::string xml = readWhole(catalogueDir + "/danmaku_sample.xml");
    std::string body;
    if (mode.mode == "deflate")
        body = readWhole(catalogueDir + "/danmaku_sample.xml.deflate");
    else if (mode.mode == "gzip")
        body = vd::test::deflateWith(xml, 16 + 15);
    else if (mode.mode == "zlib")
        body = vd::test::deflateWith(xml, 15);
    else if (mode.mode == "plain")
        body = xml;
    else if (mode.mode == "broken")
        body = "\x1f\x8b\x08not really gzip";
    res.set_content(body, "text/xml");
}

void serveCover(httplib::Request const&, httplib::Response& res) {
    res.set_content(readWhole(catalogueDir + "/cover.jpg"), "image/jpeg");
}

// Version files for the update check, one per case: "/version/<case>.json".
void serveVersion(httplib::Request const& req, httplib::Response& res) {
    std::string const name = req.matches[1];
    std::string const newer = R"({"version":"0.3.0","url":"https://example.org/dl","notes":"修复若干问题"})";
    static std::map<std::string, std::string> const files = {
        {"newer", newer},
        {"older", R"({"version":"0.2.1","url":"https://example.org/dl","notes":"旧"})"},
        {"same", R"({"version":" v0.2.2 ","url":"https://example.org/dl"})"},
        {"relative", R"({"version":"v0.3.0","url":"get.html","notes":""})"},
        {"empty-url", R"({"VERSION":"0.3.0","Url":"","extra":[1,2]})"},
        {"bom", "\xEF\xBB\xBF{\"version\":\"0.10.0\",\"url\":\"/dl/setup.zip\"}"},
        {"null", "null"},
        {"empty-object", "{}"},
        {"array", "[]"},
        {"no-version", R"({"url":"https://example.org/dl"})"},
        {"wrong-type", R"({"version":3})"},
        {"trailing", newer + " {}"},
        {"script-url", R"v({"version":"0.3.0","url":"javascript:alert(1)"})v"},
        {"file-url", R"({"version":"0.3.0","url":"file:///etc/passwd"})"},
        {"huge", R"({"version":"0.3.0","notes":")" + std::string(1100000, 'x') + R"("})"},
        {"deep", R"({"notes":)" + std::string(80000, '[') + std::string(80000, ']') + R"(,"version":"0.3.0"})"},
    };
    if (name == "html404") {
        res.status = 404;
        res.set_content("<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html");
        return;
    }
    if (name == "slow") std::this_thread::sleep_for(std::chrono::seconds(9));
    auto it = files.find(name == "slow" ? "newer" : name);
    if (it == files.end()) {
        res.status = 404;
        return;
    }
    res.set_content(it->second, "application/json");
}

// Login by QR code.
struct QrScript {
    std::vector<std::string> states = {"waiting"};
    std::int64_t expireMs = 180000;
    std::string cookieIn = "both";
    Json user = {{"uname", "扫码用户"}, {"mid", 3546789012}, {"vip", true}};
};
struct QrCodeState {
    QrScript script;
    size_t step = 0;
    std::chrono::steady_clock::time_point born;
    bool used = false;
};
QrScript qrScript;                           // for codes made from now on
std::map<std::string, QrCodeState> qrCodes;  // by key
std::map<std::string, Json> accounts;        // percent-decoded SESSDATA -> user
Json logins = Json::array();                 // cookies handed out
int qrCounter = 0;

std::string hex(std::uint64_t v, int digits) {
    std::string out(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0 && v; --i, v >>= 4) out[static_cast<size_t>(i)] = "0123456789abcdef"[v & 15];
    return out;
}

// This HTTP library percent-decodes header values on the way in, so the
// accounts are keyed by the decoded value.
std::string decoded(std::string const& s) {
    return httplib::detail::decode_url(s, false);
}

void sendPassport(httplib::Response& res, Json data) {
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", std::move(data)}});
}

void qrGenerate(httplib::Request const&, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string key = "6f1d0c2b" + hex(static_cast<std::uint64_t>(++qrCounter) * 0x9e3779b97f4a7c15ull, 24);
    qrCodes[key] = QrCodeState{qrScript, 0, std::chrono::steady_clock::now(), false};
    sendPassport(res,
                 {{"url", "https://account.bilibili.com/h5/account-pc/login/scan?navigation=true&qrcode_key=" + key},
                  {"qrcode_key", key}});
}

// The login cookies of one successful scan, in the service's own spelling.
Json loginCookies(std::string const& key, Json const& user) {
    std::string n = hex(std::hash<std::string>{}(key + "n"), 8);
    return {{"SESSDATA", n + "%2C1767225600%2C" + hex(std::hash<std::string>{}(key), 8) + "*b1"},
            {"bili_jct", hex(std::hash<std::string>{}(key + "jct"), 16) + n + "00000000"},
            {"DedeUserID", std::to_string(user.value("mid", std::int64_t{1}))},
            {"DedeUserID__ckMd5", hex(std::hash<std::string>{}(key + "md5"), 16)},
            {"sid", "s" + n.substr(0, 7)}};
}

void qrPoll(httplib::Request const& req, httplib::Response& res) {
    std::string key = req.get_param_value("qrcode_key");
    std::lock_guard lock(mu);
    auto expired = [&] {
        sendPassport(
            res, {{"url", ""}, {"refresh_token", ""}, {"timestamp", 0}, {"code", 86038}, {"message", "二维码已失效"}});
    };
    auto it = qrCodes.find(key);
    if (it == qrCodes.end() || it->second.used) return expired();
    QrCodeState& code = it->second;
    auto age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - code.born);
    if (age.count() >= code.script.expireMs) return expired();
    auto const& states = code.script.states;
    std::string state = states.empty() ? "waiting" : states[std::min(code.step, states.size() - 1)];
    ++code.step;
    if (state == "expired") return expired();
    if (state == "scanned")
        return sendPassport(
            res,
            {{"url", ""}, {"refresh_token", ""}, {"timestamp", 0}, {"code", 86090}, {"message", "二维码已扫码未确认"}});
    if (state != "done")
        return sendPassport(
            res, {{"url", ""}, {"refresh_token", ""}, {"timestamp", 0}, {"code", 86101}, {"message", "未扫码"}});
    code.used = true;
    Json c = loginCookies(key, code.script.user);
    std::string const how = code.script.cookieIn;
    if (how == "hostile") {
        c["SESSDATA"] = "evil value";
        c["bili_jct"] = "x\x01y";
    }
    if (how != "url") {
        for (auto const& [name, value] : c.items())
            res.set_header(
                "Set-Cookie",
                name + "=" + value.get<std::string>() +
                    "; Path=/; Domain=bilibili.com; Expires=Wed, 31 Dec 2025 00:00:00 GMT; HttpOnly; Secure");
        res.set_header("Set-Cookie", "buvid_probe=not-for-the-api; Path=/");
    }
    std::string url = "https://passport.biligame.com/x/passport-login/web/crossDomain?";
    if (how != "header") {
        url += "DedeUserID=" + c["DedeUserID"].get<std::string>() +
               "&DedeUserID__ckMd5=" + c["DedeUserID__ckMd5"].get<std::string>() +
               "&Expires=1767225600&SESSDATA=" + c["SESSDATA"].get<std::string>() +
               "&bili_jct=" + c["bili_jct"].get<std::string>() + "&";
        if (how == "hostile") url += "SESSDATA=x;%20evil=1&";
    }
    url += "gourl=https%3A%2F%2Fwww.bilibili.com";
    if (how != "hostile") {
        Json user = code.script.user;
        user["jct"] = c["bili_jct"];
        user["token"] = hex(std::hash<std::string>{}(key + "rt"), 16);
        accounts[decoded(c["SESSDATA"].get<std::string>())] = user;
        logins.push_back(c);
    }
    sendPassport(res, {{"url", url},
                       {"refresh_token", hex(std::hash<std::string>{}(key + "rt"), 16)},
                       {"timestamp", 1735600000000},
                       {"code", 0},
                       {"message", ""}});
}

// Risk control, as set with /__guard.
struct Guard {
    std::string img = "7cd084941338484aae1ad9425b84077c";
    std::string sub = "4932caff0ff746eab6f01bf08b70ac45";
    bool requireBuvid = false;
    int burst = 0;
    std::vector<int> refuse;
    std::vector<std::chrono::steady_clock::time_point> recent;  // service requests in the last second
};
Guard guard;

// The service's signature, made here on its own so that the program's is
// held against something other than itself.
std::string signatureOf(std::multimap<std::string, std::string> const& params) {
    static constexpr int order[] = {46, 47, 18, 2,  53, 8,  23, 32, 15, 50, 10, 31, 58, 3,  45, 35,
                                    27, 43, 5,  49, 33, 9,  42, 19, 29, 28, 14, 39, 12, 38, 41, 13,
                                    37, 48, 7,  16, 24, 55, 40, 61, 26, 17, 0,  1,  60, 51, 30, 4,
                                    22, 25, 54, 21, 56, 59, 6,  63, 57, 62, 11, 36, 20, 34, 44, 52};
    std::string raw = guard.img + guard.sub, mixin;
    for (int i : order)
        if (mixin.size() < 32 && static_cast<size_t>(i) < raw.size()) mixin += raw[static_cast<size_t>(i)];
    auto encode = [](std::string const& text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
                out += static_cast<char>(c);
            } else {
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", c);
                out += buf;
            }
        }
        return out;
    };
    std::string query;
    for (auto const& [key, value] : params) {  // std::multimap: sorted by key
        if (key == "w_rid") continue;
        std::string v;
        for (char c : value)
            if (std::string_view("!'()*").find(c) == std::string_view::npos) v += c;
        query += (query.empty() ? "" : "&") + encode(key) + "=" + encode(v);
    }
    query += mixin;
    auto digest = vd::platform::md5(std::span(reinterpret_cast<std::uint8_t const*>(query.data()), query.size()));
    std::string hex;
    for (auto b : digest) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

bool hasCookie(httplib::Request const& req, std::string const& name) {
    std::string const cookie = req.get_header_value("Cookie");
    for (size_t at = 0; at <= cookie.size();) {
        size_t end = cookie.find(';', at);
        if (end == std::string::npos) end = cookie.size();
        std::string pair = cookie.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0 && pair.size() > name.size() + 1) return true;
        at = end + 1;
    }
    return false;
}

// A service request the guard refuses: true when it answered.
bool throttled(httplib::Request const& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(guard.recent, [&](auto t) { return now - t > std::chrono::seconds(1); });
    guard.recent.push_back(now);
    int code = 0;
    if (!guard.refuse.empty()) {
        code = guard.refuse.front();
        guard.refuse.erase(guard.refuse.begin());
    } else if (guard.burst > 0 && static_cast<int>(guard.recent.size()) > guard.burst) {
        code = 412;
    }
    if (code == 0) return false;
    if (code == 412) {
        res.status = 412;
        sendJson(res, {{"code", -412}, {"message", "请求被拦截"}});
    } else {
        sendJson(res, {{"code", code}, {"message", code == -352 ? "风控校验失败" : "请求被拦截"}, {"ttl", 1}});
    }
    (void)req;
    return true;
}

// For a signed endpoint: true when it answered a refusal instead.
bool refusedSignature(httplib::Request const& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (guard.requireBuvid && !hasCookie(req, "buvid3")) {
        sendJson(res, {{"code", -352}, {"message", "风控校验失败"}, {"ttl", 1}});
        return true;
    }
    if (!req.has_param("wts") || req.get_param_value("w_rid") != signatureOf(req.params)) {
        sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", {{"v_voucher", "voucher_fake"}}}});
        return true;
    }
    return false;
}

void nav(httplib::Request const& req, httplib::Response& res) {
    std::string sessdata;
    std::string cookie = req.get_header_value("Cookie");
    for (size_t at = 0; at <= cookie.size();) {
        size_t end = cookie.find(';', at);
        if (end == std::string::npos) end = cookie.size();
        std::string pair = cookie.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind("SESSDATA=", 0) == 0) sessdata = pair.substr(9);
        at = end + 1;
    }
    std::lock_guard lock(mu);
    Json const keys = {{"img_url", "https://i0.hdslb.com/bfs/wbi/" + guard.img + ".png"},
                       {"sub_url", "https://i0.hdslb.com/bfs/wbi/" + guard.sub + ".png"}};
    auto it = sessdata.empty() ? accounts.end() : accounts.find(sessdata);
    if (it == accounts.end())
        return sendJson(
            res,
            {{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}, {"data", {{"isLogin", false}, {"wbi_img", keys}}}});
    Json const& user = it->second;
    bool vip = user.value("vip", false);
    sendJson(res, {{"code", 0},
                   {"message", "0"},
                   {"ttl", 1},
                   {"data",
                    {{"isLogin", true},
                     {"face", "https://i0.hdslb.com/bfs/face/member/noface.jpg"},
                     {"mid", user.value("mid", std::int64_t{1})},
                     {"uname", user.value("uname", std::string())},
                     {"vipStatus", vip ? 1 : 0},
                     {"vipType", vip ? 2 : 0},
                     {"money", 12},
                     {"wbi_img", keys}}}});
}

// Renewal, as the service does it.
struct Renewal {
    bool due = false;
    std::int64_t issuedAt = 0;  // the timestamp cookie/info gave last
    std::string refreshCsrf;    // what correspond gave for it
    int renewals = 0;
    int confirms = 0;
};
Renewal renewal;

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
EVP_PKEY* renewalKey() {
    static EVP_PKEY* key = EVP_RSA_gen(1024);
    return key;
}

std::string modulusBase64Url() {
    BIGNUM* n = nullptr;
    if (!EVP_PKEY_get_bn_param(renewalKey(), OSSL_PKEY_PARAM_RSA_N, &n)) return {};
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char b : bytes) {
        bits = (bits << 8) | b;
        count += 8;
        while (count >= 6) out += alphabet[(bits >> (count -= 6)) & 63];
    }
    if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

std::string opened(std::string const& hexText) {
    std::vector<unsigned char> sealed;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        sealed.push_back(static_cast<unsigned char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(renewalKey(), nullptr),
                                                               EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
        return {};
    std::vector<unsigned char> out(sealed.size() + 1);
    size_t size = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, sealed.data(), sealed.size()) <= 0) return {};
    return std::string(reinterpret_cast<char*>(out.data()), size);
}
#else
std::string modulusBase64Url() {
    return {};
}
std::string opened(std::string const&) {
    return {};
}
#endif

std::string cookieValueOf(httplib::Request const& req, std::string const& name) {
    std::string const cookie = req.get_header_value("Cookie");
    for (size_t at = 0; at <= cookie.size();) {
        size_t end = cookie.find(';', at);
        if (end == std::string::npos) end = cookie.size();
        std::string pair = cookie.substr(at, end - at);
        pair.erase(0, pair.find_first_not_of(' '));
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

// The account of the request's SESSDATA; called with `mu` held.
Json* accountOf(httplib::Request const& req) {
    auto it = accounts.find(cookieValueOf(req, "SESSDATA"));
    return it == accounts.end() ? nullptr : &it->second;
}

void cookieInfo(httplib::Request const& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Json* user = accountOf(req);
    if (!user || req.get_param_value("csrf") != user->value("jct", std::string("-")))
        return sendJson(res, {{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}});
    renewal.issuedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    sendJson(res, {{"code", 0},
                   {"message", "0"},
                   {"ttl", 1},
                   {"data", {{"refresh", renewal.due}, {"timestamp", renewal.issuedAt}}}});
}

void correspond(httplib::Request const& req, httplib::Response& res) {
    std::string const plain = opened(req.matches[1]);
    std::lock_guard lock(mu);
    if (!accountOf(req) || plain != "refresh_" + std::to_string(renewal.issuedAt)) {
        res.status = 404;
        res.set_content("<html><body>404</body></html>", "text/html");
        return;
    }
    renewal.refreshCsrf = hex(std::hash<std::string>{}(plain), 16);
    res.set_content("<!DOCTYPE html><html><body><div id=\"1-name\">" + renewal.refreshCsrf +
                        "</div><div id=\"2-name\">other</div></body></html>",
                    "text/html");
}

void cookieRefresh(httplib::Request const& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Json* user = accountOf(req);
    bool const fits = user && req.get_param_value("csrf") == user->value("jct", std::string("-")) &&
                      !renewal.refreshCsrf.empty() && req.get_param_value("refresh_csrf") == renewal.refreshCsrf &&
                      req.get_param_value("refresh_token") == user->value("token", std::string("-")) &&
                      req.get_param_value("source") == "main_web";
    if (!fits)
        return sendJson(res, {{"code", 86095}, {"message", "refresh_csrf 错误或 refresh_token 与 cookie 不匹配"}});
    std::string const key = "renewed" + std::to_string(++renewal.renewals) + cookieValueOf(req, "SESSDATA");
    Json c = loginCookies(key, *user);
    for (auto const& [name, value] : c.items())
        res.set_header("Set-Cookie", name + "=" + value.get<std::string>() + "; Path=/; Domain=bilibili.com; HttpOnly");
    Json renewed = *user;
    renewed["jct"] = c["bili_jct"];
    renewed["token"] = hex(std::hash<std::string>{}(key + "rt"), 16);
    accounts[decoded(c["SESSDATA"].get<std::string>())] = renewed;
    logins.push_back(c);
    renewal.due = false;
    renewal.refreshCsrf.clear();
    sendJson(res, {{"code", 0},
                   {"message", "0"},
                   {"ttl", 1},
                   {"data", {{"status", 0}, {"message", ""}, {"refresh_token", renewed["token"]}}}});
}

void confirmRefresh(httplib::Request const& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Json* user = accountOf(req);
    if (!user || req.get_param_value("csrf") != user->value("jct", std::string("-")))
        return sendJson(res, {{"code", -101}, {"message", "账号未登录"}});
    // The old session, whose token this was, ends.
    std::string const old = req.get_param_value("refresh_token");
    std::erase_if(accounts, [&](auto const& entry) { return entry.second.value("token", std::string()) == old; });
    ++renewal.confirms;
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}});
}


// Lists. Besides the catalogue's videos the fake knows generated ones: every
// archive number from 900000001 to 900100000 (and 170001, the number of the
// service's documentation) is a video "列表视频 N" whose parts are two when
// N ends in 3, else one; content ids are aid * 10 + part.
constexpr std::int64_t generatedFirst = 900000001;
constexpr std::int64_t generatedLast = 900100000;

// The service's archive-number spelling, written here on its own.
std::string bvOfAid(std::int64_t aid) {
    static constexpr char alphabet[] = "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
    std::string out = "BV1000000000";
    std::int64_t t = ((std::int64_t{1} << 51) | aid) ^ 23442827791579;
    for (int i = 11; t > 0; --i, t /= 58) out[static_cast<size_t>(i)] = alphabet[t % 58];
    std::swap(out[3], out[9]);
    std::swap(out[4], out[7]);
    return out;
}

std::optional<std::int64_t> aidOfBv(std::string const& bv) {
    static std::string const alphabet = "FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf";
    if (bv.size() != 12) return std::nullopt;
    std::string s = bv;
    std::swap(s[3], s[9]);
    std::swap(s[4], s[7]);
    std::int64_t t = 0;
    for (size_t i = 3; i < 12; ++i) {
        auto d = alphabet.find(s[i]);
        if (d == std::string::npos) return std::nullopt;
        t = t * 58 + static_cast<std::int64_t>(d);
    }
    return (t & ((std::int64_t{1} << 51) - 1)) ^ 23442827791579;
}

bool generated(std::int64_t aid) {
    return (aid >= generatedFirst && aid <= generatedLast) || aid == 170001;
}

int generatedParts(std::int64_t aid) {
    return aid % 10 == 3 ? 2 : 1;
}

std::string generatedTitle(std::int64_t aid) {
    return aid == 170001 ? "av170001 的视频" : "列表视频 " + std::to_string(aid - generatedFirst + 1);
}

Json generatedView(std::int64_t aid) {
    Json pages = Json::array();
    for (int p = 1; p <= generatedParts(aid); ++p)
        pages.push_back({{"cid", aid * 10 + p}, {"page", p}, {"part", "第" + std::to_string(p) + "部分"}, {"duration", 61}});
    return {{"code", 0},
            {"message", "0"},
            {"ttl", 1},
            {"data",
             {{"bvid", bvOfAid(aid)},
              {"aid", aid},
              {"cid", aid * 10 + 1},
              {"title", generatedTitle(aid)},
              {"pic", "https://i0.hdslb.com/bfs/archive/generated.jpg"},
              {"duration", 61 * generatedParts(aid)},
              {"pubdate", 1700000000 + (aid % 100000) * 3600},
              {"owner", {{"mid", 777001}, {"name", "列表 UP 主"}}},
              {"pages", pages}}}};
}

// A video as a list names it: the catalogue's by BV id, else a generated one.
struct Entry {
    std::int64_t aid = 0;
    std::string bvid;
    std::string title;
    int parts = 1;
    int duration = 0;
    std::int64_t pubdate = 0;
    std::string owner;
    std::int64_t cid = 0;
};

Entry entryOf(Json const& view) {
    auto const& d = view["data"];
    return {d["aid"].get<std::int64_t>(),        d["bvid"].get<std::string>(),
            d["title"].get<std::string>(),       static_cast<int>(d["pages"].size()),
            d.value("duration", 0),              d.value("pubdate", std::int64_t{0}),
            d["owner"].value("name", std::string()), d["pages"][0]["cid"].get<std::int64_t>()};
}

Entry generatedEntry(std::int64_t aid) {
    return entryOf(generatedView(aid));
}

std::vector<Entry> generatedEntries(std::int64_t first, int count) {
    std::vector<Entry> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(generatedEntry(first + i));
    return out;
}

// A favourites folder: its entries and how it misbehaves.
struct Folder {
    std::string title;
    std::vector<Json> medias;  // as the answer lists them
    std::int64_t count = 0;    // media_count
    std::string mode;          // "", "endless", "repeat", "throttle", "private", "missing"
};

Json favMedia(Entry const& e) {
    return {{"id", e.aid},         {"type", 2},
            {"title", e.title},    {"page", e.parts},
            {"duration", e.duration}, {"attr", 0},
            {"bvid", e.bvid},      {"upper", {{"mid", 777001}, {"name", e.owner}}},
            {"pubtime", e.pubdate}, {"cover", "https://i0.hdslb.com/bfs/archive/generated.jpg"}};
}

Folder folderOf(std::int64_t id) {
    Folder f;
    auto generatedFolder = [&](std::string title, std::int64_t first, int count) {
        f.title = std::move(title);
        for (auto const& e : generatedEntries(first, count)) f.medias.push_back(favMedia(e));
        f.count = count;
    };
    switch (id) {
        case 1052622027: {
            // The catalogue's videos, one gone, a sound, a title the service
            // nulled, one listed twice, and generated ones.
            f.title = "收藏夹标题";
            for (char const* bv : {"BV1QdNneVETC", "BV1MU411S74a", "BV1MU411S744", "BV1MU411S74K"})
                f.medias.push_back(favMedia(entryOf(*catalogue.view(bv))));
            Json gone = favMedia(generatedEntry(900090001));
            gone["attr"] = 9;
            gone["title"] = "已失效视频";
            f.medias.push_back(gone);
            Json sound = favMedia(generatedEntry(900090002));
            sound["type"] = 12;
            f.medias.push_back(sound);
            Json nulled = favMedia(generatedEntry(900090004));
            nulled["title"] = nullptr;
            f.medias.push_back(nulled);
            f.medias.push_back(f.medias[1]);
            for (auto const& e : generatedEntries(900090011, 20)) f.medias.push_back(favMedia(e));
            f.count = static_cast<std::int64_t>(f.medias.size());
            break;
        }
        case 1000:
            generatedFolder("千条收藏", generatedFirst, 1000);
            break;
        case 5000:
            generatedFolder("五千收藏", generatedFirst, 5000);
            break;
        case 7001:
            generatedFolder("说不完的收藏夹", 900080001, 60);
            f.count = 100;
            f.mode = "endless";
            break;
        case 7002:
            generatedFolder("末页重复的收藏夹", 900080101, 40);
            f.count = 100;
            f.mode = "repeat";
            break;
        case 7003:
            f.mode = "private";
            break;
        case 7004:
            generatedFolder("读到一半被限流的收藏夹", 900080201, 100);
            f.mode = "throttle";
            break;
        default:
            f.mode = "missing";
    }
    return f;
}

void favoritesList(httplib::Request const& req, httplib::Response& res) {
    std::int64_t const ps = queryInt(req, "ps");
    std::int64_t const pn = queryInt(req, "pn");
    if (ps < 1 || ps > 20 || pn < 1)
        return sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}, {"data", nullptr}});
    Folder f = folderOf(queryInt(req, "media_id"));
    if (f.mode == "missing")
        return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}, {"data", nullptr}});
    if (f.mode == "private")
        return sendJson(res, {{"code", -403}, {"message", "访问权限不足"}, {"ttl", 1}, {"data", nullptr}});
    if (f.mode == "throttle" && pn >= 3) {
        res.status = 412;
        return sendJson(res, {{"code", -412}, {"message", "请求被拦截"}});
    }
    std::int64_t page = pn;
    if (f.mode == "repeat" && pn > 2) page = 2;
    Json medias = Json::array();
    auto const from = static_cast<size_t>((page - 1) * ps);
    for (size_t i = from; i < f.medias.size() && i < from + static_cast<size_t>(ps); ++i) medias.push_back(f.medias[i]);
    bool more = static_cast<size_t>(page * ps) < f.medias.size();
    if (f.mode == "endless" || f.mode == "repeat") more = true;
    Json data = {{"info",
                  {{"id", queryInt(req, "media_id")},
                   {"mid", 686127},
                   {"title", f.title},
                   {"media_count", f.count},
                   {"upper", {{"mid", 686127}, {"name", "收藏者"}}}}},
                 {"medias", medias.empty() ? Json(nullptr) : medias},
                 {"has_more", more}};
    rewriteCovers(data);
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

// Uploaders: 946974 has 599 videos, 5000 has five thousand.
void spaceList(httplib::Request const& req, httplib::Response& res) {
    // What the service asks of a browser's page besides the signature.
    for (char const* key : {"dm_img_list", "dm_img_str", "dm_cover_img_str"})
        if (req.get_param_value(key).empty())
            return sendJson(res, {{"code", -352}, {"message", "风控校验失败"}, {"ttl", 1}});
    if (req.get_param_value("web_location") != "1550101")
        return sendJson(res, {{"code", -352}, {"message", "风控校验失败"}, {"ttl", 1}});
    std::int64_t const mid = queryInt(req, "mid");
    std::int64_t const ps = queryInt(req, "ps");
    std::int64_t const pn = queryInt(req, "pn");
    if (ps < 1 || ps > 50 || pn < 1) return sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}});
    int count = mid == 946974 ? 599 : mid == 5000 ? 5000 : -1;
    if (count < 0) return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
    std::int64_t const first = mid == 946974 ? 900020001 : 900030001;
    Json vlist = Json::array();
    for (std::int64_t i = (pn - 1) * ps; i < pn * ps && i < count; ++i) {
        Entry e = generatedEntry(first + i);
        vlist.push_back({{"aid", e.aid},
                         {"bvid", e.bvid},
                         {"title", e.title},
                         {"length", "01:01"},
                         {"created", e.pubdate},
                         {"pic", "https://i0.hdslb.com/bfs/archive/generated.jpg"},
                         {"mid", mid},
                         {"author", mid == 946974 ? "UP" : "五千条的 UP"}});
    }
    Json data = {{"list", {{"vlist", vlist}}}, {"page", {{"count", count}, {"pn", pn}, {"ps", ps}}}};
    rewriteCovers(data);
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

Json archivesOf(std::int64_t first, std::int64_t from, std::int64_t to, std::int64_t count) {
    Json list = Json::array();
    for (std::int64_t i = from; i < to && i < count; ++i) {
        Entry e = generatedEntry(first + i);
        list.push_back({{"aid", e.aid},
                        {"bvid", e.bvid},
                        {"title", e.title},
                        {"duration", e.duration},
                        {"pubdate", e.pubdate},
                        {"pic", "https://i0.hdslb.com/bfs/archive/generated.jpg"}});
    }
    return list;
}

// Collection 1227671 of uploader 37737161: 45 videos. The service checks
// the Referer of this one.
void collectionList(httplib::Request const& req, httplib::Response& res) {
    if (req.get_header_value("Referer").find("collectiondetail") == std::string::npos)
        return sendJson(res, {{"code", -403}, {"message", "访问权限不足"}, {"ttl", 1}});
    std::int64_t const ps = queryInt(req, "page_size");
    std::int64_t const pn = queryInt(req, "page_num");
    if (queryInt(req, "season_id") != 1227671 || queryInt(req, "mid") != 37737161)
        return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
    if (ps < 1 || ps > 100 || pn < 1) return sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}});
    Json data = {{"archives", archivesOf(900040001, (pn - 1) * ps, pn * ps, 45)},
                 {"meta", {{"season_id", 1227671}, {"mid", 37737161}, {"name", "合集名"}, {"total", 45}}},
                 {"page", {{"page_num", pn}, {"page_size", ps}, {"total", 45}}}};
    rewriteCovers(data);
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

// Series 250 of uploader 37737161: seven videos.
void seriesInfo(httplib::Request const& req, httplib::Response& res) {
    if (queryInt(req, "series_id") != 250) return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
    sendJson(res, {{"code", 0},
                   {"message", "0"},
                   {"ttl", 1},
                   {"data", {{"meta", {{"series_id", 250}, {"mid", 37737161}, {"name", "系列名"}, {"total", 7}}}}}});
}

void seriesList(httplib::Request const& req, httplib::Response& res) {
    std::int64_t const ps = queryInt(req, "ps");
    std::int64_t const pn = queryInt(req, "pn");
    if (queryInt(req, "series_id") != 250) return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
    if (ps < 1 || ps > 100 || pn < 1) return sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}});
    Json data = {{"archives", archivesOf(900050001, (pn - 1) * ps, pn * ps, 7)},
                 {"page", {{"num", pn}, {"size", ps}, {"total", 7}}}};
    rewriteCovers(data);
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

// The watch-later list of whoever logged in: two of the catalogue's
// videos and a generated one.
void watchLater(httplib::Request const& req, httplib::Response& res) {
    {
        std::lock_guard lock(mu);
        if (!accountOf(req)) return sendJson(res, {{"code", -101}, {"message", "账号未登录"}, {"ttl", 1}});
    }
    Json list = Json::array();
    std::vector<Entry> entries = {entryOf(*catalogue.view("BV1MU411S74a")), entryOf(*catalogue.view("BV1QdNneVETC")),
                                  generatedEntry(900060001)};
    for (auto const& e : entries)
        list.push_back({{"aid", e.aid},
                        {"bvid", e.bvid},
                        {"cid", e.cid},
                        {"title", e.title},
                        {"videos", e.parts},
                        {"duration", e.duration},
                        {"pubdate", e.pubdate},
                        {"pic", "https://i0.hdslb.com/bfs/archive/generated.jpg"},
                        {"owner", {{"mid", 777001}, {"name", e.owner}}}});
    Json data = {{"count", list.size()}, {"list", list}};
    rewriteCovers(data);
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

// A series' media page names its season.
void mediaReview(httplib::Request const& req, httplib::Response& res) {
    if (queryInt(req, "media_id") != 28347612) return sendJson(res, {{"code", -404}, {"message", "啥都木有"}});
    sendJson(res, {{"code", 0}, {"message", "success"}, {"result", {{"media", {{"media_id", 28347612}, {"season_id", 48923}, {"title", "星屑旅团 第二季"}}}}}});
}

// Short links: one redirect each, as b23.tv answers them.
void shortLink(httplib::Request const& req, httplib::Response& res) {
    std::string const code = req.matches[1];
    std::map<std::string, std::string> const to = {
        {"abc1234", "https://www.bilibili.com/video/BV1QdNneVETC?p=2&share_source=copy_web"},
        {"favlnk", "https://space.bilibili.com/686127/favlist?fid=1052622027&spm_id_from=333.1387"},
        {"season", "https://m.bilibili.com/bangumi/play/ss48923"},
        {"toBase", hostURL(0) + "/video/BV1MU411S74a/"},
        {"offsite", "https://evil.example/video/BV1QdNneVETC"},
        {"loop", "https://b23.tv/loop"},
        {"ftp", "ftp://example.org/video/BV1QdNneVETC"},
        {"av170001", "https://www.bilibili.com/video/av170001"},
        {"BV1MU411S74a", "https://www.bilibili.com/video/BV1MU411S74a"},
    };
    if (code == "plain") {
        res.set_content("<html><body>not a redirect</body></html>", "text/html");
        return;
    }
    auto it = to.find(code);
    if (it == to.end()) {
        res.status = 404;
        // Recorded once: the error handler records only unrouted requests.
        res.set_header("X-Fake-Routed", "1");
        return;
    }
    res.status = 302;
    res.set_header("Location", it->second);
}

using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;

struct Route {
    std::string path;
    Handler handler;
};

void videoPlayurl(httplib::Request const& req, httplib::Response& res) {
    auto it = catalogue.videoPlayurls.find(Catalogue::key(queryInt(req, "avid"), queryInt(req, "cid")));
    std::int64_t const aid = queryInt(req, "avid");
    std::int64_t const cid = queryInt(req, "cid");
    bool const gen = generated(aid) && cid > aid * 10 && cid <= aid * 10 + generatedParts(aid);
    if (it != catalogue.videoPlayurls.end() || gen) {
        Json answer = gen ? catalogue.dash : it->second;
        if (answer.contains("data") && answer["data"].contains("dash")) rewriteStreams(answer["data"]["dash"]);
        return sendJson(res, answer);
    }
    sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}, {"data", nullptr}});
}

std::string playerMode = "normal";  // see /__player

// A subtitle file's address as the service gives it: without a scheme.
std::string schemeless(std::string const& path) {
    std::string const base = hostURL(0);
    return base.substr(base.find("//")) + path;
}

void playerV2(httplib::Request const& req, httplib::Response& res) {
    std::int64_t const aid = queryInt(req, "aid");
    std::int64_t const cid = queryInt(req, "cid");
    auto it = catalogue.parts.find(Catalogue::key(aid, cid));
    if (it == catalogue.parts.end())
        return sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}, {"data", nullptr}});
    std::string mode;
    bool loggedIn = false;
    {
        std::lock_guard lock(mu);
        mode = playerMode;
        loggedIn = accounts.contains(cookieValueOf(req, "SESSDATA"));
    }
    std::string const ids = std::to_string(aid) + "_" + std::to_string(cid);
    std::string const aiName =
        mode == "wrongAiPath" ? std::to_string(aid + 7) + std::to_string(cid) : std::to_string(aid) + std::to_string(cid);
    Json subtitles = Json::array();
    if (loggedIn) {
        subtitles.push_back({{"id", 13643112644608002},
                             {"lan", "zh-Hans"},
                             {"lan_doc", "中文（简体）"},
                             {"subtitle_url", schemeless("/bfs/subtitle/" + ids + "_zh.json?auth_key=1725003260-x")},
                             {"type", 0},
                             {"ai_type", 0},
                             {"ai_status", 0}});
        subtitles.push_back({{"id", 13643112644608003},
                             {"lan", "ai-zh"},
                             {"lan_doc", "中文（自动生成）"},
                             {"subtitle_url", schemeless("/bfs/ai_subtitle/prod/" + aiName + "12ab.json?auth_key=1-x")},
                             {"type", 1},
                             {"ai_type", 0},
                             {"ai_status", 2}});
    }
    Json data = {{"aid", mode == "wrongVideo" ? aid + 1 : aid},
                 {"bvid", it->second},
                 {"cid", mode == "wrongVideo" ? cid + 1 : cid},
                 {"need_login_subtitle", !loggedIn},
                 {"subtitle", {{"subtitles", subtitles}}}};
    if (it->second == "BV1MU411S74a")
        data["view_points"] = Json::array({{{"type", 2}, {"from", 0}, {"to", 30}, {"content", "开场"}},
                                           {{"type", 2}, {"from", 30}, {"to", 60}, {"content", "正题"}},
                                           {{"type", 2}, {"from", 60}, {"to", 73}, {"content", "结尾"}}});
    sendJson(res, {{"code", 0}, {"message", "0"}, {"ttl", 1}, {"data", data}});
}

// The subtitle files the player answer names.
void serveSubtitle(httplib::Request const& req, httplib::Response& res) {
    bool const ai = req.path.find("/ai_subtitle/") != std::string::npos;
    Json body = ai ? Json::array({{{"from", 0.4}, {"to", 1.9}, {"location", 2}, {"content", "大家好（自动识别）"}}})
                   : Json::array({{{"from", 2.0}, {"to", 4.25}, {"location", 2}, {"content", "今天拆一块\n旧硬盘"}},
                                  {{"from", 0.5}, {"to", 2.0}, {"location", 2}, {"content", "大家好"}},
                                  {{"from", 5.0}, {"to", 6.0}, {"location", 2}, {"content", "   "}}});
    sendJson(res, {{"font_size", 0.4}, {"font_color", "#FFFFFF"}, {"lang", ai ? "zh" : "zh-Hans"}, {"body", body}});
}

// The service's endpoints. Later additions (media files, comments, covers)
// go here as further rows.
std::vector<Route> serviceRoutes() {
    return {
        {"/x/web-interface/view",
         [](auto const& req, auto& res) {
             std::string const bvid = req.get_param_value("bvid");
             if (Json const* v = catalogue.view(bvid)) {
                 Json answer = *v;
                 rewriteCovers(answer);
                 return sendJson(res, answer);
             }
             std::optional<std::int64_t> aid = req.has_param("aid") ? std::optional(queryInt(req, "aid")) : aidOfBv(bvid);
             // A generated video answers only to its own spelling.
             if (aid && generated(*aid) && (bvid.empty() || bvid == bvOfAid(*aid))) {
                 Json answer = generatedView(*aid);
                 rewriteCovers(answer);
                 return sendJson(res, answer);
             }
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
         }},
        {"/x/v3/fav/resource/list", favoritesList},
        {"/x/space/wbi/arc/search",
         [](auto const& req, auto& res) {
             if (!refusedSignature(req, res)) spaceList(req, res);
         }},
        {"/x/polymer/web-space/seasons_archives_list", collectionList},
        {"/x/series/series", seriesInfo},
        {"/x/series/archives", seriesList},
        {"/x/v2/history/toview", watchLater},
        {"/pgc/review/user", mediaReview},
        {R"(/([A-Za-z0-9]{1,32}))", shortLink},
        {"/x/player/playurl", videoPlayurl},
        {"/x/player/wbi/playurl",
         [](auto const& req, auto& res) {
             if (!refusedSignature(req, res)) videoPlayurl(req, res);
         }},
        {"/x/player/wbi/v2",
         [](auto const& req, auto& res) {
             if (!refusedSignature(req, res)) playerV2(req, res);
         }},
        {"/x/frontend/finger/spi",
         [](auto const&, auto& res) {
             sendJson(res, {{"code", 0},
                            {"message", "ok"},
                            {"data",
                             {{"b_3", "A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90infoc"},
                              {"b_4", "F1E2D3C4-B5A6-9788-6958-4A3B2C1D0E0F-022012116-k9Jx2w"}}}});
         }},
        {"/pgc/view/web/season",
         [](auto const& req, auto& res) {
             auto it = req.has_param("season_id") ? catalogue.seasons.find(catalogue.seasonEpisode(queryInt(req, "season_id")))
                                                   : catalogue.seasons.find(queryInt(req, "ep_id"));
             if (it != catalogue.seasons.end()) {
                 Json answer = it->second;
                 rewriteCovers(answer);
                 return sendJson(res, answer);
             }
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}});
         }},
        {"/pgc/player/web/playurl",
         [](auto const& req, auto& res) {
             auto it = catalogue.pgcPlayurls.find(queryInt(req, "ep_id"));
             if (it != catalogue.pgcPlayurls.end()) {
                 Json answer = it->second;
                 if (answer.contains("result") && answer["result"].contains("dash"))
                     rewriteStreams(answer["result"]["dash"]);
                 return sendJson(res, answer);
             }
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}});
         }},
        {R"(/media/([a-z0-9-]+)/\d+\.m4s)", serveMedia},
        {R"(/(\d+)\.xml)", serveComment},
        {R"(/cover/.+)", serveCover},
        {R"(/bfs/(ai_)?subtitle/.+\.json)", serveSubtitle},
        {R"(/version/([a-z0-9-]+)\.json)", serveVersion},
        {"/x/passport-login/web/qrcode/generate", qrGenerate},
        {"/x/passport-login/web/qrcode/poll", qrPoll},
        {"/x/web-interface/nav", nav},
        {"/x/passport-login/web/cookie/info", cookieInfo},
        {R"(/correspond/1/([0-9a-f]+))", correspond},
    };
}

void record(httplib::Request const& req) {
    Json headers = Json::object();
    for (auto const& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
    }
    Json params = Json::object();
    for (auto const& [name, value] : req.params) params[name] = value;
    static auto const started = std::chrono::steady_clock::now();
    // When the request came, in milliseconds since the fake started: what
    // the tests measure the program's pacing on.
    double const at = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    Json entry = {{"method", req.method}, {"path", req.path},       {"params", params},    {"target", req.target},
                  {"headers", headers},   {"remotePort", req.remote_port}, {"at", at}};
    std::lock_guard lock(mu);
    requestLog.push_back(std::move(entry));
}

// Whether the fault set for `path` with `serial` has since been replaced or
// reset; called with `mu` held.
bool superseded(std::string const& path, std::uint64_t serial) {
    auto it = faults.find(path);
    return it == faults.end() || it->second.serial != serial;
}

// Answers as the fault says; false when the path has no fault.
bool misbehave(httplib::Request const& req, httplib::Response& res) {
    Fault f;
    {
        std::lock_guard lock(mu);
        auto it = faults.find(req.path);
        if (it == faults.end()) return false;
        f = it->second;
    }
    if (f.delayMs > 0) {
        std::unique_lock lock(mu);
        faultsChanged.wait_for(lock, std::chrono::milliseconds(f.delayMs),
                               [&] { return superseded(req.path, f.serial); });
    }
    if (!f.redirect.empty()) {
        res.set_redirect(f.redirect);
    } else if (f.status) {
        res.status = *f.status;
        res.set_content(f.body, "application/json");
    } else if (f.code) {
        sendJson(res, {{"code", *f.code}, {"message", f.message}, {"ttl", 1}, {"data", nullptr}});
    } else if (f.hugeBytes > 0) {
        std::string head = R"({"code":0,"message":"0","data":{"pad":")";
        std::string tail = R"("}})";
        auto padLen =
            static_cast<size_t>(std::max<std::int64_t>(0, f.hugeBytes - std::int64_t(head.size() + tail.size())));
        res.set_content(head + std::string(padLen, 'x') + tail, "application/json");
    } else if (f.stallBodyMs > 0) {
        int stall = f.stallBodyMs;
        res.set_chunked_content_provider(
            "application/json", [stall, path = req.path, serial = f.serial](size_t, httplib::DataSink& sink) {
                std::string half = R"({"code":0,"message":"0",)";
                if (!sink.write(half.data(), half.size())) return false;
                // Until the time is up, the client has gone or the fault
                // was replaced.
                auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall);
                while (std::chrono::steady_clock::now() < until && sink.is_writable()) {
                    std::unique_lock lock(mu);
                    if (faultsChanged.wait_for(lock, std::chrono::milliseconds(20),
                                               [&] { return superseded(path, serial); }))
                        break;
                }
                sink.done();
                return true;
            });
    } else {
        return false;  // a delay alone: the real answer, late
    }
    return true;
}

Fault faultFrom(Json const& j) {
    Fault f;
    if (j.contains("status")) f.status = j["status"].get<int>();
    if (j.contains("body")) f.body = j["body"].get<std::string>();
    if (j.contains("code")) f.code = j["code"].get<std::int64_t>();
    if (j.contains("message")) f.message = j["message"].get<std::string>();
    f.hugeBytes = j.value("hugeBytes", std::int64_t{0});
    f.redirect = j.value("redirect", std::string());
    f.delayMs = j.value("delayMs", 0);
    f.stallBodyMs = j.value("stallBodyMs", 0);
    return f;
}

void control(httplib::Server& svr) {
    svr.Get("/__requests", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        sendJson(res, requestLog);
    });
    svr.Post("/__reset", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        requestLog = Json::array();
        faults.clear();
        faultsChanged.notify_all();
        mediaModes.clear();
        commentModes.clear();
        qrScript = QrScript{};
        qrCodes.clear();
        accounts.clear();
        logins = Json::array();
        guard = Guard{};
        renewal = Renewal{};
        playerMode = "normal";
        sendJson(res, {{"ok", true}});
    });
    svr.Get("/__refresh", [](httplib::Request const&, httplib::Response& res) {
        std::string const n = modulusBase64Url();
        std::lock_guard lock(mu);
        sendJson(res, {{"n", n}, {"due", renewal.due}, {"renewals", renewal.renewals}, {"confirms", renewal.confirms}});
    });
    svr.Post("/__refresh", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mu);
        renewal.due = j.value("due", renewal.due);
        sendJson(res, {{"ok", true}});
    });
    svr.Get("/__guard", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        sendJson(res, {{"img", guard.img},
                       {"sub", guard.sub},
                       {"requireBuvid", guard.requireBuvid},
                       {"burst", guard.burst},
                       {"refuse", guard.refuse}});
    });
    svr.Post("/__guard", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mu);
        guard.img = j.value("img", guard.img);
        guard.sub = j.value("sub", guard.sub);
        guard.requireBuvid = j.value("requireBuvid", guard.requireBuvid);
        guard.burst = j.value("burst", guard.burst);
        if (j.contains("refuse")) guard.refuse = j["refuse"].get<std::vector<int>>();
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__qr", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object()) {
            res.status = 400;
            return;
        }
        QrScript q;
        if (j.contains("script")) q.states = j["script"].get<std::vector<std::string>>();
        q.expireMs = j.value("expireMs", q.expireMs);
        q.cookieIn = j.value("cookieIn", q.cookieIn);
        if (j.contains("user")) q.user = j["user"];
        std::lock_guard lock(mu);
        qrScript = std::move(q);
        sendJson(res, {{"ok", true}});
    });
    svr.Get("/__logins", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        sendJson(res, logins);
    });
    svr.Post("/__account", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("sessdata")) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mu);
        accounts[decoded(j["sessdata"].get<std::string>())] = {{"uname", j.value("uname", std::string())},
                                                               {"mid", j.value("mid", std::int64_t{1})},
                                                               {"vip", j.value("vip", false)},
                                                               {"jct", j.value("jct", std::string())},
                                                               {"token", j.value("token", std::string())}};
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__fault", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("path")) {
            res.status = 400;
            return;
        }
        Fault f = faultFrom(j);
        std::lock_guard lock(mu);
        f.serial = ++faultsSet;
        faults[j["path"].get<std::string>()] = f;
        faultsChanged.notify_all();
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__media", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("host")) {
            res.status = 400;
            return;
        }
        MediaMode m;
        m.mode = j.value("mode", std::string("normal"));
        m.status = j.value("status", 200);
        m.bytes = j.value("bytes", std::int64_t{0});
        m.rate = j.value("rate", std::int64_t{0});
        std::lock_guard lock(mu);
        mediaModes[j["host"].get<std::string>()] = m;
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__player", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("mode")) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mu);
        playerMode = j["mode"].get<std::string>();
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__comment", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("cid")) {
            res.status = 400;
            return;
        }
        CommentMode m;
        m.mode = j.value("mode", std::string("deflate"));
        m.status = j.value("status", 200);
        std::lock_guard lock(mu);
        commentModes[j["cid"].get<std::int64_t>()] = m;
        sendJson(res, {{"ok", true}});
    });
}

void routes(httplib::Server& svr) {
    for (auto& route : serviceRoutes()) {
        // The API's paths meet the guard; media, comments and covers do not.
        bool const api = route.path.rfind("/x/", 0) == 0 || route.path.rfind("/pgc/", 0) == 0;
        svr.Get(route.path, [h = route.handler, api](httplib::Request const& req, httplib::Response& res) {
            record(req);
            if (api && throttled(req, res)) return;
            if (!misbehave(req, res)) h(req, res);
        });
    }
    // The forms of the renewal.
    for (auto const& [path, handler] :
         std::vector<std::pair<std::string, Handler>>{{"/x/passport-login/web/cookie/refresh", cookieRefresh},
                                                      {"/x/passport-login/web/confirm/refresh", confirmRefresh}}) {
        svr.Post(path, [h = handler](httplib::Request const& req, httplib::Response& res) {
            record(req);
            if (!misbehave(req, res)) h(req, res);
        });
    }
    // Anything else is recorded too, so that a test sees stray requests.
    svr.set_error_handler([](httplib::Request const& req, httplib::Response& res) {
        if (res.status == 404 && !res.has_header("X-Fake-Routed")) record(req);
    });
    svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string dir = VD_FAKESVC_CATALOGUE;
    std::string video, audio;
    std::string cert, key;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--catalogue")
            dir = argv[i + 1];
        else if (a == "--video")
            video = argv[i + 1];
        else if (a == "--audio")
            audio = argv[i + 1];
        else if (a == "--tls" && i + 2 < argc) {
            cert = argv[i + 1];
            key = argv[i + 2];
            ++i;
        }
    }
    bool const tls = !cert.empty();
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    if (tls) {
        std::fprintf(stderr, "fakesvc: built without TLS, --tls is not available\n");
        return 2;
    }
#endif
    if (tls) scheme = "https";
    catalogueDir = dir;
    catalogue.load(dir);
    mediaFiles["video-avc"] = mediaFile(video.empty() ? fixtureDir + "/h264_sidx.m4s" : video);
    mediaFiles["video-hevc"] = mediaFile(video.empty() ? fixtureDir + "/hevc_abs.m4s" : video);
    mediaFiles["audio"] = mediaFile(audio.empty() ? fixtureDir + "/aac_sidx.m4s" : audio);
    // The fake has no AV1 stream file of its own: its AV1 streams serve the
    // H.264 one (what the program does with a stream does not depend on it).
    mediaFiles["video-av1"] = mediaFiles["video-avc"];
    mediaFiles["audio-eac3"] = mediaFile(fixtureDir + "/eac3_frag.m4s");
    mediaFiles["audio-flac"] = mediaFile(fixtureDir + "/flac_frag.m4s");

    // The main host answers the API, comments, covers and stream files; two
    // more loopback addresses serve the streams' backup addresses.
    std::vector<std::unique_ptr<httplib::Server>> servers;
    for (int i = 0; i < 3; ++i) {
        std::unique_ptr<httplib::Server> svr;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        if (tls) {
            auto secure = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
            if (!secure->is_valid()) {
                std::fprintf(stderr, "fakesvc: cannot use the certificate %s and key %s\n", cert.c_str(), key.c_str());
                return 1;
            }
            svr = std::move(secure);
        }
#endif
        if (!svr) svr = std::make_unique<httplib::Server>();
        // The head and the body of an answer go out in separate writes: with
        // Nagle's algorithm on, the body of an answer on a kept connection
        // waited for the client's delayed acknowledgement, 40 ms, which no
        // real server (nginx turns tcp_nodelay on) makes anyone wait.
        svr->set_tcp_nodelay(true);
        routes(*svr);
        if (i == 0 && !tls) control(*svr);
        std::string ip = "127.0.0." + std::to_string(i + 1);
        int bound =
            i == 0 && port > 0 ? (svr->bind_to_port(ip.c_str(), port) ? port : -1) : svr->bind_to_any_port(ip.c_str());
        if (bound <= 0) {
            std::fprintf(stderr, "fakesvc: cannot listen on %s\n", ip.c_str());
            return 1;
        }
        mediaPorts.push_back(bound);
        servers.push_back(std::move(svr));
    }
    httplib::Server plainControl;
    int controlPort = 0;
    if (tls) {
        control(plainControl);
        controlPort = plainControl.bind_to_any_port("127.0.0.1");
        if (controlPort <= 0) {
            std::fprintf(stderr, "fakesvc: cannot listen for control requests\n");
            return 1;
        }
    }
    std::vector<std::thread> threads;
    for (size_t i = 1; i < servers.size(); ++i)
        threads.emplace_back([s = servers[i].get()] { s->listen_after_bind(); });
    if (tls) {
        threads.emplace_back([&plainControl] { plainControl.listen_after_bind(); });
        std::printf("CONTROL %d\n", controlPort);
    }
    std::printf("PORT %d\n", mediaPorts[0]);
    std::fflush(stdout);
    servers[0]->listen_after_bind();
    stopping = true;
    for (size_t i = 1; i < servers.size(); ++i) servers[i]->stop();
    if (tls) plainControl.stop();
    for (auto& t : threads) t.join();
    return 0;
}
