// The preparation of a new pack: the descriptor checked, the pack downloaded, verified and staged.
#include "packs/resource_update.h"

#include <fcntl.h>
#include <unistd.h>

#include "packs/resource_files.h"
#include "support/atomic_file.h"
#include "support/crypto.h"
#include "support/expected.h"
#include "support/hex.h"
#include "support/http_client.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::resource_update {

namespace json = support::json;
namespace fs = std::filesystem;
using support::ByteView;

namespace {

// Flushes a folder so that renames inside it survive a crash.
void sync_folder(const fs::path& folder) {
    // O_DIRECTORY makes the open fail on anything but a folder; any failed open just skips the
    // flush, and renames already done stay in place.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Read as a browser reads it: http and https only.
bool is_download_url(const std::string& text) {
    return support::url::parse_web_url(text).has_value();
}

struct PackReceiver final : support::http::ResponseHandler {
    std::string body;  // grows with plain byte copies
    bool bad_response = false;
    bool too_large = false;

    // Returning false ends the exchange, and the flag lets download_pack tell this apart from a
    // network failure. A response with no declared length passes here and is bounded in on_body
    // instead.
    bool on_head(const support::http::ResponseHead& head) override {
        auto length = head.content_length();
        if (head.status < 200 || head.status > 299 || (length && *length > kMaxPackBytes)) {
            bad_response = true;
            return false;
        }
        return true;
    }
    bool on_body(ByteView bytes) override {
        // body never grows past kMaxPackBytes, so this subtraction cannot wrap. With 10 bytes of
        // room left, a 20-byte chunk sets too_large and stops the download before anything of it
        // is appended.
        if (bytes.size() > kMaxPackBytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(support::as_text(bytes));
        return true;
    }
};

// One download attempt. Nothing in the pack folder changes unless the download is the pack the bundle
// names, opens with the bundle's key and can run here: it is written under staging names, checked
// there, and only then renamed over the folder's files.
std::expected<void, DownloadFailure> download_pack(support::http::HttpClient& client, const std::string& url,
                                                   const fs::path& folder, const Bundle& bundle,
                                                   std::chrono::milliseconds limit, std::stop_token stop) {
    support::http::Request request;
    request.url = url;
    request.total_timeout = limit;
    request.max_redirects = kPackMaxRedirects;
    request.stop = std::move(stop);
    PackReceiver receiver;
    auto exchanged = client.exchange(request, receiver);
    if (!exchanged) {
        // The receiver's flags are checked first because a handler that returned false also
        // surfaces as a failed exchange. Without a flag, a failure before any response head counts
        // as a failed request, and any later failure as an interruption.
        if (receiver.bad_response)
            return std::unexpected(DownloadFailure::BadResponse);
        if (receiver.too_large)
            return std::unexpected(DownloadFailure::TooLarge);
        if (!exchanged.error().head_received)
            return std::unexpected(DownloadFailure::RequestFailed);
        return std::unexpected(DownloadFailure::Interrupted);
    }

    // prepare_asset_bundle lowercases bundle.sha256, which matches hex_lower's output. The check
    // runs before anything is written, so a wrong body never reaches the folder.
    if (support::hex_lower(support::sha256(support::as_bytes(receiver.body))) != bundle.sha256)
        return std::unexpected(DownloadFailure::ValidationFailed);

    const fs::path staged_pack = folder / kStagedPack;
    const fs::path staged_manifest = folder / kStagedManifest;
    // Removes both staging names after any later failure, so a rejected or half-written copy is
    // not left where pack_file could pick it up.
    auto clean_up = [&] {
        remove_quietly(staged_pack);
        remove_quietly(staged_manifest);
    };
    // The pack goes to its staging name first, with owner-only permissions, so the folder's live
    // files stay untouched until the checks below pass.
    if (!support::write_file_atomically(staged_pack, "resource.pak.pending", support::as_bytes(receiver.body),
                                        kPrivateFile)) {
        clean_up();
        return std::unexpected(DownloadFailure::WriteFailed);
    }
    // The manifest carries the bundle's key and digest. load_pak reads it next to open the staged
    // pack, and load_stored_pack later compares its digest with the state record.
    json::OrderedJson manifest;
    manifest["key"] = bundle.key;
    manifest["sha256"] = bundle.sha256;
    manifest["version"] = bundle.version;
    if (!support::write_file_atomically(staged_manifest, "manifest.json.pending",
                                        support::as_bytes(json::dump(manifest)), kPrivateFile)) {
        clean_up();
        return std::unexpected(DownloadFailure::ManifestWriteFailed);
    }

    bool supported = false;
    {
        // The preparation keeps nothing of the opened pack.
        auto pack = archive::load_pak(staged_pack, staged_manifest);
        if (!pack) {
            clean_up();
            return std::unexpected(DownloadFailure::ValidationFailed);
        }
        supported = archive::pack_supports_desktop(*pack);
    }
    // An incompatible pack is a verdict on content that already passed the digest check, so
    // prepare_asset_bundle tries no further links on this error.
    if (!supported) {
        clean_up();
        return std::unexpected(DownloadFailure::Incompatible);
    }

    std::error_code error;
    // The pack is renamed in before its manifest. When a folder or other non-file blocks the name,
    // kept_staged leaves the checked copy under its staging name and the step counts as done.
    fs::rename(staged_pack, folder / kPackFile, error);
    if (error && !kept_staged(folder / kPackFile, error)) {
        clean_up();
        return std::unexpected(DownloadFailure::WriteFailed);
    }
    fs::rename(staged_manifest, folder / kManifestFile, error);
    if (error && !kept_staged(folder / kManifestFile, error)) {
        clean_up();
        return std::unexpected(DownloadFailure::ManifestWriteFailed);
    }
    // The folder is flushed once, after both renames. The caller writes the state record that
    // points at this folder only after this returns.
    sync_folder(folder);
    return {};
}

json::Json status_answer(std::string_view status) {
    return json::Json{{"status", status}};
}
json::Json status_answer(std::string_view status, const std::string& version) {
    return json::Json{{"status", status}, {"version", version}};
}

}  // namespace

std::string_view download_failure_text(DownloadFailure failure) {
    switch (failure) {
        case DownloadFailure::BadResponse:
            return "invalid resource response";
        case DownloadFailure::TooLarge:
            return "resource too large";
        case DownloadFailure::RequestFailed:
            return "resource request failed";
        case DownloadFailure::Interrupted:
            return "resource download interrupted";
        case DownloadFailure::ValidationFailed:
            return "resource validation failed";
        case DownloadFailure::WriteFailed:
            return "resource write failed";
        case DownloadFailure::ManifestWriteFailed:
            return "manifest write failed";
        case DownloadFailure::Incompatible:
            return "desktop incompatible";
    }
    // Reached only for a value outside the listed enumerators.
    return "resource download failed";
}

std::expected<json::Json, std::string> extract_asset_bundle(const json::Json& api_result) {
    const json::Json* code = nullptr;
    // code stays null unless api_result is an object, so a passing check below also means the
    // lookup of data runs on an object.
    if (api_result.is_object()) {
        auto found = api_result.find("code");
        if (found != api_result.end())
            code = &*found;
    }
    bool code_ok =
        code && (code->is_number_integer() || code->is_number_unsigned()) && code->get<std::int64_t>() == 200;
    if (!code_ok)
        return std::unexpected("无法获取启动配置，请稍后重试");

    const json::Json* value = nullptr;
    auto data = api_result.find("data");
    if (data != api_result.end() && data->is_object()) {
        // asset_bundle wins when both spellings are present, even when its value is not an object.
        auto snake = data->find("asset_bundle");
        if (snake != data->end()) {
            value = &*snake;
        } else if (auto camel = data->find("assetBundle"); camel != data->end()) {
            value = &*camel;
        }
    }
    // A bundle that is present but is not an object, such as null or a string, gets the same
    // message as a missing one.
    if (!value || !value->is_object())
        return std::unexpected("尚未配置远程资源包，请联系管理员");
    return *value;
}

std::expected<json::Json, std::string> prepare_asset_bundle(ResourceUpdater& updater, const json::Json& value,
                                                            std::stop_token stop) {
    if (value.is_null())
        return std::unexpected("未配置资源包");
    // Dumping and reparsing turns the library JSON value into the json::Node that read_bundle
    // takes.
    auto node = json::parse(json::dump(value));
    if (!node)
        return std::unexpected("invalid resource configuration");
    auto read = read_bundle(*node);
    if (!read)
        return std::unexpected("invalid resource configuration");
    Bundle bundle = std::move(*read);
    // Only the digest is lowercased, so "AB12…" and "ab12…" name the same folder and match the
    // state's records. The version and key stay as given.
    for (char& c : bundle.sha256)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (support::is_blank(bundle.version) || !is_hex_sha256(bundle.sha256))
        return std::unexpected("invalid resource configuration");

    // Only one preparation holds the permit at a time. A second caller gets "preparing" at once
    // instead of waiting or downloading the same pack twice.
    auto permit = updater.preparation_permit().try_acquire();
    if (!permit)
        return status_answer("preparing");

    VELUNE_ASSIGN_OR_RETURN(auto state, updater.read_state());
    // A digest already refused for this build, or already held in any slot, needs no download.
    if (state.rejected && state.rejected == bundle.sha256)
        return status_answer("rejected");
    for (const auto* slot : {&state.good, &state.pending, &state.testing}) {
        if (*slot && (*slot)->sha256 == bundle.sha256)
            return status_answer("cached", bundle.version);
    }

    VELUNE_ASSIGN_OR_RETURN(auto dir, updater.resources_dir());
    const fs::path folder = dir / bundle.sha256;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(os_error_text(error));

    support::http::HttpClient client;
    bool incompatible = false;
    bool downloaded = false;
    // Links that are not http or https are skipped, and any other failed attempt moves on to the
    // next link. Running out of links without a pack or a verdict returns the retry message.
    for (const auto& url : bundle.urls) {
        if (!is_download_url(url))
            continue;
        auto attempt = download_pack(client, url, folder, bundle, updater.download_limit(), stop);
        if (attempt) {
            downloaded = true;
            break;
        }
        if (attempt.error() == DownloadFailure::Incompatible) {
            incompatible = true;
            break;
        }
    }
    if (!downloaded && !incompatible)
        return std::unexpected("资源下载未完成，请检查网络后重试");

    // The state is read again under the lock before the change, so anything recorded while the
    // download ran is kept. An incompatible pack is refused, and a good one becomes pending
    // without its links.
    VELUNE_RETURN_IF_ERROR(updater.update_state([&](State& current) -> std::expected<bool, std::string> {
        if (incompatible) {
            current.rejected = bundle.sha256;
        } else {
            Bundle staged = bundle;
            staged.urls.clear();
            current.pending = std::move(staged);
        }
        return true;
    }));
    return incompatible ? status_answer("incompatible") : status_answer("staged", bundle.version);
}

}  // namespace zephra_desktop::resource_update
