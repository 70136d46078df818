#!/usr/bin/env bash
# The C interface from a process without Qt of its own.
set -u
host=$1
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$XDG_CONFIG_HOME" "$KESTRUNE_COMPONENT_DIR"
crlf_false=0d0a46616c7365

# Unknown class: NULL and a message.
out=$("$host" Nobody.Knows 2>&1); rc=$?
[ $rc -eq 3 ] || fail "unknown ProgID gave rc $rc"
grep -q "not registered" <<<"$out" || fail "no message for unknown ProgID: $out"

# No display: the window cannot be shown, the call still returns.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$host" Velbrook.Quendrix 1 2>/tmp/capi.err.$$); rc=$?
[ $rc -eq 0 ] || fail "no-display run gave rc $rc"
[ "$out" = "$crlf_false" ] || fail "no-display result '$out'"
grep -q "cannot be shown" /tmp/capi.err.$$ || fail "no warning without a display"
rm -f /tmp/capi.err.$$

# Under Xvfb: two showings, each closed as a user would, with Esc.
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
  echo "SKIP: xvfb-run or xdotool missing"; exit 0
fi
export KESTRUNE_CAPI_HOST=$host
out=$(timeout 100 xvfb-run -a bash -c '
  "$KESTRUNE_CAPI_HOST" Velbrook.Quendrix 2 > "$XDG_CONFIG_HOME/capi.out" 2>/dev/null &
  pid=$!
  shown() { xdotool search --onlyvisible --name "^查找图形$" 2>/dev/null; }
  # Each showing has a window of its own; the next may appear at once.
  isShown() { shown | grep -qx "$1"; }
  prev=""
  for round in 1 2; do
    wid=""
    for i in $(seq 1 300); do
      wid=$(shown | grep -vx "${prev:-none}" | head -1); [ -n "$wid" ] && break
      sleep 0.1
    done
    [ -n "$wid" ] || { echo "round $round: no window"; kill $pid; exit 1; }
    # A key sent before the window has the focus is lost: press until it goes.
    for i in $(seq 1 20); do
      xdotool windowfocus --sync "$wid" 2>/dev/null
      xdotool key Escape
      for j in $(seq 1 10); do
        isShown "$wid" || break 2
        sleep 0.1
      done
    done
    ! isShown "$wid" || { echo "round $round: Esc did not close the window"; kill $pid; exit 1; }
    prev=$wid
  done
  wait $pid
  cat "$XDG_CONFIG_HOME/capi.out"
'); rc=$?
[ $rc -eq 0 ] || fail "Xvfb run gave rc $rc: $out"
[ "$out" = "$crlf_false"$'\n'"$crlf_false" ] || fail "Xvfb results '$out'"
echo "1 passed, 0 failed"
