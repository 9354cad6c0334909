// What the running program knows and owns, made once by the entry routine
// and handed to the API handlers (and built afresh by each test that needs
// one): the network client, the service client, the library index, the
// download queue, the state of the update check, and logging in.
#pragma once

#include <string>

#include "library/library.h"
#include "login/login.h"
#include "net/net.h"
#include "service/service.h"
#include "task/task.h"
#include "update/update.h"

namespace vd {

struct CoreOptions {
    std::string serviceBase;  // empty: the real service
};

class Core {
public:
    explicit Core(CoreOptions const& options);
    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;

    net::Client net;
    ServiceClient service;
    LibraryIndex library;
    UpdateChecker update;
    taskManager queue;
    // Last, so that it goes first: its checker thread uses the service.
    Login login;

    // Runs the update check against the configured address.
    void checkUpdate();
};

}  // namespace vd
