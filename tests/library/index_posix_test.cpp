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

TEST(PosixSaved, LetterCaseOfANameMatters) {
    test::Sandbox box;
    test::writeAll(box / "f.mp4", "");
    LibraryIndex index;
    auto saved = index.saved({{0, {box / "f.mp4"}}, {0, {box / "F.mp4"}}});
    EXPECT_EQ(saved, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vd
