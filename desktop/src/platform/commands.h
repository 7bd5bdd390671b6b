#pragma once
// Commands from the pages: `window.__ZEPHRA_SHELL__.invoke(command, args)` reaches one handler, the
// program's command dispatcher, which the platform calls directly.
//
// The caller's identity comes from the engine, never from the message: the record carries the
// calling window's label, the page URL and whether the top-level frame sent it.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/types.h"

namespace zephra_desktop::platform {

// Settles the page's promise once; later calls are ignored. Callable from any thread.
class CommandReply {
  public:
    virtual ~CommandReply() = default;
    virtual void resolve(const nlohmann::json& value) = 0;
    virtual void reject(const nlohmann::json& error) = 0;
};

struct CommandCall {
    std::string command;
    nlohmann::json payload;    // the arguments object
    bool raw_payload = false;  // the page sent raw bytes instead of JSON arguments
    std::string window_label;  // the calling web view's window
    std::string page_url;      // the calling frame's document address
    bool top_frame = true;
    std::shared_ptr<CommandReply> reply;
};

// Takes every command call, on the main thread.
class CommandHandler {
  public:
    virtual ~CommandHandler() = default;
    virtual void handle(CommandCall call) = 0;
};

class CommandChannel {
  public:
    virtual ~CommandChannel() = default;
    // The one handler of every command, kept by reference: it outlives the calls that reach it.
    virtual void set_command_handler(CommandHandler& handler) = 0;
};

}  // namespace zephra_desktop::platform
