// The tray's StatusNotifier item on a private bus, against a fake watcher and host: registration
// (at start, when the watcher starts later, after it restarts), whether the icon is shown, the host's
// clicks and the exported menu.
#include "platform/linux/status_notifier.h"

#include <gtest/gtest.h>

#include <array>

#include "support/fake_status_notifier_watcher.h"
#include "support/png.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace zephra_desktop::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeStatusNotifierWatcher;
using testing::PrivateBus;
using testing::spin_for;
using testing::spin_until;
using testing::Variant;
using Event = TrayIconEvent;

// A 2 x 1 PNG: an opaque red pixel and a half-transparent blue one.
const std::uint8_t kPixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
const support::Bytes kPng = support::encode_png(kPixels, 2, 1);

class StatusNotifierTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon"; }

    StatusNotifierItem::Options options() {
        StatusNotifierItem::Options options;
        options.tray.id = "zephra-main";
        options.tray.tooltip = "Quillo";
        options.tray.icon_png = kPng;
        options.tray.menu = {{"show-main", "打开Quillo"}, {"open-website", "打开官网"}, {"quit", "退出"}};
        options.tray.on_menu = [this](const std::string& id) { menu_.push_back(id); };
        options.tray.on_icon = [this](const Event& event) { icon_.push_back(event); };
        options.on_context_menu = [this](int x, int y) { context_menus_.emplace_back(x, y); };
        options.bus_address = bus_.address();
        return options;
    }

    std::unique_ptr<StatusNotifierItem> start() {
        auto item = StatusNotifierItem::start(options());
        EXPECT_TRUE(item) << (item ? "" : item.error());
        return item ? std::move(*item) : nullptr;
    }

    PrivateBus bus_;
    std::vector<std::string> menu_;
    std::vector<Event> icon_;
    std::vector<std::pair<int, int>> context_menus_;
};

// Registration happens once, under a bus name the item owns, and whether the icon is shown follows
// the watcher's host rather than the registration.
TEST_F(StatusNotifierTest, RegistersUnderItsOwnNameAndIsShownWhileAHostIs) {
    // A second argument of true starts the watcher with a host present. The restart test passes
    // false for a watcher that has no host yet.
    FakeStatusNotifierWatcher watcher(bus_.address(), true);
    ASSERT_TRUE(watcher.ready());
    auto item = start();
    ASSERT_TRUE(item && item->connected());
    // The item registers and learns about the host asynchronously over the bus, so the test polls
    // until the item reports that it is shown.
    ASSERT_TRUE(spin_until([&] { return item->shown(); }));
    auto registrations = watcher.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].service, item->bus_name());
    // The name must start with the prefix followed by this process's pid and a dash. Whatever
    // follows that second dash is not checked here.
    EXPECT_TRUE(
        registrations[0].service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"))
        << registrations[0].service;
    // The name it registered is its own.
    EXPECT_EQ(watcher.owner_of(item->bus_name()), registrations[0].sender);

    // The host goes away and another one comes.
    watcher.set_host(false);
    // When the host goes away the item must report that it is hidden, and when a host returns it
    // must report that it is shown. The count still being 1 afterwards shows that a returning host
    // does not cause a second registration.
    EXPECT_TRUE(spin_until([&] { return !item->shown(); }));
    watcher.set_host(true);
    EXPECT_TRUE(spin_until([&] { return item->shown(); }));
    EXPECT_EQ(watcher.registrations().size(), 1u);
}

