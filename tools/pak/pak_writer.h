#pragma once
// Writes resource packs: "resource.pak" (a BPAK container around a BPAR archive) and its
// "manifest.json", from a folder or from files in memory. The low-level half lets every field be set
// by hand, so tests build malformed packs by code.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/crypto.h"

namespace zephra_desktop::pak_tool {

using support::AesKey;
using support::Bytes;
using support::ByteView;

// ---- Low level -------------------------------------------------------------------------------

// One archive entry as written. Path and MIME are raw bytes (they need not be UTF-8); the three
// length fields default to the real lengths.
struct RawEntry {
    std::string path;
    std::string mime;
    Bytes data;
    std::optional<std::uint16_t> path_length;
    std::optional<std::uint16_t> mime_length;
    std::optional<std::uint32_t> data_length;
};

struct ArchiveSpec {
    std::string magic = "BPAR";  // written as given, whatever its length
    std::uint8_t version = 1;
    std::uint8_t reserved_byte = 0;
    std::uint16_t reserved = 0;
    std::optional<std::uint32_t> entry_count;  // default: entries.size()
    std::vector<RawEntry> entries;
    Bytes trailing;                          // after the last entry
    std::optional<std::size_t> truncate_to;  // cut the encoded archive to this many bytes
};

Bytes encode_archive(const ArchiveSpec& shape);

struct ContainerSpec {
    std::string magic = "BPAK";
    std::uint8_t version = 1;
    bool compress = false;              // deflate the plaintext before encrypting it
    std::optional<std::uint8_t> flags;  // default: 1 when compressing, else 0
    std::uint16_t reserved = 0;
    std::optional<support::GcmNonce> nonce;        // default: random
    std::optional<std::uint32_t> decoded_length;   // default: the plaintext's length
    std::optional<std::uint32_t> payload_length;   // default: the ciphertext's length
    bool tamper_tag = false;                       // flip one bit of the tag
    std::optional<std::size_t> tamper_payload_at;  // flip one bit of this ciphertext byte
    std::optional<std::size_t> truncate_to;        // cut the container to this many bytes
    Bytes leading;                                 // before the container (part of the file)
    Bytes trailing;                                // after the container
};

// The whole pack file: leading bytes, container (header, ciphertext), trailing bytes.
Bytes seal_container(ByteView plaintext, const AesKey& key, const ContainerSpec& shape);

// ---- High level ------------------------------------------------------------------------------

struct PackFile {
    std::string path;  // relative, "/"-separated
    std::string mime;
    Bytes data;
};

struct BuildOptions {
    std::optional<AesKey> key;  // default: random
    bool compress = true;
    std::string version = "1.0.0";
    std::vector<std::string> urls;
};

struct BuiltPack {
    Bytes pak;  // "resource.pak"
    AesKey key{};
    std::string sha256;  // lower-case hex of the pack file
    std::string version;
    std::vector<std::string> urls;
    std::size_t entry_count = 0;

    // {"key","sha256","version"}, compact.
    std::string manifest_json() const;
    // The descriptor the service hands out: {"version","sha256","key","urls"}, compact.
    std::string bundle_json() const;
};

BuiltPack build_pack(const std::vector<PackFile>& files, const BuildOptions& options = {});
// Every regular file below `folder`, keyed by its relative path, typed by its extension.
std::expected<std::vector<PackFile>, std::string> collect_folder(const std::filesystem::path& folder);
std::expected<BuiltPack, std::string> build_pack_from_folder(const std::filesystem::path& folder,
                                                             const BuildOptions& options = {});
// Writes "resource.pak" and "manifest.json" into `folder` (created when missing).
std::expected<void, std::string> write_pack(const BuiltPack& pack, const std::filesystem::path& folder);

}  // namespace zephra_desktop::pak_tool
