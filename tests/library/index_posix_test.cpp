// The index file on a POSIX file system: only its user may read it, and
// names differ by letter case.
#include <gtest/gtest.h>

#include "library/library.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(PosixLibraryFile, IsTheUsersAlone) {
    test::Sandbox box;
    std::string const file = box / "Cfg/library.json";
    test::writeAll(file, "{}");
    LibraryIndex index;
    index.load(file);
    LibMeta m;
    m.Kind = ItemKind::Video;
    m.CID = 8;
    index.record("/A/x.mp4", m);
    EXPECT_EQ(test::fs::status(file).permissions() & test::fs::perms::all,
              test::fs::perms::owner_read | test::fs::perms::owner_write);
}

TEST(PosixFileExists, LetterCaseMatters) {
    test::Sandbox box;
    test::writeAll(box / "f.mp4", "");
    EXPECT_TRUE(fileExists(box.path().string(), "f.mp4"));
    EXPECT_FALSE(fileExists(box.path().string(), "F.mp4"));
}

}  // namespace
}  // namespace vd
