#pragma once
// What every module may know of the running program: its clock, when it started, its folders and
// who it is to the service and the user. The application builds it once; handlers and modules borrow
// it and never copy its parts into bundles of their own.
#include <string>

#include "support/app_folders.h"
#include "support/runtime.h"

namespace zephra_desktop::support {

// The program as the service and the user know it.
struct ProgramIdentity {
    std::string product_name;  // the name shown to the user
    std::string bundle_id;     // "com.velune.desktop"
    std::string version;       // major.minor.patch
};

struct ProgramFacts {
    Clock& clock;
    // On `clock`, when the application was built.
    Clock::time_point started;
    AppFolders folders;
    ProgramIdentity identity;
};

}  // namespace zephra_desktop::support
