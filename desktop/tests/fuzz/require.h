#pragma once
// A fuzz target's check of what the program relies on: a wrong answer stops the run like a crash.
#include <cstdlib>

namespace zephra_desktop::fuzz {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace zephra_desktop::fuzz
