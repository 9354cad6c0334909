// Waiting for what another process or thread does. Every wait has a
// deadline of the steady clock rather than a count of tries: on a loaded
// machine, or under a sanitizer, each try takes longer and a count runs out
// long before the thing waited for was ever late.
#pragma once

#include <chrono>
#include <thread>

namespace vd::test {

// Tries `done` every `every` until it holds or `within` has passed, with one
// last try at the deadline; whether it held. The deadlines given are far
// above what a healthy run takes anywhere, so that only a fault meets them.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds within = std::chrono::seconds(60),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
    auto const deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        bool const late = std::chrono::steady_clock::now() >= deadline;
        if (done()) return true;
        if (late) return false;
        std::this_thread::sleep_for(every);
    }
}

}  // namespace vd::test
