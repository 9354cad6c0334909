// What the running program knows and owns, made once by the entry routine
// and handed to the API handlers (and built afresh by each test that needs
// one): the settings and login, the network client, the service client, the
// library index, the download queue, the state of the update check, and
// logging in.
#pragma once

#include <functional>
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
