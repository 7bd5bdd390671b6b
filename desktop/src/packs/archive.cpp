/*
 * Opens resource packs in layers. load_pak reads the pack file while hashing it, checks the digest
 * and key from the manifest, finds the BPAK container, decrypts its payload with AES-128-GCM where
 * it lies and inflates it when flagged. parse_bpar then splits the resulting BPAR archive into
 * entries keyed by path. Multi-byte integers are read big-endian through a PakCursor, whose reads
 * fail instead of running past the slice's end. The decoded buffer is held by a shared pointer
 * that every entry's EntryBytes copies, so the views stay valid while any entry lives.
 */
#include "packs/archive.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "bridge/bridge.h"
#include "support/base64.h"
#include "support/bounded_read.h"
#include "support/deflate.h"
#include "support/expected.h"
#include "support/hex.h"
#include "support/json.h"
#include "support/page_buffer.h"
#include "support/utf8.h"

namespace zephra_desktop::archive {

namespace {

using support::Bytes;
using support::ByteView;

// Shared by every read that runs past its slice and by the short-header checks, so a truncated
// container or archive reports the same text wherever it stops.
constexpr std::string_view kEndOfArchive = "unexpected end of archive";
// Given both when the inflated output is shorter or longer than decoded_length and when a stored
// payload's size differs from it.
constexpr std::string_view kLengthMismatch = "PAK decoded length mismatch";
// path_length, mime_length and data_length: the least an entry can occupy.
constexpr std::size_t kEntryHeaderSize = 8;

// Precondition: bytes holds at least magic.size() bytes; each caller checks for 4 before calling.
bool has_magic(ByteView bytes, std::string_view magic) {
    return std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Callers pass a view of exactly N bytes from read_pak_bytes, so the copy fills the whole array.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(ByteView bytes) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin(), N, out.begin());
    return out;
}

// Swapping with an empty vector frees the storage itself, which clear() would keep; used to drop
// the ciphertext copy before the inflated result is returned.
void release(Bytes& bytes) {
    Bytes().swap(bytes);
}

// What the container says before its payload. The payload lies at [payload_offset, + payload_length)
// of the container, within its bytes.
struct ContainerHeader {
    // Only bit 0 (compressed) is read; the other bits are carried but ignored.
    std::uint8_t flags = 0;
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    // Already checked against kMaxDecodedLength, so a buffer sized by it stays bounded.
    std::uint32_t decoded_length = 0;
    // Relative to the start of the container, not the pack file; load_pak adds the container's
    // position. With the fixed header it is always 44.
    std::size_t payload_offset = 0;
    std::size_t payload_length = 0;

