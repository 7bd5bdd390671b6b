// Message, folder and save dialogs on a real display: each answers once, on a thread of its own, however
// it ends.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/platform/gtk_fixture.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise meet the declarations above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zephra_desktop::platform::gtk {
namespace {

TEST_F(GtkPlatformTest, MessageDialogsAnswerOnTheirOwnThreadWithoutBlocking) {
    struct Case {
        const char* name;
        std::string ok_label;
        std::optional<std::string> cancel_label;
        int response;
        MessageAnswer::Kind kind;
        std::string custom;
        bool affirmative;
    };
    const std::vector<Case> cases = {
        {"system OK", "", std::nullopt, GTK_RESPONSE_OK, MessageAnswer::Kind::Ok, "", true},
        {"own OK label", "恢复并重启", "退出", GTK_RESPONSE_OK, MessageAnswer::Kind::Custom, "恢复并重启",
         true},
        {"own cancel label", "重试", "退出", GTK_RESPONSE_CANCEL, MessageAnswer::Kind::Custom, "退出", false},
        {"closed", "重试", "退出", GTK_RESPONSE_DELETE_EVENT, MessageAnswer::Kind::Closed, "", false},
    };
    const auto main_thread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::optional<MessageAnswer> answer;
        std::thread::id answered_on;
        MessageDialog dialog{"title",    "message",      MessageKind::Warning,
                             c.ok_label, c.cancel_label, std::nullopt};
        platform_->show_message(dialog, [&](MessageAnswer given) {
            std::lock_guard lock(mutex);
            answer = given;
            answered_on = std::this_thread::get_id();
        });
        GtkDialog* shown = nullptr;
        ASSERT_TRUE(spin_until([&] {
            for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    shown = GTK_DIALOG(item->data);
                }
            }
            return shown != nullptr;
        }));
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(answer) << "the request returned before any answer";
        }
        gtk_dialog_response(shown, c.response);
        ASSERT_TRUE(spin_until([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(answer->kind, c.kind);
        EXPECT_EQ(answer->custom, c.custom);
        EXPECT_EQ(is_affirmative(*answer, c.ok_label), c.affirmative);
        EXPECT_NE(answered_on, main_thread);
    }
}

TEST_F(GtkPlatformTest, FolderAndSaveDialogsGiveTheChosenLocationOrNothing) {
    const auto start = temp_ / "start";
    std::filesystem::create_directories(start / "inner");
    struct Case {
        const char* name;
        bool save;
        int response;
        std::optional<std::filesystem::path> expected;
    };
    const std::vector<Case> cases = {
        {"folder chosen", false, GTK_RESPONSE_ACCEPT, start / "inner"},
        {"folder cancelled", false, GTK_RESPONSE_CANCEL, std::nullopt},
        {"save with the suggested name", true, GTK_RESPONSE_ACCEPT,
         start / "com.velune.desktop-diagnostics.json"},
        {"save cancelled", true, GTK_RESPONSE_DELETE_EVENT, std::nullopt},
    };
    const auto main_thread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        bool answered = false;
        std::optional<PickedLocation> picked;
        std::thread::id answered_on;
        auto on_answer = [&](std::optional<PickedLocation> location) {
            std::lock_guard lock(mutex);
            answered = true;
            picked = std::move(location);
            answered_on = std::this_thread::get_id();
        };
        if (c.save) {
            platform_->save_file(SaveDialog{"保存诊断信息",
                                            "com.velune.desktop-diagnostics.json",
                                            {{"JSON", {"json"}}},
                                            start,
                                            std::nullopt},
                                 on_answer);
        } else {
            platform_->pick_folder(FolderDialog{"选择视频下载位置", start, std::nullopt}, on_answer);
        }
        GtkFileChooser* chooser = nullptr;
        ASSERT_TRUE(spin_until([&] {
            for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
                if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    chooser = GTK_FILE_CHOOSER(item->data);
                }
            }
            return chooser != nullptr;
        }));
        spin_for(std::chrono::milliseconds(300));
        if (!c.save && c.expected)
            gtk_file_chooser_select_filename(chooser, c.expected->c_str());
        spin_for(std::chrono::milliseconds(300));
        gtk_dialog_response(GTK_DIALOG(chooser), c.response);
        ASSERT_TRUE(spin_until([&] {
            std::lock_guard lock(mutex);
            return answered;
        }));
        std::lock_guard lock(mutex);
        EXPECT_NE(answered_on, main_thread);
        if (!c.expected) {
            EXPECT_FALSE(picked);
            continue;
        }
        ASSERT_TRUE(picked);
        ASSERT_TRUE(picked->path);
        EXPECT_EQ(*picked->path, *c.expected);
        EXPECT_EQ(picked->uri.rfind("file:///", 0), 0u) << picked->uri;
    }
}

