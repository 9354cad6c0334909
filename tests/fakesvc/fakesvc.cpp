// A stand-in for the video service, for tests. It answers the service's API
// endpoints from a catalogue of items (answers shaped like the real ones),
// records every request it gets, and misbehaves on demand.
//
//   fakesvc [--port N] [--catalogue DIR]     prints "PORT <n>" once listening
//
// Control endpoints (not part of the service):
//   GET  /__requests   the recorded requests, oldest first, as JSON (this
//                      HTTP library percent-decodes header values on the way in)
//   POST /__reset      forgets the requests and every fault
//   POST /__fault      {"path": P, ...}: from now on P answers with
//                      "status" + "body" (raw), or "code" + "message" (a
//                      refusal), or "hugeBytes" (a valid JSON answer of that
//                      size), or "redirect" (a 302 to that address), after
//                      "delayMs"; "stallBodyMs" sends the headers and half a
//                      body, then stalls.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;

Json loadJson(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "fakesvc: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return Json::parse(ss.str());
}

// The items the fake knows, keyed as the service's endpoints look them up.
struct Catalogue {
    std::map<std::string, Json> views;          // bvid -> video information answer
    std::map<std::string, Json> videoPlayurls;  // "aid/cid" -> playurl answer
    std::map<std::int64_t, Json> seasons;       // episode id -> season answer
    std::map<std::int64_t, Json> pgcPlayurls;   // episode id -> series playurl answer

    void load(std::string const& dir) {
        Json dash = loadJson(dir + "/playurl_dash.json");
        for (char const* f : {"/view.json", "/view_single.json"}) {
            Json view = loadJson(dir + f);
            auto const& d = view["data"];
            for (auto const& page : d["pages"])
                videoPlayurls[key(d["aid"].get<std::int64_t>(), page["cid"].get<std::int64_t>())] = dash;
            views[d["bvid"].get<std::string>()] = std::move(view);
        }
        Json season = loadJson(dir + "/season.json");
        Json pgc = loadJson(dir + "/pgc_playurl.json");
        Json preview = loadJson(dir + "/pgc_playurl_preview.json");
        for (auto const& ep : season["result"]["episodes"]) {
            auto id = ep["ep_id"].get<std::int64_t>();
            seasons[id] = season;
            // The member-only episode is offered as a preview only.
            pgcPlayurls[id] = ep["badge"] == "会员" ? preview : pgc;
        }
        // Side episodes (trailers, extras) belong to the season without
        // being among its episodes.
        for (auto const& section : season["result"]["section"])
            for (auto const& ep : section["episodes"]) seasons[ep["ep_id"].get<std::int64_t>()] = season;
    }

    static std::string key(std::int64_t aid, std::int64_t cid) {
        return std::to_string(aid) + "/" + std::to_string(cid);
    }

    // The service reads the "BV" prefix in any case; the rest is exact.
    Json const* view(std::string const& bvid) const {
        for (auto const& [id, answer] : views)
            if (bvid.size() == id.size() && bvid.size() > 2 && (bvid[0] | 0x20) == 'b' && (bvid[1] | 0x20) == 'v' &&
                bvid.compare(2, std::string::npos, id, 2) == 0)
                return &answer;
        return nullptr;
    }
};

struct Fault {
    std::optional<int> status;
    std::string body = "{}";
    std::optional<std::int64_t> code;
    std::string message;
    std::int64_t hugeBytes = 0;
    std::string redirect;
    int delayMs = 0;
    int stallBodyMs = 0;
};

std::mutex mu;
Json requestLog = Json::array();
std::map<std::string, Fault> faults;
Catalogue catalogue;

void sendJson(httplib::Response& res, Json const& body) {
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

std::int64_t queryInt(httplib::Request const& req, char const* name) {
    try {
        return std::stoll(req.get_param_value(name));
    } catch (...) {
        return 0;
    }
}

using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;

struct Route {
    std::string path;
    Handler handler;
};

// The service's endpoints. Later additions (media files, comments, covers)
// go here as further rows.
std::vector<Route> serviceRoutes() {
    return {
        {"/x/web-interface/view",
         [](auto const& req, auto& res) {
             if (Json const* v = catalogue.view(req.get_param_value("bvid"))) return sendJson(res, *v);
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}, {"ttl", 1}});
         }},
        {"/x/player/playurl",
         [](auto const& req, auto& res) {
             auto it = catalogue.videoPlayurls.find(Catalogue::key(queryInt(req, "avid"), queryInt(req, "cid")));
             if (it != catalogue.videoPlayurls.end()) return sendJson(res, it->second);
             sendJson(res, {{"code", -400}, {"message", "请求错误"}, {"ttl", 1}, {"data", nullptr}});
         }},
        {"/pgc/view/web/season",
         [](auto const& req, auto& res) {
             auto it = catalogue.seasons.find(queryInt(req, "ep_id"));
             if (it != catalogue.seasons.end()) return sendJson(res, it->second);
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}});
         }},
        {"/pgc/player/web/playurl",
         [](auto const& req, auto& res) {
             auto it = catalogue.pgcPlayurls.find(queryInt(req, "ep_id"));
             if (it != catalogue.pgcPlayurls.end()) return sendJson(res, it->second);
             sendJson(res, {{"code", -404}, {"message", "啥都木有"}});
         }},
    };
}

