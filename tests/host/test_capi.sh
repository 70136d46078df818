#!/usr/bin/env bash
# The C interface from a process without Qt of its own.
set -u
host=$1
lib=$2   # libkestrune.so, for the Python host
app=$3   # the kestrune command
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
# The cause as the command gives it, not how it shows inside.
grep -q "no usable display" /tmp/capi.err.$$ && ! grep -q "QApplication" /tmp/capi.err.$$ ||
  fail "no display, said as: $(cat /tmp/capi.err.$$)"
rm -f /tmp/capi.err.$$

# A display that is named but cannot be used: the host lives, gets no path
# and a message, whichever variable names it (a real child process each).
nodisp=90
while [ -e /tmp/.X11-unix/X$nodisp ] || [ -e /tmp/.X$nodisp-lock ]; do nodisp=$((nodisp + 1)); done
runtime=$(mktemp -d)
py=$(dirname "$0")/capi_host.py

# Servers that accept a connection and then never answer, or close it: an X
# display of its own number and two Wayland sockets.
silentx=$((nodisp + 1))
while [ -e /tmp/.X11-unix/X$silentx ] || [ -e /tmp/.X$silentx-lock ]; do silentx=$((silentx + 1)); done
[ -d /tmp/.X11-unix ] || { mkdir -p /tmp/.X11-unix && chmod 1777 /tmp/.X11-unix; }
listeners=()
listen() {
  local out=$runtime/$(basename "$1").ready
  python3 "$(dirname "$0")/listener.py" "$1" "$2" >"$out" &
  listeners+=($!)
  for i in $(seq 1 300); do grep -q ready "$out" 2>/dev/null && return; sleep 0.1; done
  fail "listener on $1 did not start"
}
stop_listeners() {
  for pid in "${listeners[@]}"; do kill "$pid" 2>/dev/null; done
  listeners=()
  rm -f /tmp/.X11-unix/X$silentx
}
trap stop_listeners EXIT
listen /tmp/.X11-unix/X$silentx silent
listen "$runtime/silent-wayland" silent
listen "$runtime/closing-wayland" close
while IFS='|' read -r label vars; do
  for kind in c python; do
    [ $kind = python ] && ! command -v python3 >/dev/null && { echo "SKIP: python3 missing"; continue; }
    if [ $kind = c ]; then cmd=("$host" Velbrook.Quendrix 1); else cmd=(python3 "$py" "$lib"); fi
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u QT_QPA_PLATFORM XDG_RUNTIME_DIR="$runtime" \
          $vars timeout 30 "${cmd[@]}" 2>"$runtime/err"); rc=$?
    [ $rc -eq 0 ] || fail "$label ($kind): rc $rc: $(cat "$runtime/err")"
    [ "$out" = "$crlf_false" ] || fail "$label ($kind): result '$out'"
    grep -q "no usable display" "$runtime/err" || fail "$label ($kind): no message: $(cat "$runtime/err")"
  done
done <<CASES
DISPLAY naming no server|DISPLAY=:$nodisp
xcb chosen, no server|QT_QPA_PLATFORM=xcb DISPLAY=:$nodisp
no Wayland compositor|WAYLAND_DISPLAY=kestrune-none
Wayland then xcb, neither|QT_QPA_PLATFORM=wayland;xcb DISPLAY=:$nodisp WAYLAND_DISPLAY=kestrune-none
unknown platform|QT_QPA_PLATFORM=kestrune-none
X server that never answers|DISPLAY=:$silentx
Wayland compositor that never answers|WAYLAND_DISPLAY=silent-wayland
Wayland socket that closes at once|WAYLAND_DISPLAY=closing-wayland
CASES

# The command's window-showing subcommands end with a message and their
# documented status instead of being aborted by Qt.
for expect in "show 1 $nodisp" "open 2 $nodisp" "show 1 $silentx"; do
  set -- $expect
  env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:$3 XDG_RUNTIME_DIR="$runtime" \
      timeout 30 "$app" $1 >/dev/null 2>"$runtime/err"; rc=$?
  [ $rc -eq $2 ] || fail "kestrune $1 without a usable display (:$3): rc $rc: $(cat "$runtime/err")"
  grep -q "no usable display" "$runtime/err" || fail "kestrune $1: no message: $(cat "$runtime/err")"
done

# Platforms that need no display are usable: the application object is made.
for platform in offscreen minimal; do
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=$platform timeout 60 "$host" Velbrook.Quendrix 0 2>"$runtime/err"); rc=$?
  [ $rc -eq 0 ] || fail "$platform: rc $rc"
  ! grep -q "no usable display" "$runtime/err" || fail "$platform counted as unusable"
done
stop_listeners
rm -rf "$runtime"

# Under Xvfb: two showings, each closed as a user would, with Esc.
if ! command -v xvfb-run >/dev/null || ! command -v xdotool >/dev/null; then
  echo "SKIP: xvfb-run or xdotool missing"; exit 0
fi
export KESTRUNE_CAPI_HOST=$host
out=$(timeout 100 xvfb-run -a bash -c '
  "$KESTRUNE_CAPI_HOST" Velbrook.Quendrix 2 > "$XDG_CONFIG_HOME/capi.out" 2>"$XDG_CONFIG_HOME/capi.err" &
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
    [ -n "$wid" ] || { echo "round $round: no window; the host said: $(tail -5 "$XDG_CONFIG_HOME/capi.err")"; kill $pid; exit 1; }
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
