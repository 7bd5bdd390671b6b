// The container and archive readers, the cursor and path normalisation, driven by packs built by code.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "packs/archive.h"
#include "pak_writer.h"
#include "support/archive_site.h"
#include "support/deflate.h"
#include "support/vectors.h"

namespace zephra_desktop::archive {
namespace {

using pak_tool::ArchiveSpec;
using pak_tool::ContainerSpec;
using pak_tool::RawEntry;
using support::Bytes;
using support::ByteView;
using testing::archive_entry;
using testing::small_site;

// A fixed key for sealing and opening; a test below flips one bit of it to get a wrong key.
constexpr support::AesKey kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes bytes_of(std::string_view text) {
    return support::to_bytes(text);
}

// The container part of a sealed pack file (what open_bpak is given).
ByteView container_of(const Bytes& file) {
    // A sealed file may carry leading bytes, so the container is cut out at the first magic; when
    // none is found the test fails and the whole file is used.
    auto offset = find_bpak_offset(file);
    EXPECT_TRUE(offset.has_value());
    return ByteView(file).subspan(offset.value_or(0));
}

TEST(PakCursor, ReadsBigEndianAndAdvancesOnlyOnSuccess) {
    const Bytes data{0x12, 0x34, 0xde, 0xad, 0xbe, 0xef, 0x7f};
    PakCursor cursor{data, 0};
    // Big-endian: 0x12 then 0x34 read as 0x1234, and the next four bytes as 0xdeadbeef; six of the
    // seven bytes are used.
    EXPECT_EQ(read_pak_u16(cursor).value(), 0x1234);
    EXPECT_EQ(read_pak_u32(cursor).value(), 0xdeadbeefu);
    EXPECT_EQ(cursor.pos, 6u);

    auto short_read = read_pak_u16(cursor);
    ASSERT_FALSE(short_read.has_value());
    EXPECT_EQ(short_read.error(), "unexpected end of archive");
    // A failed read leaves pos where it was.
    EXPECT_EQ(cursor.pos, 6u);

    auto last = read_pak_bytes(cursor, 1);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)[0], 0x7f);
    // A zero-length read at the end succeeds and moves nothing.
    EXPECT_TRUE(read_pak_bytes(cursor, 0).has_value());
    EXPECT_EQ(cursor.pos, 7u);
}

TEST(PakCursor, RefusesCountsThatOverflowOrPassTheEnd) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const Bytes data(16, 0);
    struct Case {
        std::uint64_t pos;
        std::uint64_t count;
        std::string_view error;
    };
    // kMax - 1 + 2, 1 + kMax and kMax + 1 overflow 64 bits; kMax - 1 + 1 equals kMax without
    // overflow but lies past the 16 bytes; 17 is already past the end even for a count of 0; 8 + 9
    // = 17 passes the end by one.
    for (const Case& c :
         {Case{kMax - 1, 2, "archive offset overflow"}, Case{1, kMax, "archive offset overflow"},
          Case{kMax, 1, "archive offset overflow"}, Case{kMax - 1, 1, "unexpected end of archive"},
          Case{17, 0, "unexpected end of archive"}, Case{8, 9, "unexpected end of archive"}}) {
        PakCursor cursor{data, c.pos};
        auto read = read_pak_bytes(cursor, c.count);
        ASSERT_FALSE(read.has_value()) << c.pos << "+" << c.count;
        EXPECT_EQ(read.error(), c.error) << c.pos << "+" << c.count;
        // No failure moves the cursor.
        EXPECT_EQ(cursor.pos, c.pos);
    }
}

TEST(NormalizeArchivePath, FollowsTheKeyRules) {
    struct Case {
        std::string_view input;
        std::string_view key;
    };
    // Percent escapes are decoded before segments are judged, so an encoded dot-dot acts like a
    // plain one; dot-dot and dot segments are dropped without going up, so "a/../b" keeps a; an
    // empty result becomes index.html.
    for (const Case& c : {
             // A decoded ? or # ends the key like a literal one, backslash and plus are kept as
             // they are, and malformed escapes stay as written.
             Case{"/assets//./app.js", "assets/app.js"},
             Case{"a/../b", "a/b"},
             Case{"%2E%2E/x", "x"},
             Case{"/", "index.html"},
             Case{"", "index.html"},
             Case{"page%3Fq", "page"},
             Case{"page%23frag", "page"},
             Case{"%FF", "%FF"},
             Case{"a%2Fb", "a/b"},
             Case{"dir/page?x=1#y", "dir/page"},
             Case{"#only", "index.html"},
             Case{"a\\b/c+d", "a\\b/c+d"},
             Case{"100%/%zz%4", "100%/%zz%4"},
             Case{"%E4%B8%AD%E6%96%87/%20x.js", "中文/ x.js"},
             Case{"%FF/a%3Fb", "%FF/a%3Fb"},  // not UTF-8 once decoded: nothing is decoded, nothing cut
             Case{"./../.", "index.html"},
         }) {
        EXPECT_EQ(normalize_archive_path(c.input), c.key) << c.input;
    }
}

