#pragma once
// The notification-area icon with its menu.
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "support/bytes.h"

namespace zephra_desktop::platform {

struct TrayMenuItem {
    std::string id;
    std::string label;
};

struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };
    enum class State { Up, Down };
    Kind kind = Kind::Click;
    Button button = Button::Left;
    State state = State::Up;
};

struct TrayOptions {
    std::string id;
    std::string tooltip;
    support::Bytes icon_png;  // empty: no icon set
    std::vector<TrayMenuItem> menu;
    bool menu_on_left_click = false;
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const TrayIconEvent&)> on_icon;
};

class Tray {
  public:
    virtual ~Tray() = default;
    // The icon stays until the process ends; handlers run on the main thread.
    virtual Result<void> create_tray(TrayOptions options) = 0;
    // Whether the user can see the icon now: it exists and the desktop shows it. It can change while
    // the program runs (the desktop's tray host starts or ends). Main thread.
    virtual bool tray_icon_shown() = 0;
};

}  // namespace zephra_desktop::platform
