// Message, folder and save dialogs are GtkDialogs of our own (GtkMessageDialog, GtkFileChooserDialog),
// shown without a nested loop. Every answer runs on a short-lived thread of its own.
//
// The file choosers are not GtkFileChooserNative: outside a sandbox that only wraps a
// GtkFileChooserDialog it keeps to itself, whose destruction from outside it neither reports nor
// survives (it destroys the freed dialog again when it is released).
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/internal.h"
#include "platform/gtk/windows.h"
#include "platform/gtk/x_errors.h"

namespace zephra_desktop::platform::gtk {

namespace {

GtkWindow* parent_window(GtkPlatform& platform, const std::optional<std::string>& label) {
    if (!label)
        return nullptr;
    auto window = platform.window(*label);
    auto* native = dynamic_cast<GtkWindowImpl*>(window.get());
    return native != nullptr && native->alive() ? GTK_WINDOW(native->widget()) : nullptr;
}

// How a dialog ended: the response, or GTK_RESPONSE_NONE when it was destroyed without one. Runs on
// the main thread, before the dialog is destroyed or while it is; only a response reads the dialog.
using DialogEnd = std::function<void(GtkDialog* dialog, gint response)>;

// One shown dialog; it lives as long as the dialog's signal handlers.
struct ShownDialog {
    DialogEnd on_end;
    bool ended = false;

    void end(GtkDialog* dialog, gint response) {
        if (ended)
            return;
        ended = true;
        auto callback = std::move(on_end);
        on_end = nullptr;
        callback(dialog, response);
    }
};

// Shows the dialog and ends it once, whichever comes first: its response (a button, or the window
// manager's close, which GtkDialog turns into a response), after which it is destroyed here; or its
// destruction without one, by the program or because another client destroyed its X window (GTK then
// destroys the widget, hidden first by hide_when_destroyed_by_others). The state goes with the handlers
// when the widget is disposed, so no handler outlives it and nothing reads the widget afterwards.
void show_dialog(GtkWidget* widget, DialogEnd on_end) {
    auto* shown = new ShownDialog{std::move(on_end)};
    g_signal_connect(widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                         static_cast<ShownDialog*>(data)->end(self, response);
                         gtk_widget_destroy(GTK_WIDGET(self));
                     }),
                     shown);
    g_signal_connect_data(
        widget, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer data) {
            static_cast<ShownDialog*>(data)->end(GTK_DIALOG(self), GTK_RESPONSE_NONE);
        }),
        shown, [](gpointer data, GClosure*) { delete static_cast<ShownDialog*>(data); }, G_CONNECT_DEFAULT);
    hide_when_destroyed_by_others(widget);
    gtk_window_present(GTK_WINDOW(widget));
}

MessageAnswer message_answer(gint response, const std::string& ok_label,
                             const std::optional<std::string>& cancel_label) {
    MessageAnswer answer;
    if (response == GTK_RESPONSE_OK) {
        answer.kind = ok_label.empty() ? MessageAnswer::Kind::Ok : MessageAnswer::Kind::Custom;
        answer.custom = ok_label;
    } else if (response == GTK_RESPONSE_CANCEL) {
        answer.kind = MessageAnswer::Kind::Custom;
        answer.custom = cancel_label.value_or("");
        if (answer.custom.empty())
            answer.kind = MessageAnswer::Kind::Cancel;
    }
    return answer;
}

std::optional<PickedLocation> picked_location(GtkDialog* dialog, gint response) {
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog));
    if (uri == nullptr)
        return std::nullopt;
    PickedLocation location{uri, std::nullopt};
    g_free(uri);
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
        location.path = std::filesystem::path(path);
        g_free(path);
    }
    return location;
}

// A file chooser with the buttons and modality GtkFileChooserNative gave it, labelled in GTK's own
// translations.
GtkWidget* new_chooser(const std::string& title, GtkWindow* parent, GtkFileChooserAction action,
                       const char* accept_label) {
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        title.c_str(), parent, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
        g_dgettext("gtk30", accept_label), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    gtk_window_set_modal(GTK_WINDOW(chooser), TRUE);
    return chooser;
}

void show_chooser(GtkWidget* chooser, Dialogs::PickCallback on_answer) {
    show_dialog(chooser, [on_answer = std::move(on_answer)](GtkDialog* dialog, gint response) mutable {
        auto picked = picked_location(dialog, response);
        if (on_answer)
            answer_on_thread([callback = std::move(on_answer), picked] { callback(picked); });
    });
}

}  // namespace

void GtkPlatform::show_message(const MessageDialog& dialog, MessageCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { show_message(dialog, on_answer); });
        return;
    }
    GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    GtkWindow* parent = parent_window(*this, dialog.parent);
    GtkWidget* widget =
        gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_MODAL : static_cast<GtkDialogFlags>(0),
                               type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.empty()
                                                 ? impl_->options.default_dialog_title.c_str()
                                                 : dialog.title.c_str());
    if (dialog.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.empty() ? "_OK" : dialog.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    show_dialog(widget, [on_answer = std::move(on_answer), ok_label = dialog.ok_label,
                         cancel_label = dialog.cancel_label](GtkDialog*, gint response) mutable {
        auto answer = message_answer(response, ok_label, cancel_label);
        if (on_answer)
            answer_on_thread([callback = std::move(on_answer), answer] { callback(answer); });
    });
}

void GtkPlatform::pick_folder(const FolderDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { pick_folder(dialog, on_answer); });
        return;
    }
    GtkWidget* chooser = new_chooser(dialog.title, parent_window(*this, dialog.parent),
                                     GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open");
    if (dialog.start)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
    show_chooser(chooser, std::move(on_answer));
}

void GtkPlatform::save_file(const SaveDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { save_file(dialog, on_answer); });
        return;
    }
    GtkWidget* chooser =
        new_chooser(dialog.title, parent_window(*this, dialog.parent), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    auto* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (dialog.start)
        gtk_file_chooser_set_current_folder(files, dialog.start->c_str());
    if (!dialog.file_name.empty())
        gtk_file_chooser_set_current_name(files, dialog.file_name.c_str());
    for (const auto& filter : dialog.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(files, gtk_filter);
    }
    show_chooser(chooser, std::move(on_answer));
}

}  // namespace zephra_desktop::platform::gtk