// Each property is read from the item over the bus through the watcher, which is how a host would
// see it.
TEST_F(StatusNotifierTest, ItemProperties) {
    FakeStatusNotifierWatcher watcher(bus_.address(), true);
    auto item = start();
    ASSERT_TRUE(spin_until([&] { return item->shown(); }));
    const std::string name = item->bus_name();
    const std::string path = StatusNotifierItem::kItemPath;
    const std::string iface = "org.kde.StatusNotifierItem";
    // Missing or non-string values come back as "<missing>", so a failed EXPECT_EQ prints a
    // readable value instead of dereferencing an empty variant.
    auto text = [&](const char* property) {
        auto value = watcher.property(name, path, iface, property);
        return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)
                   ? std::string(g_variant_get_string(value.get(), nullptr))
                   : std::string("<missing>");
    };
    EXPECT_EQ(text("Id"), "zephra-main");
    EXPECT_EQ(text("Title"), "Quillo");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    // ItemIsMenu must be false so that a host sends Activate on a left click instead of opening
    // the menu itself.
    auto is_menu = watcher.property(name, path, iface, "ItemIsMenu");
    ASSERT_TRUE(is_menu);
    EXPECT_FALSE(g_variant_get_boolean(is_menu.get())) << "a left click is the item's own";
    auto menu = watcher.property(name, path, iface, "Menu");
    ASSERT_TRUE(menu);
    // Menu is an object path. g_variant_get_string also reads object-path variants, so the path
    // compares as plain text.
    EXPECT_STREQ(g_variant_get_string(menu.get(), nullptr), "/MenuBar");
    auto tooltip = watcher.property(name, path, iface, "ToolTip");
    ASSERT_TRUE(tooltip);
    const char* title = nullptr;
    // The StatusNotifierItem ToolTip is a tuple of icon name, icon pixmaps, title and description,
    // so child 2 is the title. "&s" borrows the string without copying it.
    g_variant_get_child(tooltip.get(), 2, "&s", &title);
    EXPECT_STREQ(title, "Quillo");

    // The PNG's pixels as ARGB32 in network byte order.
    auto pixmaps = watcher.property(name, path, iface, "IconPixmap");
    // The PNG is one image, so exactly one pixmap entry is expected.
    ASSERT_TRUE(pixmaps);
    ASSERT_EQ(g_variant_n_children(pixmaps.get()), 1u);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps.get(), 0, "(ii@ay)", &width, &height, &bytes);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 1);
    gsize size = 0;
    // The element size of 1 reads the "ay" payload as raw bytes. size comes back as the byte
    // count, which is 8 for two pixels.
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
    // Each RGBA pixel becomes A,R,G,B. Red 255,0,0,255 becomes ff ff 00 00, and half-transparent
    // blue 0,0,255,128 becomes 80 00 00 ff.
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + size),
              (std::vector<std::uint8_t>{0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff}));
    // The "@ay" conversion handed back a reference this test owns, so it is released here.
    g_variant_unref(bytes);
}

// The host's SNI method calls are turned into a Down then Up click pair on the matching button.
// ContextMenu also passes its coordinates to on_context_menu.
TEST_F(StatusNotifierTest, HostClicksArriveAsIconEvents) {
    FakeStatusNotifierWatcher watcher(bus_.address(), true);
    auto item = start();
    ASSERT_TRUE(spin_until([&] { return item->shown(); }));
    const std::string name = item->bus_name();
    const std::string path = StatusNotifierItem::kItemPath;
    const std::string iface = "org.kde.StatusNotifierItem";
    struct Case {
        const char* method;
        GVariant* args;
        std::vector<Event> events;
        std::vector<std::pair<int, int>> context_menus;
    };
    // Activate maps to the left button, SecondaryActivate to the middle button and ContextMenu to
    // the right button plus the (30, 40) position. Scroll must succeed but produce no icon event
    // and no context menu.
    const Case cases[] = {
        {"Activate",
         g_variant_new("(ii)", 10, 20),
         {{Event::Kind::Click, Event::Button::Left, Event::State::Down},
          {Event::Kind::Click, Event::Button::Left, Event::State::Up}},
         {}},
        {"SecondaryActivate",
         g_variant_new("(ii)", 10, 20),
         {{Event::Kind::Click, Event::Button::Middle, Event::State::Down},
          {Event::Kind::Click, Event::Button::Middle, Event::State::Up}},
         {}},
        {"ContextMenu",
         g_variant_new("(ii)", 30, 40),
         {{Event::Kind::Click, Event::Button::Right, Event::State::Down},
          {Event::Kind::Click, Event::Button::Right, Event::State::Up}},
         {{30, 40}}},
        {"Scroll", g_variant_new("(is)", 120, "vertical"), {}, {}},
    };
    // The recorders are cleared per case so each comparison sees only the events from that one
    // call.
    for (const auto& c : cases) {
        icon_.clear();
        context_menus_.clear();
        std::string error;
        // The call runs over the bus. The handlers' pushes are expected to have happened by the
        // time it returns, since the checks follow with no spinning.
        EXPECT_TRUE(watcher.call(name, path, iface, c.method, c.args, &error)) << c.method << ": " << error;
        // This is ASSERT rather than EXPECT so the index loop below never reads past either
        // vector.
        ASSERT_EQ(icon_.size(), c.events.size()) << c.method;
        for (std::size_t i = 0; i < icon_.size(); ++i) {
            EXPECT_EQ(icon_[i].kind, c.events[i].kind) << c.method;
            EXPECT_EQ(icon_[i].button, c.events[i].button) << c.method;
            EXPECT_EQ(icon_[i].state, c.events[i].state) << c.method;
        }
        EXPECT_EQ(context_menus_, c.context_menus) << c.method;
    }
    // No host click may be reported as a menu selection.
    EXPECT_TRUE(menu_.empty());
}

