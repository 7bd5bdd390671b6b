// Pack folders on disk, the manifest and requirements records, the runtime check and path lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "packs/archive.h"
#include "pak_writer.h"
#include "support/archive_site.h"
#include "support/base64.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace zephra_desktop::archive {
namespace {

using pak_tool::ArchiveSpec;
using pak_tool::ContainerSpec;
using pak_tool::RawEntry;
using support::Bytes;
using testing::archive_entry;
using testing::small_site;
using testing::TempDir;

// Fixed AES key that seal() uses for every test container. key_text() base64-encodes it by
// default, so a manifest built from its defaults names the same key the pack was sealed with.
constexpr support::AesKey kPackKey{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                   0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};

// Builds a whole pack file in two steps: the spec is encoded into the archive format, then sealed
// into a container with kPackKey. Options such as compression and bytes before or after come from
// the ContainerSpec, which is value-initialized when omitted.
Bytes seal(const ArchiveSpec& archive, ContainerSpec container = {}) {
    return pak_tool::seal_container(pak_tool::encode_archive(archive), kPackKey, container);
}

// Lowercase hex SHA-256 over the whole file, including any leading and trailing bytes. The 32
// digest bytes give 64 characters, which the "digest cut short" case trims to 63.
std::string digest(const Bytes& file) {
    return support::hex_lower(support::sha256(file));
}
// Base64 of the key bytes. Sixteen bytes encode to 24 characters, the last two being "=" padding,
// so substr(0, 22) removes exactly that padding.
std::string key_text(support::ByteView key = kPackKey) {
    return support::base64_encode(key);
}

// Manifest holding only the two members load_pak reads. Values are pasted in unescaped and
// unchecked, so cases can pass text that is neither hex nor base64.
std::string manifest(std::string_view sha256, std::string_view key) {
    return "{\"sha256\":\"" + std::string(sha256) + "\",\"key\":\"" + std::string(key) + "\"}";
}

// Binary mode keeps the stream from translating newlines, so the file holds exactly the given
// characters.
void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}
// Byte overload reuses the text writer, so both overloads produce identical files.
void write(const std::filesystem::path& path, const Bytes& bytes) {
    write(path, support::as_text(bytes));
}

// A compressed container with unrelated bytes before and after it must still be found, verified
// against the digest of the full file, and opened.
TEST(LoadPak, OpensAPackWithBytesAroundTheContainer) {
    TempDir dir;
    ContainerSpec container;
    container.compress = true;
    container.leading = support::to_bytes("downloaded-with-a-prefix");
    container.trailing = support::to_bytes("and-a-suffix");
    const Bytes file = seal(small_site(), container);
    write(dir / "resource.pak", file);
    // Upper case, white space at both ends and extra members are all accepted.
    std::string sha = digest(file);
    // Upper-cases the digest in place. The char is cast to unsigned char first because passing a
    // negative value to std::toupper is undefined.
    for (char& c : sha) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Pads the digest with a space and an escaped newline, and the key with a tab and a space. A
    // "version" member is added that load_pak must skip.
    write(dir / "manifest.json",
          "{\"version\":\"2.0.1\",\"sha256\":\" " + sha + "\\n\",\"key\":\"\\t" + key_text() + " \"}");

    auto archive = load_pak(dir / "resource.pak", dir / "manifest.json");
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // The archive from small_site holds exactly two entries, and both are checked for content and
    // MIME type.
    ASSERT_EQ(archive->entries.size(), 2u);
    EXPECT_EQ(support::as_text(archive->find("index.html")->bytes), "<h1>home</h1>");
    EXPECT_EQ(archive->find("assets/app.js")->mime, "text/javascript");
}

