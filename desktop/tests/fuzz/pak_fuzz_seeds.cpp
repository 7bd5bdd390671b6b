// Seeds for the pack fuzzer, built with the pack writer so that they stay in step with the format.
#include <string_view>

#include "pak_fuzz.h"
#include "pak_writer.h"

namespace zephra_desktop::fuzz {

namespace {

using pak_tool::ArchiveSpec;
using pak_tool::ContainerSpec;
using pak_tool::RawEntry;
using support::Bytes;

Bytes with_selector(PakFuzzInput input, support::ByteView body) {
    Bytes out;
    out.reserve(body.size() + 1);
    out.push_back(static_cast<std::uint8_t>(input));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

RawEntry entry(std::string path, std::string mime, std::string_view data) {
    return RawEntry{std::move(path), std::move(mime), support::to_bytes(data), {}, {}, {}};
}

ArchiveSpec site() {
    ArchiveSpec shape;
    shape.entries = {entry("index.html", "text/html", "<!doctype html><p>hi</p>"),
                     entry("/assets/./app.js", "text/javascript", "console.log(1)"),
                     entry("docs/index.html", "text/html", "docs"),
                     entry("desktop-runtime.json", "application/json", R"({"protocol":1})"),
                     entry("a.js", "text/plain", "first"),
                     entry("/a.js", "text/plain", "second")};
    return shape;
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> pak_fuzz_seeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    const Bytes archive = pak_tool::encode_archive(site());
    const support::GcmNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

    auto add_pack = [&](std::string name, ContainerSpec shape) {
        shape.nonce = nonce;
        seeds.emplace_back(
            "pack-" + std::move(name),
            with_selector(PakFuzzInput::PackFile, pak_tool::seal_container(archive, kPakFuzzKey, shape)));
    };
    add_pack("plain", {});
    ContainerSpec compressed;
    compressed.compress = true;
    add_pack("deflate", compressed);
    ContainerSpec wrapped;
    wrapped.leading = support::to_bytes("prefix");
    wrapped.trailing = support::to_bytes("suffix");
    add_pack("wrapped", wrapped);
    ContainerSpec long_claim;
    long_claim.compress = true;
    long_claim.decoded_length = 3;
    add_pack("length-mismatch", long_claim);

    seeds.emplace_back("archive-site", with_selector(PakFuzzInput::Archive, archive));
    ArchiveSpec root_only;
    root_only.entries = {entry("/", "text/html", "root")};
    seeds.emplace_back("archive-root",
                       with_selector(PakFuzzInput::Archive, pak_tool::encode_archive(root_only)));
    ArchiveSpec broken = site();
    broken.entries[1].path = "\xff";
    seeds.emplace_back("archive-bad-path",
                       with_selector(PakFuzzInput::Archive, pak_tool::encode_archive(broken)));

    int index = 0;
    for (std::string_view json : {
             R"({"protocol":1})",
             R"({"protocol":2,"minSdkBuild":1,"requiredCapabilities":{"a":1,"b":2,"a":3}})",
             R"({"protocol":1,"extra":true})",
             R"({"sha256":"00ff","key":"AAAAAAAAAAAAAAAAAAAAAA==","version":"1"})",
             R"({"protocol":1.5e3,"minSdkBuild":-1} )",
             "[null,true,\"\\u00e9\\ud83d\\ude00\"]",
         }) {
        seeds.emplace_back("json-" + std::to_string(index++),
                           with_selector(PakFuzzInput::Requirements, support::as_bytes(json)));
    }
    index = 0;
    for (std::string_view path :
         {"/assets//./app.js?v=1#x", "%2E%2E/docs/", "%FF/a%3Fb", "/v1.2/route", ""}) {
        seeds.emplace_back("path-" + std::to_string(index++),
                           with_selector(PakFuzzInput::RequestPath, support::as_bytes(path)));
    }
    return seeds;
}

}  // namespace zephra_desktop::fuzz
