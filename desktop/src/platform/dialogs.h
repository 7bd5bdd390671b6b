#pragma once
// Native message, folder and save dialogs. Requested on the main thread, never blocking it; the
// answer callback runs on a short-lived thread of its own, so a window request made from there goes
// through `run_on_main`. A dialog answers once however it ends: one whose window is closed or
// destroyed without a button being pressed (by the window manager, by another client on the display,
// by the program) answers as closed, a message dialog with Kind::Closed, a file or folder dialog with
// nothing. A dialog whose answer is dropped never calls back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zephra_desktop::platform {

enum class MessageKind { Info, Warning, Error };

struct MessageDialog {
    std::string title;  // empty: the package name
    std::string message;
    MessageKind kind = MessageKind::Info;
    std::string ok_label;                     // empty: the system's own "OK"
    std::optional<std::string> cancel_label;  // present: a second, cancelling button
    std::optional<std::string> parent;        // label of the owning window
};

struct MessageAnswer {
    enum class Kind { Ok, Yes, No, Cancel, Closed, Custom };
    Kind kind = Kind::Closed;
    std::string custom;  // the pressed button's label for Custom
};

// OK, Yes or the OK button's own label count as yes; every other answer, closing included, as no.
bool is_affirmative(const MessageAnswer& answer, const std::string& ok_label);

struct FolderDialog {
    std::string title;
    std::optional<std::filesystem::path> start;
    std::optional<std::string> parent;
};

struct SaveDialog {
    std::string title;
    std::string file_name;
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
    std::optional<std::filesystem::path> start;
    std::optional<std::string> parent;
};

// What a file or folder dialog gave: nothing (cancelled), or the chosen location, which is a local
// path unless the user picked a location that has none.
struct PickedLocation {
    std::string uri;
    std::optional<std::filesystem::path> path;
};

class Dialogs {
  public:
    using MessageCallback = std::function<void(MessageAnswer)>;
    using PickCallback = std::function<void(std::optional<PickedLocation>)>;
    virtual ~Dialogs() = default;
    virtual void show_message(const MessageDialog& dialog, MessageCallback on_answer) = 0;
    virtual void pick_folder(const FolderDialog& dialog, PickCallback on_answer) = 0;
    virtual void save_file(const SaveDialog& dialog, PickCallback on_answer) = 0;
};

}  // namespace zephra_desktop::platform