    bool compressed() const { return (flags & 0x01) != 0; }
};

// The container's checks up to the payload's bounds, in their order.
std::expected<ContainerHeader, std::string> read_container_header(ByteView container) {
    // Layout, big-endian: "BPAK", a version byte, a flags byte, a 16-bit field read and not used,
    // a 12-byte nonce, a 16-byte tag, a 32-bit decoded length and a 32-bit payload length, which
    // makes 44 bytes before the payload.
    if (container.size() < 4) {
        return std::unexpected(std::string(kEndOfArchive));
    }
    if (!has_magic(container, "BPAK")) {
        return std::unexpected("invalid BPAK magic");
    }
    if (container.size() < 6) {
        return std::unexpected(std::string(kEndOfArchive));
    }
    const std::uint8_t version = container[4];
    ContainerHeader header;
    header.flags = container[5];
    PakCursor cursor{container, 6};
    // The 16-bit field is read before the version is judged, so a container of 6 or 7 bytes
    // reports the end of the archive rather than an unsupported version.
    VELUNE_RETURN_IF_ERROR(read_pak_u16(cursor));
    if (version != 1) {
        return std::unexpected(fmt::format("unsupported BPAK version {}", version));
    }
    VELUNE_ASSIGN_OR_RETURN(auto nonce, read_pak_bytes(cursor, 12));
    VELUNE_ASSIGN_OR_RETURN(auto tag, read_pak_bytes(cursor, 16));
    VELUNE_ASSIGN_OR_RETURN(auto decoded_length, read_pak_u32(cursor));
    // Checked before payload_length is read, so an oversized claim fails even when the payload is
    // also truncated.
    if (decoded_length > kMaxDecodedLength) {
        return std::unexpected("PAK decoded size limit exceeded");
    }
    VELUNE_ASSIGN_OR_RETURN(auto payload_length, read_pak_u32(cursor));
    const std::size_t payload_offset = static_cast<std::size_t>(cursor.pos);
    // Bounds-checks the payload against the container; any bytes after it are ignored.
    VELUNE_ASSIGN_OR_RETURN(auto payload, read_pak_bytes(cursor, payload_length));
    header.nonce = to_array<12>(nonce);
    header.tag = to_array<16>(tag);
    header.decoded_length = decoded_length;
    header.payload_offset = payload_offset;
    header.payload_length = payload.size();
    return header;
}

// Nothing of the payload is used unless the tag verifies (a failed check leaves it zeroed).
bool decrypt_payload(const ContainerHeader& header, const support::AesKey& key,
                     std::span<std::uint8_t> payload) {
    // No associated data is passed, so the tag covers the payload alone.
    return support::aes128_gcm_decrypt_in_place(key, header.nonce, {}, payload, header.tag);
}

// Inflates into `out`, which has room for exactly decoded_length bytes: a stream that wants more is
// stopped by the decompressor (insufficient space) instead of being inflated whole.
std::expected<void, std::string> inflate_exactly(ByteView deflated, std::span<std::uint8_t> out) {
    auto written = support::inflate_raw(deflated, out);
    if (!written) {
        if (written.error().insufficient_space) {
            return std::unexpected(std::string(kLengthMismatch));
        }
        return std::unexpected(fmt::format("PAK inflate failed: {}", written.error().text));
    }
    // With decoded_length 100, a stream that inflates to 90 bytes fails here, while one that would
    // give 120 was already stopped as insufficient space; both give the same error.
    if (*written != out.size()) {
        return std::unexpected(std::string(kLengthMismatch));
    }
    return {};
}

}  // namespace

EntryBytes::EntryBytes(Bytes bytes) {
    // An empty buffer leaves both members empty, so nothing is allocated and view() is an empty
    // span.
    if (!bytes.empty()) {
        auto owned = std::make_shared<const Bytes>(std::move(bytes));
        // The view points at the vector's heap data, which stays put when the shared pointer is
        // moved into owner_.
        view_ = *owned;
        owner_ = std::move(owned);
    }
}

std::expected<ByteView, std::string> read_pak_bytes(PakCursor& cursor, std::uint64_t count) {
    // Written as a subtraction so pos + count cannot wrap: with pos 10 and count near 2^64, the
    // sum would wrap to a small end that passes the size check.
    if (count > std::numeric_limits<std::uint64_t>::max() - cursor.pos) {
        return std::unexpected("archive offset overflow");
    }
    std::uint64_t end = cursor.pos + count;
    if (end > cursor.bytes.size()) {
        return std::unexpected(std::string(kEndOfArchive));
    }
    // The casts cannot truncate, because end, and so pos and count, are no larger than the slice's
    // size.
    ByteView out =
        cursor.bytes.subspan(static_cast<std::size_t>(cursor.pos), static_cast<std::size_t>(count));
    cursor.pos = end;
    return out;
}

