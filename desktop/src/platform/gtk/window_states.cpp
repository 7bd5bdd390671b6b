// State requests (show, hide, minimize, fullscreen, maximize) and their settling: what each request
// waits for, and the continuations of when_settled once nothing waits.
#include "platform/gtk/windows.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "support/expected.h"

namespace zephra_desktop::platform::gtk {

void GtkWindowImpl::expect(Awaited kind, std::function<bool()> reached) {
    forget(kind);
    gdk_display_flush(gtk_widget_get_display(window_.get()));
    expected_.push_back(
        Expectation{kind, std::move(reached), Clock::now() + std::chrono::milliseconds(state_wait_ms_)});
    review_expectations();
}

void GtkWindowImpl::forget(Awaited kind) {
    std::erase_if(expected_, [kind](const Expectation& e) { return e.kind == kind; });
}

void GtkWindowImpl::review_expectations() {
    const auto now = Clock::now();
    // A frame that does not come (a compositor that sends no frame callbacks) holds no request past
    // the bound of its wait.
    if (!held_.empty() && now >= held_until_)
        release_held_requests();
    std::erase_if(expected_, [&](const Expectation& e) {
        return window_ == nullptr || now >= e.deadline || e.reached();
    });
    if (!settled_.empty() && (expected_.empty() || now >= settled_.front().deadline))
        schedule_run_settled();
    arm_timer();
}

void GtkWindowImpl::arm_timer() {
    if (expectation_timer_ != 0) {
        g_source_remove(expectation_timer_);
        expectation_timer_ = 0;
    }
    if (expected_.empty())
        return;
    auto first = expected_.front().deadline;
    for (const auto& e : expected_)
        first = std::min(first, e.deadline);
    if (!settled_.empty())
        first = std::min(first, settled_.front().deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count() + 1;
    expectation_timer_ = g_timeout_add(
        static_cast<guint>(std::max<long long>(left, 1)),
        [](gpointer self) -> gboolean {
            auto* window = static_cast<GtkWindowImpl*>(self);
            window->expectation_timer_ = 0;
            window->review_expectations();
            return G_SOURCE_REMOVE;
        },
        this);
}

void GtkWindowImpl::schedule_run_settled() {
    // From the loop, not from inside the signal that reported the state.
    if (settled_idle_ != 0)
        return;
    settled_idle_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer self) -> gboolean {
            auto* window = static_cast<GtkWindowImpl*>(self);
            window->settled_idle_ = 0;
            window->run_settled();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkWindowImpl::run_settled() {
    auto keep = shared_from_this();
    while (!settled_.empty() && (expected_.empty() || Clock::now() >= settled_.front().deadline)) {
        auto waiter = std::move(settled_.front());
        settled_.pop_front();
        auto outer = std::exchange(owner_.settle_chain, waiter.deadline);
        waiter.then();
        owner_.settle_chain = outer;
    }
    arm_timer();
}

void GtkWindowImpl::cancel_sources() {
    if (frame_clock_ != nullptr && after_paint_ != 0) {
        g_signal_handler_disconnect(frame_clock_.get(), after_paint_);
        after_paint_ = 0;
    }
    frame_clock_.reset();
    held_.clear();
    if (expectation_timer_ != 0) {
        g_source_remove(expectation_timer_);
        expectation_timer_ = 0;
    }
    if (settled_idle_ != 0) {
        g_source_remove(settled_idle_);
        settled_idle_ = 0;
    }
}

void GtkWindowImpl::when_settled(Task then) {
    if (!owner_.on_main()) {
        (void)owner_.queue->post([keep = shared_from_this(), then = std::move(then)]() mutable {
            keep->when_settled(std::move(then));
        });
        return;
    }
    if (expected_.empty() && settled_.empty()) {
        then();
        return;
    }
    // The earliest request that waits now sets the bound; with none, the continuations ahead of it.
    auto deadline = Clock::now() + std::chrono::milliseconds(state_wait_ms_);
    for (const auto& e : expected_)
        deadline = std::min(deadline, e.deadline);
    if (owner_.settle_chain)
        deadline = std::min(deadline, *owner_.settle_chain);
    // Those ahead run first, so they run by this deadline too.
    for (auto& waiter : settled_)
        waiter.deadline = std::min(waiter.deadline, deadline);
    settled_.push_back(Waiter{std::move(then), deadline});
    review_expectations();
}

gboolean GtkWindowImpl::on_state_reviewed(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    // After GTK's own handler, which updates what gtk_window_is_maximized answers.
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    // Every change is told, also one the window manager makes late, after a wait for it ended, or of
    // its own accord; in the order the window manager made them. A late one that a later request
    // contradicted is then undone.
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
        WindowEvent changed{WindowEvent::Kind::FullscreenChanged};
        changed.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        window->dispatch(changed);
        if (auto again =
                window->fullscreen_requests_.reported(changed.fullscreen, std::chrono::steady_clock::now());
            again && window->window_ != nullptr)
            window->ask_fullscreen(*again);
    }
    if (window->window_ != nullptr)
        window->review_expectations();
    return FALSE;
}

Result<void> GtkWindowImpl::show() {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_widget_show(window_.get());
    expect(Awaited::Mapped, [this] { return (state() & GDK_WINDOW_STATE_WITHDRAWN) == 0; });
    return {};
}

Result<void> GtkWindowImpl::hide() {
    VELUNE_RETURN_IF_ERROR(check());
    // A hidden window paints no frame: what waits for one is asked now.
    release_held_requests();
    gtk_widget_hide(window_.get());
    forget(Awaited::Mapped);
    review_expectations();
    return {};
}

Result<void> GtkWindowImpl::minimize() {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_window_iconify(GTK_WINDOW(window_.get()));
    if (gtk_widget_get_mapped(window_.get()))
        expect(Awaited::Iconified, [this] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    return {};
}

Result<void> GtkWindowImpl::unminimize() {
    VELUNE_RETURN_IF_ERROR(check());
    deiconify();
    return {};
}

void GtkWindowImpl::await_commit() {
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    GdkFrameClock* clock = gdk != nullptr ? gdk_window_get_frame_clock(gdk) : nullptr;
    if (clock == nullptr)
        return;
    if (frame_clock_.get() != clock) {
        if (frame_clock_ != nullptr && after_paint_ != 0)
            g_signal_handler_disconnect(frame_clock_.get(), after_paint_);
        frame_clock_ = retain(clock);
        // Connected after GDK's own handler, which commits.
        after_paint_ = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), this);
    }
    awaiting_commit_ = true;
}

void GtkWindowImpl::ask_after_commit(std::function<void()> ask) {
    if (!awaiting_commit_ || frame_clock_ == nullptr || !gtk_widget_get_mapped(window_.get())) {
        ask();
        return;
    }
    if (held_.empty())
        held_until_ = Clock::now() + std::chrono::milliseconds(state_wait_ms_);
    held_.push_back(std::move(ask));
    gdk_frame_clock_request_phase(frame_clock_.get(), GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

void GtkWindowImpl::release_held_requests() {
    awaiting_commit_ = false;
    auto held = std::move(held_);
    held_.clear();
    for (auto& ask : held) {
        if (window_ != nullptr)
            ask();
    }
}

void GtkWindowImpl::on_after_paint(GdkFrameClock*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    window->release_held_requests();
}

Result<void> GtkWindowImpl::set_fullscreen(bool fullscreen) {
    VELUNE_RETURN_IF_ERROR(check());
    fullscreen_requests_.asked(fullscreen, std::chrono::steady_clock::now());
    ask_fullscreen(fullscreen);
    return {};
}

void GtkWindowImpl::ask_fullscreen(bool fullscreen) {
    wants_fullscreen_ = fullscreen;
    apply_min_size();
    ask_after_commit([this, fullscreen] {
        if (fullscreen) {
            gtk_window_fullscreen(GTK_WINDOW(window_.get()));
        } else {
            gtk_window_unfullscreen(GTK_WINDOW(window_.get()));
        }
    });
    if (gtk_widget_get_mapped(window_.get())) {
        expect(Awaited::Fullscreen,
               [this, fullscreen] { return ((state() & GDK_WINDOW_STATE_FULLSCREEN) != 0) == fullscreen; });
    }
}

Result<void> GtkWindowImpl::send_system_command(SystemCommand command) {
    if (window_ == nullptr)
        return std::unexpected(kWindowGone);
    if (!owner_.on_main())
        return std::unexpected(kNotOnMain);
    // Both commands show a minimised window first, as the system menu's do.
    deiconify();
    const bool maximize = command == SystemCommand::Maximize;
    wants_maximized_ = maximize;
    apply_min_size();
    ask_after_commit([this, maximize] {
        if (maximize) {
            // On a hidden window GTK keeps the request and applies it when the window is shown.
            gtk_window_maximize(GTK_WINDOW(window_.get()));
        } else {
            gtk_window_unmaximize(GTK_WINDOW(window_.get()));
        }
    });
    if (gtk_widget_get_mapped(window_.get())) {
        expect(Awaited::Maximized, [this, maximize] {
            return (gtk_window_is_maximized(GTK_WINDOW(window_.get())) != FALSE) == maximize;
        });
    }
    return {};
}

void GtkWindowImpl::deiconify() {
    gtk_window_deiconify(GTK_WINDOW(window_.get()));
    if ((state() & GDK_WINDOW_STATE_ICONIFIED) != 0)
        expect(Awaited::Iconified, [this] { return (state() & GDK_WINDOW_STATE_ICONIFIED) == 0; });
}

}  // namespace zephra_desktop::platform::gtk