void record(httplib::Request const& req) {
    Json headers = Json::object();
    for (auto const& [name, value] : req.headers) {
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        headers[name] = headers.contains(name) ? headers[name].get<std::string>() + ", " + value : value;
    }
    Json params = Json::object();
    for (auto const& [name, value] : req.params) params[name] = value;
    Json entry = {{"method", req.method}, {"path", req.path},   {"params", params},
                  {"target", req.target}, {"headers", headers}, {"remotePort", req.remote_port}};
    std::lock_guard lock(mu);
    requestLog.push_back(std::move(entry));
}

// Answers as the fault says; false when the path has no fault.
bool misbehave(httplib::Request const& req, httplib::Response& res) {
    Fault f;
    {
        std::lock_guard lock(mu);
        auto it = faults.find(req.path);
        if (it == faults.end()) return false;
        f = it->second;
    }
    if (f.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delayMs));
    if (!f.redirect.empty()) {
        res.set_redirect(f.redirect);
    } else if (f.status) {
        res.status = *f.status;
        res.set_content(f.body, "application/json");
    } else if (f.code) {
        sendJson(res, {{"code", *f.code}, {"message", f.message}, {"ttl", 1}, {"data", nullptr}});
    } else if (f.hugeBytes > 0) {
        std::string head = R"({"code":0,"message":"0","data":{"pad":")";
        std::string tail = R"("}})";
        auto padLen =
            static_cast<size_t>(std::max<std::int64_t>(0, f.hugeBytes - std::int64_t(head.size() + tail.size())));
        res.set_content(head + std::string(padLen, 'x') + tail, "application/json");
    } else if (f.stallBodyMs > 0) {
        int stall = f.stallBodyMs;
        res.set_chunked_content_provider("application/json", [stall](size_t, httplib::DataSink& sink) {
            std::string half = R"({"code":0,"message":"0",)";
            if (!sink.write(half.data(), half.size())) return false;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall);
            while (std::chrono::steady_clock::now() < until && sink.is_writable())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sink.done();
            return true;
        });
    }
    return true;
}

Fault faultFrom(Json const& j) {
    Fault f;
    if (j.contains("status")) f.status = j["status"].get<int>();
    if (j.contains("body")) f.body = j["body"].get<std::string>();
    if (j.contains("code")) f.code = j["code"].get<std::int64_t>();
    if (j.contains("message")) f.message = j["message"].get<std::string>();
    f.hugeBytes = j.value("hugeBytes", std::int64_t{0});
    f.redirect = j.value("redirect", std::string());
    f.delayMs = j.value("delayMs", 0);
    f.stallBodyMs = j.value("stallBodyMs", 0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string dir = VD_FAKESVC_CATALOGUE;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port")
            port = std::atoi(argv[i + 1]);
        else if (a == "--catalogue")
            dir = argv[i + 1];
    }
    catalogue.load(dir);

    httplib::Server svr;
    for (auto& route : serviceRoutes()) {
        svr.Get(route.path, [h = route.handler](httplib::Request const& req, httplib::Response& res) {
            record(req);
            if (!misbehave(req, res)) h(req, res);
        });
    }
    svr.Get("/__requests", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        sendJson(res, requestLog);
    });
    svr.Post("/__reset", [](httplib::Request const&, httplib::Response& res) {
        std::lock_guard lock(mu);
        requestLog = Json::array();
        faults.clear();
        sendJson(res, {{"ok", true}});
    });
    svr.Post("/__fault", [](httplib::Request const& req, httplib::Response& res) {
        Json j = Json::parse(req.body, nullptr, false);
        if (!j.is_object() || !j.contains("path")) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(mu);
        faults[j["path"].get<std::string>()] = faultFrom(j);
        sendJson(res, {{"ok", true}});
    });
    // Anything else is recorded too, so that a test sees stray requests.
    svr.set_error_handler([](httplib::Request const& req, httplib::Response& res) {
        if (res.status == 404) record(req);
    });

    int bound = port > 0 ? (svr.bind_to_port("127.0.0.1", port) ? port : -1) : svr.bind_to_any_port("127.0.0.1");
    if (bound <= 0) {
        std::fprintf(stderr, "fakesvc: cannot listen\n");
        return 1;
    }
    std::printf("PORT %d\n", bound);
    std::fflush(stdout);
    svr.listen_after_bind();
    return 0;
}
