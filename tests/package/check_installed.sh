#!/usr/bin/env bash
# The built Debian packages installed and purged as a user would, in a
# throw-away root: an overlay over this machine's root, in a mount namespace
# of its own, so nothing reaches the machine itself. Checks the font and
# python3 dependencies, that `kestrune register --system` leaves the shipped
# configuration file as dpkg knows it, what plain `register` writes and that
# `unregister` leaves no empty registry, the pkg-config file (a C host built
# with it), what /usr/bin/kestrune links and loads, the message without a
# display, thumbnail, preview and show through the installed command, and
# that purging leaves nothing of ours under /usr or /etc (no __pycache__).
#
# Usage (root): tests/package/check_installed.sh [--here-if-needed] [DEB_DIR]
# DEB_DIR defaults to build-deb (scripts/package). Where no overlay can be
# mounted, --here-if-needed installs on this machine itself and purges again:
# only for a throw-away machine (CI).
set -uo pipefail

if [ "${1:-}" = --inside ]; then
  inside=1
  debs=$2
else
  inside=0
  here=0
  [ "${1:-}" = --here-if-needed ] && { here=1; shift; }
  debs=$(cd "${1:-$(dirname "$0")/../../build-deb}" && pwd) || exit 1
fi

if [ $inside = 0 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "check_installed.sh: run as root (it installs packages)"; exit 1; }
  ls "$debs"/kestrune_*.deb "$debs"/python3-kestrune_*.deb "$debs"/libkestrune-dev_*.deb >/dev/null || exit 1
  self=$(readlink -f "$0")
  scratch=$(mktemp -d /tmp/kestrune-check.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  # Upper layer on a tmpfs of the namespace: gone with it.
  if unshare -m --propagation private sh -c "
      mount -t tmpfs tmpfs '$scratch' && mkdir '$scratch/up' '$scratch/work' '$scratch/root' &&
      mount -t overlay overlay -o 'lowerdir=/,upperdir=$scratch/up,workdir=$scratch/work' '$scratch/root'" 2>/dev/null; then
    echo "Installing into a throw-away overlay of this machine's root"
    unshare -m --propagation private bash -c '
      set -e
      s=$1; self=$2; debs=$3
      mount -t tmpfs tmpfs "$s"
      mkdir "$s/up" "$s/work" "$s/root"
      mount -t overlay overlay -o "lowerdir=/,upperdir=$s/up,workdir=$s/work" "$s/root"
      mount -t proc proc "$s/root/proc"
      mount --rbind /dev "$s/root/dev"
      mount -t tmpfs tmpfs "$s/root/tmp"
      mkdir -p "$s/root/var/tmp/kestrune-check"
      cp "$self" "$debs"/*.deb "$s/root/var/tmp/kestrune-check/"
      exec chroot "$s/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
          bash /var/tmp/kestrune-check/check_installed.sh --inside /var/tmp/kestrune-check
    ' check "$scratch" "$self" "$debs"
    exit $?
  fi
  if [ $here = 0 ]; then
    echo "check_installed.sh: no overlay can be mounted here; --here-if-needed installs on this machine"
    exit 1
  fi
  echo "No overlay can be mounted: installing on this machine and purging again"
  exec env -u XDG_CONFIG_DIRS -u XDG_CONFIG_HOME "$self" --inside "$debs"
fi

# --- In the throw-away root (or on a throw-away machine) ---------------------
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
cd "$debs"
main=$(ls kestrune_*.deb) python=$(ls python3-kestrune_*.deb) dev=$(ls libkestrune-dev_*.deb)
ours=(kestrune python3-kestrune libkestrune-dev)
dpkg-query -W kestrune >/dev/null 2>&1 && { echo "kestrune is installed already: not checking here"; exit 1; }

# Dependencies as the packages state them.
depends=$(dpkg-deb -f "$main" Depends)
if grep -Eq '(^|, )fonts-wqy-microhei \|[^,]*fonts-noto-cjk' <<<"$depends"; then
  pass "kestrune depends on a font with Chinese characters"
else
  fail "kestrune: no font with Chinese characters in Depends: $depends"
fi
grep -Eq '(^|, )python3(:any)?( |,|$)' <<<"$(dpkg-deb -f "$python" Depends)" &&
  pass "python3-kestrune depends on python3" ||
  fail "python3-kestrune: no python3 in Depends: $(dpkg-deb -f "$python" Depends)"

# What is there before, so that only what the packages leave counts after purging.
files=$(for d in "$main" "$python" "$dev"; do dpkg-deb -c "$d"; done | awk '{print substr($6, 2)}' | sed 's|/$||' | sort -u)
ours_named() { find /usr /etc -path /usr/local -prune -o -iname '*kestrune*' -print | sort; }
before=$( (while read -r f; do [ -e "$f" ] && echo "$f"; done <<<"$files"; ours_named) | sort -u)

DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "./$main" "./$python" "./$dev" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install"; exit 1; }
pass "installed: $(dpkg-query -W -f='${Package} ${Version}, ' "${ours[@]}")"

[ -n "$(fc-list :lang=zh family)" ] && pass "a font with Chinese characters is there" ||
  fail "fc-list :lang=zh finds no font"

# What the command links: neither the component nor OpenGL.
needed=$(readelf -d /usr/bin/kestrune | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
grep -Eq 'libkestrune|libOpenGL|libGLX' <<<"$needed" && fail "/usr/bin/kestrune links $needed" ||
  pass "/usr/bin/kestrune links $needed"
# Nor, through any library, Qt's Gui: show, open, preview and thumbnail load
# their own library, which the installed command finds.
loaded=$(ldd /usr/bin/kestrune | awk '{print $1}' | tr '\n' ' ')
grep -Eq 'libQt6(Gui|Widgets)|libX11|libxcb|libfontconfig|libGL' <<<"$loaded" &&
  fail "/usr/bin/kestrune loads $loaded" || pass "/usr/bin/kestrune loads nothing of Qt's Gui"
ls /usr/lib/*/kestrune/kestrune-gui.so >/dev/null 2>&1 || fail "no kestrune/kestrune-gui.so installed"
# Nor libpq and what it needs: the team index is in kestrune-team.so, loaded
# by indexer, index --database and a search of an archive with a team index.
grep -Eq 'libpq|libldap|libgssapi_krb5' <<<"$loaded" &&
  fail "/usr/bin/kestrune loads $loaded" || pass "/usr/bin/kestrune loads nothing of the team index"
ls /usr/lib/*/kestrune/kestrune-team.so >/dev/null 2>&1 || fail "no kestrune/kestrune-team.so installed"
# Even there libpq is loaded only on the first connection to a team index:
# the package depends on it by name.
team_needed=$(readelf -d /usr/lib/*/kestrune/kestrune-team.so | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
grep -q 'libpq' <<<"$team_needed" && fail "kestrune-team.so links $team_needed" ||
  pass "kestrune-team.so links no libpq"
dpkg-query -W -f='${Status}\n' libpq5 2>/dev/null | grep -q 'ok installed' || fail "libpq5 did not come with kestrune"

# The system registry: a dpkg configuration file that register --system leaves as shipped.
conffile=/etc/xdg/kestrune/classes.ini
dpkg-query -W -f='${Conffiles}\n' kestrune | grep -q " $conffile " || fail "$conffile is no conffile"
shipped=$(md5sum <"$conffile")
out=$(kestrune register --system 2>&1) || fail "register --system: $out"
[ "$(md5sum <"$conffile")" = "$shipped" ] && pass "register --system left $conffile as shipped" ||
  fail "register --system changed $conffile: $(cat "$conffile")"
# Taken out and put back, it reads as shipped again.
kestrune unregister --system >/dev/null 2>&1 || fail "unregister --system"
[ ! -e "$conffile" ] || fail "unregister --system left $conffile: $(cat "$conffile")"
kestrune register --system >/dev/null 2>&1 || fail "register --system after unregister"
[ "$(md5sum <"$conffile")" = "$shipped" ] || fail "registered again, $conffile differs: $(cat "$conffile")"
verify=$(dpkg --verify kestrune)
[ -z "$verify" ] && pass "dpkg --verify kestrune: nothing changed" || fail "dpkg --verify kestrune: $verify"

# The user's registry holds the paths register prints, and goes on unregister.
user=$(mktemp -d)
out=$(HOME=$user XDG_CONFIG_HOME=$user/config kestrune register 2>&1) || fail "register: $out"
libdir=$(dirname "$(readlink -f /usr/lib/*/libkestrune.so.0)")
grep -qx "Velbrook.Quendrix $libdir/libkestrune.so.0" <<<"$out" || fail "register printed: $out"
while read -r id library; do
  grep -qxF "library=$library" "$user/config/kestrune/classes.ini" || fail "register printed $library, wrote: $(cat "$user/config/kestrune/classes.ini")"
done <<<"$out"
out=$(HOME=$user XDG_CONFIG_HOME=$user/config kestrune unregister 2>&1) || fail "unregister: $out"
[ ! -e "$user/config/kestrune" ] && pass "register wrote what it printed; unregister left no registry" ||
  fail "unregister left $(ls -A "$user/config/kestrune")"

# A C host built with pkg-config against the installed files; no display.
cat >"$user/host.c" <<'C'
#include <kestrune.h>
#include <stdio.h>
int main(void)
{
    KestruneObject *obj = kestrune_create("Velbrook.Quendrix");
    if (!obj)
        return 3;
    char *r = kestrune_showform(obj);
    printf("[%s]\n", r ? r : "(null)");
    kestrune_free(r);
    kestrune_release(obj);
    return 0;
}
C
if cc -o "$user/host" "$user/host.c" $(pkg-config --cflags --libs kestrune) 2>"$user/cc.err"; then
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=$user "$user/host" 2>"$user/host.err")
  [ "$out" = $'[\r\nFalse]' ] || fail "host printed '$out'"
  if grep -q "no usable display" "$user/host.err" && ! grep -q "QApplication" "$user/host.err"; then
    pass "a host built with pkg-config runs; without a display it says so"
  else
    fail "host without a display said: $(cat "$user/host.err")"
  fi