// The com.canonical.dbusmenu object is exported at kMenuPath. This test covers its layout,
// per-entry events, event groups and the queries a host makes before showing the menu.
TEST_F(StatusNotifierTest, MenuLayoutAndEvents) {
    FakeStatusNotifierWatcher watcher(bus_.address(), true);
    auto item = start();
    ASSERT_TRUE(spin_until([&] { return item->shown(); }));
    const std::string name = item->bus_name();
    const std::string path = StatusNotifierItem::kMenuPath;
    const std::string iface = "com.canonical.dbusmenu";

    // GetLayout takes (parentId, recursionDepth, propertyNames). Parent 0 is the root and depth -1
    // means unlimited. The null-terminated array is an empty name list, which asks for every
    // property.
    const char* all_properties[] = {nullptr};
    auto layout =
        watcher.call(name, path, iface, "GetLayout", g_variant_new("(ii^as)", 0, -1, all_properties));
    ASSERT_TRUE(layout);
    guint32 revision = 0;
    GVariant* root = nullptr;
    // The reply is the layout revision (not checked) and the root node as (id, properties,
    // children).
    g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
    // Each Variant wrapper takes a reference produced by an "@" conversion and releases it when
    // the test ends.
    Variant root_owner(root);
    gint32 root_id = -1;
    GVariant* root_props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(root, "(i@a{sv}@av)", &root_id, &root_props, &children);
    Variant props_owner(root_props);
    Variant children_owner(children);
    EXPECT_EQ(root_id, 0);
    const char* display = nullptr;
    // The root advertises "children-display" = "submenu", which tells a host that its children
    // form the menu.
    EXPECT_TRUE(g_variant_lookup(root_props, "children-display", "&s", &display));
    EXPECT_STREQ(display, "submenu");
    struct Entry {
        int id;
        std::string label;
        bool enabled;
        bool visible;
    };
    std::vector<Entry> entries;
    // Each child in "av" is boxed in a variant. g_variant_get_variant unwraps it to the (ia{sv}av)
    // entry.
    for (std::size_t i = 0; i < g_variant_n_children(children); ++i) {
        Variant child(g_variant_get_variant(g_variant_get_child_value(children, i)));
        gint32 id = 0;
        GVariant* props = nullptr;
        // Passing nullptr for "av" skips the entry's own children.
        g_variant_get(child.get(), "(i@a{sv}av)", &id, &props, nullptr);
        Variant props_of(props);
        // These defaults are "" and FALSE, so an entry missing a property fails the label or
        // enabled-and-visible check rather than passing by accident.
        const char* label = "";
        gboolean enabled = FALSE;
        gboolean visible = FALSE;
        g_variant_lookup(props, "label", "&s", &label);
        g_variant_lookup(props, "enabled", "b", &enabled);
        g_variant_lookup(props, "visible", "b", &visible);
        entries.push_back({id, label, enabled != FALSE, visible != FALSE});
    }
    // The three entries must appear in the order of options().menu.
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::string> labels{"打开Quillo", "打开官网", "退出"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].label, labels[i]);
        EXPECT_TRUE(entries[i].enabled && entries[i].visible) << labels[i];
    }

    // A click on each entry reaches the handler with the entry's id; other events do nothing.
    auto event = [&](int id, const char* kind, std::string* error = nullptr) {
        // The dbusmenu Event arguments are (id, eventId, data, timestamp). The data is an int32 0
        // and the timestamp is 0. The lambda reports whether a reply came back, with any error
        // text written into error.
        return watcher.call(name, path, iface, "Event",
                            g_variant_new("(isvu)", id, kind, g_variant_new_int32(0), 0u), error) != nullptr;
    };
    // "hovered" and "opened" must be accepted without reaching on_menu.
    EXPECT_TRUE(event(entries[1].id, "hovered"));
    EXPECT_TRUE(event(entries[0].id, "opened"));
    EXPECT_TRUE(menu_.empty());
    for (const auto& entry : entries)
        EXPECT_TRUE(event(entry.id, "clicked"));
    // on_menu receives the option ids, not the labels, in click order.
    EXPECT_EQ(menu_, (std::vector<std::string>{"show-main", "open-website", "quit"}));
    std::string error;
    // An unknown id makes the call fail with an error naming it, and the size check after it shows
    // that no handler ran.
    EXPECT_FALSE(event(99, "clicked", &error));
    EXPECT_NE(error.find("no menu item 99"), std::string::npos) << error;
    EXPECT_EQ(menu_.size(), 3u);

    // The same through a group of events; an unknown id is reported back.
    menu_.clear();
    // The group mixes a real entry with id 42, which no entry has.
    GVariantBuilder group;
    g_variant_builder_init(&group, G_VARIANT_TYPE("a(isvu)"));
    g_variant_builder_add(&group, "(isvu)", entries[2].id, "clicked", g_variant_new_int32(0), 0u);
    g_variant_builder_add(&group, "(isvu)", 42, "clicked", g_variant_new_int32(0), 0u);
    auto group_reply = watcher.call(name, path, iface, "EventGroup", g_variant_new("(a(isvu))", &group));
    ASSERT_TRUE(group_reply);
    GVariant* failed = nullptr;
    // The EventGroup reply lists the ids that could not be delivered. Only 42 is listed, while the
    // valid "quit" click still reached on_menu.
    g_variant_get(group_reply.get(), "(@ai)", &failed);
    Variant failed_owner(failed);
    ASSERT_EQ(g_variant_n_children(failed), 1u);
    gint32 failed_id = 0;
    g_variant_get_child(failed, 0, "i", &failed_id);
    EXPECT_EQ(failed_id, 42);
    EXPECT_EQ(menu_, std::vector<std::string>{"quit"});

    // What a host asks before it shows the menu.
    auto about = watcher.call(name, path, iface, "AboutToShow", g_variant_new("(i)", 0));
    // AboutToShow returns needUpdate = false, so the host keeps the layout it already has.
    ASSERT_TRUE(about);
    gboolean update = TRUE;
    g_variant_get(about.get(), "(b)", &update);
    EXPECT_FALSE(update);
    auto group_props =
        watcher.call(name, path, iface, "GetGroupProperties",
                     g_variant_new("(@ai^as)",
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_INT32,
                                                             std::array<gint32, 2>{entries[1].id, 7}.data(),
                                                             2, sizeof(gint32)),
                                   std::array<const char*, 2>{"label", nullptr}.data()));
    // Properties are requested for one real id and id 7. The unknown id is left out of the reply
    // instead of failing the call, so one entry comes back.
    ASSERT_TRUE(group_props);
    GVariant* listed = g_variant_get_child_value(group_props.get(), 0);
    Variant listed_owner(listed);
    ASSERT_EQ(g_variant_n_children(listed), 1u);
    GVariant* only_props = nullptr;
    gint32 only_id = 0;
    g_variant_get_child(listed, 0, "(i@a{sv})", &only_id, &only_props);
    Variant only_owner(only_props);
    EXPECT_EQ(only_id, entries[1].id);
    // Only "label" was named, so no other property may come back.
    EXPECT_EQ(g_variant_n_children(only_props), 1u) << "only the asked-for property";
    const char* label = nullptr;
    EXPECT_TRUE(g_variant_lookup(only_props, "label", "&s", &label));
    EXPECT_STREQ(label, "打开官网");
    auto version = watcher.property(name, path, iface, "Version");
    ASSERT_TRUE(version);
    // The dbusmenu protocol version reported is 3.
    EXPECT_EQ(g_variant_get_uint32(version.get()), 3u);
}