// Each case breaks one thing, and the expected error is that of the first check to reject it. For
// example, "digest and key both wrong" expects the digest mismatch, so the digest is compared
// before the key is decoded.
TEST(LoadPak, ReportsEachFaultInOrder) {
    const Bytes good = seal(small_site());
    ArchiveSpec no_index = small_site();
    // Dropping the first entry yields the archive that the "archive without index.html" case
    // expects to be refused for lacking index.html.
    no_index.entries.erase(no_index.entries.begin());
    const Bytes without_index = seal(no_index);
    // Plain text in which load_pak finds no container. Its manifest digest matches, so the failure
    // comes from the container search and not from the digest.
    const Bytes no_container = support::to_bytes("BPA-K is not here, nor BPA K");
    const std::string padded_zero_key = "AAAAAAAAAAAAAAAAAAAAAA==";

    struct Case {
        std::string name;
        std::optional<Bytes> pak;             // absent: no file
        std::optional<std::string> manifest;  // absent: no file
        std::string error;                    // a prefix when it ends with ": "
    };
    // The cases are ordered roughly by the stage that reports them: reading files, parsing the
    // manifest, the digest, the key text, the key length, the container, authentication, and the
    // archive contents.
    const std::vector<Case> cases = {
        {"pack file missing", std::nullopt, manifest(digest(good), key_text()),
         "failed to read PAK resource "},
        {"manifest missing", good, std::nullopt, "failed to read PAK manifest "},
        {"manifest not JSON", good, "{\"sha256\":", "invalid PAK manifest: "},
        {"manifest with trailing text", good, manifest(digest(good), key_text()) + " x",
         "invalid PAK manifest: "},
        {"manifest without key", good, "{\"sha256\":\"" + digest(good) + "\"}",
         "invalid PAK manifest: missing field `key`"},
        {"manifest with key twice", good,
         "{\"sha256\":\"" + digest(good) + "\",\"key\":\"" + key_text() + "\",\"key\":\"" + key_text() +
             "\"}",
         "invalid PAK manifest: duplicate field `key`"},
        {"digest of other bytes", good, manifest(digest(without_index), key_text()), "PAK sha256 mismatch"},
        {"digest and key both wrong", good, manifest(digest(without_index), "not base64!"),
         "PAK sha256 mismatch"},
        {"digest cut short", good, manifest(digest(good).substr(0, 63), key_text()), "PAK sha256 mismatch"},
        {"key without padding", good, manifest(digest(good), key_text().substr(0, 22)), "invalid PAK key: "},
        {"key with unused bits set", good, manifest(digest(good), "AAAAAAAAAAAAAAAAAAAAAB=="),
         "invalid PAK key: "},
        {"key with inner space", good, manifest(digest(good), "AAAAAAAAAAAA AAAAAAAAAA=="),
         "invalid PAK key: "},
        {"key of 15 bytes", good, manifest(digest(good), key_text(Bytes(15, 7))), "invalid PAK key length"},
        {"key of 17 bytes", good, manifest(digest(good), key_text(Bytes(17, 7))), "invalid PAK key length"},
        {"no container in the file", no_container, manifest(digest(no_container), padded_zero_key),
         "missing BPAK payload"},
        {"another key", good, manifest(digest(good), padded_zero_key), "PAK authentication failed"},
        {"archive without index.html", without_index, manifest(digest(without_index), key_text()),
         "PAK does not contain index.html"},
    };
    // A fresh directory per case keeps a file written for one case from being read in the next.
    for (const Case& c : cases) {
        TempDir dir;
        if (c.pak) {
            write(dir / "resource.pak", *c.pak);
        }
        if (c.manifest) {
            write(dir / "manifest.json", *c.manifest);
        }
        auto archive = load_pak(dir / "resource.pak", dir / "manifest.json");
        ASSERT_FALSE(archive.has_value()) << c.name;
        // Three kinds of match apply. An expected error ending in a space (from ": " or a path
        // prefix) is a prefix, and the real message must carry more after it. One naming a field
        // in backticks is a prefix. Anything else must match exactly.
        if (c.error.ends_with(" ")) {
            EXPECT_TRUE(archive.error().starts_with(c.error)) << c.name << ": " << archive.error();
            // Requires text after the prefix. For "invalid PAK key: " this means the decoder's own
            // reason must be appended.
            EXPECT_GT(archive.error().size(), c.error.size()) << c.name;
        } else if (c.error.find('`') != std::string::npos) {
            EXPECT_TRUE(archive.error().starts_with(c.error)) << c.name << ": " << archive.error();
        } else {
            EXPECT_EQ(archive.error(), c.error) << c.name;
        }
    }
}

// Both read failures name the full path and then, after ": ", the reason the read failed.
TEST(LoadPak, NamesTheUnreadableFile) {
    TempDir dir;
    std::filesystem::create_directory(dir / "resource.pak");  // a folder where the file belongs
    // The all-zero digest has the right length but is never compared, because reading the pack
    // fails first.
    write(dir / "manifest.json", manifest(std::string(64, '0'), key_text()));
    auto folder = load_pak(dir / "resource.pak", dir / "manifest.json");
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(
        folder.error().starts_with("failed to read PAK resource " + (dir / "resource.pak").string() + ": "))
        << folder.error();

    // Here the pack is sound and only the manifest path is absent, so the error must name that
    // path.
    write(dir / "real.pak", seal(small_site()));
    auto no_manifest = load_pak(dir / "real.pak", dir / "absent.json");
    ASSERT_FALSE(no_manifest.has_value());
    EXPECT_TRUE(no_manifest.error().starts_with("failed to read PAK manifest " +
                                                (dir / "absent.json").string() + ": "))
        << no_manifest.error();
}

