// Message dialogs are GtkMessageDialogs shown without a nested loop; folder and save dialogs are
// GtkFileChooserNative. Every answer runs on a short-lived thread of its own.
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/internal.h"
#include "platform/gtk/windows.h"

namespace zephra_desktop::platform::gtk {

namespace {

GtkWindow* parent_window(GtkPlatform& platform, const std::optional<std::string>& label) {
    if (!label)
        return nullptr;
    auto window = platform.window(*label);
    auto* native = dynamic_cast<GtkWindowImpl*>(window.get());
    return native != nullptr && native->alive() ? GTK_WINDOW(native->widget()) : nullptr;
}

struct MessageState {
    Dialogs::MessageCallback on_answer;
    std::string ok_label;
    std::optional<std::string> cancel_label;
};

// Lives until the chooser answers; holds the chooser until then.
struct PickState {
    GObjectPtr<GtkFileChooserNative> chooser;
    Dialogs::PickCallback on_answer;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickState> state(static_cast<PickState*>(data));
    std::optional<PickedLocation> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)); uri != nullptr) {
            PickedLocation location{uri, std::nullopt};
            g_free(uri);
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
                location.path = std::filesystem::path(path);
                g_free(path);
            }
            picked = std::move(location);
        }
    }
    if (state->on_answer) {
        answer_on_thread([callback = std::move(state->on_answer), picked] { callback(picked); });
    }
}

// Shows the chooser (created with its own reference, which the pick state takes over).
void show_chooser(GtkFileChooserNative* chooser, Dialogs::PickCallback on_answer) {
    auto* state = new PickState{adopt(chooser), std::move(on_answer)};
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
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
    auto* state = new MessageState{std::move(on_answer), dialog.ok_label, dialog.cancel_label};
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* message = static_cast<MessageState*>(data);
            MessageAnswer answer;
            if (response == GTK_RESPONSE_OK) {
                answer.kind =
                    message->ok_label.empty() ? MessageAnswer::Kind::Ok : MessageAnswer::Kind::Custom;
                answer.custom = message->ok_label;
            } else if (response == GTK_RESPONSE_CANCEL) {
                answer.kind = MessageAnswer::Kind::Custom;
                answer.custom = message->cancel_label.value_or("");
                if (answer.custom.empty())
                    answer.kind = MessageAnswer::Kind::Cancel;
            }
            auto callback = std::move(message->on_answer);
            message->on_answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (callback)
                answer_on_thread([callback = std::move(callback), answer] { callback(answer); });
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<MessageState*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(widget);
}

void GtkPlatform::pick_folder(const FolderDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { pick_folder(dialog, on_answer); });
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent_window(*this, dialog.parent),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (dialog.start)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
    show_chooser(chooser, std::move(on_answer));
}

void GtkPlatform::save_file(const SaveDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { save_file(dialog, on_answer); });
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent_window(*this, dialog.parent),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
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
