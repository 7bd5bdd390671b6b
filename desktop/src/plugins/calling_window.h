#pragma once
// The calling window as the window-facing plugins reach it: by label, from the main thread only.
#include <string>

#include "platform/event_loop.h"
#include "platform/window.h"

namespace zephra_desktop::shell_plugins {

struct CallingWindow {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    std::string label;
};

}  // namespace zephra_desktop::shell_plugins
