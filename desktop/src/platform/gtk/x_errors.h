// X errors about windows that are gone.
//
// Any client on the display may destroy one of the program's windows (`xdotool windowclose` on a
// dialog, say). Until GDK has read the DestroyNotify, GTK still sends requests for that window and for
// what it draws the window with, and the server answers them with errors of resources that do not
// exist: BadWindow, BadDrawable, BadPixmap and BadGC (a pixmap or GC made on the gone window fails, and
// so does freeing it later) and RENDER's BadPicture (the server frees a window's pictures with it).
// GDK's error handler ends the process on any error that none of its traps claims. Ours stands in
// front of it: it passes those errors over and hands every other error to GDK's handler as before.
//
// It stays in front while one of GDK's traps is pushed, too. GDK puts its handler in place for the
// trap and ours back when the last trap is popped; cairo and the web engine put theirs in place for a
// moment. The program defines XSetErrorHandler, which every library calls in place of Xlib's: it notes
// the handler asked for and the serial of the next request, and Xlib keeps calling ours, which hands
// each error on to the handler asked for, with one exception. An error about a gone window that came
// from a request sent before that handler was put in place is no trap's own (GDK's handler would end
// the process over it): it is passed over. Such errors come on a busy machine, when GTK draws a window
// before it has read that the window is gone and a later call reads the drawing's BadDrawable inside
// a trap, as a file chooser dialog's size allocation does when it reads the dialog's position. The
// errors of requests sent inside a trap still reach it, so it still learns that they failed.
//
// A gone window costs a burst of such errors (a hundred is common), so they are counted, not written
// one by one: the first error passed over opens a tally of the log (support::count_passed_over), and
// one warning line closes it a second (support::kLogTallyInterval) later with the number of errors
// passed over meanwhile, the windows they named and the first of them. So a destroyed window writes
// one line, and a stream of them one a second.
//
// GDK reads the DestroyNotify of such a toplevel by dropping the window and its frame clock and then
// has GTK destroy the widget, which hides it first. The focus change that the destruction itself
// brings has by then left the toplevel a style update queued on that clock, and the hiding takes it
// off the missing clock: a GLib-GObject and a Gdk critical each time. So the toplevel is hidden as the
// DestroyNotify arrives, before GDK reads it (hide_when_destroyed_by_others), with the errors of the
// hiding trapped.
#pragma once

#include <gtk/gtk.h>

namespace zephra_desktop::platform::gtk {

// Installs the handler once per process, on an X11 display only; call it on the main thread with no
// GDK error trap pushed.
void survive_windows_destroyed_by_others();

// Hides the toplevel when another client destroys its X window, while GDK still has the window and
// its frame clock. Call it before the toplevel is realized; does nothing on other displays.
void hide_when_destroyed_by_others(GtkWidget* toplevel);

}  // namespace zephra_desktop::platform::gtk
