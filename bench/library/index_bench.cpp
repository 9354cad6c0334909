// Times the library index ("library.json") at 10,000, 50,000 and 200,000
// records, beside a plain nlohmann::json round trip of the same file:
//   load    read + decode (ours: LibraryIndex::load; plain: json::parse)
//   save    encode + replace the file on disk, as after each finished
//           download (ours: LibraryIndex::record; plain: dump(1) + the
//           same atomic file write, which syncs the file to disk)
//   encode  the encoding alone, the part of a save that lookups wait for
//           (ours: encodeLibrary; plain: dump(1))
//   lookup  one path, averaged over every key in random order (ours:
//           LibraryIndex::lookup, which lower-cases the path; plain: find)
//   mark    which of a 100-part item's parts are saved (LibraryIndex::saved,
//           two names each, as a parse asks), all of them indexed
//   start   how long loadInBackground keeps start-up waiting
// Medians of several rounds, warm cache.
//   library_index_bench [work dir] [largest count]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/library.h"
#include "platform/platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double timeMs(F&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::string pathOf(int i) {
    return "/home/user/Downloads/Vidarium/合集 " + std::to_string(i / 40) + "/P" + std::to_string(i % 40) + " 第 " +
           std::to_string(i) + " 集 标题.mp4";
}

vd::LibMeta recordOf(int i) {
    vd::LibMeta m;
    m.Kind = i % 10 == 0 ? vd::ItemKind::Bangumi : vd::ItemKind::Video;
    m.BVID = "BV1xx411c7mD";
    m.EPID = i % 10 == 0 ? 300000 + i : 0;
    m.AID = 170001 + i;
    m.CID = 280000000 + i;
    m.Title = "第 " + std::to_string(i) + " 集 <标题> & 副标题";
    m.Owner = "上传者";
    m.QN = 80;
    m.Duration = 1324;
    m.SavedAt = 1739361600 + i;
    return m;
}

void writeFile(std::string const& path, std::string const& data) {
    auto bytes = std::span(reinterpret_cast<std::uint8_t const*>(data.data()), data.size());
    if (!vd::platform::writeFileReplacing(path, bytes, 0600)) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vidarium-index-bench";
    int largest = argc > 2 ? std::atoi(argv[2]) : 200000;
    fs::remove_all(work);
    fs::create_directories(work);
    std::string const file = (work / "library.json").string();
    std::string const plainFile = (work / "plain.json").string();

    std::printf("%8s %7s | %-19s | %-19s | %-19s | %-17s %8s %8s\n", "records", "file MB", "load ours / plain",
                "save ours / plain", "encode ours / plain", "lookup ours/plain", "mark", "start");
    for (int n : {10000, 50000, 200000}) {
        if (n > largest) break;
        int const rounds = n >= 200000 ? 3 : 5;
        std::map<std::string, vd::LibMeta> index;
        for (int i = 0; i < n; ++i) index[vd::lowerPath(pathOf(i))] = recordOf(i);
        std::string const bytes = vd::encodeLibrary(index);
        index.clear();

        std::vector<double> loadOurs, loadPlain, saveOurs, savePlain, encodeOurs, encodePlain;
        std::map<std::string, vd::LibMeta> const entries = vd::decodeLibrary(bytes).Entries;
        double lookupOurs = 0, lookupPlain = 0, mark = 0, start = 0;
        std::vector<int> order(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        for (int r = 0; r < rounds; ++r) {
            writeFile(file, bytes);
            vd::LibraryIndex ours;
            loadOurs.push_back(timeMs([&] { ours.load(file); }));
            nlohmann::json plain;
            loadPlain.push_back(timeMs([&] { plain = nlohmann::json::parse(*vd::platform::readFile(file)); }));
            if (ours.lookup(pathOf(n - 1))->CID != recordOf(n - 1).CID || plain.size() != static_cast<size_t>(n))
                return 1;

            // In turns first, so that neither always meets the disk busy
            // with the other's file.
            auto saveOne = [&] { saveOurs.push_back(timeMs([&] { ours.record(pathOf(n + r), recordOf(n + r)); })); };
            auto savePlainOne = [&] {
                savePlain.push_back(timeMs([&] {
                    plain[vd::lowerPath(pathOf(n + r))] = nlohmann::json::object();
                    writeFile(plainFile, plain.dump(1));
                }));
            };
            if (r % 2 == 0) {
                saveOne();
                savePlainOne();
            } else {
                savePlainOne();
                saveOne();
            }

            std::string encoded;
            encodeOurs.push_back(timeMs([&] { encoded = vd::encodeLibrary(entries); }));
            encodePlain.push_back(timeMs([&] { encoded = plain.dump(1); }));

            if (r == 0) {
                lookupOurs = timeMs([&] {
                                 for (int i : order)
                                     if (!ours.lookup(pathOf(i))) std::abort();
                             }) *
                             1000 / n;
                lookupPlain = timeMs([&] {
                                  for (int i : order)
                                      if (plain.find(vd::lowerPath(pathOf(i))) == plain.end()) std::abort();
                              }) *
                              1000 / n;
                std::vector<vd::SavedQuery> item;
                std::string const root = (work / "root").string();
                for (int i = 0; i < 100; ++i) {
                    std::string const title = "p" + std::to_string(i);
                    item.push_back({recordOf(i).CID,
                                    {vd::outputFor(root, vd::ItemKind::Video, "P" + title, "").path(),
                                     vd::outputFor(root, vd::ItemKind::Video, title, "").path()}});
                }
                mark = timeMs([&] { (void)ours.saved(item); });
                vd::LibraryIndex background;
                writeFile(file, bytes);
                start = timeMs([&] { background.loadInBackground(file); });
                (void)background.lookup(pathOf(0));  // waits for the load
            }
        }
        std::printf(
            "%8d %7.1f | %6.0f / %6.0f ms   | %6.0f / %6.0f ms   | %6.0f / %6.0f ms   | %4.1f / %4.1f us  "
            " %5.1f ms %5.2f ms\n",
            n, static_cast<double>(bytes.size()) / 1e6, median(loadOurs), median(loadPlain), median(saveOurs),
            median(savePlain), median(encodeOurs), median(encodePlain), lookupOurs, lookupPlain, mark, start);
    }
    fs::remove_all(work);
    return 0;
}