// Entries of a few hundred KiB each, different from each other.
ArchiveSpec large_site(std::size_t entries) {
    // Starts from small_site so index.html is present and the pack can load.
    ArchiveSpec shape = small_site();
    for (std::size_t i = 0; i < entries; ++i) {
        // 300u << 10 is 307200, so entry i is 307200 + i bytes. No two entries share a length.
        std::string data((300u << 10) + i, '\0');
        for (std::size_t j = 0; j < data.size(); ++j) {
            // The letter depends on the entry, the offset and the 4 KiB block (j / 4096). Swapped
            // entries or misplaced pages therefore show up as content mismatches. For i = 0: j = 0
            // gives 'a' and j = 1 gives 'n'.
            data[j] = static_cast<char>('a' + (i * 7 + j * 13 + j / 4096) % 26);
        }
        shape.entries.push_back(
            archive_entry("assets/part-" + std::to_string(i) + ".js", "text/javascript", data));
    }
    return shape;
}

// Compares entry count, then looks up each spec path after normalize_archive_path, the same form
// the archive keys use, and checks MIME type and bytes.
void expect_entries(const PakArchive& archive, const ArchiveSpec& shape, const std::string& name) {
    ASSERT_EQ(archive.entries.size(), shape.entries.size()) << name;
    for (const RawEntry& raw : shape.entries) {
        const PackEntry* found = archive.find(normalize_archive_path(raw.path));
        ASSERT_NE(found, nullptr) << name << ": " << raw.path;
        EXPECT_EQ(found->mime, raw.mime) << name << ": " << raw.path;
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing two
        // buffers of hundreds of KiB.
        EXPECT_TRUE(support::as_text(found->bytes) == support::as_text(raw.data)) << name << ": " << raw.path;
    }
}

TEST(LoadPak, OpensLargePacksWithPagesOfBytesAroundTheContainer) {
    const ArchiveSpec shape = large_site(8);
    // Both container modes are exercised, since a plain and a deflated container are read back
    // differently.
    for (const bool compress : {false, true}) {
        const std::string name = compress ? "deflate" : "plain";
        TempDir dir;
        ContainerSpec container;
        container.compress = compress;
        // Several pages on both sides: an uncompressed pack keeps only its archive's pages.
        container.leading = Bytes((3u << 20) + 11, 'L');
        // 3 MiB + 11 and 2 MiB + 5 are not multiples of 4096. The container therefore starts and
        // ends partway into a page.
        container.trailing = Bytes((2u << 20) + 5, 'T');
        const Bytes file = seal(shape, container);
        write(dir / "resource.pak", file);
        write(dir / "manifest.json", manifest(digest(file), key_text()));

        // Declared outside the inner block so it survives after the archive is destroyed at the
        // closing brace.
        std::optional<PackEntry> kept;
        {
            auto archive = load_pak(dir / "resource.pak", dir / "manifest.json");
            ASSERT_TRUE(archive.has_value()) << name << ": " << archive.error();
            expect_entries(*archive, shape, name);
            // Copies the entry out of the archive. The later check then reads only this copy.
            kept = *archive->find("assets/part-7.js");
        }
        // A copied entry (as the scheme handler takes one) outlives the archive it came from.
        EXPECT_TRUE(support::as_text(kept->bytes) == support::as_text(shape.entries.back().data)) << name;
    }
}

TEST(LoadPak, RefusesAPackFileThatIsNotARegularFile) {
    TempDir dir;
    // Nobody writes to the FIFO: reading it would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "resource.pak").c_str(), 0600), 0);
    // The digest is never reached: the file type is checked before any read.
    write(dir / "manifest.json", manifest(std::string(64, '0'), key_text()));
    auto fifo = load_pak(dir / "resource.pak", dir / "manifest.json");
    ASSERT_FALSE(fifo.has_value());
    // The message is exact: path, then "not a regular file".
    EXPECT_EQ(fifo.error(),
              "failed to read PAK resource " + (dir / "resource.pak").string() + ": not a regular file");
}

