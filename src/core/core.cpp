#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "library/names.h"
#include "mux/mux.h"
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
      writeBehind(unflushedPath(settings.configDir())),
      update(net),
      store(queuePath(settings.configDir())),
      pipeline(service, library, streams, writeBehind,
               [this] {
                   return RunSettings{streamPrefs(), settings.settings().MaxSpeed};
               }),
      queue([this](TaskRun& run) { return pipeline.run(run); },
            {[this](std::vector<Task> const& unfinished) { store.save(unfinished, streams.dir()); },
             [this](int saved, int failed) { queueFinished(saved, failed); },
             [](Error const& err) -> std::optional<std::pair<std::chrono::seconds, std::string>> {
                 // One throttled task says the next ones would be too: the
                 // queue waits a minute rather than failing them one by one.
                 if (!isThrottled(err)) return std::nullopt;
                 return std::pair{std::chrono::seconds(60), std::string(queueThrottledText)};
             }}),
      chooseFolder(platform::chooseFolder),
      login(service, loginCookieStore(settings)),
      serviceBase_(options.serviceBase) {
    service.setDeviceCookieStore({[this] { return settings.deviceCookies(); },
                                  [this](std::string const& text) { settings.saveDeviceCookies(text); }});
}

Result<void> Core::start(std::string streamBase) {
    settings.loadConfig();
    // Before any request: the update and account checks below go out the
    // way the settings say.
    trustTestCa();
    applyProxy();
    library.deferSaves([this](std::function<void()> save) { writeBehind.later(std::move(save)); });
    library.loadInBackground(libIndexPath(settings.configDir()));
    // Waits for the index only when there is something to check.
    recoverUnflushed();
    if (auto claimed = streams.claim(std::move(streamBase)); !claimed) return claimed;
    restoreQueue();
    queue.start();
    // At most 8 s of network; nobody waits for it, the page reads the outcome.
    std::thread([this] { update.check(updateAddress(settings.settings().UpdateURL)); }).detach();
    // Whom a restored cookie logs in as, found out while the page loads.
    login.checkInBackground();
    return {};
}

void Core::applyProxy() {
    Proxy const proxy = settings.proxy();
    net.setProxy(proxy);
    switch (proxy.mode) {
        case Proxy::Mode::System:
            logf("[网络] 代理: 按系统的代理环境变量");
            break;
        case Proxy::Mode::None:
            logf("[网络] 代理: 不使用代理");
            break;
        case Proxy::Mode::Via:
            logf("[网络] 代理: {}", proxy.shown());
            break;
    }
}

