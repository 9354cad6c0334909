// Times the library scan against find(1) over the same tree, in one run:
// 20,000 media files in 500 folders (half of them in the index, a quarter
// with a danmaku file beside them), warm cache, median of several rounds.
//   library_scan_bench [work dir]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "library/library.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Together these make 500 × 40 = 20,000 media files.
constexpr int folders = 500;
constexpr int perFolder = 40;
// With seven rounds, median() picks the fourth-smallest value.
constexpr int rounds = 7;

// Sorts a copy and takes the element at size/2, which is the upper middle when the count is even.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time covers fork, exec and the whole walk; find's output goes to /dev/null so printing is
// not measured, and a failed exec (exit 127) still returns a time.
double timeFind(std::string const& root) {
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execlp("find", "find", root.c_str(), "-type", "f", "-printf", "%s %T@ %p\n", nullptr);
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "vidarium-scan-bench";
    fs::remove_all(work);
    std::string root = (work / "Root").string();

    std::map<std::string, vd::LibMeta> index;
    for (int f = 0; f < folders; ++f) {
        fs::path dir = fs::path(root) / ("合集 " + std::to_string(f));
        fs::create_directories(dir);
        for (int i = 0; i < perFolder; ++i) {
            std::string stem = (dir / ("第 " + std::to_string(i) + " 集")).string();
            std::ofstream(stem + ".mp4").put('x');
            if (i % 4 == 0) std::ofstream(stem + ".danmaku.xml").put('x');
            // Even i are indexed and every fourth gets a danmaku file: 20 and 10 per folder,
            // 10,000 and 5,000 in all.
            if (i % 2 == 0) {
                vd::LibMeta m;
                m.Kind = f % 10 == 0 ? vd::ItemKind::Bangumi : vd::ItemKind::Video;
                m.BVID = "BV1xx411c7mD";
                m.CID = f * 1000 + i;
                m.QN = 80;
                // Keys are lower-cased through lowerPath, the same form the benchmark uses for
                // every index key.
                index[vd::lowerPath(stem + ".mp4")] = m;
            }
        }
    }
    fs::create_directories(work / "cfg");
    // The index is written into cfg and then loaded through libIndexPath for that same folder.
    std::ofstream(work / "cfg/library.json") << vd::encodeLibrary(index);
    vd::LibraryIndex library;
    library.load(vd::libIndexPath((work / "cfg").string()));

    // Warm the caches for both before timing.
    vd::LibResult check = vd::scanLibrary(root, library);
    (void)timeFind(root);
    // Total must equal the media count alone, so the danmaku files must not be counted; exactly
    // half must be indexed.
    if (check.Total != folders * perFolder || check.Indexed != folders * perFolder / 2) {
        std::fprintf(stderr, "scan found %d files, %d indexed\n", check.Total, check.Indexed);
        return 1;
    }

    std::vector<double> scanMs, scanJsonMs, findMs;
    for (int r = 0; r < rounds; ++r) {
        // Both timings start at t0: scanMs stops after the scan, while scanJsonMs also includes
        // encoding the result.
        auto t0 = Clock::now();
        vd::LibResult res = vd::scanLibrary(root, library);
        auto t1 = Clock::now();
        std::string body = vd::json::encode(vd::toJSON(res));
        auto t2 = Clock::now();
        scanMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        scanJsonMs.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        findMs.push_back(timeFind(root));
    }
    double scan = median(scanMs), withJson = median(scanJsonMs), find = median(findMs);
    std::printf("files: %d media in %d folders (%d indexed, %d danmaku), %d rounds, medians\n", folders * perFolder,
                folders, check.Indexed, folders * perFolder / 4, rounds);
    std::printf("find -printf:        %8.1f ms\n", find);
    std::printf("scanLibrary:         %8.1f ms  (%.2fx find)\n", scan, scan / find);
    std::printf("scanLibrary + JSON:  %8.1f ms  (%.2fx find)\n", withJson, withJson / find);
    fs::remove_all(work);
    // The run fails when the scan median exceeds three times find's; with find at 40 ms, the scan
    // may take up to 120 ms.
    return scan <= 3 * find ? 0 : 1;
}
