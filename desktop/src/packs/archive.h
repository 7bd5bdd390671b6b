#pragma once
// Resource packs: the encrypted BPAK container around a BPAR archive, the loaded archive with its path
// lookup, the pack folder's manifest and the pack's runtime requirements. Pure byte work apart from
// `load_pak`, which reads the two files of a pack folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/bytes.h"
#include "support/crypto.h"

namespace zephra_desktop::archive {

// The reading position over one byte slice; it only moves forward.
struct PakCursor {
    support::ByteView bytes;
    std::uint64_t pos = 0;
};

// Each read advances `pos` only on success.
std::expected<support::ByteView, std::string> read_pak_bytes(PakCursor& cursor, std::uint64_t count);
std::expected<std::uint16_t, std::string> read_pak_u16(PakCursor& cursor);
std::expected<std::uint32_t, std::string> read_pak_u32(PakCursor& cursor);

struct PackEntry {
    std::string mime;
    support::Bytes bytes;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// A loaded archive: normalised path -> entry. Holds "index.html" once parsed; owns all its bytes.
struct PakArchive {
    std::unordered_map<std::string, PackEntry, KeyHash, std::equal_to<>> entries;

    const PackEntry* find(std::string_view key) const;
};

// The offset of the first "BPAK" in the pack file.
std::optional<std::size_t> find_bpak_offset(support::ByteView file);
// Authenticates, decrypts and (when flagged) inflates the container; gives the decoded payload.
std::expected<support::Bytes, std::string> open_bpak(support::ByteView container, const support::AesKey& key);
std::expected<PakArchive, std::string> parse_bpar(support::ByteView payload);

// Request or archive path -> map key: percent-decoded (when that gives UTF-8), cut at "?" / "#",
// without empty, "." and ".." segments; "index.html" when nothing is left.
std::string normalize_archive_path(std::string_view path);

// The pack folder's "manifest.json"; other members are ignored.
struct PakManifest {
    std::string sha256;
    std::string key;
};
std::expected<PakManifest, std::string> parse_pak_manifest(support::ByteView json);

// A pack's "desktop-runtime.json"; unknown members are refused.
struct ResourceRequirements {
    std::uint32_t protocol = 0;
    std::uint32_t min_sdk_build = 0;
    std::map<std::string, std::uint32_t> required_capabilities;
};
std::expected<ResourceRequirements, std::string> parse_resource_requirements(support::ByteView json);

// Reads "resource.pak", checks its digest against the manifest and opens it with the manifest's key.
std::expected<PakArchive, std::string> load_pak(const std::filesystem::path& pak_path,
                                                const std::filesystem::path& manifest_path);

// True when the pack has "index.html" and a "desktop-runtime.json" that this program satisfies.
bool pack_supports_desktop(const PakArchive& archive);

// The entry for a request path, falling back to a folder's "index.html" and, for a path whose last
// segment has no extension, to the pack's "index.html".
const PackEntry* lookup_archive_path(const PakArchive& archive, std::string_view request_path);

}  // namespace zephra_desktop::archive