std::expected<std::uint16_t, std::string> read_pak_u16(PakCursor& cursor) {
    VELUNE_ASSIGN_OR_RETURN(auto bytes, read_pak_bytes(cursor, 2));
    // Big-endian: the bytes 0x01 0x02 give 258.
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::expected<std::uint32_t, std::string> read_pak_u32(PakCursor& cursor) {
    VELUNE_ASSIGN_OR_RETURN(auto bytes, read_pak_bytes(cursor, 4));
    const auto& b = bytes;
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 |
           std::uint32_t{b[3]};
}

const PackEntry* PakArchive::find(std::string_view key) const {
    // KeyHash and std::equal_to<> allow lookup by string_view without building a std::string.
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

std::optional<std::size_t> find_bpak_offset(ByteView file) {
    // The first match from the start of the file is taken; what precedes it is not read as part of
    // the container.
    std::size_t at = support::as_text(file).find("BPAK");
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return at;
}

std::expected<Bytes, std::string> open_bpak(ByteView container, const support::AesKey& key) {
    VELUNE_ASSIGN_OR_RETURN(auto header, read_container_header(container));
    // The one copy of the ciphertext; it is decrypted where it lies.
    const ByteView payload = container.subspan(header.payload_offset, header.payload_length);
    Bytes buffer(payload.begin(), payload.end());
    if (!decrypt_payload(header, key, buffer)) {
        return std::unexpected("PAK authentication failed");
    }
    if (header.compressed()) {
        Bytes inflated;
        // Sized to exactly decoded_length, so inflate_exactly catches a stream that gives less or
        // more.
        inflated.resize(header.decoded_length);
        auto done = inflate_exactly(buffer, inflated);
        // Freed before the result is examined, so the ciphertext copy is gone on both the failing
        // and the succeeding path.
        release(buffer);
        VELUNE_RETURN_IF_ERROR(done);
        return inflated;
    }
    // An uncompressed payload must already be exactly the decoded length.
    if (buffer.size() != header.decoded_length) {
        return std::unexpected(std::string(kLengthMismatch));
    }
    return buffer;
}

std::expected<PakArchive, std::string> parse_bpar(ByteView payload) {
    // The copy lives on the heap behind a shared pointer, so the view taken next stays valid after
    // the pointer is moved into the entries.
    auto copy = std::make_shared<const Bytes>(payload.begin(), payload.end());
    const ByteView view = *copy;
    return parse_bpar(std::move(copy), view);
}

std::expected<PakArchive, std::string> parse_bpar(std::shared_ptr<const void> owner, ByteView payload) {
    // Layout, big-endian: "BPAR", a version byte, one byte not read, a 16-bit field read and not
    // used, and a 32-bit entry count. Each entry then has a 16-bit path length, a 16-bit MIME
    // length, a 32-bit data length, the path, the MIME type and the data.
    if (payload.size() < 4) {
        return std::unexpected(std::string(kEndOfArchive));
    }
    if (!has_magic(payload, "BPAR")) {
        return std::unexpected("invalid BPAR magic");
    }
    if (payload.size() < 6) {
        return std::unexpected(std::string(kEndOfArchive));
    }
    const std::uint8_t version = payload[4];
    PakCursor cursor{payload, 6};
    VELUNE_RETURN_IF_ERROR(read_pak_u16(cursor));
    if (version != 1) {
        return std::unexpected(fmt::format("unsupported BPAR version {}", version));
    }
    VELUNE_ASSIGN_OR_RETURN(auto entry_count, read_pak_u32(cursor));

    PakArchive archive;
    // entry_count alone never sizes the map beyond what the remaining bytes can hold.
    const std::size_t remaining = payload.size() - static_cast<std::size_t>(cursor.pos);
    // With entry_count 4,000,000,000 and 80 bytes left, at most 10 slots are reserved; such a
    // count still fails later, at the end of the bytes.
    archive.entries.reserve(std::min<std::size_t>(entry_count, remaining / kEntryHeaderSize));

    for (std::uint32_t i = 0; i < entry_count; ++i) {
        VELUNE_ASSIGN_OR_RETURN(auto path_length, read_pak_u16(cursor));
        VELUNE_ASSIGN_OR_RETURN(auto mime_length, read_pak_u16(cursor));
        VELUNE_ASSIGN_OR_RETURN(auto data_length, read_pak_u32(cursor));
        // Each read is bounds-checked against the payload, so a length that runs past its end
        // stops the parse with the end-of-archive error.
        VELUNE_ASSIGN_OR_RETURN(auto path, read_pak_bytes(cursor, path_length));
        if (!support::is_utf8(path)) {
            return std::unexpected("invalid UTF-8 archive path");
        }
        VELUNE_ASSIGN_OR_RETURN(auto mime, read_pak_bytes(cursor, mime_length));
        if (!support::is_utf8(mime)) {
            return std::unexpected("invalid UTF-8 archive MIME type");
        }
        VELUNE_ASSIGN_OR_RETURN(auto data, read_pak_bytes(cursor, data_length));
        // The data stays a view into payload, and owner, copied into each entry, keeps it alive.
        PackEntry entry{std::string(support::as_text(mime)), EntryBytes(owner, data)};
        // A later entry with the same key replaces the earlier one.
        archive.entries.insert_or_assign(normalize_archive_path(support::as_text(path)), std::move(entry));
    }

    // Looked up by normalised key, so an entry stored as "/index.html", "./index.html" or an empty
    // path counts.
    if (archive.find("index.html") == nullptr) {
        return std::unexpected("PAK does not contain index.html");
    }
    return archive;
}

// Example: "/docs/%41pp/./x/../y?v=2" decodes to "/docs/App/./x/../y?v=2", is cut to
// "/docs/App/./x/../y" and becomes "docs/App/x/y"; ".." is dropped, not resolved against its
// parent.
std::string normalize_archive_path(std::string_view path) {
    std::string decoded;
    std::string_view text = path;
    if (path.find('%') != std::string_view::npos) {
        decoded = support::percent_decode(path);
        // A decoding that gives invalid UTF-8 is discarded and the raw text is used, percent signs
        // included.
        if (support::is_utf8(decoded)) {
            text = decoded;
        }
    }
    // The cut comes after decoding, so an encoded "%3F" also ends the path.
    if (std::size_t cut = text.find_first_of("?#"); cut != std::string_view::npos) {
        text = text.substr(0, cut);
    }

    std::string key;
    key.reserve(text.size());
    std::size_t start = 0;
    // The <= makes the final pass take the text after the last slash, or the whole text when there
    // is no slash; an empty text makes one pass with an empty segment.
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) {
            slash = text.size();
        }
        std::string_view segment = text.substr(start, slash - start);
        if (!segment.empty() && segment != "." && segment != "..") {
            if (!key.empty()) {
                key.push_back('/');
            }
            key.append(segment);
        }
        start = slash + 1;
    }
    if (key.empty()) {
        return "index.html";
    }
    return key;
}

