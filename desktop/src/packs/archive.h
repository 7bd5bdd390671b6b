#pragma once
// Resource packs: the encrypted BPAK container around a BPAR archive, the loaded archive with its path
// lookup, the pack folder's manifest and the pack's runtime requirements. Pure byte work apart from
// `load_pak`, which reads the two files of a pack folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/bytes.h"
#include "support/crypto.h"

namespace zephra_desktop::archive {

// The largest archive a container may decode to.
inline constexpr std::uint32_t kMaxDecodedLength = 268'435'456;
// The largest pack file read: the container (a 44-byte header) around the payload of the largest
// archive, which is the archive itself or, compressed, at worst its bytes in stored DEFLATE blocks
// (5 bytes of framing per 65,535). Anything larger cannot be a pack and is never allocated for.
inline constexpr std::uint64_t kMaxPakFileBytes =
    44 + std::uint64_t{kMaxDecodedLength} + 5 * ((std::uint64_t{kMaxDecodedLength} + 65'534) / 65'535);
static_assert(kMaxPakFileBytes == 268'455'985);
// "manifest.json" is a small record this program writes.
inline constexpr std::uint64_t kMaxManifestFileBytes = 1024 * 1024;

// The reading position over one byte slice; it only moves forward.
struct PakCursor {
    support::ByteView bytes;
    std::uint64_t pos = 0;
};

// Each read advances `pos` only on success.
std::expected<support::ByteView, std::string> read_pak_bytes(PakCursor& cursor, std::uint64_t count);
std::expected<std::uint16_t, std::string> read_pak_u16(PakCursor& cursor);
std::expected<std::uint32_t, std::string> read_pak_u32(PakCursor& cursor);

// An entry's content: a view into the decoded archive that it keeps alive (the entries of a loaded
// pack share that one buffer), or a buffer of its own. Copies are cheap and share the bytes.
class EntryBytes {
  public:
    EntryBytes() = default;
    EntryBytes(support::Bytes bytes);  // an owned buffer; implicit, like the buffer it stands for
    EntryBytes(std::shared_ptr<const void> owner, support::ByteView view)
        : owner_(std::move(owner)), view_(view) {}

    const std::uint8_t* data() const { return view_.data(); }
    std::size_t size() const { return view_.size(); }
    bool empty() const { return view_.empty(); }
    const std::uint8_t* begin() const { return view_.data(); }
    const std::uint8_t* end() const { return view_.data() + view_.size(); }
    support::ByteView view() const { return view_; }

  private:
    std::shared_ptr<const void> owner_;
    support::ByteView view_;
};

struct PackEntry {
    std::string mime;
    EntryBytes bytes;
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// A loaded archive: normalised path -> entry. Holds "index.html" once parsed. Its entries own their
// bytes between them; nothing refers to the pack file or the container.
struct PakArchive {
    std::unordered_map<std::string, PackEntry, KeyHash, std::equal_to<>> entries;

    const PackEntry* find(std::string_view key) const;
};

// The offset of the first "BPAK" in the pack file.
std::optional<std::size_t> find_bpak_offset(support::ByteView file);
// Authenticates, decrypts and (when flagged) inflates the container; gives the decoded payload.
std::expected<support::Bytes, std::string> open_bpak(support::ByteView container, const support::AesKey& key);
// Copies the payload once; the entries share that copy.
std::expected<PakArchive, std::string> parse_bpar(support::ByteView payload);
// The same without the copy: the entries refer into `payload`, which `owner` keeps alive.
std::expected<PakArchive, std::string> parse_bpar(std::shared_ptr<const void> owner,
                                                  support::ByteView payload);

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
// Whether a pack whose "desktop-runtime.json" holds `bytes` can run on this shell (the desktop
// contract's build and capabilities); unreadable requirements answer false.
bool check_resource_requirements(support::ByteView bytes);

// Reads "resource.pak", checks its digest against the manifest and opens it with the manifest's key.
// The file is read into one buffer, which is decrypted where it lies; an uncompressed pack's entries
// then refer into it, a compressed one's into the one buffer it is inflated into.
std::expected<PakArchive, std::string> load_pak(const std::filesystem::path& pak_path,
                                                const std::filesystem::path& manifest_path);

// True when the pack has "index.html" and a "desktop-runtime.json" that this program satisfies.
bool pack_supports_desktop(const PakArchive& archive);

// The entry for a request path, falling back to a folder's "index.html" and, for a path whose last
// segment has no extension, to the pack's "index.html".
const PackEntry* lookup_archive_path(const PakArchive& archive, std::string_view request_path);

}  // namespace zephra_desktop::archive