enum class DialogKind { Message, Folder, Save };

// What a dialog answered, and on which threads.
struct DialogAnswers {
    std::mutex mutex;
    std::vector<std::string> given;
    std::vector<std::thread::id> threads;
    void add(std::string answer) {
        std::lock_guard lock(mutex);
        given.push_back(std::move(answer));
        threads.push_back(std::this_thread::get_id());
    }
};

// Opens a dialog of `kind` titled `title` whose answers go to `answers`: a message dialog's as
// "closed", "custom {label}" or "other", a folder or save dialog's as "picked {uri}" or "nothing".
// Gives a watch on the callback: once it has expired, every copy of the callback is gone, so no
// further answer can come.
std::weak_ptr<int> open_dialog(Platform& platform, DialogKind kind, const std::string& title,
                               const std::filesystem::path& folder, std::shared_ptr<DialogAnswers> answers) {
    auto callback_alive = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = callback_alive;
    if (kind == DialogKind::Message) {
        MessageDialog dialog{title, "message", MessageKind::Info, "重试", "退出", std::nullopt};
        platform.show_message(dialog, [answers, callback_alive](MessageAnswer answer) {
            answers->add(answer.kind == MessageAnswer::Kind::Closed   ? "closed"
                         : answer.kind == MessageAnswer::Kind::Custom ? "custom " + answer.custom
                                                                      : "other");
        });
    } else {
        auto on_pick = [answers, callback_alive](std::optional<PickedLocation> picked) {
            answers->add(picked ? "picked " + picked->uri : "nothing");
        };
        if (kind == DialogKind::Folder)
            platform.pick_folder(FolderDialog{title, folder, std::nullopt}, std::move(on_pick));
        else
            platform.save_file(SaveDialog{title, "name.json", {}, folder, std::nullopt}, std::move(on_pick));
    }
    return watch;
}

// Has another client on the display destroy the toplevel's X window (xdotool windowclose, finding it
// by its title), with the loop held still meanwhile: GDK learns of it only from the DestroyNotify
// event. Done once the window has finished appearing and with the pointer away from it, so that the
// case is about the dialog's end and not about the X errors of requests GTK still sends for a window
// that is gone (RequestsForAWindowAnotherClientDestroyedEndNothing is).
void destroy_from_outside(GtkWidget* toplevel, const std::string& title) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    GdkDisplay* display = gtk_widget_get_display(toplevel);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(display, window), &screen);
    const int x = frame.x > screen.x ? screen.x : screen.x + screen.width - 1;
    const int y = frame.y > screen.y ? screen.y : screen.y + screen.height - 1;
    ASSERT_FALSE(x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height)
        << "no corner of the screen lies outside the window";
    ASSERT_EQ(run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
    ASSERT_TRUE(testing::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)) != FALSE; },
                                    std::chrono::seconds(20)))
        << "the window manager never gave the window the focus";
    do {
        gdk_display_sync(display);
    } while (g_main_context_iteration(nullptr, FALSE));
    ASSERT_EQ(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                           "windowclose"},
                          false),
              0);
}

