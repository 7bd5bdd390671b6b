// The notification-area icon on a real display: a tray host that starts later shows it, reports its
// click and asks it for its menu.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "integration/platform/gtk_fixture.h"
#include "support/fake_status_notifier_watcher.h"

namespace zephra_desktop::platform::gtk {
namespace {

// The display's session bus gets a tray host after the icon was made: the icon registers with it,
// is shown, and the host's primary click arrives as a left click.
TEST_F(GtkPlatformTest, ATrayHostThatStartsLaterShowsTheIconAndReportsItsClick) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "the display wrapper starts a session bus";
    std::vector<TrayIconEvent> clicks;
    TrayOptions tray;
    tray.id = "zephra-main";
    tray.tooltip = "Quillo";
    const auto icon = red_icon_png();
    tray.icon_png.assign(icon.begin(), icon.end());
    tray.menu = {{"show-main", "打开Quillo"}, {"quit", "退出"}};
    tray.on_icon = [&](const TrayIconEvent& event) { clicks.push_back(event); };
    ASSERT_TRUE(platform_->create_tray(tray));
    EXPECT_FALSE(platform_->tray_icon_shown());

    testing::FakeStatusNotifierWatcher watcher(address, true);
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(spin_until([&] { return platform_->tray_icon_shown(); }));
    const auto registrations = watcher.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    auto pixmaps = watcher.property(registrations[0].service, "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem", "IconPixmap");
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(g_variant_n_children(pixmaps.get()), 1u) << "the window icon";
    ASSERT_TRUE(watcher.call(registrations[0].service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 5, 5)));
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[1].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(clicks[1].button, TrayIconEvent::Button::Left);
    EXPECT_EQ(clicks[1].state, TrayIconEvent::State::Up);

    // A host that draws no menu asks the item for it: the entries pop up at the given point.
    const auto shown_menu = []() -> GtkMenu* {
        GtkMenu* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* each = toplevels; each != nullptr; each = each->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(each->data));
            if (GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(each->data)))
                found = GTK_MENU(child);
        }
        g_list_free(toplevels);
        return found;
    };
    EXPECT_EQ(shown_menu(), nullptr);
    ASSERT_TRUE(watcher.call(registrations[0].service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "ContextMenu", g_variant_new("(ii)", 100, 100)));
    ASSERT_TRUE(spin_until([&] { return shown_menu() != nullptr; }));
    GList* entries = gtk_container_get_children(GTK_CONTAINER(shown_menu()));
    std::vector<std::string> labels;
    for (GList* each = entries; each != nullptr; each = each->next)
        labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(each->data)));
    g_list_free(entries);
    EXPECT_EQ(labels, (std::vector<std::string>{"打开Quillo", "退出"}));
    gtk_menu_popdown(shown_menu());
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