TEST(FindBpakOffset, FindsTheFirstMagic) {
    EXPECT_EQ(find_bpak_offset(bytes_of("BPAK")), 0u);
    // The partial "BPA" at offset 2 does not match, the first full magic starts at 5, and the one
    // at 11 is ignored.
    EXPECT_EQ(find_bpak_offset(bytes_of("xxBPABPAKyyBPAK")), 5u);
    EXPECT_EQ(find_bpak_offset(bytes_of("BPA")), std::nullopt);
    EXPECT_EQ(find_bpak_offset(Bytes{}), std::nullopt);
}

TEST(OpenBpak, DecodesPlainAndCompressedPayloads) {
    const Bytes archive = pak_tool::encode_archive(small_site());
    struct Case {
        const char* name;
        bool compress;
        std::uint8_t flags;
    };
    // Only the lowest flag bit selects deflate: 0 and 2 give plain, 1 and 0xff give compressed.
    for (const Case& c : {Case{"plain", false, 0}, Case{"deflate", true, 1},
                          Case{"flags 2 is plain", false, 2}, Case{"other bits ignored", true, 0xff}}) {
        ContainerSpec shape;
        shape.compress = c.compress;
        shape.flags = c.flags;
        // Bytes after the payload are not read.
        shape.trailing = bytes_of("trailing bytes are ignored");
        const Bytes file = pak_tool::seal_container(archive, kKey, shape);
        auto decoded = open_bpak(container_of(file), kKey);
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
        EXPECT_EQ(*decoded, archive) << c.name;
    }
}

// Packs sealed outside the program: the readers open them, and the writer makes the uncompressed one
// byte for byte (its DEFLATE output need not match Python's zlib, so the compressed one is read only).
TEST(OpenBpak, ReadsPacksSealedByTheFixtureScript) {
    // Each vector gives a key, a sealed file and the entries that file must hold.
    const auto cases = testing::vectors("packs");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto key = testing::hex_array<16>(c["key"]);
        const Bytes outside = testing::hex_bytes(c["file"]);

        ArchiveSpec archive_shape;
        archive_shape.reserved = c["archive_reserved"];
        for (const auto& e : c["entries"]) {
            RawEntry entry;
            entry.path = e["path"];
            entry.mime = e["mime"];
            entry.data = testing::hex_bytes(e["data"]);
            archive_shape.entries.push_back(std::move(entry));
        }

        auto decoded = open_bpak(container_of(outside), key);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        auto archive = parse_bpar(*decoded);
        ASSERT_TRUE(archive.has_value()) << archive.error();
        EXPECT_EQ(archive->entries.size(), archive_shape.entries.size());
        for (const RawEntry& entry : archive_shape.entries) {
            // Entries are looked up by their normalised key, which is how parse_bpar stores them.
            const PackEntry* found = archive->find(normalize_archive_path(entry.path));
            ASSERT_NE(found, nullptr) << entry.path;
            EXPECT_EQ(found->mime, entry.mime);
            EXPECT_EQ(Bytes(found->bytes.begin(), found->bytes.end()), entry.data) << entry.path;
        }

        if (c["compressed"])
            continue;
        ContainerSpec shape;
        shape.nonce = testing::hex_array<12>(c["nonce"]);
        shape.reserved = c["container_reserved"];
        shape.leading = testing::hex_bytes(c["leading"]);
        shape.trailing = testing::hex_bytes(c["trailing"]);
        // With the nonce, reserved fields and leading and trailing bytes taken from the vector,
        // the writer must reproduce the file exactly.
        EXPECT_EQ(pak_tool::seal_container(pak_tool::encode_archive(archive_shape), key, shape), outside);
    }
}

