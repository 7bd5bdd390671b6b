#!/bin/bash
# The display wrapper (run_with_display.sh), in two cases named by the first argument:
# - last-client (the default): the wrapper ends the X server only once its last client has gone. A
#   client that is still connected when the command returns and leaves a moment later (as the
#   accessibility registry that the session bus started for a program does) must not see the server
#   end under it, which Xlib reports as "XIO: fatal IO error" or "X connection to :N broken".
# - given-display: the display that VELUNE_TEST_DISPLAY names (":N" or "N") is the one the command
#   gets; a given display that another server holds, or a value that names none, fails with a message
#   that says so, and the command does not run.
set -u
wrapper="$(dirname "$0")/run_with_display.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $1" >&2
  [ -s "$work/err" ] && cat "$work/err" >&2
  exit 1
}

if [ "${1:-last-client}" = last-client ]; then
  # xprop connects, writes the root window's properties and stays connected until timeout ends it,
  # two seconds on; the command returns as soon as xprop has written, so while it is connected.
  "$wrapper" sh -c '
    timeout 2 xprop -root -spy >"$1" &
    for _ in $(seq 200); do [ -s "$1" ] && exit 0; sleep 0.05; done
    echo "xprop did not connect" >&2
    exit 1
  ' sh "$work/xprop.out" 2>"$work/err"
  status=$?
  [ "$status" -eq 0 ] || fail "the command failed ($status):"
  if grep -E "XIO|X connection to .* broken" "$work/err" >&2; then
    echo "FAIL: a client saw the display end under it" >&2
    exit 1
  fi
  echo "ok: the display ended after its last client"
  exit 0
fi

# A display that is free now, among numbers that runs taking the first free display (from :0 up) do
# not reach.
given=
start=$((600 + $$ % 100))
for i in $(seq 0 99); do
  n=$((600 + (start - 600 + i) % 100))
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then given=$n; break; fi
done
[ -n "$given" ] || fail "no free display between :600 and :699"

# The display given gets a server, and the command gets the display; the variable is not passed on,
# so that a wrapper the command starts takes a display of its own.
seen=$(VELUNE_TEST_DISPLAY=":$given" "$wrapper" sh -c \
  'xprop -root >/dev/null && echo "$DISPLAY ${VELUNE_TEST_DISPLAY-unset}"' 2>"$work/err")
[ "$seen" = ":$given unset" ] ||
  fail "VELUNE_TEST_DISPLAY=:$given: the command saw DISPLAY and VELUNE_TEST_DISPLAY as '$seen', not ':$given unset'"
echo "ok: VELUNE_TEST_DISPLAY=:$given gives the command display :$given"

# The number alone names it too; a second wrapper given the display that the first one's server
# holds fails.
VELUNE_TEST_DISPLAY="$given" "$wrapper" sh -c '
  echo "$DISPLAY" >"$3/bare.display"
  VELUNE_TEST_DISPLAY="$1" "$2" touch "$3/ran" 2>"$3/taken.err"
  echo $? >"$3/taken.status"
' sh ":$given" "$wrapper" "$work" 2>"$work/err"
[ "$(cat "$work/bare.display" 2>/dev/null)" = ":$given" ] ||
  fail "VELUNE_TEST_DISPLAY=$given: the command saw DISPLAY as '$(cat "$work/bare.display" 2>/dev/null)', not ':$given'"
echo "ok: VELUNE_TEST_DISPLAY=$given gives the command display :$given"
[ "$(cat "$work/taken.status" 2>/dev/null)" = 1 ] ||
  fail "a wrapper given the taken display :$given ended with '$(cat "$work/taken.status" 2>/dev/null)', not 1"
[ ! -e "$work/ran" ] || fail "a wrapper given the taken display :$given ran its command"
expected="run_with_display: display :$given (VELUNE_TEST_DISPLAY) is taken by another X server; name a free one, or leave VELUNE_TEST_DISPLAY unset for the first free display"
grep -qxF "$expected" "$work/taken.err" ||
  fail "a wrapper given the taken display :$given said '$(cat "$work/taken.err")', not '$expected'"
echo "ok: a taken display fails with: $expected"

# A value that names no display.
VELUNE_TEST_DISPLAY=display-one "$wrapper" touch "$work/ran" 2>"$work/invalid.err"
status=$?
expected="run_with_display: VELUNE_TEST_DISPLAY names a display by its number, such as :57; got 'display-one'"
[ "$status" -eq 1 ] && [ ! -e "$work/ran" ] && grep -qxF "$expected" "$work/invalid.err" ||
  fail "VELUNE_TEST_DISPLAY=display-one ended with $status and said '$(cat "$work/invalid.err")', not '$expected'"
echo "ok: a value that names no display fails with: $expected"
