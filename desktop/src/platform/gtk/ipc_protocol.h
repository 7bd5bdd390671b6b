#pragma once
// The messages between the UI process and the web-process extension (WebKitUserMessage), shared by
// the GTK backend and webprocess/shell_extension.cpp. A change here changes both sides at once.
//
// The page reaches the extension through the frame's hidden object `__ZEPHRA_SHELL_IPC__`
// (`post(command, raw, data, done)` and `subscribe(dispatcher)`, used by the bridge script); what
// travels between the processes is below.
#include <cstddef>

namespace zephra_desktop::platform::gtk::ipc {

// Web process -> UI process: a command call; the UI answers it with `kReply`.
//   s  command    the command name the page gave
//   b  raw        `data` holds the page's bytes (a typed array or ArrayBuffer), not JSON text
//   ay data       the arguments: UTF-8 JSON text, or the raw bytes
//   b  top_frame  whether the calling frame is the top-level frame (read by the extension from the
//                 frame the function was made for, never from the page)
//   s  uri        that frame's current document address (likewise)
// Built with "(sb@aybs)" and read with "(&sb@ayb&s)", so that the bytes are handed over, not copied.
inline constexpr const char* kInvoke = "zephra-invoke";
inline constexpr const char* kInvokeType = "(sbaybs)";

// UI process -> web process: the answer to one `kInvoke`.
//   b  ok         true: resolve the page's promise; false: reject it
//   s  json       the answer (or the error value) as JSON text
inline constexpr const char* kReply = "zephra-reply";
inline constexpr const char* kReplyType = "(bs)";

// UI process -> web process: an event for the top document's dispatcher.
//   s  event      the event name
//   s  json       the payload as JSON text
inline constexpr const char* kEvent = "zephra-event";
inline constexpr const char* kEventType = "(ss)";

// The largest `data` a command may carry: room for the Base64 text of a 64 MiB file (89,478,488
// bytes) and the JSON around it. Larger arguments are refused by the extension before they are
// sent, and by the UI process should one arrive.
inline constexpr std::size_t kMaxPayloadBytes = 96u * 1024u * 1024u;
inline constexpr const char* kPayloadTooLarge =
    "command arguments are larger than the limit of 100663296 bytes (96 MiB)";
static_assert(kMaxPayloadBytes == 100663296u);

// The deepest nesting of arrays and objects in a command's JSON arguments. Values are copied and
// written out by recursion; a deeper text is refused before it is parsed.
inline constexpr int kMaxArgumentDepth = 128;
inline constexpr const char* kArgumentsTooDeep = "command arguments are nested deeper than 128 levels";

}  // namespace zephra_desktop::platform::gtk::ipc