else
  fail "pkg-config --cflags --libs kestrune: cc failed: $(cat "$user/cc.err")"
fi

# The Python module imports from python3's own folders, byte-compiled there.
out=$(cd / && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=$user python3 -c \
      'import kestrune; print(kestrune.__file__); print(kestrune.show())' 2>"$user/py.err")
grep -q '^/usr/lib/python3/dist-packages/kestrune/__init__.py$' <<<"$out" && grep -qx '(None, False)' <<<"$out" &&
  pass "python3 imports kestrune; show() without a display gives (None, False)" ||
  fail "python3: $out $(cat "$user/py.err")"
ls -d /usr/lib/python3/dist-packages/kestrune/__pycache__ >/dev/null 2>&1 || fail "no __pycache__ after import as root"

# The window and picture commands through the installed command, without a
# display: a DXF with a text drawn as a thumbnail (as file managers run it)
# and as a preview through the system registry; show says there is no display.
printf '0\nSECTION\n2\nENTITIES\n0\nLINE\n8\n0\n10\n0\n20\n0\n11\n10\n21\n5\n0\nTEXT\n8\n0\n10\n1\n20\n1\n40\n2\n1\nAB\n0\nENDSEC\n0\nEOF\n' >"$user/line.dxf"
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME=$user XDG_CONFIG_HOME=$user/config)
out=$("${nodisplay[@]}" kestrune thumbnail -s 128 "$user/line.dxf" "$user/line.png" 2>&1) &&
  [ "$(head -c 8 "$user/line.png" | od -An -tx1 | tr -d ' ')" = 89504e470d0a1a0a ] &&
  pass "kestrune thumbnail writes a PNG" || fail "kestrune thumbnail: $out"
out=$("${nodisplay[@]}" kestrune preview "$user/line.dxf" "$user/line.bmp" 2>&1) &&
  [ "$(head -c 2 "$user/line.bmp")" = BM ] && pass "kestrune preview writes a BMP" || fail "kestrune preview: $out"
out=$("${nodisplay[@]}" kestrune show 2>&1)
status=$?
[ $status -eq 1 ] && grep -q "no usable display" <<<"$out" && pass "kestrune show without a display says so" ||
  fail "kestrune show without a display: exit $status, $out"
rm -rf "$user"

# Purged: nothing of ours left under /usr or /etc.
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${ours[@]}" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get purge"; }
after=$( (while read -r f; do [ -e "$f" ] && echo "$f"; done <<<"$files"; ours_named) | sort -u)
left=$(comm -13 <(echo "$before") <(echo "$after"))
[ -z "$left" ] && pass "purged: nothing left under /usr or /etc" || fail "left after purge: $left"

echo "$failures failed"
[ $failures -eq 0 ]