std::expected<PakManifest, std::string> parse_pak_manifest(ByteView json) {
    namespace sj = support::json;
    VELUNE_ASSIGN_OR_RETURN(auto node, sj::parse(support::as_text(json)));
    VELUNE_ASSIGN_OR_RETURN(auto record, sj::Record::open(node, "struct PakManifest", {"sha256", "key"},
                                                          sj::Record::Unknown::Ignore));
    std::optional<std::string> sha256;
    std::optional<std::string> key;
    // Members are checked in the order they are written, as a streaming reader would.
    for (const auto& [name, value] : node.members) {
        std::optional<std::string>* target = name == "sha256" ? &sha256 : name == "key" ? &key : nullptr;
        if (target == nullptr) {
            continue;
        }
        // A later duplicate overwrites the earlier value, and a member that is not a string fails
        // here, before the required checks run.
        VELUNE_ASSIGN_OR_RETURN(*target, sj::read_string(value));
    }
    // Missing members are reported in this order, sha256 first; once both checks pass, both
    // optionals hold values.
    for (std::string_view name : {"sha256", "key"}) {
        VELUNE_RETURN_IF_ERROR(record.required(name));
    }
    return PakManifest{std::move(*sha256), std::move(*key)};
}

std::expected<ResourceRequirements, std::string> parse_resource_requirements(ByteView json) {
    namespace sj = support::json;
    VELUNE_ASSIGN_OR_RETURN(auto node, sj::parse(support::as_text(json)));
    VELUNE_ASSIGN_OR_RETURN(auto record, sj::Record::open(node, "struct ResourceRequirements",
                                                          {"protocol", "minSdkBuild", "requiredCapabilities"},
                                                          sj::Record::Unknown::Refuse));
    // min_sdk_build stays 0 and the capabilities stay empty when absent; only protocol is
    // required.
    ResourceRequirements requirements;
    bool has_protocol = false;
    for (const auto& [name, value] : node.members) {
        if (name == "protocol" || name == "minSdkBuild") {
            // Both numeric members must read as 32-bit unsigned numbers, and a later duplicate
            // overwrites the earlier one.
            VELUNE_ASSIGN_OR_RETURN(auto number, sj::read_u32(value));
            if (name == "protocol") {
                requirements.protocol = number;
                has_protocol = true;
            } else {
                requirements.min_sdk_build = number;
            }
        } else if (name == "requiredCapabilities") {
            if (value.kind != sj::Node::Kind::Object) {
                return std::unexpected(sj::invalid_type(value, "a map"));
            }
            for (const auto& [capability, level_node] : value.members) {
                VELUNE_ASSIGN_OR_RETURN(auto level, sj::read_u32(level_node));
                // A name given twice keeps its later level.
                requirements.required_capabilities.insert_or_assign(capability, level);
            }
        }
    }
    // The record's required check is used here only to build the error for the missing protocol.
    if (!has_protocol) {
        return std::unexpected(record.required("protocol").error());
    }
    return requirements;
}

