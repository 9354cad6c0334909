// What both systems do alike, in terms of the operations above.
#include <array>
#include <ctime>

#include <fmt/chrono.h>

#include "platform/platform.h"

namespace vd::platform {

// Copies into a name that must not exist yet, created with mode 0600. The copy runs inside a
// lambda, so every early return still reaches the close and the cleanup below.
Result<void> copyToNew(std::string const& from, std::string const& to) {
    auto in = File::openRead(from);
    if (!in) return tl::unexpected(in.error());
    auto out = File::createNew(to, 0600);
    if (!out) return tl::unexpected(out.error());
    auto copied = [&]() -> Result<void> {
        std::uint64_t at = 0;
        bool inKernel = true;
        for (;;) {
            // The kernel copies where it can; anything else goes through a buffer.
            if (inKernel) {
                // Each call moves up to 1 GiB (1 << 30). A result with no value means the kernel
                // cannot copy between these files. inKernel then stays false, so every later pass
                // reads through the buffer from offset at.
                auto moved = out->appendFrom(*in, at, std::uint64_t{1} << 30);
                if (!moved) return tl::unexpected(moved.error());
                inKernel = moved->has_value();
                if (inKernel) {
                    if (**moved == 0) return out->sync();
                    at += **moved;
                    continue;
                }
            }
            // Reading at offset at skips whatever the kernel already moved. A zero-byte read is
            // the end of the source.
            std::array<std::byte, 65536> buf;
            auto n = in->readAt(at, buf);
            if (!n) return tl::unexpected(n.error());
            if (*n == 0) return out->sync();
            if (auto w = out->append(std::span(buf.data(), *n)); !w) return w;
            at += *n;
        }
    }();
    // A close error replaces only a successful copy, so the first error is the one returned. A
    // failed copy removes its partial target.
    if (auto closed = out->close(); copied && !closed) copied = closed;
    if (!copied) (void)removeFile(to);
    return copied;
}

Result<std::string> keepAside(std::string const& path, bool move, bool stamped) {
    std::string const first =
        path + ".damaged" +
        (stamped ? fmt::format("-{:%Y%m%d-%H%M%S}", fmt::localtime(std::time(nullptr))) : std::string());
    // Never over an earlier copy, even one made in the same second.
    std::string aside = first;
    // Tries first, then first-2 up to first-100, and fails when all 100 names are taken.
    for (int n = 2; !nameFree(aside); ++n) {
        if (n > 100) return fail("无法为 " + path + " 找到另存的名字");
        aside = first + "-" + std::to_string(n);
    }
    auto kept = move ? renameNoReplace(path, aside) : copyToNew(path, aside);
    if (!kept) return tl::unexpected(kept.error());
    return aside;
}

}  // namespace vd::platform
