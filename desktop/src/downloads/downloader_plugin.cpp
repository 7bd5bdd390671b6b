// The CapacitorDownloader plugin's methods: its options read, its answers built, the engine called.
#include "downloads/downloader_plugin.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "support/beneath.h"
#include "support/expected.h"
#include "support/mime.h"
#include "support/unique_fd.h"

namespace zephra_desktop::downloads {

namespace {

using commands::PluginCallContext;

// Reports only id, state and a percent; the byte counts stay out of the answer, and progress is 0
// while the record's total is still 0.
Json status_answer(const DownloadStatus& record) {
    return Json{{"id", record.id},
                {"state", record.state},
                {"progress", download_percent(record.downloaded, record.total)}};
}

// Accepts only an object with a non-empty string id. An array, a missing key, a non-string or an
// empty string all give the same error.
std::expected<std::string, std::string> read_download_id(const Json& options) {
    if (options.is_object()) {
        auto it = options.find("id");
        if (it != options.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::unexpected(std::string("missing download id"));
}

// The options as an object, or as an array of id, url, destination and optional headers.
std::expected<DownloadRequest, std::string> read_download_options(const Json& options) {
    // The key order is also the array order, so index i means the same field in both forms.
    static constexpr std::array<std::string_view, 4> kKeys{"id", "url", "destination", "headers"};
    std::array<const Json*, 4> values{};
    if (options.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = options.find(kKeys[i]);
            if (it != options.end())
                values[i] = &*it;
        }
    } else if (options.is_array()) {
        // An array of 3 fills id, url and destination and leaves values[3] null, so headers are
        // absent. Arrays of 0 to 2 or 5 or more are refused here, before any field is checked.
        if (options.size() < 3 || options.size() > 4)
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct DownloadOptions with 4 elements", options.size()));
        for (std::size_t i = 0; i < options.size(); ++i)
            values[i] = &options[i];
    } else {
        return std::unexpected(std::string("invalid type: expected struct DownloadOptions"));
    }
    DownloadRequest read;
    // The three required fields are checked in key order, so the first one that is missing or not
    // a string is the one the error names.
    std::string* texts[] = {&read.id, &read.url, &read.destination};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!values[i])
            return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
        if (!values[i]->is_string())
            return std::unexpected(fmt::format("invalid type: expected a string for `{}`", kKeys[i]));
        *texts[i] = values[i]->get<std::string>();
    }
    // Headers are optional in both forms. When present they must be an object whose values are all
    // strings, and one bad value refuses the whole request.
    if (values[3]) {
        if (!values[3]->is_object())
            return std::unexpected(std::string("invalid type: expected a map for `headers`"));
        for (const auto& [name, value] : values[3]->items()) {
            if (!value.is_string())
                return std::unexpected(fmt::format("invalid type: expected a string for header `{}`", name));
            // Names and values are copied as given; nothing here filters or checks them for
            // sending.
            read.headers.emplace_back(name, value.get<std::string>());
        }
    }
    return read;
}

// What a call borrows: the registry and what its runs use of the application.
struct DownloaderCall {
    // Borrowed for one call only; the registry and deps must outlive it.
    DownloaderState& state;
    const DownloadDeps& deps;
};

std::expected<Json, std::string> download(const DownloaderCall& c, const PluginCallContext&,
                                          const Json& options) {
    auto request = read_download_options(options);
    // Only an option-reading error gets this prefix. start_download's errors are not prefixed
    // here.
    if (!request)
        return std::unexpected("invalid download options: " + request.error());
    VELUNE_ASSIGN_OR_RETURN(auto record, start_download(c.state, c.deps, *request));
    return status_answer(record);
}

std::expected<Json, std::string> resume(const DownloaderCall& c, const PluginCallContext&,
                                        const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto id, read_download_id(options));
    VELUNE_ASSIGN_OR_RETURN(auto record, resume_download(c.state, c.deps, id));
    return status_answer(record);
}

std::expected<Json, std::string> stop(const DownloaderCall& c, const PluginCallContext&,
                                      const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto id, read_download_id(options));
    VELUNE_RETURN_IF_ERROR(stop_download(c.state, c.deps, id));
    // Answers an empty object even when the id has no record, since stop_download treats an
    // unknown id as no error.
    return Json::object();
}

