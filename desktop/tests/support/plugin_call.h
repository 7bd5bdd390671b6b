#pragma once
// A plugin call as the program makes it, for tests that call a plugin's entry function directly: the
// program's shared facts (the system clock, started when first asked, no folders) and the calling
// window.
#include <stop_token>
#include <string_view>
#include <utility>

#include "bridge/plugins.h"
#include "support/program_facts.h"
#include "support/runtime.h"

namespace zephra_desktop::testing {

inline const support::ProgramFacts& program_facts() {
    static const support::ProgramFacts facts{support::system_clock(),
                                             support::system_clock().now(),
                                             {},
                                             {"Quillo", "com.velune.desktop", "1.0.0"}};
    return facts;
}

inline commands::PluginCallContext plugin_call(std::string_view window = "main", std::stop_token stop = {}) {
    return commands::PluginCallContext{program_facts(), window, std::move(stop)};
}

}  // namespace zephra_desktop::testing
