/*
 * Connects the settings, the video service client, login, the download queue with its pipeline,
 * the library index and the write-behind flusher into one object that the page calls. The
 * constructor wires these parts together with callbacks that read the settings each time they run,
 * so a later configure reaches the next download without rebuilding anything. `start` must run
 * once after construction, and its order matters: config, then network trust and proxy, then
 * library loading and recovery of unflushed files, then the stream folder claim, queue restore and
 * queue start. Parses share `ParseCancels` and `ParseProgress` under a key the page picks, so a
 * cancel or progress poll can reach a parse already running. The `decodeFields` overloads read the
 * page's JSON requests.
 */
#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "library/names.h"
#include "mux/mux.h"
#include "task/extras.h"

namespace vd {
namespace {

// Where logging in meets the settings: the cookie in force, and a new one
// put in force (and remembered or not) exactly as a pasted one is.
LoginCookieStore loginCookieStore(Settings& settings) {
    // The five callbacks capture `settings` by reference and read it on every call, so the
    // returned store sees later changes but must not outlive the settings.
    return {[&settings] { return settings.loginCookie(); },
            [&settings](std::string const& cookie) { return settings.applyCookie(cookie); },
            [&settings] { return settings.refreshToken(); },
            [&settings](std::string const& token) { settings.keepRefreshToken(token); },
            [&settings] {
                auto key = base64UrlDecode(settings.settings().RefreshKey);
                // A configured key that fails to decode, or decodes to nothing, falls back to the
                // service's own refresh key.
                return key && !key->empty() ? *key : serviceRefreshKey();
            }};
}

constexpr char missingFile[] = "文件不存在（可能已被移动或删除）";

// A path from the page names an existing file; one with a NUL in it would
// name another file once it reaches the system, so it names none.
Result<void> existingFile(std::string const& path) {
    // An empty path gets its own message, and any other failure gets the shared missing-file text,
    // so the page cannot tell a NUL from a deleted file.
    if (path.empty()) return fail("缺少 path");
    if (path.find('\0') != std::string::npos || !platform::statPath(path)) return fail(missingFile);
    return {};
}

}  // namespace

Result<void> decodeFields(json::ObjectReader& r, DownloadRequest& d) {
    // The task fields are read first, and a failure there returns before `subDir` and `keepBoth`
    // are looked at.
    if (auto read = decodeFields(r, d.Item); !read) return read;
    return r.field("subDir", d.SubDir).field("keepBoth", d.KeepBoth).result();
}

Result<void> decodeFields(json::ObjectReader& r, BatchItem& b) {
    // The fields shared by every item are read through the same reader first, then the keys only a
    // batch entry has.
    eachItemField(b, [&](char const* key, auto& field) { r.field(key, field); });
    return r.field("title", b.Title)
        .field("parts", b.Parts)
        .field("owner", b.Owner)
        .field("cover", b.Cover)
        .field("duration", b.Duration)
        .field("pubdate", b.Pubdate)
        .field("ordinal", b.Ordinal)
        .result();
}

Result<void> decodeFields(json::ObjectReader& r, BatchRequest& b) {
    return r.field("listKind", b.ListKind)
        .field("list", b.List)
        .field("count", b.Count)
        .field("qn", b.QN)
        .field("qName", b.QName)
        .field("firstPartOnly", b.FirstPartOnly)
        .field("wantDanmaku", b.WantDanmaku)
        .field("wantCover", b.WantCover)
        .field("codec", b.Codec)
        .field("audio", b.Audio)
        .field("audioOnly", b.AudioOnly)
        .field("items", b.Items)
        .result();
}

json::Value toJSON(ParseAnswer const& a) {
    // A list answer wins when both are set; an answer with neither becomes JSON null.
    if (a.List) return toJSON(*a.List);
    if (a.Item) return toJSON(*a.Item);
    return nullptr;
}

void ParseProgress::set(std::string const& key, Count count) {
    // Keys that `ParseCancels` would refuse are refused here too, which keeps both maps within the
    // same bounds.
    if (key.empty() || key.size() > ParseCancels::maxKeyBytes) return;
    std::lock_guard lock(mu_);
    // Once the map is full, keys already present still update but new keys are dropped silently,
    // so a poll for them reads nothing.
    if (counts_.size() >= ParseCancels::maxKeys && !counts_.contains(key)) return;
    counts_[key] = count;
}

void ParseProgress::end(std::string const& key) {
    std::lock_guard lock(mu_);
    // After this, `get` returns nullopt, which the page can read as no count known.
    counts_.erase(key);
}

std::optional<ParseProgress::Count> ParseProgress::get(std::string const& key) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    if (it == counts_.end()) return std::nullopt;
    return it->second;
}

