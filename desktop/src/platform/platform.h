#pragma once
// The platform layer: everything the program needs of the windowing system, in one object. A
// backend (GTK here, the fake in tests) implements every interface; modules depend on the narrowest
// interface they use. Time and timers are the runtime's (support/runtime.h), not the platform's.
#include "platform/commands.h"
#include "platform/dialogs.h"
#include "platform/event_loop.h"
#include "platform/scheme.h"
#include "platform/system.h"
#include "platform/tray.h"
#include "platform/types.h"
#include "platform/window.h"

namespace zephra_desktop::platform {

class Platform : public MainThread,
                 public EventLoop,
                 public WindowSystem,
                 public SchemeRegistry,
                 public CommandChannel,
                 public Dialogs,
                 public Tray,
                 public SingleInstance,
                 public Opener,
                 public HostFolders,
                 public KeepAwake {};

}  // namespace zephra_desktop::platform
