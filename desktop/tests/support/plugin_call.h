#pragma once
// A plugin call as the program makes it, for tests that call a plugin's entry function directly: the
// program's shared facts (the system clock, started when first asked, no folders) and the calling
// window.
#include <stop_token>
#include <string_view>
#include <utility>

#include "bridge/plugins.h"
#include "support/program_facts.h"
#include "support/test_facts.h"

namespace zephra_desktop::testing {

inline const support::ProgramFacts& program_facts() {
    static const support::ProgramFacts facts = test_facts({});
    return facts;
}

inline commands::PluginCallContext plugin_call(std::string_view window = "main", std::stop_token stop = {}) {
    return commands::PluginCallContext{program_facts(), window, std::move(stop)};
}

}  // namespace zephra_desktop::testing