// A file larger than any pack or manifest (sparse here, so the test writes nothing) is refused from
// its size before a buffer is made for it; a sound container at its start does not help.
TEST(LoadPak, RefusesFilesLargerThanAnyPackOrManifest) {
    TempDir dir;
    const Bytes sound = seal(small_site());
    write(dir / "resource.pak", sound);
    write(dir / "manifest.json", manifest(digest(sound), key_text()));
    // The same content at a normal size loads. The refusals below therefore come from size alone.
    ASSERT_TRUE(load_pak(dir / "resource.pak", dir / "manifest.json").has_value());

    write(dir / "oversized.pak", sound);
    // One byte past the pack limit.
    std::filesystem::resize_file(dir / "oversized.pak", kMaxPakFileBytes + 1);
    write(dir / "oversized.json", manifest(digest(sound), key_text()));
    // One byte past the manifest limit, while the pack it is paired with is sound.
    std::filesystem::resize_file(dir / "oversized.json", kMaxManifestFileBytes + 1);
    struct Case {
        std::string pak;
        std::string manifest;
        std::string error;
    };
    // Each case pairs one oversized file with a normal partner, so the message must name the
    // oversized one and its own limit.
    const Case cases[] = {
        {"oversized.pak", "manifest.json",
         "failed to read PAK resource " + (dir / "oversized.pak").string() + ": file is larger than " +
             std::to_string(kMaxPakFileBytes) + " bytes"},
        {"resource.pak", "oversized.json",
         "failed to read PAK manifest " + (dir / "oversized.json").string() + ": file is larger than " +
             std::to_string(kMaxManifestFileBytes) + " bytes"},
    };
    for (const Case& c : cases) {
        auto loaded = load_pak(dir / c.pak, dir / c.manifest);
        ASSERT_FALSE(loaded.has_value()) << c.pak;
        EXPECT_EQ(loaded.error(), c.error);
    }
}

TEST(LoadPak, AFileChangedWhileItIsReadFailsItsDigestAndNeverCrashes) {
    const ArchiveSpec shape = large_site(8);
    for (const bool compress : {false, true}) {
        const std::string name = compress ? "deflate" : "plain";
        TempDir dir;
        ContainerSpec container;
        container.compress = compress;
        const Bytes file = seal(shape, container);
        const auto path = dir / "resource.pak";
        write(path, file);
        write(dir / "manifest.json", manifest(digest(file), key_text()));

        // Another process (here a thread) rewrites the file while it is being read: cut short,
        // tampered with, grown, and now and then restored.
        std::atomic<bool> done{false};
        // The writer keeps rewriting the same file through its own descriptor until the reader
        // loop ends.
        std::thread changer([&] {
            // Opened without O_TRUNC, so opening does not itself empty the file. Every change
            // comes from the writes below.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            // A failing ASSERT in the lambda returns only from the lambda, not from the test.
            ASSERT_GE(fd, 0);
            const auto size = static_cast<off_t>(file.size());
            // Restore writes every original byte at offset 0, then truncates to the original size
            // so any growth is removed.
            auto restore = [&] {
                EXPECT_EQ(::pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(size));
                EXPECT_EQ(::ftruncate(fd, size), 0);
            };
            // round is a uint8_t and wraps at 256.
            for (std::uint8_t round = 0; !done.load(); ++round) {
                restore();
                // Cuts the file to a third of its size.
                EXPECT_EQ(::ftruncate(fd, size / 3), 0);
                restore();
                // round | 1 is always odd and so never zero, so the byte always differs from the
                // original. Round 0 XORs with 1, round 2 with 3.
                const std::uint8_t flipped = static_cast<std::uint8_t>(file[file.size() / 2] ^ (round | 1));
                EXPECT_EQ(::pwrite(fd, &flipped, 1, size / 2), 1);
                // Grows the file by 4096 bytes past its end, then empties it completely.
                EXPECT_EQ(::ftruncate(fd, size + 4096), 0);
                EXPECT_EQ(::ftruncate(fd, 0), 0);
            }
            restore();
            ::close(fd);
        });
        int mismatches = 0;
        // Forty loads race the writer. Each either reads the untouched file or fails.
        for (int i = 0; i < 40; ++i) {
            auto archive = load_pak(path, dir / "manifest.json");
            if (archive) {
                expect_entries(*archive, shape, name);  // only the untouched file opens
            } else {
                // A torn or altered read gives bytes whose hash differs from the manifest. It must
                // stop at the digest check and reach neither decryption nor parsing.
                EXPECT_EQ(archive.error(), "PAK sha256 mismatch") << name;
                ++mismatches;
            }
        }
        done = true;
        changer.join();
        // At least one load must have seen a change, or the test did not exercise the race.
        EXPECT_GT(mismatches, 0) << name << ": the file changed during the reads";
        // Once left alone, the same file opens.
        auto settled = load_pak(path, dir / "manifest.json");
        // After join the writer has restored the original bytes and size, so the digest matches
        // again.
        ASSERT_TRUE(settled.has_value()) << name << ": " << settled.error();
        expect_entries(*settled, shape, name);
    }
}

