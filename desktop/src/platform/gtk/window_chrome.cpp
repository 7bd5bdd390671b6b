// The chrome of a window: the theme, the functions the window manager offers, the border policy of
// undecorated windows and the backdrop behind the page.
#include "platform/gtk/windows.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>

#include "support/expected.h"
#endif

namespace zephra_desktop::platform::gtk {

gboolean GtkWindowImpl::on_draw_background(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    if (window->backdrop_) {
        Rgba c = *window->backdrop_;
        if (!window->backdrop_translucent())
            c.a = 255;
        cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    } else if (window->background_) {
        const Rgba& c = *window->background_;
        cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    }
    return FALSE;
}

void GtkWindowImpl::connect_chrome() {
    g_signal_connect_after(window_.get(), "realize", G_CALLBACK(on_realize), this);
    apply_theme_preference();
    if (theme_) {
        // GTK rewrites every window's variant from the process-wide preference when it changes; a
        // window with a theme of its own sets its variant again after that.
        g_signal_connect_after(gtk_widget_get_settings(window_.get()),
                               "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_prefer_dark), this);
    }
}

void GtkWindowImpl::disconnect_chrome() {
    if (window_ != nullptr)
        g_signal_handlers_disconnect_by_data(gtk_widget_get_settings(window_.get()), this);
    if (watched_screen_ != nullptr) {
        g_signal_handlers_disconnect_by_data(watched_screen_, this);
        watched_screen_ = nullptr;
    }
}

void GtkWindowImpl::apply_theme_preference() {
    if (!theme_)
        return;
    GtkSettings* settings = gtk_widget_get_settings(window_.get());
    const gboolean dark = *theme_ == Theme::Dark ? TRUE : FALSE;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    if ((current != FALSE) != (dark != FALSE))
        g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

GdkWMFunction GtkWindowImpl::window_functions() const {
    // Listed one by one: window managers such as openbox ignore the hint's "all but" form.
    int functions = GDK_FUNC_MOVE | GDK_FUNC_RESIZE;
    if (minimizable_)
        functions |= GDK_FUNC_MINIMIZE;
    if (maximizable_)
        functions |= GDK_FUNC_MAXIMIZE;
    if (closable_)
        functions |= GDK_FUNC_CLOSE;
    return static_cast<GdkWMFunction>(functions);
}

void GtkWindowImpl::apply_window_hints() {
    GdkWindow* gdk = window_ != nullptr ? gtk_widget_get_window(window_.get()) : nullptr;
    if (gdk == nullptr)
        return;  // realizing the window applies them
    gdk_window_set_functions(gdk, window_functions());
#ifdef GDK_WINDOWING_X11
    if (theme_ && GDK_IS_X11_WINDOW(gdk)) {
        // GDK takes the variant as a mutable string; it only reads it.
        std::string variant = *theme_ == Theme::Dark ? "dark" : "light";
        gdk_x11_window_set_theme_variant(gdk, variant.data());
    }
#endif
}

void GtkWindowImpl::on_realize(GtkWidget*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->apply_window_hints();
}

void GtkWindowImpl::on_prefer_dark(GObject*, GParamSpec*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->apply_window_hints();
}

void GtkWindowImpl::apply_border_policy() {
    // An undecorated window stays without a frame from the window manager and keeps its functions
    // and theme variant, whatever rewrote the native window's hints meanwhile.
    if (!check() || gtk_window_get_decorated(GTK_WINDOW(window_.get())) != FALSE)
        return;
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (gdk == nullptr)
        return;
    GdkWMDecoration decorations{};
    if (!gdk_window_get_decorations(gdk, &decorations) || decorations != 0)
        gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(0));
    apply_window_hints();
}

bool GtkWindowImpl::backdrop_translucent() const {
    if (window_ == nullptr)
        return false;
    GdkScreen* screen = gtk_widget_get_screen(window_.get());
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    return gdk_screen_is_composited(screen) != FALSE && rgba != nullptr &&
           gtk_widget_get_visual(window_.get()) == rgba;
}

void GtkWindowImpl::on_composited_changed(GdkScreen*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    if (window->window_ == nullptr)
        return;
    support::logger()->info(
        "{} backdrop is {} now", window->label_,
        window->backdrop_translucent() ? "translucent (a compositor runs)" : "opaque (no compositor)");
    gtk_widget_queue_draw(window->window_.get());
}

Result<void> GtkWindowImpl::apply_backdrop(Rgba tint) {
    VELUNE_RETURN_IF_ERROR(check());
    // No blur on X11: the tint itself lies behind the page, see-through where a compositor blends it
    // with what is behind the window, opaque where none does (an alpha channel would show garbage).
    backdrop_ = tint;
    if (watched_screen_ == nullptr) {
        watched_screen_ = gtk_widget_get_screen(window_.get());
        g_signal_connect(watched_screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }
    support::logger()->info(
        "{} backdrop is {}", label_,
        backdrop_translucent() ? "translucent (a compositor runs)" : "opaque (no compositor)");
    gtk_widget_queue_draw(window_.get());
    return {};
}

}  // namespace zephra_desktop::platform::gtk
