/*
 * Produces a resource pack in two layers: encode_archive serialises entries into a flat archive,
 * and seal_container optionally deflates that archive, encrypts it with AES-128-GCM and frames it
 * with a header. Both take a spec whose optional fields can override computed counts, lengths,
 * flags or the nonce, so malformed packs can be made on purpose. build_pack drives both with
 * default specs, hashes the sealed bytes and carries key, version and URLs for the two JSON
 * writers. collect_folder feeds build_pack from disk, and write_pack saves the pack and its
 * manifest. Every multi-byte integer is written big-endian.
 */
#include "pak_writer.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "support/base64.h"
#include "support/deflate.h"
#include "support/hex.h"
#include "support/json.h"
#include "support/mime.h"

namespace zephra_desktop::pak_tool {

namespace {

// Big-endian: 0x1234 is written as 0x12 then 0x34.
void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// Most significant byte first: 0x01020304 becomes 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void put(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}
void put(Bytes& out, std::string_view text) {
    put(out, support::as_bytes(text));
}

// Any existing file is replaced; closing before the check makes a failed flush count as a failed
// write.
std::expected<void, std::string> write_whole(const std::filesystem::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        return std::unexpected("cannot write " + path.string());
    }
    return {};
}

}  // namespace

Bytes encode_archive(const ArchiveSpec& shape) {
    Bytes out;
    // Only a reservation hint: 12 is the header with a four-byte magic (4 magic, 1 version, 1
    // reserved byte, 2 reserved, 4 count), and each entry adds 8 length bytes plus its path, MIME
    // and data; a longer magic just lets the vector grow.
    std::size_t size = 12 + shape.trailing.size();
    for (const RawEntry& entry : shape.entries) {
        size += 8 + entry.path.size() + entry.mime.size() + entry.data.size();
    }
    out.reserve(size);
    put(out, shape.magic);
    out.push_back(shape.version);
    out.push_back(shape.reserved_byte);
    put_u16(out, shape.reserved);
    // Overridden counts and lengths are written as given while every real entry is still written
    // in full, so the header can disagree with the body. The defaults are cast down, e.g. a
    // 70000-byte path records 4464.
    put_u32(out, shape.entry_count.value_or(static_cast<std::uint32_t>(shape.entries.size())));
    for (const RawEntry& entry : shape.entries) {
        put_u16(out, entry.path_length.value_or(static_cast<std::uint16_t>(entry.path.size())));
        put_u16(out, entry.mime_length.value_or(static_cast<std::uint16_t>(entry.mime.size())));
        put_u32(out, entry.data_length.value_or(static_cast<std::uint32_t>(entry.data.size())));
        put(out, entry.path);
        put(out, entry.mime);
        put(out, entry.data);
    }
    put(out, shape.trailing);
    // truncate_to only shortens; a value at or above the size leaves the archive whole.
    if (shape.truncate_to && *shape.truncate_to < out.size()) {
        out.resize(*shape.truncate_to);
    }
    return out;
}

Bytes seal_container(ByteView plaintext, const AesKey& key, const ContainerSpec& shape) {
    // Raw deflate at level 6 runs before encryption; decoded_length below still records the size
    // before compression.
    Bytes payload =
        shape.compress ? support::deflate_raw(plaintext, 6) : Bytes(plaintext.begin(), plaintext.end());
    support::GcmNonce nonce{};
    if (shape.nonce) {
        nonce = *shape.nonce;
    } else {
        // A fresh random nonce on each call when none is given, so sealing the same plaintext
        // twice gives different bytes and a different sha256.
        support::system_random().fill(nonce);
    }
    // No associated data; payload is encrypted in place, so from here on it holds ciphertext and
    // the returned tag covers it.
    support::GcmTag tag = support::aes128_gcm_encrypt_in_place(key, nonce, {}, payload);
    if (shape.tamper_tag) {
        // Flips the lowest bit of tag byte 5 after the tag is computed, so authentication of the
        // result must fail.
        tag[5] ^= 0x01;
    }
    // An index past the end of the ciphertext is ignored.
    if (shape.tamper_payload_at && *shape.tamper_payload_at < payload.size()) {
        payload[*shape.tamper_payload_at] ^= 0x01;
    }

    Bytes out;
    // 44 header bytes with a four-byte magic: 4 magic, 1 version, 1 flags, 2 reserved, 4 and 4 for
    // the two lengths, and 28 for nonce and tag together.
    out.reserve(shape.leading.size() + 44 + payload.size() + shape.trailing.size());
    put(out, shape.leading);
    put(out, shape.magic);
    out.push_back(shape.version);
    out.push_back(shape.flags.value_or(shape.compress ? 1 : 0));
    put_u16(out, shape.reserved);
    put(out, ByteView(nonce));
    put(out, ByteView(tag));
    put_u32(out, shape.decoded_length.value_or(static_cast<std::uint32_t>(plaintext.size())));
    put_u32(out, shape.payload_length.value_or(static_cast<std::uint32_t>(payload.size())));
    put(out, payload);
    // truncate_to counts from the start of the container, not of the file, so leading bytes are
    // kept; e.g. 10 leading bytes and truncate_to 20 leave 30 bytes.
    if (shape.truncate_to && shape.leading.size() + *shape.truncate_to < out.size()) {
        out.resize(shape.leading.size() + *shape.truncate_to);
        return out;  // a cut container has nothing after it
    }
    put(out, shape.trailing);
    return out;
}