Result<void> decodeFields(json::ObjectReader& r, ExtrasRequest& e) {
    return r.field("path", e.Path)
        .field("wantDanmaku", e.WantDanmaku)
        .field("wantCover", e.WantCover)
        .field("wantSubtitle", e.WantSubtitle)
        .result();
}

// Every lambda here calls back into `this` at run time, so settings read inside them are the ones
// in force when a task runs or the queue reports, not those at construction.
Core::Core(CoreOptions const& options)
    : settings(options.configDir),
      service(net, options.serviceBase, [this] { return settings.loginCookie(); }),
      writeBehind(unflushedPath(settings.configDir())),
      update(net),
      store(queuePath(settings.configDir())),
      pipeline(service, library, streams, writeBehind,
               [this] {
                   // Built fresh for each run, so codec, audio, speed and side-file changes apply
                   // to the next task without restarting the queue.
                   return RunSettings{streamPrefs(), settings.settings().MaxSpeed, sideSettings()};
               }),
      queue([this](TaskRun& run) { return pipeline.run(run); },
            {[this](std::vector<Task> const& unfinished) { store.save(unfinished, streams.dir()); },
             [this](int saved, int failed) { queueFinished(saved, failed); },
             [](Error const& err) -> std::optional<std::pair<std::chrono::seconds, std::string>> {
                 // One throttled task says the next ones would be too: the
                 // queue waits a minute rather than failing them one by one.
                 if (!isThrottled(err)) return std::nullopt;
                 // The pair is the wait before the queue retries and the text it shows while
                 // waiting.
                 return std::pair{std::chrono::seconds(60), std::string(queueThrottledText)};
             },
             [this](std::string const& id) {
                 // The results are discarded: a task removed before any stream was written has no
                 // files to delete.
                 auto [video, audio] = streams.files(id);
                 (void)platform::removeFile(video);
                 (void)platform::removeFile(audio);
             }}),
      chooseFolder(platform::chooseFolder),
      login(service, loginCookieStore(settings)),
      serviceBase_(options.serviceBase) {
    // Device cookies round-trip through the settings, so whatever the service stores survives a
    // restart.
    service.setDeviceCookieStore({[this] { return settings.deviceCookies(); },
                                  [this](std::string const& text) { settings.saveDeviceCookies(text); }});
}

Result<void> Core::start(std::string streamBase) {
    // Everything below reads the settings, so they must be loaded first.
    settings.loadConfig();
    // Before any request: the update and account checks below go out the
    // way the settings say.
    trustTestCa();
    applyProxy();
    // From here on, index saves go through the write-behind queue, the same one that records
    // unflushed files for the next start to check.
    library.deferSaves([this](std::function<void()> save) { writeBehind.later(std::move(save)); });
    library.loadInBackground(libIndexPath(settings.configDir()));
    // Waits for the index only when there is something to check.
    recoverUnflushed();
    // A failed claim returns before the queue is restored or started and before the update and
    // login checks, so the core stays idle.
    if (auto claimed = streams.claim(std::move(streamBase)); !claimed) return claimed;
    // Restoring before `queue.start` means the queue begins with the kept tasks already in place.
    restoreQueue();
    queue.start();
    // At most 8 s of network; nobody waits for it, the page reads the outcome.
    std::thread([this] { update.check(updateAddress(settings.settings().UpdateURL)); }).detach();
    // Whom a restored cookie logs in as, found out while the page loads;
    // whether it is due for renewal, now and twice a day.
    login.checkInBackground();
    // Renewal is checked every 12 hours from now on; the first check happens right away in the
    // background.
    login.keepAliveEvery(std::chrono::hours(12));
    return {};
}

void Core::applyProxy() {
    // Applied before it is logged, so the log line describes the proxy already in force.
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
    // A CA file is honoured only together with a service base given at launch; otherwise it is
    // ignored with a log line, as is an unreadable file.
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
    // Added to the certificates already trusted, not in place of them.
    net.trustAlso(std::move(*pem));
    logf("[设置] 额外信任 {} 里的证书（只对 -service-base 有效）", file);
}

