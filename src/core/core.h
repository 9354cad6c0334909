// What the running program knows and owns, made once by the entry routine
// and handed to the API handlers (and built afresh by each test that needs
// one): the settings and login, the network and service clients, the
// library index, the download queue with its pipeline and store, the state
// of the update check, and logging in. Its methods are the program's use
// cases, one for each thing the page asks; the handlers only translate
// between HTTP and these.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/library.h"
#include "library/write_behind.h"
#include "login/login.h"
#include "net/net.h"
#include "platform/platform.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/pipeline.h"
#include "task/queue.h"
#include "task/store.h"
#include "task/stream_folder.h"
#include "update/update.h"

namespace vd {

// The parses under way that the page may call off, each under a key the
// page chose. A call-off that comes before its parse has begun is kept, so
// that the parse starts called off. Keys are short and few: beyond the
// limits a parse simply cannot be called off.
class ParseCancels {
public:
    static constexpr std::size_t maxKeys = 64;
    static constexpr std::size_t maxKeyBytes = 64;

    // The flag for the parse under `key`, registered until end(); a flag of
    // its own, never set, for an empty or unusable key.
    [[nodiscard]] std::shared_ptr<std::atomic<bool>> begin(std::string const& key);
    void end(std::string const& key, std::shared_ptr<std::atomic<bool>> const& flag);
    void cancel(std::string const& key);

private:
    // Called with mu_ held: room for one more key, made by dropping the
    // call-offs no parse holds.
    [[nodiscard]] bool makeRoom();

    std::mutex mu_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

// How far the list reads under way have come, each under the key of its
// parse, for the page to show while it waits ("已读取 120 / 599"). Keys as
// for ParseCancels; beyond the limits a read simply shows no progress.
class ParseProgress {
public:
    struct Count {
        std::size_t Read = 0;
        std::int64_t Total = 0;  // what the service says the list holds; 0: not said
    };
    void set(std::string const& key, Count count);
    void end(std::string const& key);
    [[nodiscard]] std::optional<Count> get(std::string const& key) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, Count> counts_;
};

// What a parse found: one item (a video, an episode, a season) or a list.
struct ParseAnswer {
    std::optional<ParseResult> Item;
    std::optional<ListResult> List;
};
[[nodiscard]] json::Value toJSON(ParseAnswer const& a);

// One entry of a list the page queues, as the list answer gave it.
struct BatchItem : ItemRef {
    std::string Title;
    int Parts = 0;  // 0: not known
    std::string Owner;
    std::string Cover;
    std::int64_t Duration = 0;
    std::int64_t Pubdate = 0;
    int Ordinal = 0;  // its place in the list, from 1
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, BatchItem& b);

// A list's entries queued at once, with one tier ("best up to"), the
// extras and whether only each video's first part is wanted.
struct BatchRequest {
    std::string ListKind;  // as the list answer named it; "links" has no folder of its own
    std::string List;      // the list's title
    int Count = 0;         // how many entries the list has: the width of {ordinal}
    std::int64_t QN = 0;
    std::string QName;
    bool FirstPartOnly = false;
    bool WantDanmaku = false;
    bool WantCover = false;
    std::string Codec;
    std::string Audio;
    bool AudioOnly = false;
    std::vector<BatchItem> Items;
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, BatchRequest& b);

// What became of a batch: queued, skipped (already waiting, or held in the
// library at that tier) and refused (an entry without usable ids).
struct BatchOutcome {
    int Queued = 0;
    int Skipped = 0;
    int Invalid = 0;
};

// What the queue view says while the service's throttling holds the queue.
inline constexpr char queueThrottledText[] = "服务限流，队列暂停 1 分钟";

struct CoreOptions {
    std::string serviceBase;  // empty: the real service
    std::string configDir;    // empty: the user's configuration folder
};

// What the status answer tells the page.
struct Status {
    Config Configured;
    std::string Root;  // the download root in force, cleaned
    bool HasCookie = false;
    bool CookieSaved = false;
    std::string UpdateAddress;
    UpdateSnapshot Update;
    std::string ConfigPath;
    std::string CookiePath;
    std::string ExePath;
    std::string SiteURL;
    std::optional<Account> LoggedIn;
    KeepAlive Renewal;
    platform::PlatformTexts const* Words = nullptr;
    std::string Proxy;  // Proxy::shown(): the password masked
    bool ProxyPasswordSaved = false;
};

// A download the page asks for: one part of a parsed item.
struct DownloadRequest {
    Task Item;
    std::string SubDir;     // the collection folder; not kept
    bool KeepBoth = false;  // a copy at another tier is kept: the name says the tier
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, DownloadRequest& d);

// Side files fetched again for a file of the library.
struct ExtrasRequest {
    std::string Path;
    bool WantDanmaku = false;
    bool WantCover = false;
    bool WantSubtitle = false;
};
[[nodiscard]] Result<void> decodeFields(json::ObjectReader& r, ExtrasRequest& e);

// The update check run at the user's request, and the address it asked.
struct UpdateCheck {
    UpdateSnapshot Outcome;
    std::string Address;
};

class Core {
public:
    explicit Core(CoreOptions const& options);
    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;

    // Everything the program does once before it serves: the settings and
    // a remembered login, the library index (loaded in the background), the
    // kept queue with its streams (in `streamBase`, empty: the user's cache
    // folder), the update check and the account check (in the background).
    // Fails when no stream folder can be made.
    [[nodiscard]] Result<void> start(std::string streamBase = {});

