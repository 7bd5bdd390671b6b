#pragma once
// Archive contents for the pack tests, built with the pack writer.
#include <string>
#include <string_view>
#include <utility>

#include "pak_writer.h"

namespace zephra_desktop::testing {

// An entry holding `data`, with the writer's defaults for the rest.
inline pak_tool::RawEntry archive_entry(std::string path, std::string mime, std::string_view data) {
    return pak_tool::RawEntry{std::move(path), std::move(mime), support::to_bytes(data), {}, {}, {}};
}

// A small site: a page and a script in a folder.
inline pak_tool::ArchiveSpec small_site() {
    pak_tool::ArchiveSpec shape;
    shape.entries = {archive_entry("index.html", "text/html", "<h1>home</h1>"),
                     archive_entry("assets/app.js", "text/javascript", "console.log(1)")};
    return shape;
}

}  // namespace zephra_desktop::testing