// However a dialog ends, it answers exactly once, on a thread of its own: by a button, by the program
// destroying it, or by another client on the display destroying its X window (GDK then logs
// "GdkWindow ... unexpectedly destroyed" and GTK destroys the widget). A window gone without a button
// answers as a close: a message dialog's Closed, a folder or save dialog's nothing. Each case opens a
// dialog of its kind again after the one before ended.
TEST_F(GtkPlatformTest, EveryEndOfADialogAnswersOnceAsItsButtonOrAsAClose) {
    using Kind = DialogKind;
    enum class End { CancelButton, DestroyedByTheProgram, XWindowDestroyed };
    struct Case {
        const char* name;
        Kind kind;
        End end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"message, cancel button", Kind::Message, End::CancelButton, "custom 退出"},
        {"message, destroyed by the program", Kind::Message, End::DestroyedByTheProgram, "closed"},
        {"message, X window destroyed", Kind::Message, End::XWindowDestroyed, "closed"},
        {"folder, cancel button", Kind::Folder, End::CancelButton, "nothing"},
        {"folder, destroyed by the program", Kind::Folder, End::DestroyedByTheProgram, "nothing"},
        {"folder, X window destroyed", Kind::Folder, End::XWindowDestroyed, "nothing"},
        {"save, cancel button", Kind::Save, End::CancelButton, "nothing"},
        {"save, destroyed by the program", Kind::Save, End::DestroyedByTheProgram, "nothing"},
        {"save, X window destroyed", Kind::Save, End::XWindowDestroyed, "nothing"},
    };
    const auto main_thread = std::this_thread::get_id();
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = "dialog " + std::to_string(++number);
        auto answers = std::make_shared<DialogAnswers>();
        const std::weak_ptr<int> watch = open_dialog(*platform_, c.kind, title, temp_.path(), answers);

        GtkWidget* shown = nullptr;
        ASSERT_TRUE(spin_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item != nullptr; item = item->next) {
                if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)) &&
                    g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title.c_str()) == 0)
                    shown = GTK_WIDGET(item->data);
            }
            g_list_free(toplevels);
            return shown != nullptr;
        }));
        switch (c.end) {
            case End::CancelButton:
                gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
                break;
            case End::DestroyedByTheProgram:
                gtk_widget_destroy(shown);
                break;
            case End::XWindowDestroyed:
                ASSERT_NO_FATAL_FAILURE(destroy_from_outside(shown, title));
                break;
        }
        ASSERT_TRUE(spin_until([&] { return watch.expired(); }, std::chrono::seconds(20)))
            << "the dialog never let go of its answer";
        std::lock_guard lock(answers->mutex);
        EXPECT_EQ(answers->given, std::vector<std::string>{c.expected});
        for (const auto& thread : answers->threads)
            EXPECT_NE(thread, main_thread);
    }
}