std::expected<PakArchive, std::string> load_pak(const std::filesystem::path& pak_path,
                                                const std::filesystem::path& manifest_path) {
    // Read, not mapped: a mapping of a file that shrinks under it faults on the next touch (SIGBUS),
    // while a read gives the bytes the file had, which the digest then judges.
    // Hashed while it is read, each piece straight from the cache.
    support::Sha256 digest;
    // Each piece is hashed as it arrives, so the digest is ready when the read ends and the file
    // is not scanned a second time; the read is capped at kMaxPakFileBytes.
    auto read = support::read_regular_file(pak_path, kMaxPakFileBytes,
                                           [&digest](ByteView piece) { digest.update(piece); });
    if (!read) {
        return std::unexpected(
            fmt::format("failed to read PAK resource {}: {}", pak_path.string(), read.error()));
    }
    support::PageBuffer file = std::move(*read);

    auto manifest_bytes = support::read_file(manifest_path, kMaxManifestFileBytes);
    if (!manifest_bytes) {
        return std::unexpected(fmt::format("failed to read PAK manifest {}: {}", manifest_path.string(),
                                           manifest_bytes.error()));
    }
    auto manifest = parse_pak_manifest(*manifest_bytes);
    if (!manifest) {
        return std::unexpected(fmt::format("invalid PAK manifest: {}", manifest.error()));
    }

    // The digest covers the whole file, bytes around the container included.
    const std::string actual = support::hex_lower(digest.finish());
    // The stored hex is trimmed and lowercased, so an uppercase digest with surrounding spaces
    // still matches the lowercase hex of the computed one.
    const std::string expected = support::ascii_lower(support::trim_unicode(manifest->sha256));
    // The digest is judged before the key is decoded or any byte of the container is parsed.
    if (actual != expected) {
        return std::unexpected("PAK sha256 mismatch");
    }

    auto key_bytes = support::base64_decode(support::trim_unicode(manifest->key));
    if (!key_bytes) {
        return std::unexpected(fmt::format("invalid PAK key: {}", key_bytes.error()));
    }
    // The decoded key must be exactly the size of AesKey; a longer or shorter key is refused, not
    // truncated or padded.
    if (key_bytes->size() != support::AesKey{}.size()) {
        return std::unexpected("invalid PAK key length");
    }
    support::AesKey key{};
    std::copy(key_bytes->begin(), key_bytes->end(), key.begin());

    auto offset = find_bpak_offset(file.view());
    if (!offset) {
        return std::unexpected("missing BPAK payload");
    }
    // The header's offsets are relative to this subspan, hence payload_at adds the container's
    // position in the file.
    VELUNE_ASSIGN_OR_RETURN(auto header, read_container_header(file.view().subspan(*offset)));
    // The file buffer is ours: the ciphertext is decrypted where it was read, without a copy.
    const std::size_t payload_at = *offset + header.payload_offset;
    std::span<std::uint8_t> payload = file.span().subspan(payload_at, header.payload_length);
    // The inflation's buffer is faulted in while the payload is decrypted and ahead of the inflation.
    support::PageBuffer inflated;
    // Declared after inflated, so on any early return the thread is joined before the buffer it
    // touches is destroyed.
    std::jthread populate;
    if (header.compressed()) {
        inflated = support::PageBuffer(header.decoded_length);
        populate = inflated.populate_in_background();
    }
    if (!decrypt_payload(header, key, payload)) {
        return std::unexpected("PAK authentication failed");
    }

    std::shared_ptr<const support::PageBuffer> decoded;
    if (header.compressed()) {
        auto done = inflate_exactly(payload, inflated.span());
        // Assigning an empty jthread requests a stop and joins the populating thread before the
        // file is released and inflated is moved.
        populate = {};
        // The file's buffer is no longer needed once inflation ends, whether it succeeded or not.
        file.release();
        VELUNE_RETURN_IF_ERROR(done);
        decoded = std::make_shared<const support::PageBuffer>(std::move(inflated));
    } else {
        if (payload.size() != header.decoded_length) {
            return std::unexpected(std::string(kLengthMismatch));
        }
        // The plaintext is the archive: it stays where it is, and the pages around it go.
        file.keep_only(payload_at, payload.size());
        decoded = std::make_shared<const support::PageBuffer>(std::move(file));
    }
    // Taken before decoded is moved; the PageBuffer itself does not move, so the entries' views
    // stay valid.
    const ByteView archive_bytes = decoded->view();
    return parse_bpar(std::move(decoded), archive_bytes);
}