void Core::restoreQueue() {
    // `tasks` is built from `kept` in the same order, so index `i` names the same task in both
    // inside the restore callback.
    std::vector<KeptTask> kept = store.load();
    std::vector<Task> tasks(kept.begin(), kept.end());
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i].Paused) tasks[i].State = TaskState::Paused;
    // Streams a kept task had begun move into this run's folder before the
    // dead runs' folders go.
    queue.restore(std::move(tasks), [&](Task const& queued, std::size_t i) {
        // The callback returns true only when a task's downloaded streams were carried over, and
        // the log says that it resumes.
        if (kept[i].Streams.empty()) return false;
        // The merge of a run that died wrote beside the file's final name
        // while the streams downloaded; whether or not the task runs again,
        // that half file goes.
        if (!queued.SaveDir.empty() && !queued.FileName.empty())
            removeStaleParts(textOf(pathOf(queued.SaveDir) / pathOf(queued.FileName)));
        // Streams recorded under the old run's task id are moved to the id the queue just gave
        // this task; if that fails, the task starts over.
        if (!streams.adopt(kept[i].Streams, kept[i].ID, queued.ID)) return false;
        logf("[队列] {} 将从上次留下的数据继续下载", queued.Title);
        return true;
    });
    // This must come after `queue.restore`, because the adoptions above move streams out of the
    // folders being removed here.
    streams.removeDeadRuns();
}

void Core::recoverUnflushed() {
    // Each file the last run left unflushed is judged. Missing, short, or (for media) holding
    // broken boxes counts as damaged; one of the right size that passes, or one that is not a
    // regular file, is simply forgotten.
    for (Unflushed const& file : writeBehind.leftOver()) {
        // The file is stat'ed with a second argument of false.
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
        // An empty reason means nothing is wrong, and the entry is dropped from the write-behind
        // record.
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
        // For example, an expected size of 1000 and a found size of 900 log the size clause with
        // 900 and 1000, then the new name if the rename worked, then the index note.
        logf("[媒体库] {} 在上次退出前没有完整写入磁盘（{}）{}{}", file.Path, why,
             aside.empty() ? "" : "，已改名为 " + aside, indexed ? "，索引记录已删除" : "");
        // Only files still on disk are listed for the library view; a vanished one is only logged.
        if (found) {
            std::lock_guard lock(setAsideMu_);
            setAside_.push_back({file.Path, aside, why});
        }
        writeBehind.forget(file.Path);
    }
}

void Core::finishWrites() {
    // Blocks until every deferred write has reached the disk.
    writeBehind.drain();
}

Status Core::status() const {
    // A snapshot copied from each part at the time of the call; the page refreshes it by calling
    // again.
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
    s.Renewal = login.keepAlive();
    s.Words = &platform::platformTexts();
    s.Proxy = settings.proxy().shown();
    s.ProxyPasswordSaved = settings.proxyPasswordSaved();
    return s;
}

Result<std::string> Core::configure(SettingsChange const& change) {
    // All checks run before anything is applied, so a rejected change leaves every setting as it
    // was. For example, `["avc","avc"]` fails on the second entry as a duplicate.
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
    if (change.NameTemplate)
        if (std::string t = trimSpace(*change.NameTemplate); !t.empty()) VD_TRY(checkNameTemplate(t));
    auto applied = settings.applySettings(change);
    // The new proxy reaches the network layer only when the change was stored and actually
    // included a proxy.
    if (applied && change.Proxy) applyProxy();
    return applied;
}

Result<std::string> Core::testProxy(std::string_view text) {
    // The proxy text is only tested, never stored or put in force; `settings` just parses it.
    VD_TRY_ASSIGN(via, settings.proxyFromText(text));
    auto const began = std::chrono::steady_clock::now();
    auto reached = service.navThrough(via);
    auto const ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    // The elapsed time covers the whole nav request, failed or not, but it is reported only on
    // success. The System mode leaves the switch and is handled after it.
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
    // `Config` is copied, so the preferences stay fixed even if the settings change while a parse
    // uses them.
    Config const cfg = settings.settings();
    StreamPrefs prefs;
    prefs.CodecOrder = cfg.CodecOrder;
    prefs.Audio = cfg.AudioPreference;
    return prefs;
}

SideSettings Core::sideSettings() const {
    Config const cfg = settings.settings();
    SideSettings side;
    side.SubtitleLangs = cfg.SubtitleLangs;
    side.SubtitleAI = cfg.SubtitleAI;
    // A format counts only on an exact, case-sensitive match in the list.
    auto has = [&](char const* f) {
        return std::find(cfg.DanmakuFormats.begin(), cfg.DanmakuFormats.end(), f) != cfg.DanmakuFormats.end();
    };
    side.DanmakuXml = has("xml");
    side.DanmakuAss = has("ass");
    side.Ass.ScrollSeconds = cfg.DanmakuScrollTime;
    side.Ass.FixedSeconds = cfg.DanmakuFixedTime;
    side.Ass.Opacity = cfg.DanmakuOpacity;
    // Any overflow value other than "wait", including an empty one, means drop.
    side.Ass.WhenFull = cfg.DanmakuOverflow == "wait" ? sidefiles::Overflow::Wait : sidefiles::Overflow::Drop;
    side.EmbedTags = cfg.EmbedTags;
    side.WriteNfo = cfg.WriteNfo;
    return side;
}

