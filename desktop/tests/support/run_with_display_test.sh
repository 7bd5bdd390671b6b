#!/bin/bash
# The display wrapper ends the X server only once its last client has gone. A client that is still
# connected when the command returns and leaves a moment later (as the accessibility registry that the
# session bus started for a program does) must not see the server end under it, which Xlib reports as
# "XIO: fatal IO error" or "X connection to :N broken".
set -u
wrapper="$(dirname "$0")/run_with_display.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# xprop connects, writes the root window's properties and stays connected until timeout ends it, two
# seconds on; the command returns as soon as xprop has written, so while it is connected.
"$wrapper" sh -c '
  timeout 2 xprop -root -spy >"$1" &
  for _ in $(seq 200); do [ -s "$1" ] && exit 0; sleep 0.05; done
  echo "xprop did not connect" >&2
  exit 1
' sh "$work/xprop.out" 2>"$work/err"
status=$?
if [ "$status" -ne 0 ]; then
  echo "FAIL: the command failed ($status):" >&2
  cat "$work/err" >&2
  exit 1
fi
if grep -E "XIO|X connection to .* broken" "$work/err" >&2; then
  echo "FAIL: a client saw the display end under it" >&2
  exit 1
fi
echo "ok: the display ended after its last client"
