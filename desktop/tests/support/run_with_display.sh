#!/bin/bash
# Runs a command on a display of its own: a private Xvfb server with openbox as window manager and
# a private session bus, all ended when the command ends, the display last. Parallel runs never share
# a display.
# The display is the first free one, or the one VELUNE_TEST_DISPLAY names (":57" or "57"), e.g. to
# look at a run with a viewer of that display; a display that is taken is an error, never passed over.
# VELUNE_DISPLAY_COMPOSITOR=1 also starts a compositing manager (xcompmgr), so windows with an alpha
# channel are blended with what lies behind them.
set -u
given=${VELUNE_TEST_DISPLAY:-}
server_display=()
if [ -n "$given" ]; then
  if ! [[ ${given#:} =~ ^[0-9]+$ ]]; then
    echo "run_with_display: VELUNE_TEST_DISPLAY names a display by its number, such as :57; got '$given'" >&2
    exit 1
  fi
  server_display=(":${given#:}")
fi
# A wrapper that the command starts in turn takes the first free display.
unset VELUNE_TEST_DISPLAY
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

Xvfb "${server_display[@]}" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 200); do
  grep -q '^[0-9]*$' "$work/display" 2>/dev/null && [ "$(wc -l <"$work/display")" -ge 1 ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    if [ -n "$given" ] && grep -qE 'already active|Cannot establish any listening sockets' "$work/xvfb.log"; then
      echo "run_with_display: display ${server_display[0]} (VELUNE_TEST_DISPLAY) is taken by another X" \
        "server; name a free one, or leave VELUNE_TEST_DISPLAY unset for the first free display" >&2
    else
      cat "$work/xvfb.log" >&2
    fi
    exit 1
  fi
  sleep 0.05
done
export NO_AT_BRIDGE=1 GTK_A11Y=none
display=$(head -n1 "$work/display")
export DISPLAY=":$display"

# How many clients hold a connection to the display (ss comes with iproute2; without it, none).
x_clients() {
  ss -xH state connected 2>/dev/null |
    awk -v a="/tmp/.X11-unix/X$display" -v b="@/tmp/.X11-unix/X$display" '$5 == a || $5 == b { n++ } END { print n + 0 }'
}

dbus-run-session -- bash -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  # Tests that hold the window manager back (SIGSTOP) find it here.
  export VELUNE_WINDOW_MANAGER_PID=$wm
  # Wait until the window manager has taken the display (xprop comes with x11-utils; without it, a pause).
  if command -v xprop >/dev/null; then
    for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break; sleep 0.05; done
  else
    sleep 1
  fi
  cm=
  if [ "${VELUNE_DISPLAY_COMPOSITOR:-0}" = 1 ]; then
    xcompmgr >/dev/null 2>&1 &
    cm=$!
    # The compositing manager owns the selection _NET_WM_CM_S0 once it runs; give it a moment.
    sleep 0.3
    if ! kill -0 $cm 2>/dev/null; then echo "run_with_display: xcompmgr did not start" >&2; exit 1; fi
  fi
  "$@"
  status=$?
  [ -n "$cm" ] && kill $cm 2>/dev/null && wait $cm 2>/dev/null
  kill $wm 2>/dev/null
  wait $wm 2>/dev/null
  exit $status
' run "$@"
status=$?
# The command, the compositing and the window manager have ended, but what the session bus started for
# the programs (the accessibility bus and its registry, which keep a connection to the X server) ends
# only after the bus has gone, a moment later. A client still connected when the server ends reports
# "XIO: fatal IO error 11 (Resource temporarily unavailable)": wait for the last one (at most 10 s).
for _ in $(seq 200); do
  [ "$(x_clients)" -eq 0 ] && break
  sleep 0.05
done
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
