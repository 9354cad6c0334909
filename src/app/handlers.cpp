// The API handlers: read input, call the subsystem, write the envelope.
#include <mutex>
#include <optional>

#include "app/server.h"
#include "common/strings.h"
#include "library/library.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/task.h"
#include "update/update.h"

namespace vd::api {
namespace {

struct SettingsRequest {
    std::optional<std::string> RootDir;
    std::optional<std::string> UpdateURL;
    std::optional<bool> RememberCookie;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, SettingsRequest& s) {
    return r.field("rootDir", s.RootDir)
        .field("updateUrl", s.UpdateURL)
        .field("rememberCookie", s.RememberCookie)
        .result();
}

struct CookieRequest {
    std::string Cookie;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, CookieRequest& c) {
    return r.field("cookie", c.Cookie).result();
}

// Settings and cookie changes are read-modify-write sequences over shared
// values and files; one at a time keeps two requests from losing each other's
// change.
std::mutex writerMu;

void handleStatus(Request const&, Response& res) {
    Config cfg = settings();
    UpdateSnapshot up = updateSnapshot();
    Value d = Value::object();
    d["version"] = appVersion;
    d["hasCookie"] = !loginCookie().empty();
    d["cookieSaved"] = cookieSaved();
    d["remember"] = cfg.RememberCookie;
    d["rootDir"] = downloadRoot();
    d["updateUrl"] = cfg.effectiveUpdateURL();
    d["updateTried"] = up.tried;
    d["updateErr"] = up.err;
    if (up.info) {
        Value u = Value::object();
        u["version"] = up.info->Version;
        u["url"] = up.info->URL;
        u["notes"] = up.info->Notes;
        d["update"] = std::move(u);
    } else {
        d["update"] = nullptr;
    }
    d["configPath"] = configPath();
    d["cookiePath"] = cookieFilePath();
    d["exePath"] = platform::executablePath();
    d["siteUrl"] = siteURL();
    res.ok(std::move(d));
}

void handleConfig(Request const& req, Response& res) {
    SettingsRequest in;
    if (!decodeBody(req, res, in)) return;
    std::lock_guard lock(writerMu);
    Config cfg = settings();
    if (in.RootDir) {
        std::string root = trimSpace(*in.RootDir);
        if (root.empty()) return res.fail("保存目录不能为空");
        if (auto made = platform::makeDirs(root); !made) return res.fail("无法创建该目录: " + made.error().text());
        cfg.RootDir = root;
        setDownloadRoot(root);
    }
    if (in.UpdateURL) cfg.UpdateURL = trimSpace(*in.UpdateURL);
    if (in.RememberCookie) cfg.RememberCookie = *in.RememberCookie;
    setSettings(cfg);
    if (in.RememberCookie) {
        std::string cookie = loginCookie();
        if (*in.RememberCookie && !cookie.empty()) {
            if (auto saved = persistCookie(cookie); !saved) {
                (void)saveConfig();
                return res.warn("设置已保存，但凭证加密失败: " + saved.error().text());
            }
        } else if (!*in.RememberCookie) {
            (void)clearCookieFile();
        }
    }
    if (auto saved = saveConfig(); !saved) return res.fail("保存配置失败: " + saved.error().text());
    res.ok();
}

void handleCookie(Request const& req, Response& res) {
    CookieRequest in;
    if (!decodeBody(req, res, in)) return;
    std::lock_guard lock(writerMu);
    std::string cookie = normalizeCookie(in.Cookie);
    setLoginCookie(cookie);
    if (cookie.empty()) {
        (void)persistCookie({});
        return res.ok();
    }
    if (auto saved = persistCookie(cookie); !saved)
        return res.warn("Cookie 已生效，但加密保存失败: " + saved.error().text());
    res.ok();
}

void handleParse(Request const& req, Response& res) {
    auto link = ParseLink(req.query("url"));
    if (!link) return res.fail(link.error().text());
    auto parsed = link->Kind == "video" ? parseVideo(link->BVID) : parseBangumi(link->EPID);
    if (!parsed) return res.fail(parsed.error().text());
    parsed->SaveDir = saveDirFor(parsed->Kind, parsed->Title, parsed->Collection);
    markDownloaded(*parsed);
    res.ok(toJSON(*parsed));
}

struct DownloadRequest {
    std::string Kind;
    std::string BVID;
    std::int64_t EPID = 0;
    std::int64_t AID = 0;
    std::int64_t CID = 0;
    int QN = 0;
    std::string QName;
    std::string Title;
    std::string SubDir;
    std::string Owner;
    int Duration = 0;
    std::string Cover;
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, DownloadRequest& d) {
    return r.field("kind", d.Kind)
        .field("bvid", d.BVID)
        .field("epid", d.EPID)
        .field("aid", d.AID)
        .field("cid", d.CID)
        .field("qn", d.QN)
        .field("qName", d.QName)
        .field("title", d.Title)
        .field("subDir", d.SubDir)
        .field("owner", d.Owner)
        .field("duration", d.Duration)
        .field("cover", d.Cover)
        .field("wantDanmaku", d.WantDanmaku)
        .field("wantCover", d.WantCover)
        .field("wantSubtitle", d.WantSubtitle)
        .result();
}

void handleDownload(Request const& req, Response& res) {
    DownloadRequest in;
    if (!decodeBody(req, res, in)) return;
    if (in.AID == 0 || in.CID == 0) return res.fail("缺少 aid/cid，请先解析链接");
    std::string title = in.Title;
    if (title.empty()) title = in.EPID != 0 ? "ep" + std::to_string(in.EPID) : in.BVID;
    OutputPath out = outputFor(in.Kind, title, in.SubDir);
    Task t;
    t.Title = title;
    t.Kind = in.Kind;
    t.BVID = in.BVID;
    t.EPID = in.EPID;
    t.AID = in.AID;
    t.CID = in.CID;
    t.QN = in.QN;
    t.QName = in.QName;
    t.FileName = out.FileName;
    t.SaveDir = out.Dir;
    t.Owner = in.Owner;
    t.Duration = in.Duration;
    t.Cover = in.Cover;
    t.WantDanmaku = in.WantDanmaku;
    t.WantCover = in.WantCover;
    t.WantSubtitle = in.WantSubtitle;
    res.ok(toJSON(taskQueue().Add(std::move(t))));
}

void handleTasks(Request const&, Response& res) {
    Value list = Value::array();
    for (auto const& t : taskQueue().List()) list.push_back(toJSON(t));
    res.ok(std::move(list));
}

void handleTasksClear(Request const&, Response& res) {
    res.ok(Value{{"removed", taskQueue().ClearFinished()}});
}

void notYet(Request const&, Response& res) {
    res.fail("此功能尚未完成");
}

}  // namespace

std::vector<Route> apiRoutes() {
    return {
        {"/api/status", handleStatus, false, false}, {"/api/cookie", handleCookie, true, false},
        {"/api/parse", handleParse, false, true},    {"/api/download", handleDownload, true, true},
        {"/api/tasks", handleTasks, false, true},    {"/api/tasks/clear", handleTasksClear, true, true},
        {"/api/library", notYet, false, true},       {"/api/extras", notYet, true, true},
        {"/api/config", handleConfig, true, true},   {"/api/update", notYet, false, true},
        {"/api/opendir", notYet, false, true},       {"/api/reveal", notYet, false, true},
        {"/api/openfile", notYet, false, true},
    };
}

}  // namespace vd::api
