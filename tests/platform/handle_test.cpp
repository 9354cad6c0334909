// Files, folders and locks each own one descriptor (a handle on Windows): a move hands it on,
// being replaced or ending closes it, and nothing else does.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace vd::platform {
namespace {

// Counts what the process holds open now; each check compares against a count taken before, so
// descriptors held by the test framework or the sandbox cancel out.
std::size_t openDescriptors() {
    return test::openHandleCount();
}

// Opens two owners of type T through `open` and follows the count through a move-construction, a
// move-assignment over a live owner, a move-assignment of an empty owner into a moved-from one,
// and the end of the scope. T must be default-constructible, and `open` takes a name and returns
// Result<T>.
template <class T, class Open>
void expectOneDescriptorPerOwner(Open open) {
    std::size_t const before = openDescriptors();
    {
        Result<T> a = open("a");
        Result<T> b = open("b");
        ASSERT_TRUE(a && b);
        ASSERT_EQ(openDescriptors(), before + 2);
        T held(std::move(*a));
        EXPECT_EQ(openDescriptors(), before + 2) << "a move closes nothing";
        held = std::move(*b);
        EXPECT_EQ(openDescriptors(), before + 1) << "the replaced descriptor is closed";
        // A default-made owner holds nothing, so moving it into the moved-from *a must leave the
        // count unchanged.
        T empty;
        *a = std::move(empty);
        EXPECT_EQ(openDescriptors(), before + 1) << "moved-from owners hold nothing";
    }
    EXPECT_EQ(openDescriptors(), before) << "an owner that ends closes";
}

TEST(OwnedDescriptors, Files) {
    test::Sandbox box;
    test::writeAll(box / "a", "A");
    test::writeAll(box / "b", "B");
    // Each name opens its own file, made by the two writeAll calls above.
    expectOneDescriptorPerOwner<File>([&](std::string const& name) { return File::openRead(box / name); });

    auto a = File::openRead(box / "a");
    auto b = File::openRead(box / "b");
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    // The source of a move is left closed, and what *a held before is closed by the assignment.
    EXPECT_FALSE(b->isOpen());
    std::byte c{};
    auto n = a->readAt(0, {&c, 1});
    ASSERT_TRUE(n && *n == 1);
    EXPECT_EQ(c, std::byte{'B'}) << "the file moved in is the one read";
}

TEST(OwnedDescriptors, Folders) {
    test::Sandbox box;
    test::fs::create_directories(box / "a");
    test::fs::create_directories(box / "b");
    expectOneDescriptorPerOwner<Dir>([&](std::string const& name) { return Dir::open(box / name); });
}

TEST(OwnedDescriptors, LocksHeldAcrossAMoveAndFreedWithTheirLastOwner) {
    test::Sandbox box;
    std::string const path = box / "lock";
    expectOneDescriptorPerOwner<LockFile>([&](std::string const& name) { return LockFile::acquire(box / name); });

    auto first = LockFile::acquire(path);
    ASSERT_TRUE(first);
    // Acquiring fails at once rather than waiting while the lock is held.
    EXPECT_FALSE(LockFile::acquire(path)) << "a second holder fails at once";
    LockFile held(std::move(*first));
    *first = LockFile();
    EXPECT_FALSE(LockFile::acquire(path)) << "the lock moves with its owner";
    held = LockFile();
    EXPECT_TRUE(LockFile::acquire(path)) << "replacing the owner frees the lock";
}

}  // namespace
}  // namespace vd::platform