// Member order does not matter, and unknown members, nested arrays and objects included, are
// skipped.
TEST(ParsePakManifest, ReadsTheTwoStringsAndIgnoresOthers) {
    auto parsed =
        parse_pak_manifest(support::to_bytes(R"({"key":"k","extra":[1,{}],"sha256":"s","version":"1"})"));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->sha256, "s");
    EXPECT_EQ(parsed->key, "k");

    // Refused here: a non-string key, a null sha256, an array at top level, a duplicated sha256,
    // and empty input.
    for (std::string_view bad : {R"({"sha256":"s","key":16})", R"({"sha256":null,"key":"k"})", R"(["s","k"])",
                                 R"({"sha256":"s","key":"k","sha256":"s"})", ""}) {
        EXPECT_FALSE(parse_pak_manifest(support::to_bytes(bad)).has_value()) << bad;
    }
}

TEST(ParseResourceRequirements, ReadsDefaultsAndOrderedCapabilities) {
    // When only protocol is given, minSdkBuild defaults to 0 and the capabilities to an empty map.
    auto minimal = parse_resource_requirements(support::to_bytes(R"({"protocol":2})"));
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->protocol, 2u);
    EXPECT_EQ(minimal->min_sdk_build, 0u);
    EXPECT_TRUE(minimal->required_capabilities.empty());

    // A repeated name inside requiredCapabilities is accepted, and the later value wins (zeta
    // becomes 7). This differs from a repeated top-level member, which is refused. Whitespace
    // around the object is allowed.
    auto full =
        parse_resource_requirements(support::to_bytes(" {\"requiredCapabilities\":{\"zeta\":1,\"alpha\":2,"
                                                      "\"zeta\":7},\"minSdkBuild\":4294967295,\"protocol\":1}"
                                                      " \r\n\t"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->protocol, 1u);
    // 4294967295 is 2^32 − 1, the largest value accepted. The refusal test shows 4294967296
    // failing.
    EXPECT_EQ(full->min_sdk_build, 4294967295u);
    const std::map<std::string, std::uint32_t> expected{{"alpha", 2}, {"zeta", 7}};
    EXPECT_EQ(full->required_capabilities, expected);
}

// Numbers must be non-negative integers that fit 32 bits and are written without a fraction or
// exponent, so 1.0 and 1e0 fail. Absent members may default, but null does not count as absent.
TEST(ParseResourceRequirements, RefusesWhatTheRecordDoesNotAllow) {
    struct Case {
        std::string_view json;
        std::string_view error_part;  // empty: only the refusal is checked
    };
    for (const Case& c : {
             Case{"", ""},
             Case{"{}", "missing field `protocol`"},
             Case{R"({"minSdkBuild":0})", "missing field `protocol`"},
             Case{R"({"protocol":1,"extra":0})", "unknown field `extra`"},
             Case{R"({"protocol":1,"protocol":1})", "duplicate field `protocol`"},
             Case{R"({"protocol":2} x)", "trailing characters"},
             Case{R"({"protocol":-1})", ""},
             Case{R"({"protocol":4294967296})", ""},
             Case{R"({"protocol":1.0})", ""},
             Case{R"({"protocol":1e0})", ""},
             Case{R"({"protocol":"1"})", ""},
             Case{R"({"protocol":null})", ""},
             Case{R"({"protocol":1,"minSdkBuild":null})", ""},
             Case{R"({"protocol":1,"requiredCapabilities":[]})", ""},
             Case{R"({"protocol":1,"requiredCapabilities":null})", ""},
             Case{R"({"protocol":1,"requiredCapabilities":{"a":-1}})", ""},
             Case{R"({"protocol":1,"requiredCapabilities":{"a":true}})", ""},
             Case{"[1]", ""},
         }) {
        auto parsed = parse_resource_requirements(support::to_bytes(c.json));
        ASSERT_FALSE(parsed.has_value()) << c.json;
        // find with an empty view returns 0, so cases with no error_part check only the refusal.
        EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.json << ": " << parsed.error();
    }
}

