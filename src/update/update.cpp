#include "update/update.h"

#include <mutex>

#include <curl/curl.h>

#include "settings/settings.h"

namespace vd {
namespace {

std::mutex updateMu;
UpdateSnapshot updateState;

}  // namespace

UpdateSnapshot updateSnapshot() {
    std::lock_guard lock(updateMu);
    return updateState;
}

void setUpdateState(bool tried, std::string err, std::optional<updateInfo> info) {
    std::lock_guard lock(updateMu);
    updateState = UpdateSnapshot{tried, std::move(err), std::move(info)};
}

std::string siteURL() {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, defaultUpdateURL().c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, 0);
        if (scheme && host && *host)
            out = std::string(scheme) + "://" + host + (port ? std::string(":") + port : "") + "/";
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return out;
}

}  // namespace vd
