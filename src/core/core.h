// What the running program knows and owns, made once by the entry routine
// and handed to the API handlers (and built afresh by each test that needs
// one): the settings and login, the network client, the service client, the
// library index, the download queue, the state of the update check, and
// logging in.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "library/library.h"
#include "login/login.h"
#include "net/net.h"
#include "service/service.h"
#include "settings/settings.h"
#include "task/task.h"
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

struct CoreOptions {
    std::string serviceBase;  // empty: the real service
    std::string configDir;    // empty: the user's configuration folder
};

class Core {
public:
    explicit Core(CoreOptions const& options);
    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;

    Settings settings;
    net::Client net;
    ServiceClient service;
    LibraryIndex library;
    UpdateChecker update;
    taskManager queue;
    ParseCancels parses;
    // The desktop's folder chooser (title, folder to open in): the folder
    // chosen, or nullopt when the user cancelled. Tests put their own here.
    std::function<Result<std::optional<std::string>>(std::string const&, std::string const&)> chooseFolder;
    // Last, so that it goes first: its checker thread uses the service.
    Login login;

    // Runs the update check against the configured address.
    void checkUpdate();

private:
    // Tells the desktop that the queue has run dry, when the settings ask so.
    void queueFinished(int saved, int failed);
};

}  // namespace vd
