#pragma once
// What the resource-state tests share.
#include <expected>
#include <string>
#include <utility>

#include "packs/resource_update.h"

namespace zephra_desktop::testing {

// A change that makes the state file hold exactly `state`.
inline resource_update::ResourceUpdater::Change assign_state(resource_update::State state) {
    return [state = std::move(state)](resource_update::State& current) -> std::expected<bool, std::string> {
        current = state;
        return true;
    };
}

}  // namespace zephra_desktop::testing
