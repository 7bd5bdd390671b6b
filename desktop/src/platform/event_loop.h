#pragma once
// The windowing event loop and its main thread.
//
// Window, web-view and dialog calls are made on the main thread only. `run_on_main` runs the task at
// once when called on the main thread, posts it to the loop otherwise, and fails once the loop has
// ended. A requester that needs an outcome waits on a one-shot channel; since a request made on the
// main thread has already run when the wait begins, such waits never block the loop.
#include <functional>

#include "platform/types.h"

namespace zephra_desktop::platform {

class MainThread {
  public:
    virtual ~MainThread() = default;
    virtual Result<void> run_on_main(Task task) = 0;
    virtual bool is_main_thread() const = 0;
};

enum class RunEvent { Ready, Exit };

class EventLoop {
  public:
    virtual ~EventLoop() = default;
    // Runs the loop on the calling thread, which becomes the main thread. `on_event` sees Ready once
    // the loop is ready and Exit once it is about to end. Gives the exit code; when a restart was
    // requested the backend has already released the single-instance guard and started the program
    // again with the same arguments.
    virtual int run(std::function<void(RunEvent)> on_event) = 0;
    // Ends the loop (through the Exit event) with `code`.
    virtual void exit(int code) = 0;
    // Ends the loop with code 0 and starts the program again afterwards; when the loop can no longer
    // take the request, the restart happens at once, without the Exit event.
    virtual void restart() = 0;
    // Releases the single-instance guard and starts the program's executable again with the same
    // arguments, at once; fails with the system's error text. For a program that restarts on its own
    // after the loop has ended and must learn whether the new process started.
    virtual Result<void> relaunch() = 0;
};

}  // namespace zephra_desktop::platform
