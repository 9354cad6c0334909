// The scan tests' fixture: a sandbox with a root folder and an index.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "library/library.h"
#include "support/sandbox.h"

namespace vd {

using test::writeAll;

// Empties the file through writeAll, resizes it to size bytes and sets its modification time to
// mtime seconds since the Unix epoch. A failed ASSERT returns only from this helper, so the
// calling test carries on.
inline void touch(std::string const& path, std::int64_t size = 1, std::int64_t mtime = 1700000000) {
    writeAll(path, "");
    std::error_code ec;
    std::filesystem::resize_file(pathOf(path), static_cast<std::uintmax_t>(size), ec);
    ASSERT_FALSE(ec) << path;
    auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime)));
    std::filesystem::last_write_time(pathOf(path), when, ec);
    ASSERT_FALSE(ec) << path;
}

// Keeps the items' order, so tests can compare listing order directly.
inline std::vector<std::string> namesOf(std::vector<LibItem> const& items) {
    std::vector<std::string> out;
    for (auto const& i : items) out.push_back(i.Name);
    return out;
}

class ScanTest : public ::testing::Test {
protected:
    // Every test starts with an index loaded from a "{}" file. Root is only a path until a test
    // touches a file under it.
    void SetUp() override {
        writeAll(box_ / "cfg/library.json", "{}");
        index_.load(box_ / "cfg/library.json");
        root_ = box_ / "Root";
    }
    std::string at(std::string const& rel) const { return test::native(root_ + "/" + rel); }
    test::Sandbox box_;
    std::string root_;
    LibraryIndex index_;
};

}  // namespace vd