Result<std::string> Core::applyCookie(std::string_view pasted) {
    // A new cookie is asked about before it replaces the one in force: a
    // paste of a stale cookie must not log out a login that works.
    // A cookie that may not travel to the service (plain http with a proxy
    // in the way, in tests) cannot be asked about: nav would see none.
    std::string const cookie = normalizeCookie(pasted);
    // An empty cookie skips the check and goes straight to the settings.
    if (!cookie.empty() && net::cookieAllowed(service.apiBase() + "/x/web-interface/nav", settings.proxy())) {
        auto nav = service.nav(cookie);
        // A service that answers "not logged in" rejects the paste outright, whatever the current
        // login is.
        if (nav && !nav->IsLogin) {
            logf("[登录] 粘贴的 Cookie 无效（code={}），原登录保持不变", nav->Code);
            return fail(cookieRejectedText);
        }
        // When the check itself fails, the paste is refused only if a working login would be lost;
        // with no current login it is applied unchecked.
        if (!nav) {
            logf("[登录] 无法验证粘贴的 Cookie: {}", nav.error().text());
            if (auto now = login.account(); now && now->IsLogin)
                return tl::unexpected(
                    Error("暂时无法验证这个 Cookie，原来的登录保持不变，请稍后再试", nav.error()).plainly());
        }
    }
    std::string warning = settings.applyCookie(pasted);
    // The account shown is looked up again for whatever cookie is now in force.
    login.checkInBackground();
    return warning;
}

Result<ParseAnswer> Core::parseForPage(std::string_view text, std::string const& key) {
    // Text with no recognised link falls back to `ParseLink`, which either finds a video or
    // episode id or returns its own refusal.
    std::vector<LinkTarget> links = findLinks(text);
    if (links.empty()) {
        // Text without a link of any known form: the two patterns anywhere
        // in it, or their refusal.
        VD_TRY_ASSIGN(link, ParseLink(text));
        LinkTarget t;
        t.Kind = link.Kind == ItemKind::Video ? LinkKind::Video : LinkKind::Episode;
        t.BVID = link.BVID;
        t.ID = link.EPID;
        links.push_back(std::move(t));
    }
    // The flag may already be set if the page cancelled this key before the parse began.
    auto cancel = parses.begin(key);
    // This default survives only when `listTurn` gave up because of a cancel.
    Result<ParseAnswer> out = fail("解析失败");
    if (links.size() == 1) {
        out = parseLink(links.front(), key, cancel.get());
    } else if (auto turn = listTurn(cancel.get()); turn.owns_lock()) {
        ListRead how;
        how.cancel = cancel.get();
        how.progress = [&](std::size_t read, std::int64_t total) { progress.set(key, {read, total}); };
        auto list = service.readLinks(links, how);
        if (list) {
            list->SaveDir = settings.downloadRoot();
            markSaved(*list);
            out = ParseAnswer{std::nullopt, std::move(*list)};
        } else {
            out = tl::unexpected(list.error());
        }
    }
    // Both entries are cleared on every path, so a finished key leaves neither a flag nor a count
    // behind.
    parses.end(key, cancel);
    progress.end(key);
    // A failure while the flag is set is reported as a cancel, whatever the underlying error was;
    // a success is still returned even if the cancel came late.
    if (!out && cancel->load()) return fail("解析已取消");
    return out;
}

std::unique_lock<std::timed_mutex> Core::listTurn(std::atomic<bool> const* cancel) {
    // Tries for the lock in 100 ms slices, checking the cancel flag between tries. On cancel the
    // lock comes back unowned, and with a null flag it waits until the lock is free.
    std::unique_lock lock(listMu_, std::defer_lock);
    while (!lock.try_lock_for(std::chrono::milliseconds(100)))
        if (cancel && cancel->load()) break;
    return lock;
}

