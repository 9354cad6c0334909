// The API handlers: read input, call the subsystem, write the envelope.
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/server.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "core/core.h"
#include "library/library.h"
#include "login/login.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/task.h"
#include "update/update.h"

namespace vd::api {
namespace {

struct CookieRequest {
    std::string Cookie;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, CookieRequest& c) {
    return r.field("cookie", c.Cookie).result();
}

void handleStatus(Core& core, Request const&, Response& res) {
    Config cfg = core.settings.settings();
    UpdateSnapshot up = core.update.snapshot();
    Value d = Value::object();
    d["version"] = appVersion;
    d["hasCookie"] = !core.settings.loginCookie().empty();
    d["cookieSaved"] = core.settings.cookieSaved();
    d["remember"] = cfg.RememberCookie;
    d["notifyDone"] = cfg.NotifyDone;
    d["rootDir"] = core.settings.downloadRoot();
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
    d["configPath"] = core.settings.configPath();
    d["cookiePath"] = core.settings.cookieFilePath();
    d["exePath"] = platform::executablePath();
    d["siteUrl"] = siteURL();
    auto account = core.login.account();
    d["account"] = account ? toJSON(*account) : Value(nullptr);
    Value words = Value::object();
    platform::eachPlatformText(platform::platformTexts(),
                               [&](char const* key, std::string_view text) { words[key] = std::string(text); });
    d["platform"] = std::move(words);
    res.ok(std::move(d));
}

void handleConfig(Core& core, Request const& req, Response& res) {
    SettingsChange in;
    if (!decodeBody(req, res, in)) return;
    auto applied = core.settings.applySettings(in);
    if (!applied) return res.fail(applied.error().text());
    if (!applied->empty()) return res.warn(*applied);
    res.ok();
}

void handleCookie(Core& core, Request const& req, Response& res) {
    CookieRequest in;
    if (!decodeBody(req, res, in)) return;
    std::string warning = core.settings.applyCookie(in.Cookie);
    core.login.checkInBackground();
    if (!warning.empty()) return res.warn(warning);
    res.ok();
}

void handleLoginQr(Core& core, Request const&, Response& res) {
    auto started = core.login.startQr();
    if (!started) return res.fail(started.error().text());
    res.ok(Value{{"key", started->Key}, {"url", started->URL}, {"image", started->Image}});
}

void handleLoginQrPoll(Core& core, Request const& req, Response& res) {
    auto polled = core.login.pollQr(req.query("key"));
    if (!polled) return res.fail(polled.error().text());
    Value d{{"state", std::string(toString(polled->State))}, {"message", polled->Message}};
    if (!polled->Warning.empty()) d["warn"] = polled->Warning;
    res.ok(std::move(d));
}

void handleLoginCheck(Core& core, Request const&, Response& res) {
    auto checked = core.login.check();
    if (!checked) return res.fail(checked.error().text());
    res.ok(*checked ? toJSON(**checked) : Value(nullptr));
}

void handleParse(Core& core, Request const& req, Response& res) {
    auto link = ParseLink(req.query("url"));
    if (!link) return res.fail(link.error().text());
    std::string const key = req.query("key");
    auto cancel = core.parses.begin(key);
    auto parsed = link->Kind == "video" ? core.service.parseVideo(link->BVID, cancel.get())
                                        : core.service.parseBangumi(link->EPID, cancel.get());
    core.parses.end(key, cancel);
    if (!parsed && cancel->load()) return res.fail("解析已取消");
    if (!parsed) return res.fail(parsed.error().text());
    std::string root = core.settings.downloadRoot();
    parsed->SaveDir = saveDirFor(root, parsed->Kind, parsed->Title, parsed->Collection);
    core.library.markDownloaded(*parsed, root);
    res.ok(toJSON(*parsed));
}

struct ParseCancelRequest {
    std::string Key;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ParseCancelRequest& c) {
    return r.field("key", c.Key).result();
}

// Calls off the parse the page started under `key`; it answers "解析已取消".
void handleParseCancel(Core& core, Request const& req, Response& res) {
    ParseCancelRequest in;
    if (!decodeBody(req, res, in)) return;
    core.parses.cancel(in.Key);
    res.ok();
}

struct DownloadRequest {
    Task Item;
    std::string SubDir;  // the collection folder; not kept
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, DownloadRequest& d) {
    if (auto read = decodeFields(r, d.Item); !read) return read;
    return r.field("subDir", d.SubDir).result();
}

void handleDownload(Core& core, Request const& req, Response& res) {
    DownloadRequest in;
    if (!decodeBody(req, res, in)) return;
    Task& t = in.Item;
    if (t.AID == 0 || t.CID == 0) return res.fail("缺少 aid/cid，请先解析链接");
    if (t.Title.empty()) t.Title = t.EPID != 0 ? "ep" + std::to_string(t.EPID) : t.BVID;
    OutputPath out = outputFor(core.settings.downloadRoot(), t.Kind, t.Title, in.SubDir);
    t.FileName = out.FileName;
    t.SaveDir = out.Dir;
    auto queued = core.queue.Submit(std::move(t));
    if (!queued) return res.fail(queued.error().text());
    res.ok(toJSON(*queued));
}

struct TaskRef {
    std::string ID;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, TaskRef& t) {
    return r.field("id", t.ID).result();
}

void handleTaskCancel(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    if (auto done = core.queue.Cancel(in.ID); !done) return res.fail(done.error().text());
    res.ok();
}

void handleTaskRetry(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    auto again = core.queue.Retry(in.ID);
    if (!again) return res.fail(again.error().text());
    res.ok(toJSON(*again));
}

void handleTaskRemove(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    if (auto done = core.queue.Remove(in.ID); !done) return res.fail(done.error().text());
    res.ok();
}

void handleTasks(Core& core, Request const&, Response& res) {
    Value list = Value::array();
    for (auto const& t : core.queue.List()) list.push_back(toJSON(t));
    res.ok(std::move(list));
}

void handleTasksClear(Core& core, Request const&, Response& res) {
    res.ok(Value{{"removed", core.queue.ClearFinished()}});
}

void handleLibrary(Core& core, Request const&, Response& res) {
    res.ok(toJSON(scanLibrary(core.settings.downloadRoot(), core.library)));
}

struct ExtrasRequest {
    std::string Path;
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ExtrasRequest& e) {
    return r.field("path", e.Path)
        .field("wantDanmaku", e.WantDanmaku)
        .field("wantCover", e.WantCover)
        .field("wantSubtitle", e.WantSubtitle)
        .result();
}

constexpr char missingFile[] = "文件不存在（可能已被移动或删除）";

// A path from the page names an existing file; one with a NUL in it would
// name another file once it reaches the system, so it names none.
bool fileThere(std::string const& path) {
    return path.find('\0') == std::string::npos && platform::statPath(path).has_value();
}

void handleExtras(Core& core, Request const& req, Response& res) {
    ExtrasRequest in;
    if (!decodeBody(req, res, in)) return;
    if (in.Path.empty()) return res.fail("缺少 path");
    if (!fileThere(in.Path)) return res.fail(missingFile);
    auto results = refetchExtras(core.service, core.library, in.Path, in.WantDanmaku, in.WantCover);
    if (!results) return res.fail(results.error().text());
    Value list = nullptr;
    if (*results)
        for (auto const& r : **results) list.push_back(r);
    res.ok(Value{{"results", std::move(list)}});
}

void handleUpdateCheck(Core& core, Request const&, Response& res) {
    core.checkUpdate();
    UpdateSnapshot up = core.update.snapshot();
    Value d = Value::object();
    if (up.info)
        d["update"] = Value{{"version", up.info->Version}, {"url", up.info->URL}, {"notes", up.info->Notes}};
    else
        d["update"] = nullptr;
    d["err"] = up.err;
    d["url"] = core.settings.settings().effectiveUpdateURL();
    res.ok(std::move(d));
}

void handleOpenDir(Core& core, Request const& req, Response& res) {
    std::string dir = req.query("dir");
    if (dir.find('\0') != std::string::npos) return res.fail("打开目录失败: 路径含有 NUL 字符");
    if (dir.empty()) dir = core.settings.downloadRoot();
    (void)platform::makeDirs(dir);
    if (auto opened = platform::openFolder(dir); !opened) return res.fail("打开目录失败: " + opened.error().text());
    res.ok();
}

// Blocks until the user has answered the chooser, as the page's request does.
void handleChooseDir(Core& core, Request const&, Response& res) {
    auto chosen = core.chooseFolder("选择下载根目录", core.settings.downloadRoot());
    if (!chosen) return res.fail("无法打开文件夹选择框: " + chosen.error().text());
    if (!*chosen) return res.ok(Value{{"path", ""}, {"cancelled", true}});
    res.ok(Value{{"path", **chosen}, {"cancelled", false}});
}

void handleReveal(Core& core, Request const& req, Response& res) {
    std::string path = req.query("path");
    if (path.empty()) return res.fail("缺少 path");
    if (!fileThere(path)) return res.fail(missingFile);
    auto shown = platform::revealInExplorer(path);
    if (shown) return res.ok(Value{{"method", *shown}});
    logf("定位文件失败（{}），改为只打开所在文件夹", shown.error().text());
    std::string folder = textOf(pathOf(path).parent_path());
    if (folder.empty()) folder = ".";
    if (auto opened = platform::openFolder(folder); !opened) return res.fail("打开失败: " + opened.error().text());
    res.ok(Value{{"method", "folder-fallback"}});
}

void handleOpenFile(Core& core, Request const& req, Response& res) {
    std::string path = req.query("path");
    if (path.empty()) return res.fail("缺少 path");
    if (!fileThere(path)) return res.fail(missingFile);
    if (auto opened = platform::openFile(path); !opened) return res.fail("打开失败: " + opened.error().text());
    res.ok();
}

}  // namespace

std::vector<Route> apiRoutes(Core& core) {
    using Fn = void (*)(Core&, Request const&, Response&);
    auto on = [&core](Fn f) { return [&core, f](Request const& req, Response& res) { f(core, req, res); }; };
    return {
        {"/api/status", on(handleStatus), false, false},
        {"/api/cookie", on(handleCookie), true, false},
        {"/api/parse", on(handleParse), false, true},
        {"/api/parse/cancel", on(handleParseCancel), true, true},
        {"/api/download", on(handleDownload), true, true},
        {"/api/tasks", on(handleTasks), false, true},
        {"/api/tasks/clear", on(handleTasksClear), true, true},
        {"/api/tasks/cancel", on(handleTaskCancel), true, true},
        {"/api/tasks/retry", on(handleTaskRetry), true, true},
        {"/api/tasks/remove", on(handleTaskRemove), true, true},
        {"/api/library", on(handleLibrary), false, true},
        {"/api/extras", on(handleExtras), true, true},
        {"/api/config", on(handleConfig), true, true},
        {"/api/update", on(handleUpdateCheck), false, true},
        {"/api/opendir", on(handleOpenDir), false, true},
        {"/api/choosedir", on(handleChooseDir), true, true},
        {"/api/reveal", on(handleReveal), false, true},
        {"/api/openfile", on(handleOpenFile), false, true},
        {"/api/login/qr", on(handleLoginQr), true, true},
        {"/api/login/qr/poll", on(handleLoginQrPoll), false, true},
        {"/api/login/check", on(handleLoginCheck), true, true},
    };
}

}  // namespace vd::api