bool check_resource_requirements(support::ByteView bytes) {
    auto requirements = parse_resource_requirements(bytes);
    if (!requirements)
        return false;
    const bridge::ContractDocument& contract = bridge::document();
    // Only protocols 1 and 2 are known; any other protocol answers false.
    switch (requirements->protocol) {
        case 1:
            // A protocol-1 pack predates requirements: it may not state any.
            return requirements->min_sdk_build == 0 && requirements->required_capabilities.empty();
        case 2:
            // Example: minSdkBuild 12 against a contract sdkBuild of 10 fails, while 10 passes.
            if (requirements->min_sdk_build > contract.sdkBuild)
                return false;
            for (const auto& [name, level] : requirements->required_capabilities) {
                // A capability required at level 0 is refused outright rather than treated as no
                // requirement.
                if (level == 0)
                    return false;
                auto offered = contract.capabilities.find(name);
                // Example: a required {"x": 2} answers false when the contract offers x at level 1
                // or not at all.
                if (offered == contract.capabilities.end() || offered->second < level)
                    return false;
            }
            return true;
        default:
            return false;
    }
}

bool pack_supports_desktop(const PakArchive& archive) {
    if (archive.find("index.html") == nullptr) {
        return false;
    }
    const PackEntry* runtime = archive.find("desktop-runtime.json");
    if (runtime == nullptr) {
        return false;
    }
    // An unreadable runtime file, or one with unknown members or an unknown protocol, answers
    // false through check_resource_requirements.
    return check_resource_requirements(runtime->bytes);
}

const PackEntry* lookup_archive_path(const PakArchive& archive, std::string_view request_path) {
    // Example: "/docs" tries "docs", then "docs/index.html", then, because its last segment has no
    // dot, "index.html"; a missing "/app.js" gives nullptr.
    const std::string key = normalize_archive_path(request_path);
    if (const PackEntry* entry = archive.find(key)) {
        return entry;
    }
    if (const PackEntry* entry = archive.find(key + "/index.html")) {
        return entry;
    }
    std::size_t slash = key.rfind('/');
    std::string_view last =
        slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
    // A last segment without a dot, such as "settings", is served the root "index.html", while a
    // missing file with an extension is not.
    if (last.find('.') == std::string_view::npos) {
        return archive.find("index.html");
    }
    return nullptr;
}

}  // namespace zephra_desktop::archive