Result<ParseAnswer> Core::parseLink(LinkTarget link, std::string const& key, std::atomic<bool> const* cancel) {
    // A short link is resolved to its target first, and everything below works on that target.
    if (link.Kind == LinkKind::Short) {
        VD_TRY_ASSIGN(target, service.resolveShort(link.Path, cancel));
        link = target;
    }
    StreamPrefs const prefs = streamPrefs();
    std::optional<Result<ParseResult>> item;
    switch (link.Kind) {
        case LinkKind::Video:
            item = service.parseVideo(!link.BVID.empty() ? link.BVID : bvidOf(link.AID), cancel, prefs);
            // A requested page is selected only when the video actually has a part with that
            // index; otherwise the selection stays as the parse set it.
            if (*item && link.Page > 0)
                for (auto const& part : (*item)->Parts)
                    if (part.Index == link.Page) (*item)->SelectedPage = link.Page;
            break;
        case LinkKind::Episode:
            item = service.parseBangumi(link.ID, cancel, prefs);
            break;
        case LinkKind::Season:
            item = service.parseSeason(link.ID, cancel, prefs);
            break;
        case LinkKind::Media:
            item = service.parseMedia(link.ID, cancel, prefs);
            break;
        // List kinds leave `item` empty and go to the list read below.
        default:
            break;
    }
    std::string const root = settings.downloadRoot();
    if (item) {
        // A failed single-item parse returns its own error without falling through to the list
        // path.
        if (!*item) return tl::unexpected(item->error());
        ParseResult& r = **item;
        r.SaveDir = saveDirFor(root, r.Kind, r.Title, r.Collection);
        markSaved(r, root);
        return ParseAnswer{std::move(r), std::nullopt};
    }
    // List reads wait their turn here just as multi-link parses do.
    auto turn = listTurn(cancel);
    if (!turn.owns_lock()) return fail(net::cancelledText);
    ListRead how;
    how.cancel = cancel;
    how.progress = [&](std::size_t read, std::int64_t total) { progress.set(key, {read, total}); };
    VD_TRY_ASSIGN(list, service.readList(link, how));
    list.SaveDir = listFolderFor(root, namingRule(), list.Title);
    markSaved(list);
    return ParseAnswer{std::nullopt, std::move(list)};
}

NamingRule Core::namingRule() const {
    Config const cfg = settings.settings();
    NamingRule rule;
    rule.ListFolders = cfg.ListFolders;
    // A stored template that no longer passes the check is ignored here, so naming falls back to
    // the defaults.
    if (!cfg.NameTemplate.empty() && checkNameTemplate(cfg.NameTemplate)) rule.Template = cfg.NameTemplate;
    return rule;
}

void Core::markSaved(ParseResult& result, std::string const& root) const {
    // A part is saved when the index holds its content, or when a file is
    // where it would be saved: downloads are named after the label the page
    // shows ("P01 title"), older ones after the bare title, and with a
    // template after what it makes of the part.
    NamingRule const rule = namingRule();
    // A template that names the tier adds no candidate path, because the tier is not known before
    // a download.
    bool const templated = !rule.Template.empty() && !templateNamesTier(rule.Template);
    bool const several = result.Parts.size() > 1;
    std::vector<SavedQuery> queries;
    queries.reserve(result.Parts.size());
    for (auto const& part : result.Parts) {
        SavedQuery q{part.CID, {}};
        for (std::string const* title : {&part.Label, &part.Title})
            if (!title->empty()) q.Paths.push_back(outputFor(root, result.Kind, *title, result.Collection).path());
        if (templated) {
            NameFields f;
            f.Title = result.Kind == ItemKind::Bangumi ? result.Collection : result.Title;
            // The part name is filled in only for multi-part items and episodes, matching how a
            // single-part video is named.
            f.Part = several || result.Kind == ItemKind::Bangumi ? part.Title : std::string();
            f.Ordinal = part.Ordinal;
            f.Count = static_cast<int>(result.Parts.size());
            f.Owner = result.Owner;
            // Episodes have no BV id, so "ep" plus the episode number stands in for it in the
            // template.
            f.BVID = !result.BVID.empty() ? result.BVID : "ep" + std::to_string(part.EPID);
            f.Date = result.PubDate;
            q.Paths.push_back(
                nameFor(root, rule, {result.Kind, part.Label, result.Collection, {}, std::move(f)}).path());
        }
        queries.push_back(std::move(q));
    }
    std::vector<int> tiers;
    // `saved` and `tiers` are parallel to `queries`, and so to `Parts`.
    auto saved = library.saved(queries, &tiers);
    for (std::size_t i = 0; i < result.Parts.size(); ++i) {
        result.Parts[i].Downloaded = saved[i];
        // `SavedQN` is 0 for a part not held.
        result.Parts[i].SavedQN = saved[i] ? tiers[i] : 0;
    }
}

void Core::markSaved(ListResult& list) const {
    // Entries without known parts are held when the index has as many parts
    // of their source as they have (one when not known), at any tier.
    std::vector<SavedQuery> queries;
    queries.reserve(list.Items.size());
    for (auto const& it : list.Items) {
        SavedQuery q;
        q.BVID = it.BVID;
        q.EPID = it.Kind == ItemKind::Bangumi ? it.EPID : 0;
        q.Parts = it.Parts;
        queries.push_back(std::move(q));
    }
    auto saved = library.saved(queries);
    for (std::size_t i = 0; i < list.Items.size(); ++i)
        list.Items[i].Downloaded = list.Items[i].Unavailable.empty() && saved[i];
}

