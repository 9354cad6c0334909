// Half-written files left by a killed run are removed; files another run is
// still writing, links and folders are not.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace vd::platform {
namespace {

namespace fs = std::filesystem;

TEST(RemoveUnlessInUse, OnlyFilesNobodyWrites) {
    test::Sandbox box;
    std::string const writing = box / "writing.part";
    std::string const left = box / "left.part";
    std::string const victim = box / "victim";
    std::string const link = box / "link.part";
    std::string const folder = box / "folder.part";

    auto open = File::createNew(writing, 0600);
    ASSERT_TRUE(open) << open.error().text();
    {
        auto closed = File::createNew(left, 0600);
        ASSERT_TRUE(closed);
    }
    test::writeAll(victim, "keep");
#ifndef _WIN32
    // MinGW's std::filesystem cannot make links; the Windows side's link
    // check is the one File::openRead and friends share.
    fs::create_symlink(victim, link);
#endif
    fs::create_directory(folder);

    struct Case {
        std::string path;
        bool removed;
        bool stays;
    };
    Case const cases[] = {
        {writing, false, true},  // open from createNew, as another instance's merge
        {left, true, false},     // closed: what a killed run left
        {folder, false, true},
        {box / "missing.part", false, false},
    };
    for (auto const& c : cases) {
        auto r = removeUnlessInUse(c.path);
        ASSERT_TRUE(r) << c.path << ": " << r.error().text();
        EXPECT_EQ(*r, c.removed) << c.path;
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), c.stays) << c.path;
    }
#ifndef _WIN32
    // A link stays, and what it names is not touched.
    EXPECT_EQ(removeUnlessInUse(link).value_or(true), false);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::readAll(victim), "keep");
#endif

    // Once its writer closes it, the file is free to go.
    ASSERT_TRUE(open->close());
    EXPECT_EQ(removeUnlessInUse(writing).value_or(false), true);
    EXPECT_FALSE(fs::exists(writing));
}

}  // namespace
}  // namespace vd::platform