// The item starts with no watcher on the bus. It must register with a watcher that appears later
// and again with one that replaces it.
TEST_F(StatusNotifierTest, AWatcherThatStartsLaterOrRestartsGetsARegistration) {
    auto item = start();
    ASSERT_TRUE(item && item->connected());
    // The wait gives the item time to try. Without a watcher it must stay hidden and keep running.
    spin_for(200ms);
    EXPECT_FALSE(item->shown()) << "no watcher yet";
    {
        // This watcher lives only inside this block. Its destruction at the closing brace is what
        // the item must notice below.
        FakeStatusNotifierWatcher watcher(bus_.address(), true);
        ASSERT_TRUE(watcher.ready());
        ASSERT_TRUE(spin_until([&] { return item->shown(); }));
        ASSERT_EQ(watcher.registrations().size(), 1u);
        EXPECT_EQ(watcher.registrations()[0].service, item->bus_name());
    }
    EXPECT_TRUE(spin_until([&] { return !item->shown(); })) << "the watcher ended";

    // A restarted watcher without a host yet: registered, not shown until a host comes.
    FakeStatusNotifierWatcher again(bus_.address(), false);
    ASSERT_TRUE(again.ready());
    // Registration reaches the new watcher even though no host exists yet.
    ASSERT_TRUE(spin_until([&] { return again.registrations().size() == 1; }));
    // Spinning for a while confirms the item does not report itself as shown while there is no
    // host.
    spin_for(100ms);
    EXPECT_FALSE(item->shown());
    again.set_host(true);
    EXPECT_TRUE(spin_until([&] { return item->shown(); }));
}