    [[nodiscard]] Status status() const;
    // Changes and stores settings: a warning (empty: none), or the refusal.
    [[nodiscard]] Result<std::string> configure(SettingsChange const& change);
    // Puts a pasted cookie in force and starts checking whom it logs in as;
    // a warning (empty: none) when it could not be stored. A cookie the
    // service does not take is refused ("Cookie 无效或已过期") and the login
    // in force stays; so it does when a working login is in force and the
    // new cookie cannot be checked.
    [[nodiscard]] Result<std::string> applyCookie(std::string_view pasted);
    // Asks the service's nav through the proxy typed in `text` (not yet
    // saved; "***" as its password stands for the stored one): what worked,
    // in words ("代理可用…"), or the refusal of the text, or what failed.
    [[nodiscard]] Result<std::string> testProxy(std::string_view text);

    // A pasted link parsed for the page: the item with its tiers, the folder
    // it would be saved in and the parts already saved. `key` names the
    // parse so that the page can call it off ("解析已取消").
    // A list (or several links) answers as a list, read one at a time at
    // the list pacing, its progress under `key` in `progress`.
    [[nodiscard]] Result<ParseAnswer> parseForPage(std::string_view text, std::string const& key);
    // Queues one part: refuses a request without ids, names the task's file
    // under the download root and hands it to the queue.
    [[nodiscard]] Result<Task> submitDownload(DownloadRequest request);
    // Queues the entries of a list in one go; those whose parts the list did
    // not detail are looked up by the worker when it comes to them.
    [[nodiscard]] Result<BatchOutcome> submitBatch(BatchRequest request);
    // The naming rule of the settings in force (a template that does not
    // pass the check, from a hand-edited file, counts as none).
    [[nodiscard]] NamingRule namingRule() const;
    // Fetches danmaku, subtitles and cover again for a file the index knows
    // (the danmaku in every format the settings name).
    [[nodiscard]] Result<std::optional<std::vector<std::string>>> refreshExtras(ExtrasRequest const& request);

    [[nodiscard]] LibResult listLibrary() const;
    // Waits until what finished downloads left to the background (the files
    // on the disk, the index's file, stream files removed) is done: before
    // the program ends on purpose.
    void finishWrites();
    [[nodiscard]] UpdateCheck checkUpdateNow();

    // Desktop actions on the user's files. `dir` empty: the download root,
    // made when missing.
    [[nodiscard]] Result<void> openFolder(std::string dir);
    // The file shown in its folder: how ("shell"), or "folder-fallback"
    // when only its folder could be opened.
    [[nodiscard]] Result<std::string> reveal(std::string const& path);
    [[nodiscard]] Result<void> openFile(std::string const& path);
    // The desktop's folder chooser, opened in the download root: the folder
    // chosen, or nullopt when the user cancelled.
    [[nodiscard]] Result<std::optional<std::string>> chooseDownloadRoot();

    Settings settings;
    net::Client net;
    ServiceClient service;
    // Before the index and the queue, so that it goes after them: both hand
    // it work until they end.
    WriteBehind writeBehind;
    LibraryIndex library;
    UpdateChecker update;
    StreamFolder streams;
    QueueStore store;
    Pipeline pipeline;
    TaskQueue queue;
    ParseCancels parses;
    ParseProgress progress;
    // The desktop's folder chooser (title, folder to open in): the folder
    // chosen, or nullopt when the user cancelled. Tests put their own here.
    std::function<Result<std::optional<std::string>>(std::string const&, std::string const&)> chooseFolder;
    // Last, so that it goes first: its checker thread uses the service.
    Login login;

private:
    // What the settings say of codecs and sound.
    [[nodiscard]] StreamPrefs streamPrefs() const;
    // What the settings say of the files beside a video.
    [[nodiscard]] SideSettings sideSettings() const;
    // Takes back the kept queue, with the streams its tasks had begun.
    void restoreQueue();
    // Checks the files an earlier run finished but did not see on the disk:
    // one a power loss cut short is set aside and loses its index record.
    void recoverUnflushed();
    // Flags the parts of `result` that are saved already.
    void markSaved(ParseResult& result, std::string const& root) const;
    // Flags the entries of a list that are saved already.
    void markSaved(ListResult& list) const;
    // One link parsed: an item, or a list read under the list lock.
    [[nodiscard]] Result<ParseAnswer> parseLink(LinkTarget link, std::string const& key,
                                                std::atomic<bool> const* cancel);
    // Waits for the list lock (one list read at a time); false when called
    // off meanwhile.
    [[nodiscard]] std::unique_lock<std::timed_mutex> listTurn(std::atomic<bool> const* cancel);

    std::timed_mutex listMu_;
    // Logs that the queue has run dry, and tells the desktop when the
    // settings ask so.
    void queueFinished(int saved, int failed);
    // Hands the settings' proxy to the network client and logs it (masked).
    void applyProxy();
    // With -service-base only: the certificates of config.json's testCaFile
    // trusted beside the system's.
    void trustTestCa();

    std::string const serviceBase_;
    mutable std::mutex setAsideMu_;
    std::vector<SetAside> setAside_;  // found by recoverUnflushed, shown with the library
};

}  // namespace vd