// Another client may destroy a dialog's X window at any moment of its appearing, with GTK at any step
// of showing it. Here a second connection to the display destroys it at a chosen step: once the
// window exists and before it is mapped; once GTK asked for the map and before the window manager
// answered; as GTK learns that it is mapped; and while it is drawn, its position then read before GDK
// learns of the destruction (as a file chooser dialog reads it at each size allocation), so that the
// drawing's errors come back inside one of GDK's error traps. Whatever the step, the dialog answers
// once as a close, lets go of its answer, and the next dialog opens and answers in turn.
TEST_F(GtkPlatformTest, ADialogWhoseWindowIsDestroyedAtAnyStepOfAppearingAnswersAsAClose) {
    using Kind = DialogKind;
    enum class Step { Realized, MapAsked, MapSeen, Drawn };
    struct Case {
        const char* name;
        Kind kind;
        Step step;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"message, window made", Kind::Message, Step::Realized, "closed"},
        {"message, map asked", Kind::Message, Step::MapAsked, "closed"},
        {"message, map seen", Kind::Message, Step::MapSeen, "closed"},
        {"message, drawn", Kind::Message, Step::Drawn, "closed"},
        {"folder, window made", Kind::Folder, Step::Realized, "nothing"},
        {"folder, map asked", Kind::Folder, Step::MapAsked, "nothing"},
        {"folder, map seen", Kind::Folder, Step::MapSeen, "nothing"},
        {"folder, drawn", Kind::Folder, Step::Drawn, "nothing"},
        {"save, window made", Kind::Save, Step::Realized, "nothing"},
        {"save, map asked", Kind::Save, Step::MapAsked, "nothing"},
        {"save, map seen", Kind::Save, Step::MapSeen, "nothing"},
        {"save, drawn", Kind::Save, Step::Drawn, "nothing"},
    };

    // What the realize hook does with the dialog of the running case.
    struct Destroyer {
        Display* other = XOpenDisplay(nullptr);
        std::string title;
        Step step = Step::Realized;
        bool done = false;

        ~Destroyer() {
            if (other != nullptr)
                XCloseDisplay(other);
        }
        // Destroys the dialog's X window from the other connection, once, and waits until the server
        // has done it.
        void destroy(GtkWidget* dialog) {
            if (done)
                return;
            done = true;
            XDestroyWindow(other, gdk_x11_window_get_xid(gtk_widget_get_window(dialog)));
            XSync(other, False);
        }
    };
    Destroyer outside;
    ASSERT_NE(outside.other, nullptr);
    const guint realize = g_signal_lookup("realize", GTK_TYPE_WIDGET);
    const gulong hook = g_signal_add_emission_hook(
        realize, 0,
        [](GSignalInvocationHint*, guint, const GValue* values, gpointer data) -> gboolean {
            auto* destroyer = static_cast<Destroyer*>(data);
            auto* widget = GTK_WIDGET(g_value_get_object(&values[0]));
            if (!GTK_IS_DIALOG(widget) ||
                g_strcmp0(gtk_window_get_title(GTK_WINDOW(widget)), destroyer->title.c_str()) != 0)
                return TRUE;
            switch (destroyer->step) {
                case Step::Realized:
                    destroyer->destroy(widget);
                    break;
                case Step::MapAsked:
                    g_signal_connect_after(widget, "map", G_CALLBACK(+[](GtkWidget* dialog, gpointer self) {
                                               static_cast<Destroyer*>(self)->destroy(dialog);
                                           }),
                                           destroyer);
                    break;
                case Step::MapSeen:
                    g_signal_connect(widget, "map-event",
                                     G_CALLBACK(+[](GtkWidget* dialog, GdkEvent*, gpointer self) {
                                         static_cast<Destroyer*>(self)->destroy(dialog);
                                         return FALSE;
                                     }),
                                     destroyer);
                    break;
                case Step::Drawn:
                    g_signal_connect(widget, "draw",
                                     G_CALLBACK(+[](GtkWidget* dialog, cairo_t*, gpointer self) {
                                         auto* chosen = static_cast<Destroyer*>(self);
                                         if (!chosen->done) {
                                             chosen->destroy(dialog);
                                             int x = 0;
                                             int y = 0;
                                             gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
                                         }
                                         return FALSE;
                                     }),
                                     destroyer);
                    break;
            }
            return TRUE;
        },
        &outside, nullptr);

    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outside.title = "appearing " + std::to_string(++number);
        outside.step = c.step;
        outside.done = false;
        auto answers = std::make_shared<DialogAnswers>();
        const std::weak_ptr<int> watch =
            open_dialog(*platform_, c.kind, outside.title, temp_.path(), answers);
        // The later steps wait for the window manager to map the dialog: the default limit, which a
        // loaded machine needs.
        ASSERT_TRUE(spin_until([&] { return watch.expired(); }))
            << (outside.done ? "the dialog never let go of its answer"
                             : "the dialog never reached the step at which its window is destroyed");
        EXPECT_TRUE(outside.done);
        std::lock_guard lock(answers->mutex);
        EXPECT_EQ(answers->given, std::vector<std::string>{c.expected});
    }
    g_signal_remove_emission_hook(realize, hook);
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