TEST_F(StatusNotifierTest, WithoutABusTheItemRunsAndShowsNothing) {
    testing::TempDir dir;
    auto options = this->options();
    // The socket path sits in a fresh temporary directory, so no daemon can be listening there.
    // start must still succeed, with connected() false, shown() false and an empty bus name.
    options.bus_address = "unix:path=" + (dir / "no-bus").string();
    auto item = StatusNotifierItem::start(std::move(options));
    ASSERT_TRUE(item);
    EXPECT_FALSE((*item)->connected());
    EXPECT_FALSE((*item)->shown());
    EXPECT_TRUE((*item)->bus_name().empty());
}

TEST(StatusNotifierIcon, PixmapsFromImages) {
    // Each RGBA quad moves its alpha to the front: 1,2,3,4 becomes 4,1,2,3 and 5,6,7,8 becomes
    // 8,5,6,7.
    const std::uint8_t rgba[] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto pixmap = icon_pixmap_from_rgba(rgba, 2, 1);
    EXPECT_EQ(pixmap.argb, (support::Bytes{4, 1, 2, 3, 8, 5, 6, 7}));
    // A 3x1 image needs 12 bytes but only 8 are given, so the result is an empty pixmap rather
    // than a read past the buffer.
    EXPECT_TRUE(icon_pixmap_from_rgba(rgba, 3, 1).argb.empty()) << "too few pixels";
    // Non-PNG bytes and an empty buffer both yield no pixmaps instead of an error.
    EXPECT_TRUE(icon_pixmaps_from_png(support::Bytes{1, 2, 3}).empty());
    EXPECT_TRUE(icon_pixmaps_from_png({}).empty());
    auto decoded = icon_pixmaps_from_png(kPng);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, 2);
    // 2 x 1 pixels at 4 bytes each gives 8 ARGB bytes.
    EXPECT_EQ(decoded[0].argb.size(), 8u);
}

}  // namespace
}  // namespace zephra_desktop::platform
