#pragma once
// The program's shared facts in tests: the program's identity, the folders a test gives and a clock
// (the system's unless the test drives its own), started at the clock's present.
#include <utility>

#include "support/app_folders.h"
#include "support/program_facts.h"
#include "support/runtime.h"

namespace zephra_desktop::testing {

inline support::ProgramFacts test_facts(support::AppFolders folders,
                                        support::Clock& clock = support::system_clock()) {
    return support::ProgramFacts{clock, clock.now(), std::move(folders),
                                 support::ProgramIdentity{"Quillo", "com.velune.desktop", "1.0.0"}};
}

}  // namespace zephra_desktop::testing