// The record's status; `pause` cancels its run first.
std::expected<Json, std::string> status(DownloaderState& state, const Json& options, bool pause) {
    VELUNE_ASSIGN_OR_RETURN(auto id, read_download_id(options));
    // pause_download cancels the run without waiting for it, so the state in this answer may come
    // before the run has ended.
    VELUNE_ASSIGN_OR_RETURN(auto record, pause ? pause_download(state, id) : download_status(state, id));
    return status_answer(record);
}

std::expected<Json, std::string> file_info(const DownloaderCall& c, const PluginCallContext&,
                                           const Json& options) {
    // A missing path, or one that is not a string, is passed on as empty text, and
    // resolve_destination decides about it.
    std::string path;
    if (options.is_object())
        if (auto it = options.find("path"); it != options.end() && it->is_string())
            path = it->get<std::string>();
    VELUNE_ASSIGN_OR_RETURN(auto placed, resolve_destination(c.deps, path));
    const auto inspect_failed = [](int error_number) {
        return std::unexpected("failed to inspect download: " +
                               support::describe_beneath_error(error_number));
    };
    // O_PATH descriptors give a handle to stat, not read access. errno is read at once, before any
    // other call can change it.
    const int base = ::open(placed.base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (base < 0)
        return inspect_failed(errno);
    // From here base_fd closes the folder descriptor on every return.
    support::UniqueFd base_fd(base);
    // The file is opened relative to the folder descriptor, using the placed relative path rather
    // than the full path.
    auto file = support::open_beneath(base, placed.relative(), O_PATH);
    if (!file)
        return inspect_failed(file.error());
    struct stat info {};
    // Size comes from the opened descriptor, so it describes the same file that was opened.
    if (::fstat(file->get(), &info) != 0)
        return inspect_failed(errno);
    // The type is judged from the file name alone, not from the file's contents.
    const std::string name = placed.full.filename().string();
    return Json{{"size", static_cast<std::uint64_t>(info.st_size)},
                {"type", std::string(support::mime_for_path(name))}};
}

constexpr std::string_view kPlugin = "CapacitorDownloader";

// pause and checkStatus share status() and differ only in its flag.
constexpr commands::Method<DownloaderCall> kMethods[] = {
    {"download", download},
    {"pause", [](const DownloaderCall& c, const PluginCallContext&,
                 const Json& options) { return status(c.state, options, true); }},
    {"resume", resume},
    {"stop", stop},
    {"checkStatus", [](const DownloaderCall& c, const PluginCallContext&,
                       const Json& options) { return status(c.state, options, false); }},
    {"getFileInfo", file_info},
    {"removeAllListeners",
     [](const DownloaderCall&, const PluginCallContext&, const Json&) -> std::expected<Json, std::string> {
         // Answers an empty object and does nothing else here.
         return Json::object();
     }},
    {"getPluginVersion",
     [](const DownloaderCall&, const PluginCallContext&, const Json&) -> std::expected<Json, std::string> {
         return Json{{"version", std::string(kPluginVersion)}};
     }},
};

// The row's own copy of what its calls borrow.
struct OwnedDownloader {
    // deps is declared before borrowed, so it is set first, and borrowed refers to this object's
    // own deps. A copy of this object would still refer to the source's deps.
    OwnedDownloader(DownloaderState& state, DownloadDeps deps)
        : deps(std::move(deps)), borrowed{state, this->deps} {}
    DownloadDeps deps;
    DownloaderCall borrowed;
};

}  // namespace

// Borrows the caller's registry and deps for this call only, with no copy kept.
std::expected<Json, std::string> downloader_call(DownloaderState& state, const DownloadDeps& deps,
                                                 const PluginCallContext& call, std::string_view method,
                                                 const Json& options) {
    return commands::call_method(kPlugin, kMethods, DownloaderCall{state, deps}, call, method, options);
}

commands::PluginRow downloader_row(DownloaderState& state, DownloadDeps deps) {
    // Made const and shared, and never copied, so borrowed keeps referring to this object's deps.
    auto owned = std::make_shared<const OwnedDownloader>(state, std::move(deps));
    // An aliasing pointer: it points at borrowed but shares ownership of owned. The deps copy
    // therefore lives as long as any method row holds it.
    return {kPlugin, support::Pool::Blocking,
            commands::method_rows(kMethods, std::shared_ptr<const DownloaderCall>(owned, &owned->borrowed))};
}

}  // namespace zephra_desktop::downloads