Result<Task> Core::submitDownload(DownloadRequest request) {
    Task& t = request.Item;
    // Both ids come from a parse, so a request without them was never parsed.
    if (t.AID == 0 || t.CID == 0) return fail("缺少 aid/cid，请先解析链接");
    // A missing title becomes "ep" plus the episode number, or the BV id when there is no episode.
    if (t.Title.empty()) t.Title = t.EPID != 0 ? "ep" + std::to_string(t.EPID) : t.BVID;
    // The page's fields for a template; the template is the settings', not
    // the request's.
    NamingRule const rule = namingRule();
    // The template always comes from the settings: one set there replaces the request's, and with
    // none set the request's is cleared.
    if (!rule.Template.empty()) {
        TaskNaming n = t.Naming.value_or(TaskNaming{});
        n.Template = rule.Template;
        t.Naming = n;
    } else if (t.Naming) {
        t.Naming->Template.clear();
    }
    // A single download is one known part, so the list-only flags are reset.
    t.Pending = false;
    t.FirstPartOnly = false;
    OutputPath out = nameFor(settings.downloadRoot(), rule,
                             {t.Kind, t.Title, request.SubDir, {}, nameFieldsOf(t, t.QName)});
    // With `keepBoth`, the tier is marked in the file name so it sits beside a copy at another
    // tier; it uses `QName`, or the name derived from `QN` when `QName` is empty.
    t.FileName = request.KeepBoth ? tierMarked(out.FileName, t.QName.empty() ? tierName(static_cast<int>(t.QN)) : t.QName)
                                  : out.FileName;
    t.SaveDir = out.Dir;
    return queue.Submit(std::move(t));
}

