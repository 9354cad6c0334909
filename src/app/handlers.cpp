// The API handlers: each decodes its request, makes one call of the core
// and encodes the answer.
#include "app/server.h"
#include "core/core.h"

namespace vd::api {
namespace {

// Each request struct below pairs with a decodeFields overload that binds one JSON key to its one
// field; the handlers hand the struct to decodeBody and read the field only after decodeBody
// returns true.
struct CookieRequest {
    std::string Cookie;
};

// The result of field(...).result() is the outcome of reading the "cookie" key, so a failure there
// becomes the failure decodeBody reports.
[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, CookieRequest& c) {
    return r.field("cookie", c.Cookie).result();
}

struct ProxyTestRequest {
    std::string Proxy;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ProxyTestRequest& p) {
    return r.field("proxy", p.Proxy).result();
}

struct ParseCancelRequest {
    std::string Key;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, ParseCancelRequest& c) {
    return r.field("key", c.Key).result();
}

// Shared by the cancel, pause, resume, retry and remove routes, which all name a task by its "id".
struct TaskRef {
    std::string ID;
};

[[maybe_unused]] Result<void> decodeFields(json::ObjectReader& r, TaskRef& t) {
    return r.field("id", t.ID).result();
}

// Null when the check produced no update information; both the status answer and the update-check
// answer use this.
Value toJSON(std::optional<updateInfo> const& info) {
    return info ? vd::toJSON(*info) : Value(nullptr);
}

// Flattens the status into the one flat object the page reads: the Configured settings become
// top-level keys beside the paths and update state, and "account" is null when there is no
// logged-in account.
Value toJSON(Status const& s) {
    Value d = Value::object();
    d["version"] = appVersion;
    d["hasCookie"] = s.HasCookie;
    d["cookieSaved"] = s.CookieSaved;
    d["remember"] = s.Configured.RememberCookie;
    d["notifyDone"] = s.Configured.NotifyDone;
    d["rootDir"] = s.Root;
    d["updateUrl"] = s.UpdateAddress;
    d["updateTried"] = s.Update.tried;
    d["updateErr"] = s.Update.err;
    d["update"] = toJSON(s.Update.info);
    d["configPath"] = s.ConfigPath;
    d["cookiePath"] = s.CookiePath;
    d["exePath"] = s.ExePath;
    d["siteUrl"] = s.SiteURL;
    d["account"] = s.LoggedIn ? vd::toJSON(*s.LoggedIn) : Value(nullptr);
    d["codecOrder"] = s.Configured.CodecOrder;
    d["audioPreference"] = s.Configured.AudioPreference;
    d["maxSpeed"] = s.Configured.MaxSpeed;
    d["nameTemplate"] = s.Configured.NameTemplate;
    d["listFolders"] = s.Configured.ListFolders;
    d["subtitleLangs"] = s.Configured.SubtitleLangs;
    d["subtitleAI"] = s.Configured.SubtitleAI;
    d["danmakuFormats"] = s.Configured.DanmakuFormats;
    d["danmakuScrollTime"] = s.Configured.DanmakuScrollTime;
    d["danmakuFixedTime"] = s.Configured.DanmakuFixedTime;
    d["danmakuOpacity"] = s.Configured.DanmakuOpacity;
    d["danmakuOverflow"] = s.Configured.DanmakuOverflow;
    d["embedTags"] = s.Configured.EmbedTags;
    d["writeNfo"] = s.Configured.WriteNfo;
    d["loginKeepAlive"] = vd::toJSON(s.Renewal);
    d["proxy"] = s.Proxy;
    d["proxyPasswordSaved"] = s.ProxyPasswordSaved;
    // Stays an empty object when s.Words is null, so "platform" always holds an object rather than
    // null.
    Value words = Value::object();
    if (s.Words)
        platform::eachPlatformText(*s.Words,
                                   [&](char const* key, std::string_view text) { words[key] = std::string(text); });
    d["platform"] = std::move(words);
    return d;
}

// A warning is a success that carries its text; empty: a plain success.
void okOrWarn(Response& res, std::string const& warning) {
    // res.warn answers ok:true with the text under data.warn, so the page sees a success either
    // way.
    if (!warning.empty()) return res.warn(warning);
    res.ok();
}

// No failure path: core.status() returns a value directly.
void handleStatus(Core& core, Request const&, Response& res) {
    res.ok(toJSON(core.status()));
}

void handleConfig(Core& core, Request const& req, Response& res) {
    SettingsChange in;
    // On false nothing more is written here, so the answer is whatever decodeBody put into res.
    if (!decodeBody(req, res, in)) return;
    auto applied = core.configure(in);
    if (!applied) return res.fail(applied.error());
    okOrWarn(res, *applied);
}

void handleCookie(Core& core, Request const& req, Response& res) {
    CookieRequest in;
    if (!decodeBody(req, res, in)) return;
    auto applied = core.applyCookie(in.Cookie);
    if (!applied) return res.fail(applied.error());
    okOrWarn(res, *applied);
}

// Tries the proxy typed on the page, before it is saved.
void handleProxyTest(Core& core, Request const& req, Response& res) {
    ProxyTestRequest in;
    if (!decodeBody(req, res, in)) return;
    auto tested = core.testProxy(in.Proxy);
    // Passes only the text, so this answer never gets the "hint" field that the Error overload of
    // fail adds.
    if (!tested) return res.fail(tested.error().text());
    res.ok(Value{{"message", *tested}});
}

void handleLoginQr(Core& core, Request const&, Response& res) {
    auto started = core.login.startQr();
    if (!started) return res.fail(started.error());
    // The key is what the page later sends to the poll route as ?key=.
    res.ok(Value{{"key", started->Key}, {"url", started->URL}, {"image", started->Image}});
}

void handleLoginQrPoll(Core& core, Request const& req, Response& res) {
    // A missing "key" parameter arrives as an empty string, since Request::query returns one for
    // absent names.
    auto polled = core.login.pollQr(req.query("key"));
    if (!polled) return res.fail(polled.error());
    Value d{{"state", std::string(toString(polled->State))}, {"message", polled->Message}};
    // The "warn" field appears only when the poll produced a warning.
    if (!polled->Warning.empty()) d["warn"] = polled->Warning;
    res.ok(std::move(d));
}

void handleLoginCheck(Core& core, Request const&, Response& res) {
    auto checked = core.login.check();
    if (!checked) return res.fail(checked.error());
    // checked wraps an optional account: the route fails on an error, answers null when the inner
    // value is empty, and otherwise answers the account.
    res.ok(*checked ? vd::toJSON(**checked) : Value(nullptr));
}

void handleParse(Core& core, Request const& req, Response& res) {
    // Both the url and the caller's key come from the query; the same key later serves the
    // progress and cancel routes.
    auto parsed = core.parseForPage(req.query("url"), req.query("key"));
    if (!parsed) return res.fail(parsed.error());
    res.ok(vd::toJSON(*parsed));
}

// How far the list read under `key` has come; null when none is under way.
void handleParseProgress(Core& core, Request const& req, Response& res) {
    auto count = core.progress.get(req.query("key"));
    // No count is a success carrying null, not a failure, so the page can poll before or after a
    // parse without errors.
    if (!count) return res.ok(Value(nullptr));
    res.ok(Value{{"read", count->Read}, {"total", count->Total}});
}

// Calls off the parse the page started under `key`; it answers "解析已取消".
void handleParseCancel(Core& core, Request const& req, Response& res) {
    ParseCancelRequest in;
    if (!decodeBody(req, res, in)) return;
    // The cancel returns nothing checked here, so the route answers a plain success even for an
    // unknown or empty key.
    core.parses.cancel(in.Key);
    res.ok();
}

void handleDownload(Core& core, Request const& req, Response& res) {
    DownloadRequest in;
    if (!decodeBody(req, res, in)) return;
    auto queued = core.submitDownload(std::move(in));
    if (!queued) return res.fail(queued.error());
    res.ok(vd::toJSON(*queued));
}

void handleDownloadBatch(Core& core, Request const& req, Response& res) {
    BatchRequest in;
    if (!decodeBody(req, res, in)) return;
    auto queued = core.submitBatch(std::move(in));
    if (!queued) return res.fail(queued.error().text());
    // The three counts are reported as they come back from submitBatch; invalid entries do not
    // fail the whole batch.
    res.ok(Value{{"queued", queued->Queued}, {"skipped", queued->Skipped}, {"invalid", queued->Invalid}});
}

void handleTaskCancel(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    // The if-initializer keeps done scoped to the check; a failure stops before res.ok().
    if (auto done = core.queue.Cancel(in.ID); !done) return res.fail(done.error());
    res.ok();
}

void handleTaskPause(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    if (auto done = core.queue.Pause(in.ID); !done) return res.fail(done.error());
    res.ok();
}

void handleTaskResume(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    if (auto done = core.queue.ResumeTask(in.ID); !done) return res.fail(done.error());
    res.ok();
}

void handleTaskRetry(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    // Unlike the other task routes, retry answers with the task it returns.
    auto again = core.queue.Retry(in.ID);
    if (!again) return res.fail(again.error());
    res.ok(vd::toJSON(*again));
}

void handleTaskRemove(Core& core, Request const& req, Response& res) {
    TaskRef in;
    if (!decodeBody(req, res, in)) return;
    if (auto done = core.queue.Remove(in.ID); !done) return res.fail(done.error());
    res.ok();
}

// The plain form answers every task; "?since=R" only what changed after
// revision R: {revision, full, tasks, removed}.
void handleTasks(Core& core, Request const& req, Response& res) {
    // A missing and an empty "since" both fall into the plain form.
    std::string const since = req.query("since");
    if (since.empty()) {
        Value list = Value::array();
        for (auto const& t : core.queue.List()) list.push_back(vd::toJSON(t));
        return res.ok(std::move(list));
    }
    // Accepts digits only; an empty string yields 0, and any other character fails. The guard
    // refuses a digit whenever n exceeds 1844674407370955160, so n*10+9 can never wrap; "123"
    // steps 1, 12, 123.
    auto revision = [](std::string const& text) -> std::optional<std::uint64_t> {
        std::uint64_t n = 0;
        for (char c : text) {
            if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return n;
    };
    auto const from = revision(since);
    // A missing "after" parses as 0, so "?since=5" alone is the first page of changes after
    // revision 5.
    auto const after = revision(req.query("after"));
    if (!from || !after) return res.fail("since 必须是修订号");
    // Each answer stays small whatever came in at once (a batch of
    // thousands): the tasks changed first, up to a budget of bytes, and
    // "more" with the revision to go on after.
    constexpr std::size_t pageTasks = 64;
    constexpr std::size_t pageBytes = 12 * 1024;
    // The queue is given both revisions and pageTasks; what it returns is cut further by the byte
    // budget below.
    TaskChanges changes = core.queue.Changes(*from, *after, pageTasks);
    std::vector<std::pair<std::uint64_t, Value>> page;
    // Ascending Rev means the byte budget keeps the earliest changes, and Next can mark where the
    // kept run ends.
    std::ranges::sort(changes.Tasks, {}, &Task::Rev);
    std::size_t bytes = 0;
    for (auto const& t : changes.Tasks) {
        Value v = vd::toJSON(t);
        std::size_t const size = v.dump().size();
        // The first task is always kept, even one over 12 KiB, so a page is never empty. With
        // tasks of 5000 bytes the first two make 10000, the third would reach 15000 > 12288, so
        // the page stops at two with Next at the second's Rev.
        if (!page.empty() && bytes + size > pageBytes) {
            changes.More = true;
            // A cut page carries no "order" field.
            changes.Order.reset();
            break;
        }
        bytes += size;
        // Updated for every kept task, so it ends at the Rev of the last one sent.
        changes.Next = t.Rev;
        page.emplace_back(t.Seq, std::move(v));
    }
    // Newest first, as the whole list is.
    std::ranges::sort(page, std::greater<>{}, [](auto const& p) { return p.first; });
    Value tasks = Value::array();
    for (auto& [seq, v] : page) tasks.push_back(std::move(v));
    Value out{{"revision", changes.Revision},
              {"full", changes.Full},
              {"tasks", std::move(tasks)},
              {"removed", changes.Removed}};
    // "order" is sent only when the queue supplied one and the page was not cut.
    if (changes.Order) out["order"] = *changes.Order;
    if (changes.More) {
        out["more"] = true;
        // next is the Rev of the last task in this page.
        out["next"] = changes.Next;
    }
    res.ok(std::move(out));
}

void handleQueue(Core& core, Request const&, Response& res) {
    QueuePause p = core.queue.pauseState();
    // Reports the pause state as the queue holds it: whether paused, the reason text, and until.
    res.ok(Value{{"paused", p.Paused}, {"reason", p.Reason}, {"until", p.Until}});
}

void handleQueuePause(Core& core, Request const&, Response& res) {
    // Pauses every task with a fixed reason string.
    core.queue.pauseAll("已暂停");
    res.ok();
}

void handleQueueResume(Core& core, Request const&, Response& res) {
    core.queue.resume();
    res.ok();
}

void handleTasksClear(Core& core, Request const&, Response& res) {
    // Answers how many finished tasks were cleared.
    res.ok(Value{{"removed", core.queue.ClearFinished()}});
}

void handleLibrary(Core& core, Request const&, Response& res) {
    res.ok(vd::toJSON(core.listLibrary()));
}

void handleExtras(Core& core, Request const& req, Response& res) {
    ExtrasRequest in;
    if (!decodeBody(req, res, in)) return;
    auto results = core.refreshExtras(in);
    if (!results) return res.fail(results.error());
    // Stays null when refreshExtras returned no list; otherwise each result is appended in order.
    Value list = nullptr;
    if (*results)
        for (auto const& r : **results) list.push_back(r);
    res.ok(Value{{"results", std::move(list)}});
}

void handleUpdateCheck(Core& core, Request const&, Response& res) {
    // The check cannot fail this route: any error travels inside a success as "err", beside the
    // address checked.
    UpdateCheck checked = core.checkUpdateNow();
    res.ok(Value{{"update", toJSON(checked.Outcome.info)}, {"err", checked.Outcome.err}, {"url", checked.Address}});
}

void handleOpenDir(Core& core, Request const& req, Response& res) {
    // A missing "dir" is passed on as an empty string.
    if (auto opened = core.openFolder(req.query("dir")); !opened) return res.fail(opened.error());
    res.ok();
}

// Blocks until the user has answered the chooser, as the page's request does.
void handleChooseDir(Core& core, Request const&, Response& res) {
    auto chosen = core.chooseDownloadRoot();
    if (!chosen) return res.fail(chosen.error());
    // A cancelled chooser is still a success: path "" with cancelled true.
    res.ok(Value{{"path", chosen->value_or("")}, {"cancelled", !chosen->has_value()}});
}

void handleReveal(Core& core, Request const& req, Response& res) {
    auto shown = core.reveal(req.query("path"));
    if (!shown) return res.fail(shown.error());
    // Answers the string reveal returned, under "method".
    res.ok(Value{{"method", *shown}});
}

void handleOpenFile(Core& core, Request const& req, Response& res) {
    if (auto opened = core.openFile(req.query("path")); !opened) return res.fail(opened.error());
    res.ok();
}

}  // namespace

// Server stores these in a map with emplace, which keeps the first entry for a path, so each path
// must be unique. The two flags fill Route's fields in declaration order; status and cookie are
// the only routes whose second flag is false.
std::vector<Route> apiRoutes(Core& core) {
    using Fn = void (*)(Core&, Request const&, Response&);
    // Turns each plain function into a Handler that holds core by reference, so core must outlive
    // every route returned.
    auto on = [&core](Fn f) { return [&core, f](Request const& req, Response& res) { f(core, req, res); }; };
    return {
        {"/api/status", on(handleStatus), false, false},
        {"/api/cookie", on(handleCookie), true, false},
        {"/api/parse", on(handleParse), false, true},
        {"/api/parse/cancel", on(handleParseCancel), true, true},
        {"/api/parse/progress", on(handleParseProgress), false, true},
        {"/api/download", on(handleDownload), true, true},
        {"/api/download/batch", on(handleDownloadBatch), true, true},
        {"/api/tasks", on(handleTasks), false, true},
        {"/api/tasks/clear", on(handleTasksClear), true, true},
        {"/api/tasks/cancel", on(handleTaskCancel), true, true},
        {"/api/tasks/retry", on(handleTaskRetry), true, true},
        {"/api/tasks/pause", on(handleTaskPause), true, true},
        {"/api/tasks/resume", on(handleTaskResume), true, true},
        {"/api/tasks/remove", on(handleTaskRemove), true, true},
        {"/api/queue", on(handleQueue), false, true},
        {"/api/queue/pause", on(handleQueuePause), true, true},
        {"/api/queue/resume", on(handleQueueResume), true, true},
        {"/api/library", on(handleLibrary), false, true},
        {"/api/extras", on(handleExtras), true, true},
        {"/api/config", on(handleConfig), true, true},
        {"/api/proxy/test", on(handleProxyTest), true, true},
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
