#pragma once
// The deployment's service configuration: the entry endpoints and the values shared with the
// service. Read from the file named by the environment variable VELUNE_SERVICE_CONFIG, else from
// "service-config.json" beside the executable, else from the one in the system's configuration folder
// (/etc/velune-desktop, where the installed package's administrator puts it). No value is built in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto.h"

namespace zephra_desktop::network {

inline constexpr std::string_view kServiceConfigFileName = "service-config.json";
inline constexpr std::string_view kServiceConfigEnvironment = "VELUNE_SERVICE_CONFIG";
inline constexpr std::string_view kSystemServiceConfigFolder = "/etc/velune-desktop";

struct ServiceConfig {
    std::vector<std::string> entry_endpoints;  // standard Base64 of each entry URL, tried in order
    std::string api_body_key;                  // 16 characters: the AES-128-GCM key of bodies and tokens
    std::string application_key;               // 18 characters: a field of the request token
    std::string disguise_key;                  // 48 characters: the HMAC-SHA256 key of action names
    std::uint64_t time_slot_ms = 0;            // the length of the disguise's time slot
    std::string image_wrap_key;                // the key of wrapped images (read by the media proxy)
};

// Reads the file's structure. Key lengths and the time slot are checked where they are used, so that
// each API call fails with the text of the value at fault.
std::expected<ServiceConfig, std::string> parse_service_config(std::string_view text);
std::expected<ServiceConfig, std::string> read_service_config(const std::filesystem::path& path);

// The folders searched for "service-config.json" when the environment variable names no file, in
// this order.
struct ServiceConfigFolders {
    std::filesystem::path executable;  // the running executable's folder
    std::filesystem::path system;      // kSystemServiceConfigFolder
};
// The folder of `executable` (the working folder when it is not known) and the system folder.
ServiceConfigFolders service_config_folders(const std::optional<std::filesystem::path>& executable);

// What the look-up found: the configuration the program runs with, the file it came from, and the
// files passed over because someone other than the program's user or root could have written them.
struct FoundServiceConfig {
    // No file (none found, or a named file that does not exist) gives the empty configuration (API
    // calls then fail with "failed to load API nodes: node configuration is unavailable"); a file that
    // cannot be read as a configuration gives its error text, which API calls report.
    std::expected<ServiceConfig, std::string> config;
    std::filesystem::path path;  // the file read; empty when none was
    // One line each, with the file and the reason, in look-up order: for the log.
    std::vector<std::string> refused;
};

// The file named by the environment variable when it is set and not empty (whether or not the file
// exists; it is used whatever its owner and mode: the user named it). Else "service-config.json" in
// the first of the folders that has an entry of that name and whose file, after following links, is
// owned by the program's user or root and writable by no one else; a file that is not is refused and
// the next folder is tried. A broken file that passes is read and reported, never passed over.
FoundServiceConfig load_service_config(const ServiceConfigFolders& folders);

// Checks of the shared values, in the words the API calls report.
bool is_printable_ascii(std::string_view text);
std::expected<void, std::string> check_api_body_key(const ServiceConfig& config);  // "invalid API AES key"
std::expected<void, std::string> check_application_key(
    const ServiceConfig& config);  // "invalid API application key"
std::expected<void, std::string> check_disguise_settings(const ServiceConfig& config);
// The image-wrap key: 32 hexadecimal digits (16 bytes); none when the value is empty.
std::expected<std::optional<support::AesKey>, std::string> image_wrap_key(const ServiceConfig& config);

}  // namespace zephra_desktop::network