Result<BatchOutcome> Core::submitBatch(BatchRequest request) {
    // `QN` must lie within 1 to 100000; zero, a negative value or anything larger is rejected.
    if (request.QN <= 0 || request.QN > 100000) return fail("缺少画质档位");
    if (request.Items.empty()) return fail("没有选中任何条目");
    if (request.Items.size() > listCap) return fail("一次最多加入 " + std::to_string(listCap) + " 项");
    NamingRule const rule = namingRule();
    std::string const root = settings.downloadRoot();
    // A batch of pasted links gets a list folder built from an empty name rather than from the
    // list's name.
    std::string const base = listFolderFor(root, rule, request.ListKind == "links" ? std::string() : request.List);
    if (request.QName.empty()) request.QName = tierName(static_cast<int>(request.QN));
    BatchOutcome outcome;

    // Usable ids only: a video by a well-formed BV id or its number, an
    // episode with all three of its numbers.
    std::vector<BatchItem> items;
    items.reserve(request.Items.size());
    for (auto& it : request.Items) {
        if (it.Kind == ItemKind::Video) {
            // A video given only by number gets its BV id, and one given only by BV id gets its
            // number.
            if (it.BVID.empty() && it.AID > 0) it.BVID = bvidOf(it.AID);
            auto aid = aidOf(it.BVID);
            // The BV id counts as well formed only when `findBvid` matches the whole string, not
            // just part of it.
            bool const wellFormed = findBvid(it.BVID) && findBvid(it.BVID)->size() == it.BVID.size();
            if (it.AID <= 0 && aid) it.AID = *aid;
            if (!wellFormed || it.AID <= 0) {
                ++outcome.Invalid;
                continue;
            }
            it.EPID = 0;
        } else if (it.EPID <= 0 || it.AID <= 0 || it.CID <= 0) {
            ++outcome.Invalid;
            continue;
        }
        items.push_back(std::move(it));
    }

    // Already waiting or running at this tier, or twice in the batch.
    auto sourceKey = [](ItemRef const& r) {
        // Episodes are keyed by episode number and videos by number, e.g. AID 170001 becomes
        // "a170001".
        return r.Kind == ItemKind::Bangumi ? "e" + std::to_string(r.EPID) : "a" + std::to_string(r.AID);
    };
    std::set<std::string> busy;
    for (auto const& t : queue.List())
        if ((t.State == TaskState::Waiting || t.State == TaskState::Running) && t.QN == request.QN)
            busy.insert(sourceKey(t));
    // Held in the library at this tier.
    std::vector<SavedQuery> queries;
    queries.reserve(items.size());
    for (auto const& it : items) {
        SavedQuery q;
        q.BVID = it.Kind == ItemKind::Video ? it.BVID : std::string();
        q.EPID = it.Kind == ItemKind::Bangumi ? it.EPID : 0;
        // With `firstPartOnly`, one held part is enough for the item to count as held.
        q.Parts = request.FirstPartOnly ? 1 : it.Parts;
        q.QN = static_cast<int>(request.QN);
        queries.push_back(std::move(q));
    }
    std::vector<bool> const held = library.saved(queries);

    std::vector<Task> tasks;
    for (std::size_t i = 0; i < items.size(); ++i) {
        BatchItem const& it = items[i];
        // Inserting into `busy` also catches a second copy of the same item within this batch.
        if (held[i] || !busy.insert(sourceKey(it)).second) {
            ++outcome.Skipped;
            continue;
        }
        Task t;
        static_cast<ItemRef&>(t) = it;
        t.Title = it.Title.empty() ? (it.Kind == ItemKind::Bangumi ? "ep" + std::to_string(it.EPID) : it.BVID) : it.Title;
        t.QN = request.QN;
        t.QName = request.QName;
        t.UpTo = true;
        t.Owner = it.Owner;
        t.Cover = it.Cover;
        t.Duration = it.Duration;
        t.WantDanmaku = request.WantDanmaku;
        t.WantCover = request.WantCover;
        t.Codec = request.Codec;
        t.Audio = request.Audio;
        t.AudioOnly = request.AudioOnly;
        TaskNaming n;
        n.Template = rule.Template;
        n.Title = t.Title;
        n.Ordinal = it.Ordinal;
        // The list's own count is used when it is given, and otherwise the number of items
        // submitted, counting invalid ones.
        n.Count = request.Count > 0 ? request.Count : static_cast<int>(request.Items.size());
        n.Date = it.Pubdate;
        n.List = request.List;
        if (it.Kind == ItemKind::Bangumi) {
            // "series · episode", as the season answer names an episode.
            constexpr std::string_view sep = " · ";
            // The split happens at the first separator and only when the title does not start with
            // it: "Show · Ep 3" becomes title "Show" and part "Ep 3".
            if (auto at = t.Title.find(sep); at != std::string::npos && at > 0) {
                n.Title = t.Title.substr(0, at);
                n.Part = t.Title.substr(at + sep.size());
            }
        }
        t.Naming = n;
        // A video of one part whose content id the list gave needs no
        // look-up; any other is named once its parts are known.
        bool const complete = it.Kind == ItemKind::Bangumi || (it.CID > 0 && it.Parts == 1);
        if (complete) {
            OutputPath out = nameFor(base, rule, {t.Kind, t.Title, {}, {}, nameFieldsOf(t, t.QName)});
            t.SaveDir = out.Dir;
            t.FileName = out.FileName;
        } else {
            // `CID` is cleared, and the file name is only a placeholder from the sanitized title
            // until the part look-up names it properly.
            t.CID = 0;
            t.Pending = true;
            t.FirstPartOnly = request.FirstPartOnly;
            t.SaveDir = base;
            t.FileName = sanitize(t.Title) + std::string(videoExtension);
        }
        tasks.push_back(std::move(t));
    }
    // The count is whatever `AddMany` returned, which is what the outcome and the log report.
    outcome.Queued = static_cast<int>(queue.AddMany(std::move(tasks)).size());
    logf("[队列] 批量加入 {} 项，跳过 {} 项{}", outcome.Queued, outcome.Skipped,
         outcome.Invalid > 0 ? fmt::format("，{} 项缺少编号", outcome.Invalid) : std::string());
    return outcome;
}