// Builds a container by hand (header fields only, no valid payload needed).
Bytes header(std::string_view magic, std::uint8_t version, std::size_t total,
             std::uint32_t decoded_length = 0) {
    // Magic, version and one zero byte, then zeros up to offset 36 and the big-endian decoded
    // length at 36 to 39; total cuts the result short so the end falls inside a chosen field, for
    // example 19 inside the nonce and 35 inside the tag.
    Bytes out = bytes_of(magic);
    out.push_back(version);
    out.push_back(0);
    out.resize(36, 0);  // reserved, nonce, tag
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(decoded_length >> shift));
    }
    out.resize(std::min(out.size(), total));
    return out;
}

TEST(OpenBpak, ReportsEachFaultInOrder) {
    const Bytes archive = pak_tool::encode_archive(small_site());
    // Seals the archive with one field of the spec changed and returns only the container part.
    auto sealed = [&](auto&& edit) {
        ContainerSpec shape;
        edit(shape);
        Bytes file = pak_tool::seal_container(archive, kKey, shape);
        return Bytes(container_of(file).begin(), container_of(file).end());
    };
    struct Case {
        std::string name;
        Bytes container;
        std::string error;
    };
    // 0xff opens a block of the reserved type 3: a stream no decompressor accepts.
    ContainerSpec flagged;
    flagged.flags = 1;
    const Bytes not_deflate_file = pak_tool::seal_container(Bytes(16, 0xff), kKey, flagged);
    const Bytes not_deflate(container_of(not_deflate_file).begin(), container_of(not_deflate_file).end());
    // The header is read field by field, so the first fault met is the one reported: with 7 bytes,
    // version 2 fails on length before the version is judged, and with 8 the prefix is complete
    // and the version is refused.
    const std::vector<Case> cases = {
        {"three bytes", bytes_of("BPA"), "unexpected end of archive"},
        {"wrong magic", bytes_of("XPAK\x01"), "invalid BPAK magic"},
        {"magic and version only", header("BPAK", 1, 5), "unexpected end of archive"},
        {"version 2, reserved cut", header("BPAK", 2, 7), "unexpected end of archive"},
        {"version 2, full prefix", header("BPAK", 2, 8), "unsupported BPAK version 2"},
        {"version 255", sealed([](ContainerSpec& s) { s.version = 255; }), "unsupported BPAK version 255"},
        {"version 0", sealed([](ContainerSpec& s) { s.version = 0; }), "unsupported BPAK version 0"},
        {"nonce cut", header("BPAK", 1, 19), "unexpected end of archive"},
        {"tag cut", header("BPAK", 1, 35), "unexpected end of archive"},
        {"decoded length cut", header("BPAK", 1, 39), "unexpected end of archive"},
        {"size limit before payload length", header("BPAK", 1, 40, 268'435'457),
         "PAK decoded size limit exceeded"},
        {"limit itself passes", header("BPAK", 1, 40, 268'435'456), "unexpected end of archive"},
        {"payload shorter than its length", sealed([](ContainerSpec& s) { s.truncate_to = 60; }),
         "unexpected end of archive"},
        {"payload length past the end", sealed([](ContainerSpec& s) { s.payload_length = 0xffffffff; }),
         "unexpected end of archive"},
        {"tag changed", sealed([](ContainerSpec& s) { s.tamper_tag = true; }), "PAK authentication failed"},
        {"payload byte changed", sealed([](ContainerSpec& s) { s.tamper_payload_at = 7; }),
         "PAK authentication failed"},
        {"payload length too short for the tag",
         sealed([&](ContainerSpec& s) { s.payload_length = static_cast<std::uint32_t>(archive.size() - 1); }),
         "PAK authentication failed"},
        {"plain, decoded length larger",
         sealed([&](ContainerSpec& s) { s.decoded_length = static_cast<std::uint32_t>(archive.size() + 1); }),
         "PAK decoded length mismatch"},
        {"plain, decoded length smaller",
         sealed([&](ContainerSpec& s) { s.decoded_length = static_cast<std::uint32_t>(archive.size() - 1); }),
         "PAK decoded length mismatch"},
        {"deflate, stream inflates to more", sealed([&](ContainerSpec& s) {
             s.compress = true;
             s.decoded_length = static_cast<std::uint32_t>(archive.size() - 1);
         }),
         "PAK decoded length mismatch"},
        {"deflate, stream inflates to less", sealed([&](ContainerSpec& s) {
             s.compress = true;
             s.decoded_length = static_cast<std::uint32_t>(archive.size() + 100);
         }),
         "PAK decoded length mismatch"},
        {"flag set, payload not deflate", not_deflate, "PAK inflate failed: "},
    };
    // An expected text ending in ": " is only a prefix, followed by a message from the
    // decompressor that must be present but is not compared.
    for (const Case& c : cases) {
        auto decoded = open_bpak(c.container, kKey);
        ASSERT_FALSE(decoded.has_value()) << c.name;
        if (c.error.ends_with(": ")) {
            EXPECT_TRUE(decoded.error().starts_with(c.error)) << c.name << ": " << decoded.error();
            EXPECT_GT(decoded.error().size(), c.error.size()) << c.name;
        } else {
            EXPECT_EQ(decoded.error(), c.error) << c.name;
        }
    }

    // A wrong key fails the tag check too.
    support::AesKey other = kKey;
    // Flipping the top bit of the first key byte is enough for the tag check to fail.
    other[0] ^= 0x80;
    auto wrong_key = open_bpak(sealed([](ContainerSpec&) {}), other);
    ASSERT_FALSE(wrong_key.has_value());
    EXPECT_EQ(wrong_key.error(), "PAK authentication failed");
}