std::string BuiltPack::manifest_json() const {
    support::json::Json manifest = {
        {"key", support::base64_encode(key)}, {"sha256", sha256}, {"version", version}};
    return support::json::dump(manifest);
}

std::string BuiltPack::bundle_json() const {
    support::json::OrderedJson bundle;
    bundle["version"] = version;
    bundle["sha256"] = sha256;
    bundle["key"] = support::base64_encode(key);
    // An array, empty when no URL was given.
    bundle["urls"] = urls;
    return support::json::dump(bundle);
}

BuiltPack build_pack(const std::vector<PackFile>& files, const BuildOptions& options) {
    ArchiveSpec archive;
    archive.entries.reserve(files.size());
    for (const PackFile& file : files) {
        // The three length overrides stay empty, so every header field matches the real data.
        archive.entries.push_back(RawEntry{file.path, file.mime, file.data, {}, {}, {}});
    }
    Bytes plaintext = encode_archive(archive);
    // The entries held copies of the files' contents; clearing drops them once the plaintext
    // exists.
    archive.entries.clear();

    BuiltPack pack;
    if (options.key) {
        pack.key = *options.key;
    } else {
        // A generated key reaches the user only through manifest_json and bundle_json.
        support::system_random().fill(pack.key);
    }
    ContainerSpec container;
    container.compress = options.compress;
    pack.pak = seal_container(plaintext, pack.key, container);
    // The hash covers the exact sealed bytes written to resource.pak, nonce included.
    pack.sha256 = support::hex_lower(support::sha256(pack.pak));
    pack.version = options.version;
    pack.urls = options.urls;
    // Each input file becomes one entry, so this equals the archive's entry count.
    pack.entry_count = files.size();
    return pack;
}

std::expected<std::vector<PackFile>, std::string> collect_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        return std::unexpected("not a folder: " + folder.string());
    }
    std::vector<PackFile> files;
    // Error codes instead of exceptions, so every filesystem failure becomes an error string.
    fs::recursive_directory_iterator it(folder, error);
    if (error) {
        return std::unexpected("cannot list " + folder.string() + ": " + error.message());
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            return std::unexpected("cannot list " + folder.string() + ": " + error.message());
        }
        // Directories, and entries whose type cannot be read, are skipped.
        if (!it->is_regular_file(error)) {
            continue;
        }
        // Relative to folder with "/" separators on every platform, e.g. folder "site" and file
        // site\css\a.css give "css/a.css".
        std::string relative = it->path().lexically_relative(folder).generic_string();
        std::ifstream in(it->path(), std::ios::binary);
        Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves the stream failed and not at eof, and is reported
        // rather than packed as empty.
        if (!in && !in.eof()) {
            return std::unexpected("cannot read " + it->path().string());
        }
        // The MIME type comes from the relative path's extension.
        std::string mime(support::mime_for_path(relative));
        files.push_back(PackFile{std::move(relative), std::move(mime), std::move(data)});
    }
    // A stable order makes the same folder give the same archive.
    std::sort(files.begin(), files.end(),
              [](const PackFile& a, const PackFile& b) { return a.path < b.path; });
    return files;
}

std::expected<BuiltPack, std::string> build_pack_from_folder(const std::filesystem::path& folder,
                                                             const BuildOptions& options) {
    auto files = collect_folder(folder);
    if (!files) {
        return std::unexpected(std::move(files.error()));
    }
    // Error strings from collect_folder pass through unchanged.
    return build_pack(*files, options);
}

std::expected<void, std::string> write_pack(const BuiltPack& pack, const std::filesystem::path& folder) {
    std::error_code error;
    // Creates folder and any missing parents; an existing folder is fine.
    std::filesystem::create_directories(folder, error);
    if (error) {
        return std::unexpected("cannot create " + folder.string() + ": " + error.message());
    }
    // resource.pak is written first; if that fails, manifest.json is not written.
    if (auto written = write_whole(folder / "resource.pak", pack.pak); !written) {
        return written;
    }
    return write_whole(folder / "manifest.json", support::as_bytes(pack.manifest_json()));
}

}  // namespace zephra_desktop::pak_tool
