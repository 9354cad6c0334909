#include "core/core.h"

#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "library/names.h"
#include "task/extras.h"

namespace vd {
namespace {

// Where logging in meets the settings: the cookie in force, and a new one
// put in force (and remembered or not) exactly as a pasted one is.
LoginCookieStore loginCookieStore(Settings& settings) {
    return {[&settings] { return settings.loginCookie(); },
            [&settings](std::string const& cookie) { return settings.applyCookie(cookie); }};
}

constexpr char missingFile[] = "文件不存在（可能已被移动或删除）";

// A path from the page names an existing file; one with a NUL in it would
// name another file once it reaches the system, so it names none.
Result<void> existingFile(std::string const& path) {
    if (path.empty()) return fail("缺少 path");
    if (path.find('\0') != std::string::npos || !platform::statPath(path)) return fail(missingFile);
    return {};
}

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, DownloadRequest& d) {
    if (auto read = decodeFields(r, d.Item); !read) return read;
    return r.field("subDir", d.SubDir).result();
}

Result<void> decodeFields(json::ObjectReader& r, ExtrasRequest& e) {
    return r.field("path", e.Path)
        .field("wantDanmaku", e.WantDanmaku)
        .field("wantCover", e.WantCover)
        .field("wantSubtitle", e.WantSubtitle)
        .result();
}

Core::Core(CoreOptions const& options)
    : settings(options.configDir),
      service(net, options.serviceBase, [this] { return settings.loginCookie(); }),
      update(net),
      store(queuePath(settings.configDir())),
      pipeline(service, library, streams),
      queue([this](TaskRun& run) { return pipeline.run(run); },
            {[this](std::vector<Task> const& unfinished) { store.save(unfinished, streams.dir()); },
             [this](int saved, int failed) { queueFinished(saved, failed); }}),
      chooseFolder(platform::chooseFolder),
      login(service, loginCookieStore(settings)) {}

Result<void> Core::start(std::string streamBase) {
    settings.loadConfig();
    library.loadInBackground(libIndexPath(settings.configDir()));
    if (auto claimed = streams.claim(std::move(streamBase)); !claimed) return claimed;
    restoreQueue();
    queue.start();
    // At most 8 s of network; nobody waits for it, the page reads the outcome.
    std::thread([this] { update.check(updateAddress(settings.settings().UpdateURL)); }).detach();
    // Whom a restored cookie logs in as, found out while the page loads.
    login.checkInBackground();
    return {};
}

void Core::restoreQueue() {
    std::vector<KeptTask> kept = store.load();
    std::vector<Task> tasks(kept.begin(), kept.end());
    // Streams a kept task had begun move into this run's folder before the
    // dead runs' folders go.
    queue.restore(std::move(tasks), [&](Task const& queued, std::size_t i) {
        if (kept[i].Streams.empty() || !streams.adopt(kept[i].Streams, kept[i].ID, queued.ID)) return false;
        logf("[队列] {} 将从上次留下的数据继续下载", queued.Title);
        return true;
    });
    streams.removeDeadRuns();
}

Status Core::status() const {
    Status s;
    s.Configured = settings.settings();
    s.Root = settings.downloadRoot();
    s.HasCookie = !settings.loginCookie().empty();
    s.CookieSaved = settings.cookieSaved();
    s.UpdateAddress = updateAddress(s.Configured.UpdateURL);
    s.Update = update.snapshot();
    s.ConfigPath = settings.configPath();
    s.CookiePath = settings.cookieFilePath();
    s.ExePath = platform::executablePath();
    s.SiteURL = siteURL();
    s.LoggedIn = login.account();
    s.Words = &platform::platformTexts();
    return s;
}

Result<std::string> Core::configure(SettingsChange const& change) {
    return settings.applySettings(change);
}

std::string Core::applyCookie(std::string_view pasted) {
    std::string warning = settings.applyCookie(pasted);
    login.checkInBackground();
    return warning;
}

Result<ParseResult> Core::parseForPage(std::string_view text, std::string const& key) {
    VD_TRY_ASSIGN(link, ParseLink(text));
    auto cancel = parses.begin(key);
    auto parsed = link.Kind == ItemKind::Video ? service.parseVideo(link.BVID, cancel.get())
                                               : service.parseBangumi(link.EPID, cancel.get());
    parses.end(key, cancel);
    if (!parsed && cancel->load()) return fail("解析已取消");
    if (!parsed) return parsed;
    std::string const root = settings.downloadRoot();
    parsed->SaveDir = saveDirFor(root, parsed->Kind, parsed->Title, parsed->Collection);
    markSaved(*parsed, root);
    return parsed;
}

void Core::markSaved(ParseResult& result, std::string const& root) const {
    // A part is saved when the index holds its content, or when a file is
    // where it would be saved: downloads are named after the label the page
    // shows ("P01 title"), older ones after the bare title.
    std::vector<SavedQuery> queries;
    queries.reserve(result.Parts.size());
    for (auto const& part : result.Parts) {
        SavedQuery q{part.CID, {}};
        for (std::string const* title : {&part.Label, &part.Title})
            if (!title->empty()) q.Paths.push_back(outputFor(root, result.Kind, *title, result.Collection).path());
        queries.push_back(std::move(q));
    }
    auto saved = library.saved(queries);
    for (std::size_t i = 0; i < result.Parts.size(); ++i) result.Parts[i].Downloaded = saved[i];
}

Result<Task> Core::submitDownload(DownloadRequest request) {
    Task& t = request.Item;
    if (t.AID == 0 || t.CID == 0) return fail("缺少 aid/cid，请先解析链接");
    if (t.Title.empty()) t.Title = t.EPID != 0 ? "ep" + std::to_string(t.EPID) : t.BVID;
    OutputPath out = outputFor(settings.downloadRoot(), t.Kind, t.Title, request.SubDir);
    t.FileName = out.FileName;
    t.SaveDir = out.Dir;
    return queue.Submit(std::move(t));
}

Result<std::optional<std::vector<std::string>>> Core::refreshExtras(ExtrasRequest const& request) {
    VD_TRY(existingFile(request.Path));
    auto meta = library.lookup(request.Path);
    if (!meta) return fail("这个文件不在索引里，无法确定它对应哪个视频。补抓只对本工具下载的文件有效。");
    std::optional<Result<ParseResult>> parsed;
    if (meta->Kind == ItemKind::Bangumi && meta->EPID != 0)
        parsed = service.parseBangumi(meta->EPID);
    else if (!meta->BVID.empty())
        parsed = service.parseVideo(meta->BVID);
    if (!parsed || !*parsed || (*parsed)->AID == 0 || (*parsed)->CID == 0)
        return fail("无法确定这个视频的 aid/cid（来源可能已失效）");
    ParseResult const& item = **parsed;
    return downloadExtras(service, stemOf(request.Path), item.CID, item.Cover, request.WantDanmaku, request.WantCover);
}

LibResult Core::listLibrary() const {
    return scanLibrary(settings.downloadRoot(), library);
}

UpdateCheck Core::checkUpdateNow() {
    std::string address = updateAddress(settings.settings().UpdateURL);
    update.check(address);
    return {update.snapshot(), std::move(address)};
}

Result<void> Core::openFolder(std::string dir) {
    if (dir.find('\0') != std::string::npos) return fail("打开目录失败: 路径含有 NUL 字符");
    if (dir.empty()) dir = settings.downloadRoot();
    (void)platform::makeDirs(dir);
    if (auto opened = platform::openFolder(dir); !opened) return fail("打开目录失败: " + opened.error().text());
    return {};
}

Result<std::string> Core::reveal(std::string const& path) {
    VD_TRY(existingFile(path));
    auto shown = platform::revealInExplorer(path);
    if (shown) return shown;
    logf("定位文件失败（{}），改为只打开所在文件夹", shown.error().text());
    std::string folder = textOf(pathOf(path).parent_path());
    if (folder.empty()) folder = ".";
    if (auto opened = platform::openFolder(folder); !opened) return fail("打开失败: " + opened.error().text());
    return std::string("folder-fallback");
}

Result<void> Core::openFile(std::string const& path) {
    VD_TRY(existingFile(path));
    if (auto opened = platform::openFile(path); !opened) return fail("打开失败: " + opened.error().text());
    return {};
}

Result<std::optional<std::string>> Core::chooseDownloadRoot() {
    auto chosen = chooseFolder("选择下载根目录", settings.downloadRoot());
    if (!chosen) return fail("无法打开文件夹选择框: " + chosen.error().text());
    return chosen;
}

std::shared_ptr<std::atomic<bool>> ParseCancels::begin(std::string const& key) {
    if (key.empty() || key.size() > maxKeyBytes) return std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    if (auto it = flags_.find(key); it != flags_.end()) return it->second;  // called off before it began
    if (flags_.size() >= maxKeys && !makeRoom()) return std::make_shared<std::atomic<bool>>(false);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    flags_.emplace(key, flag);
    return flag;
}

void ParseCancels::end(std::string const& key, std::shared_ptr<std::atomic<bool>> const& flag) {
    std::lock_guard lock(mu_);
    // Only the entry this parse used: a later parse may have taken the key.
    if (auto it = flags_.find(key); it != flags_.end() && it->second == flag) flags_.erase(it);
}

void ParseCancels::cancel(std::string const& key) {
    if (key.empty() || key.size() > maxKeyBytes) return;
    std::lock_guard lock(mu_);
    auto it = flags_.find(key);
    if (it == flags_.end()) {
        if (flags_.size() >= maxKeys && !makeRoom()) return;
        it = flags_.emplace(key, std::make_shared<std::atomic<bool>>(false)).first;
    }
    it->second->store(true);
}

bool ParseCancels::makeRoom() {
    std::erase_if(flags_, [](auto const& entry) { return entry.second.use_count() == 1; });
    return flags_.size() < maxKeys;
}

void Core::queueFinished(int saved, int failed) {
    std::string text = fmt::format("已保存 {} 个", saved);
    if (failed > 0) text += fmt::format("，失败 {} 个", failed);
    bool const notify = settings.settings().NotifyDone;
    // Each batch's end is in the log, told on the desktop or not; the line
    // comes once the choice is made, so that it also marks the queue as
    // done with the batch.
    logf("[队列] 下载队列已完成：{}{}", text, notify ? "" : "（完成通知已关闭）");
    if (!notify) return;
    // Nobody to tell is not a fault: the queue view says the same.
    if (auto shown = platform::notify("下载队列已完成", text); !shown)
        logf("[队列] 无法发出桌面通知: {}", shown.error().text());
}

}  // namespace vd
