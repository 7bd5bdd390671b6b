#pragma once
// The tray icon on Linux desktops: a StatusNotifierItem of our own on the session bus (GIO's D-Bus),
// so that a host's primary click reaches the program, which a library's indicator cannot report.
//
// The item (org.kde.StatusNotifierItem at /StatusNotifierItem) and its menu (com.canonical.dbusmenu
// at /MenuBar) live under the well-known name "org.kde.StatusNotifierItem-{pid}-{n}", which is
// registered with org.kde.StatusNotifierWatcher whenever that name has an owner: at start, when a
// watcher starts later, and again after a watcher restarts. The item says it is a menu only when the
// menu is to open on a left click (`menu_on_left_click`); otherwise a host sends Activate on a primary click
// (reported as a left click, pressed then released), SecondaryActivate on a middle click and ContextMenu
// where it draws no menu itself (a right click, then `on_context_menu`). A host that offers no Activate opens
// the exported menu on any click; its first entry does what the click does.
//
// The item's registration and its own object are in status_notifier.cpp, the menu in
// status_notifier_menu.cpp, the icon's pixels in status_notifier_icon.h.
//
// Method calls and callbacks run in the thread-default main context of the thread that started the
// item; the item is used and destroyed on that thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/status_notifier_icon.h"
#include "platform/tray.h"

struct _GDBusConnection;
struct _GCancellable;
struct _GDBusMethodInvocation;
struct _GVariant;
struct _GDBusInterfaceInfo;
struct _GDBusInterfaceVTable;

namespace zephra_desktop::platform {

class StatusNotifierItem {
  public:
    inline static const std::string kItemPath = "/StatusNotifierItem";
    inline static const std::string kMenuPath = "/MenuBar";
    inline static const std::string kWatcherName = "org.kde.StatusNotifierWatcher";

    struct Options {
        // Id, tooltip (the item's title), icon, menu items and the two handlers.
        TrayOptions tray;
        // A host asks for the menu at a screen point (it draws none itself).
        std::function<void(int x, int y)> on_context_menu;
        // The bus to use; the session bus of the environment when absent.
        std::optional<std::string> bus_address;
        int call_timeout_ms = 5000;
    };

    // Connects and exports the item and its menu. Without a session bus the item logs a warning and
    // shows nothing (no error); a failure to export either object is an error.
    static Result<std::unique_ptr<StatusNotifierItem>> start(Options options);
    ~StatusNotifierItem();
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    // Registered with a watcher that reports a host: someone shows the icon.
    bool shown() const { return registered_ && host_present_; }
    bool connected() const { return connection_ != nullptr; }
    // The well-known name the item registers under; empty without a bus.
    const std::string& bus_name() const { return bus_name_; }

  private:
    explicit StatusNotifierItem(Options options);
    Result<void> export_objects();
    void watch();
    void register_with_watcher();
    void query_host();
    void on_item_call(const char* method, _GVariant* parameters, _GDBusMethodInvocation* invocation);
    _GVariant* item_property(const char* name);
    // The menu's interface and its method table (status_notifier_menu.cpp).
    static _GDBusInterfaceInfo* menu_interface();
    static const _GDBusInterfaceVTable& menu_vtable();
    void on_menu_call(const char* method, _GVariant* parameters, _GDBusMethodInvocation* invocation);
    _GVariant* menu_property(const char* name);
    _GVariant* menu_item_properties(int id, _GVariant* names);
    _GVariant* menu_layout(int id, int depth, _GVariant* names);
    bool menu_event(int id, const char* event_id);
    bool menu_item_exists(int id) const;

    Options options_;
    std::vector<IconPixmap> icon_;
    _GDBusConnection* connection_ = nullptr;
    _GCancellable* cancellable_ = nullptr;
    std::string bus_name_;
    unsigned item_registration_ = 0;
    unsigned menu_registration_ = 0;
    unsigned owner_id_ = 0;
    unsigned watcher_id_ = 0;
    unsigned host_signal_ = 0;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    bool watcher_missing_logged_ = false;
    // Bumped whenever the watcher appears or vanishes, so a late answer meant for an earlier watcher
    // is dropped.
    std::uint64_t watcher_generation_ = 0;
    std::atomic<bool> registered_ = false;
    std::atomic<bool> host_present_ = false;
};

}  // namespace zephra_desktop::platform