TEST(OpenBpak, StopsAStreamThatWouldInflateFarBeyondItsLength) {
    // 8 MiB of one byte deflates to a few KiB; the header claims 16 bytes.
    const Bytes plain(8 << 20, 'z');
    ContainerSpec shape;
    shape.compress = true;
    // Declaring 16 bytes for megabytes of output means the reader has to stop once its output
    // passes the declared length, rather than inflating the whole stream.
    shape.decoded_length = 16;
    const Bytes file = pak_tool::seal_container(plain, kKey, shape);
    // The sealed file stays under 64 KiB, so the test really starts from a small input that
    // expands.
    ASSERT_LT(file.size(), 64u << 10);
    auto decoded = open_bpak(container_of(file), kKey);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "PAK decoded length mismatch");
}

TEST(OpenBpak, AcceptsAnEmptyPayloadOfLengthZero) {
    ContainerSpec shape;
    const Bytes file = pak_tool::seal_container(Bytes{}, kKey, shape);
    auto decoded = open_bpak(container_of(file), kKey);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_TRUE(decoded->empty());
    // A compressed empty input must also decode to nothing.
    shape.compress = true;
    const Bytes compressed = pak_tool::seal_container(Bytes{}, kKey, shape);
    auto inflated = open_bpak(container_of(compressed), kKey);
    ASSERT_TRUE(inflated.has_value()) << inflated.error();
    EXPECT_TRUE(inflated->empty());
}

TEST(ParseBpar, ReadsEntriesAndIgnoresWhatFollows) {
    ArchiveSpec shape = small_site();
    // Nonzero reserved fields are not checked by the parser.
    shape.reserved_byte = 0xee;
    shape.reserved = 0xbeef;
    shape.entries.push_back(archive_entry("/styles/./main.css", "text/css; charset=utf-8", ""));
    // Bytes after the last counted entry are not read as entries.
    shape.trailing = bytes_of(std::string_view("\x00\x01 not an entry", 15));
    auto archive = parse_bpar(pak_tool::encode_archive(shape));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // Three: the two entries from small_site plus the added stylesheet.
    ASSERT_EQ(archive->entries.size(), 3u);
    // The key was normalised on read, so the leading slash and the dot segment are gone.
    const PackEntry* css = archive->find("styles/main.css");
    ASSERT_NE(css, nullptr);
    EXPECT_EQ(css->mime, "text/css; charset=utf-8");
    EXPECT_TRUE(css->bytes.empty());
    EXPECT_EQ(support::as_text(archive->find("assets/app.js")->bytes), "console.log(1)");
}

TEST(ParseBpar, NormalisesKeysAndLetTheLaterDuplicateWin) {
    ArchiveSpec shape;
    shape.entries = {archive_entry("/", "text/html", "root page"),
                     archive_entry("a.js", "text/plain", "first"),
                     archive_entry("/a.js", "application/javascript", "second")};
    auto archive = parse_bpar(pak_tool::encode_archive(shape));
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // "a.js" and "/a.js" normalise to the same key, so two entries remain and the later one
    // replaced the first.
    ASSERT_EQ(archive->entries.size(), 2u);
    EXPECT_EQ(support::as_text(archive->find("index.html")->bytes), "root page");
    EXPECT_EQ(archive->find("a.js")->mime, "application/javascript");
    EXPECT_EQ(support::as_text(archive->find("a.js")->bytes), "second");
}