void Core::trustTestCa() {
    std::string const file = settings.settings().TestCaFile;
    if (file.empty()) return;
    if (serviceBase_.empty()) {
        logf("[设置] config.json 里的 {} 只在 -service-base 下生效，已忽略", testCaFileKey);
        return;
    }
    auto pem = platform::readFile(file);
    if (!pem) {
        logf("[设置] 无法读取 {}: {}", testCaFileKey, pem.error().text());
        return;
    }
    net.trustAlso(std::move(*pem));
    logf("[设置] 额外信任 {} 里的证书（只对 -service-base 有效）", file);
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

void Core::recoverUnflushed() {
    for (Unflushed const& file : writeBehind.leftOver()) {
        auto found = platform::statPath(file.Path, false);
        std::string why;
        if (!found)
            why = "文件不见了";
        else if (!found->isRegular)
            why.clear();  // not ours to judge
        else if (static_cast<std::int64_t>(found->size) != file.Size)
            why = fmt::format("只有 {} 字节，应有 {} 字节", found->size, file.Size);
        else if (file.Media)
            if (auto whole = mux::checkWholeBoxes(pathOf(file.Path)); !whole) why = whole.error().text();
        if (why.empty()) {
            writeBehind.forget(file.Path);
            continue;
        }
        // The next download of the item makes it again.
        bool const indexed = library.forget(file.Path);
        std::string aside;
        if (found) {
            auto kept = platform::keepAside(file.Path, true, false);
            aside = kept ? *kept : std::string();
            if (!kept) logf("[媒体库] 无法把 {} 改名另存: {}", file.Path, kept.error().text());
        }
        logf("[媒体库] {} 在上次退出前没有完整写入磁盘（{}）{}{}", file.Path, why,
             aside.empty() ? "" : "，已改名为 " + aside, indexed ? "，索引记录已删除" : "");
        if (found) {
            std::lock_guard lock(setAsideMu_);
            setAside_.push_back({file.Path, aside, why});
        }
        writeBehind.forget(file.Path);
    }
}

void Core::finishWrites() {
    writeBehind.drain();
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
    s.Proxy = settings.proxy().shown();
    s.ProxyPasswordSaved = settings.proxyPasswordSaved();
    return s;
}

Result<std::string> Core::configure(SettingsChange const& change) {
    if (change.CodecOrder) {
        std::set<std::string> seen;
        for (auto const& key : *change.CodecOrder) {
            if (std::find(std::begin(codecKeys), std::end(codecKeys), key) == std::end(codecKeys))
                return fail("不认识的编码: " + key + "（可选 avc、hevc、av1）");
            if (!seen.insert(key).second) return fail("编码重复: " + key);
        }
    }
    if (change.AudioPreference && *change.AudioPreference != "aac" && *change.AudioPreference != "best")
        return fail("不认识的音质偏好: " + *change.AudioPreference + "（可选 aac、best）");
    auto applied = settings.applySettings(change);
    if (applied && change.Proxy) applyProxy();
    return applied;
}

Result<std::string> Core::testProxy(std::string_view text) {
    VD_TRY_ASSIGN(via, settings.proxyFromText(text));
    auto const began = std::chrono::steady_clock::now();
    auto reached = service.navThrough(via);
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    switch (via.mode) {
        case Proxy::Mode::Via:
            if (!reached) return fail("代理不可用", reached.error());
            return fmt::format("代理可用：经 {} 连上了视频服务（{} 毫秒）", via.shown(), ms);
        case Proxy::Mode::None:
            if (!reached) return fail("不经代理连不上视频服务", reached.error());
            return fmt::format("不使用代理：直接连上了视频服务（{} 毫秒）", ms);
        case Proxy::Mode::System:
            break;
    }
    if (!reached) return fail("按系统的代理设置连不上视频服务", reached.error());
    return fmt::format("按系统的代理设置连上了视频服务（{} 毫秒）", ms);
}

StreamPrefs Core::streamPrefs() const {
    Config const cfg = settings.settings();
    StreamPrefs prefs;
    prefs.CodecOrder = cfg.CodecOrder;
    prefs.Audio = cfg.AudioPreference;
    return prefs;
}

std::string Core::applyCookie(std::string_view pasted) {
    std::string warning = settings.applyCookie(pasted);
    login.checkInBackground();
    return warning;
}

Result<ParseResult> Core::parseForPage(std::string_view text, std::string const& key) {
    VD_TRY_ASSIGN(link, ParseLink(text));
    auto cancel = parses.begin(key);
    StreamPrefs const prefs = streamPrefs();
    auto parsed = link.Kind == ItemKind::Video ? service.parseVideo(link.BVID, cancel.get(), prefs)
                                               : service.parseBangumi(link.EPID, cancel.get(), prefs);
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
    std::vector<std::string> written;
    auto results = downloadExtras(service, stemOf(request.Path), item.CID, item.Cover, request.WantDanmaku,
                                  request.WantCover, defaultDownloadEnv(), &writeBehind, &written);
    writeBehind.flushLater(std::move(written));
    return results;
}

LibResult Core::listLibrary() const {
    LibResult out = scanLibrary(settings.downloadRoot(), library);
    std::lock_guard lock(setAsideMu_);
    out.Damaged = setAside_;
    return out;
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
    // What the notice announces is on the disk when it is shown.
    writeBehind.drain();
    // Nobody to tell is not a fault: the queue view says the same.
    if (auto shown = platform::notify("下载队列已完成", text); !shown)
        logf("[队列] 无法发出桌面通知: {}", shown.error().text());
}

}  // namespace vd