// Encodes the spec and parses it with parse_bpar, with no container or key. A parse failure is
// recorded and an empty archive returned, so the calling test continues.
PakArchive archive_of(std::vector<RawEntry> entries) {
    ArchiveSpec shape;
    shape.entries = std::move(entries);
    auto archive = parse_bpar(pak_tool::encode_archive(shape));
    EXPECT_TRUE(archive.has_value()) << archive.error();
    return archive ? std::move(*archive) : PakArchive{};
}

TEST(PackSupportsDesktop, NeedsIndexAndASatisfiedRuntimeFile) {
    struct Case {
        std::optional<std::string_view> runtime;
        bool supported;
    };
    // In these cases protocols 1 and 2 pass and 3 fails. A minSdkBuild of 1 fails while 0 passes.
    // A runtime file that is missing, not JSON, lacks protocol, or has an unknown member is
    // refused.
    for (const Case& c : {
             Case{std::nullopt, false},
             Case{R"({"protocol":1})", true},
             Case{R"({"protocol":1,"minSdkBuild":0,"requiredCapabilities":{}})", true},
             Case{R"({"protocol":2})", true},
             Case{R"({"protocol":1,"minSdkBuild":1})", false},
             Case{R"({"protocol":3})", false},
             Case{"not json", false},
             Case{R"({"minSdkBuild":0})", false},
             Case{R"({"protocol":1,"extra":true})", false},
         }) {
        // Every case has index.html, so the result depends only on the runtime file.
        std::vector<RawEntry> entries{archive_entry("index.html", "text/html", "home")};
        if (c.runtime) {
            // The entry's MIME type plays no part.
            entries.push_back(archive_entry("/desktop-runtime.json", "image/png", *c.runtime));
        }
        EXPECT_EQ(pack_supports_desktop(archive_of(std::move(entries))), c.supported)
            << c.runtime.value_or("(no runtime file)");
    }

    // An archive assembled by hand without "index.html" is never supported.
    PakArchive without_index;
    // Built directly rather than parsed, so pack_supports_desktop itself must notice the missing
    // index.html.
    without_index.entries.emplace("desktop-runtime.json",
                                  PackEntry{"application/json", support::to_bytes(R"({"protocol":1})")});
    EXPECT_FALSE(pack_supports_desktop(without_index));
}

TEST(LookupArchivePath, FallsBackToFolderPagesAndTheMainPage) {
    const PakArchive archive = archive_of({
        archive_entry("index.html", "text/html", "main"),
        archive_entry("assets/app.js", "text/javascript", "app"),
        archive_entry("docs/index.html", "text/html", "docs"),
        archive_entry("v1.2/guide.txt", "text/plain", "guide"),
        archive_entry("中文/页.html", "text/html", "page"),
    });
    struct Case {
        std::string_view request;
        std::optional<std::string_view> content;
    };
    // Empty paths and "/" give the main page. Query and fragment are dropped, empty and "."
    // segments collapse, and percent escapes are decoded ("%61" is "a"; the escaped UTF-8 bytes
    // match the non-ASCII entry). A folder gives its index.html. A missing last segment without a
    // dot falls back to the main page, while one with a dot gives null.
    for (const Case& c : {
             Case{"", "main"},
             Case{"/", "main"},
             Case{"/index.html?x=1", "main"},
             Case{"/assets/app.js", "app"},
             Case{"/assets/app.js?v=3#top", "app"},
             Case{"assets//./app.js", "app"},
             Case{"/%61ssets/app.js", "app"},
             Case{"/docs", "docs"},
             Case{"/docs/", "docs"},
             Case{"/docs?tab=2", "docs"},
             Case{"/player/episode", "main"},
             Case{"/v1.2/route", "main"},  // only the last segment's dot counts
             Case{"/v1.2/guide.txt", "guide"},
             Case{"/%E4%B8%AD%E6%96%87/%E9%A1%B5.html", "page"},
             Case{"/missing.js", std::nullopt},
             Case{"/assets/gone.css?x", std::nullopt},
             Case{"/docs/readme.md", std::nullopt},
         }) {
        // The result points into the archive, which outlives the loop.
        const PackEntry* found = lookup_archive_path(archive, c.request);
        if (!c.content) {
            EXPECT_EQ(found, nullptr) << c.request;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.request;
        EXPECT_EQ(support::as_text(found->bytes), *c.content) << c.request;
    }
}

}  // namespace
}  // namespace zephra_desktop::archive
