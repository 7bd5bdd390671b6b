#pragma once
// A player request as the pages send it ("desktop_open_player_window" and the player events).
#include <nlohmann/json.hpp>

#include <cstdint>

namespace zephra_desktop::testing {

inline nlohmann::json player_request(std::uint64_t id, const char* mode = "online") {
    return nlohmann::json{{"videoId", id},
                          {"launchMode", mode},
                          {"initialPlayFrom", nullptr},
                          {"initialEpisodeIndex", nullptr}};
}

}  // namespace zephra_desktop::testing