Result<std::optional<std::vector<std::string>>> Core::refreshExtras(ExtrasRequest const& request) {
    VD_TRY(existingFile(request.Path));
    auto meta = library.lookup(request.Path);
    // Only files in the index can be matched back to their source.
    if (!meta) return fail("这个文件不在索引里，无法确定它对应哪个视频。补抓只对本工具下载的文件有效。");
    std::optional<Result<ParseResult>> parsed;
    // An episode is re-parsed by episode number; anything else by BV id. With neither, nothing is
    // parsed and the unknown-source error follows.
    if (meta->Kind == ItemKind::Bangumi && meta->EPID != 0)
        parsed = service.parseBangumi(meta->EPID);
    else if (!meta->BVID.empty())
        parsed = service.parseVideo(meta->BVID);
    constexpr char unknown[] = "无法确定这个视频的 aid/cid（来源可能已失效）";
    if (!parsed || !*parsed || (*parsed)->AID == 0 || (*parsed)->CID == 0) return fail(unknown);
    ParseResult const& found = **parsed;

    // The part the file holds, which of a video of several parts need not be
    // the first one the parse names: the recorded part, while the item still
    // has it.
    SideItem item;
    static_cast<ItemRef&>(item) = found;
    item.Cover = found.Cover;
    item.PubDate = found.PubDate;
    // When the file holds a part other than the one the parse selected, the ids come from that
    // part. If the part is gone, the call fails rather than fetching the wrong part's extras.
    if (meta->CID != 0 && meta->CID != found.CID) {
        auto part = std::find_if(found.Parts.begin(), found.Parts.end(),
                                 [&](PartItem const& p) { return p.CID == meta->CID; });
        if (part == found.Parts.end() || part->AID == 0) return fail(unknown);
        item.AID = part->AID;
        item.CID = part->CID;
        item.EPID = part->EPID;
        if (!part->Cover.empty()) item.Cover = part->Cover;
        if (part->PubDate != 0) item.PubDate = part->PubDate;
    }
    // Title, owner and duration come from the index, i.e. what the file was saved as, not the
    // fresh parse.
    item.Title = meta->Title;
    item.Owner = meta->Owner;
    item.Description = found.Description;
    item.Seconds = meta->Duration;
    // If the size cannot be read, width and height keep their defaults.
    if (auto size = mux::pictureSize(pathOf(request.Path))) std::tie(item.Width, item.Height) = *size;

    std::vector<std::string> written;
    auto results = downloadExtras(service, stemOf(request.Path), item,
                                  {request.WantDanmaku, request.WantSubtitle, request.WantCover, false}, sideSettings(),
                                  {}, defaultDownloadEnv(), &writeBehind, &written);
    // Files written here are flushed through the same write-behind queue as downloads.
    writeBehind.flushLater(std::move(written));
    return results;
}

LibResult Core::listLibrary() const {
    LibResult out = scanLibrary(settings.downloadRoot(), library);
    std::lock_guard lock(setAsideMu_);
    // Copied under the lock, since `recoverUnflushed` appends to it on the start path.
    out.Damaged = setAside_;
    return out;
}

UpdateCheck Core::checkUpdateNow() {
    std::string address = updateAddress(settings.settings().UpdateURL);
    // Runs on the caller's thread, unlike the detached check in `start`.
    update.check(address);
    return {update.snapshot(), std::move(address)};
}

Result<void> Core::openFolder(std::string dir) {
    if (dir.find('\0') != std::string::npos) return fail("打开目录失败: 路径含有 NUL 字符");
    // The NUL check comes before the fallback, and an empty path opens the download root.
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
    // The fallback opens the parent folder, or "." when the path has no parent part.
    std::string folder = textOf(pathOf(path).parent_path());
    if (folder.empty()) folder = ".";
    if (auto opened = platform::openFolder(folder); !opened) return fail("打开失败: " + opened.error().text());
    // The page can tell from this string that only the folder was opened.
    return std::string("folder-fallback");
}

Result<void> Core::openFile(std::string const& path) {
    VD_TRY(existingFile(path));
    if (auto opened = platform::openFile(path); !opened) return fail("打开失败: " + opened.error().text());
    return {};
}

Result<std::optional<std::string>> Core::chooseDownloadRoot() {
    auto chosen = chooseFolder("选择下载根目录", settings.downloadRoot());
    // Only failure to open the dialog is an error; the chosen value is passed on unchanged.
    if (!chosen) return fail("无法打开文件夹选择框: " + chosen.error().text());
    return chosen;
}

std::shared_ptr<std::atomic<bool>> ParseCancels::begin(std::string const& key) {
    // A rejected key gets a fresh flag nobody else can reach, so the parse runs but cannot be
    // cancelled.
    if (key.empty() || key.size() > maxKeyBytes) return std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    // A flag stored by an earlier `cancel` is handed out, so the parse sees the cancel at once.
    if (auto it = flags_.find(key); it != flags_.end()) return it->second;  // called off before it began
    // With the map full and no room freed, the parse gets an unregistered flag, as for a rejected
    // key.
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
        // A cancel for a key with no parse yet stores a set flag, so a `begin` arriving later
        // finds it.
        if (flags_.size() >= maxKeys && !makeRoom()) return;
        it = flags_.emplace(key, std::make_shared<std::atomic<bool>>(false)).first;
    }
    it->second->store(true);
}

bool ParseCancels::makeRoom() {
    // A use count of 1 means only the map holds the flag: no parse has it, including pre-set
    // cancels nobody began. Those entries are removed.
    std::erase_if(flags_, [](auto const& entry) { return entry.second.use_count() == 1; });
    // Returns whether at least one slot is free now.
    return flags_.size() < maxKeys;
}

void Core::queueFinished(int saved, int failed) {
    std::string text = fmt::format("已保存 {} 个", saved);
    // For example, 3 saved and 0 failed gives only the saved clause.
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
