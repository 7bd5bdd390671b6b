/*
 * Paints the splash with cairo in device pixels. The area's logical size is multiplied by its
 * scale factor, and splash_geometry places the icon and text at 96 dpi per scale step. The context
 * is then scaled down by the same factor, so those pixel coordinates land one to one on the
 * device. The logo is the window's icon or else the widest default icon. The footer is one centred
 * Pango line, cut with an ellipsis.
 */
#include "platform/gtk/splash_painter.h"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/splash_geometry.h"

namespace zephra_desktop::platform::gtk {

namespace {

void set_source(cairo_t* cr, Rgba colour) {
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
}

struct PangoFontDescriptionFree {
    void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};

}  // namespace

void paint_splash(GtkWidget* area, cairo_t* cr, GtkWindow* window, const SplashContent& content) {
    // A scale factor below 1 counts as 1, so the later division by scale can never divide by zero.
    const int scale = std::max(gtk_widget_get_scale_factor(area), 1);
    const int width = gtk_widget_get_allocated_width(area) * scale;
    const int height = gtk_widget_get_allocated_height(area) * scale;
    const SplashGeometry layout = splash_geometry(width, height, 96u * static_cast<unsigned>(scale), content);

    cairo_save(cr);
    // This undoes the widget's scale, so the physical-pixel coordinates from splash_geometry map
    // straight to device pixels; cairo_restore at the end puts it back.
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    set_source(cr, kSplashBackground);
    cairo_paint(cr);

    // The window's own icon, else the program's default icon (the largest one given).
    GdkPixbuf* icon = window != nullptr ? gtk_window_get_icon(window) : nullptr;
    // g_list_free below frees only this list, not the icons in it; the icon from
    // gtk_window_get_icon is not owned here.
    GList* defaults = nullptr;
    if (icon == nullptr) {
        defaults = gtk_window_get_default_icon_list();
        for (GList* item = defaults; item != nullptr; item = item->next) {
            auto* candidate = GDK_PIXBUF(item->data);
            // This keeps the widest icon by width alone; on a tie the earlier one in the list
            // stays.
            if (icon == nullptr || gdk_pixbuf_get_width(candidate) > gdk_pixbuf_get_width(icon))
                icon = candidate;
        }
    }
    const int side = layout.icon_side;
    if (icon != nullptr && side > 0) {
        // The icon is scaled to the geometry's square side; if scaling fails and gives null, the
        // logo is just left out.
        if (auto sized = adopt(gdk_pixbuf_scale_simple(icon, side, side, GDK_INTERP_BILINEAR))) {
            gdk_cairo_set_source_pixbuf(cr, sized.get(), layout.icon_x, layout.icon_y);
            cairo_paint(cr);
        }
    }
    g_list_free(defaults);

    const std::string& text = content.text;
    const int box_width = layout.text_right - layout.text_left;
    if (!text.empty() && box_width > 0) {
        auto pango = adopt(pango_cairo_create_layout(cr));
        std::unique_ptr<PangoFontDescription, PangoFontDescriptionFree> font(
            pango_font_description_from_string("Sans"));
        pango_font_description_set_weight(font.get(), static_cast<PangoWeight>(kSplashFontWeight));
        pango_font_description_set_absolute_size(font.get(), -layout.font_height * PANGO_SCALE);
        pango_layout_set_font_description(pango.get(), font.get());
        pango_layout_set_single_paragraph_mode(pango.get(), TRUE);
        // This width, in Pango units, bounds the line, so PANGO_ELLIPSIZE_END cuts overflowing
        // text and centre alignment has a box to centre in.
        pango_layout_set_width(pango.get(), box_width * PANGO_SCALE);
        pango_layout_set_ellipsize(pango.get(), PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(pango.get(), PANGO_ALIGN_CENTER);
        pango_layout_set_text(pango.get(), text.c_str(), static_cast<int>(text.size()));
        int text_width = 0;
        int text_height = 0;
        pango_layout_get_pixel_size(pango.get(), &text_width, &text_height);
        const int box_height = layout.text_bottom - layout.text_top;
        set_source(cr, kSplashText);
        // This centres the measured line vertically in the text box. For example, a box 32 pixels
        // high and text 20 high put the line's top at text_top + 6.
        cairo_move_to(cr, layout.text_left, layout.text_top + (box_height - text_height) / 2);
        pango_cairo_show_layout(cr, pango.get());
    }
    cairo_restore(cr);
}

}  // namespace zephra_desktop::platform::gtk