TEST(ParseBpar, ReportsEachFaultInOrder) {
    auto with = [](auto&& edit) {
        ArchiveSpec shape = small_site();
        edit(shape);
        return pak_tool::encode_archive(shape);
    };
    const std::string bad_utf8 = "\xff\xfe";
    struct Case {
        std::string name;
        Bytes payload;
        std::string error;
    };
    // Magic and version fill five bytes, the reserved fields end at 8 and the entry count ends at
    // 12, so a cut at 11 lands inside the count and 12 + 5 inside the first entry header.
    const std::vector<Case> cases = {
        {"three bytes", bytes_of("BPA"), "unexpected end of archive"},
        {"wrong magic", with([](ArchiveSpec& s) { s.magic = "BPAK"; }), "invalid BPAR magic"},
        {"magic and version", with([](ArchiveSpec& s) { s.truncate_to = 5; }), "unexpected end of archive"},
        {"version 2, reserved cut", with([](ArchiveSpec& s) {
             s.version = 2;
             s.truncate_to = 7;
         }),
         "unexpected end of archive"},
        {"version 2", with([](ArchiveSpec& s) { s.version = 2; }), "unsupported BPAR version 2"},
        {"version 0", with([](ArchiveSpec& s) { s.version = 0; }), "unsupported BPAR version 0"},
        {"entry count cut", with([](ArchiveSpec& s) { s.truncate_to = 11; }), "unexpected end of archive"},
        {"more entries counted than present", with([](ArchiveSpec& s) { s.entry_count = 3; }),
         "unexpected end of archive"},
        {"huge entry count", with([](ArchiveSpec& s) { s.entry_count = 0xffffffff; }),
         "unexpected end of archive"},
        {"entry header cut", with([](ArchiveSpec& s) { s.truncate_to = 12 + 5; }),
         "unexpected end of archive"},
        {"path past the end", with([](ArchiveSpec& s) { s.entries.back().path_length = 0xffff; }),
         "unexpected end of archive"},
        {"MIME past the end", with([](ArchiveSpec& s) { s.entries.back().mime_length = 0xffff; }),
         "unexpected end of archive"},
        {"data past the end", with([](ArchiveSpec& s) { s.entries.back().data_length = 0xffffffff; }),
         "unexpected end of archive"},
        {"path not UTF-8", with([&](ArchiveSpec& s) { s.entries.back().path = bad_utf8; }),
         "invalid UTF-8 archive path"},
        {"path and MIME not UTF-8", with([&](ArchiveSpec& s) {
             s.entries.back().path = bad_utf8;
             // With both invalid, only the path error is reported.
             s.entries.back().mime = bad_utf8;
         }),
         "invalid UTF-8 archive path"},
        {"bad path before a short MIME", with([&](ArchiveSpec& s) {
             s.entries.back().path = "a\xc3";
             // The MIME length runs past the end, yet the path error comes first, so the path is
             // checked for UTF-8 before the MIME is read.
             s.entries.back().mime_length = 0xffff;
         }),
         "invalid UTF-8 archive path"},
        {"MIME not UTF-8", with([&](ArchiveSpec& s) { s.entries.back().mime = "text/\xc0\xaf"; }),
         "invalid UTF-8 archive MIME type"},
        {"no index.html", with([](ArchiveSpec& s) { s.entries.erase(s.entries.begin()); }),
         "PAK does not contain index.html"},
        {"no entries", with([](ArchiveSpec& s) { s.entries.clear(); }), "PAK does not contain index.html"},
        {"index.html only as a folder",
         with([](ArchiveSpec& s) { s.entries[0] = archive_entry("index.html/x", "text/html", ""); }),
         "PAK does not contain index.html"},
    };
    for (const Case& c : cases) {
        auto archive = parse_bpar(c.payload);
        ASSERT_FALSE(archive.has_value()) << c.name;
        EXPECT_EQ(archive.error(), c.error) << c.name;
    }
}

}  // namespace
}  // namespace zephra_desktop::archive
