#!/usr/bin/env python3
"""The real `kestrune show` under Xvfb and a real window manager: the stored
outer size (frmwidth, frmheight, in twips) comes back exactly across showings
and moves, and a size the user sets by resizing is what gets stored; the
folder checklist shows again at the size it had, 返回 inside its frame.

Usage: e2e_window_manager.py KESTRUNE_BINARY
Runs under jwm (reports its frame late, through _NET_FRAME_EXTENTS), twm
(reports none) and no window manager. Exits 77 (skipped) when Xvfb or jwm
is missing; a missing twm leaves out only its case.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xsession import (TITLE, fail, find_window, missing_tools, private_env, read_settings,  # noqa: E402
                      run, settings_file, skip_unless_installed, write_settings)

TWIPS_PER_PIXEL = 15  # Xvfb's 96 dpi


class Display:
    """An Xvfb of its own with the window manager `wm` ("none": without)."""

    def __init__(self, wm, work):
        self.procs = []
        # A display number of its own; a server still going away may hold
        # its old number a moment longer, so each start takes a new one. Two
        # servers started at once may pick the same number: the one that
        # lost exits, and must not go on with the winner's display.
        tried = set()
        for _ in range(20):
            number = next(n for n in range(110 + os.getpid() % 400, 1000)
                          if n not in tried and not os.path.exists("/tmp/.X%d-lock" % n)
                          and not os.path.exists("/tmp/.X11-unix/X%d" % n))
            tried.add(number)
            xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env = dict(os.environ, DISPLAY=":%d" % number)
            deadline = time.monotonic() + 10
            while xvfb.poll() is None and run("xwininfo", "-root", env=env).returncode != 0:
                if time.monotonic() > deadline:
                    xvfb.kill()
                    xvfb.wait()
                    fail("Xvfb did not start on :%d" % number)
                time.sleep(0.1)
            time.sleep(0.2)
            if xvfb.poll() is None:
                self.procs.append(xvfb)
                break
        else:
            fail("no display number could be had for Xvfb")
        number = str(number)
        self.env = dict(os.environ, DISPLAY=":" + number)
        if wm == "jwm":
            self.procs.append(subprocess.Popen(["jwm"], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        elif wm == "twm":
            # Placed where the window asks, without a click; fonts Xvfb has.
            rc = os.path.join(work, "twmrc")
            with open(rc, "w") as f:
                f.write('RandomPlacement\nUsePPosition "on"\nNoGrabServer\n')
                for font in ("TitleFont", "ResizeFont", "MenuFont", "IconFont", "IconManagerFont"):
                    f.write(f'{font} "fixed"\n')
            self.procs.append(subprocess.Popen(["twm", "-f", rc], env=self.env, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE))
        if wm != "none":
            # Ready once it has made its own windows on the fresh display
            # (and, for an EWMH manager, announced itself).
            deadline = time.monotonic() + 10
            while True:
                if self.procs[-1].poll() is not None:
                    said = self.procs[-1].stderr.read().decode(errors="replace") if self.procs[-1].stderr else ""
                    self.close()
                    fail(wm + " exited at start: " + said.strip())
                children = run("xwininfo", "-root", "-children", env=self.env).stdout
                announced = wm != "jwm" or "_NET_SUPPORTING_WM_CHECK" in run("xprop", "-root", env=self.env).stdout
                if "child" in children and " 0x" in children.split("child", 1)[1] and announced:
                    break
                if time.monotonic() > deadline:
                    self.close()
                    fail(wm + " did not get ready")
                time.sleep(0.1)
            time.sleep(0.3)

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def window_info(window, env):
    """xwininfo's fields for `window` as a dict."""
    info = {}
    for line in run("xwininfo", "-id", window, env=env).stdout.splitlines():
        if ":" in line:
            key, value = line.strip().split(":", 1)
            info[key.strip()] = value.strip()
    return info


def frame_of(window, env):
    """The top-level window that holds `window` (its frame, or itself)."""
    current = window
    for _ in range(10):
        tree = run("xwininfo", "-children", "-id", current, env=env).stdout
        root = parent = None
        for line in tree.splitlines():
            line = line.strip()
            if line.startswith("Root window id:"):
                root = line.split()[3]
            elif line.startswith("Parent window id:"):
                parent = line.split()[3]
        if parent is None or parent == root:
            return current
        current = parent
    return current


def sizes(window, env):
    """(client width, height), (outer width, height) in pixels; None while
    xwininfo cannot tell (the manager reparenting the window)."""
    client = window_info(window, env)
    frame = window_info(frame_of(window, env), env)
    if "Width" not in client or "Width" not in frame:
        return None
    border = int(frame.get("Border width", "0"))
    return ((int(client["Width"]), int(client["Height"])),
            (int(frame["Width"]) + 2 * border, int(frame["Height"]) + 2 * border))


def settle(window, env, framed):
    """Waits until the manager has framed `window` (when `framed`) and its
    sizes have held for a second; a loaded machine takes its time."""
    deadline = time.monotonic() + 20
    last = None
    steady_since = time.monotonic()
    while time.monotonic() < deadline:
        now = sizes(window, env)
        if now is None or now != last:
            last = now
            steady_since = time.monotonic()
        elif (not framed or now[0] != now[1]) and time.monotonic() - steady_since >= 1.0:
            return
        time.sleep(0.2)


class Showing:
    def __init__(self, binary, env, framed):
        self.env = env
        self.proc = subprocess.Popen([binary, "show"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.window, why = find_window(TITLE, env=env, timeout=60)
        if not self.window:
            self.proc.kill()
            fail("the window did not appear: " + why)
        self.settle(framed)

    def settle(self, framed):
        settle(self.window, self.env, framed)

    def close(self):
        deadline = time.monotonic() + 15
        while self.proc.poll() is None and time.monotonic() < deadline:
            run("xdotool", "windowfocus", self.window, env=self.env)
            run("xdotool", "key", "--window", self.window, "Escape", env=self.env)
            try:
                self.proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            fail("Esc did not close the window")
        self.proc.communicate()


def check_manager(wm, binary, work):
    home = os.path.join(work, wm)
    os.makedirs(home)
    display = Display(wm, home)
    try:
        env = private_env(home, display.env)
        ini = settings_file(env)
        write_settings(ini, {"frmwidth": "9000", "frmheight": "6300"})
        stored_px = (9000 // TWIPS_PER_PIXEL, 6300 // TWIPS_PER_PIXEL)
        framed = wm != "none"

        # Two showings, the second moved, neither resized: the sizes stay.
        for moved in (False, True):
            s = Showing(binary, env, framed)
            client, outer = sizes(s.window, env)
            # The frame is taken off the client, so the outer size is the stored one.
            if outer != stored_px:
                s.close()
                fail("%s: outer size %r (client %r), wanted %r" % (wm, outer, client, stored_px))
            if moved:
                run("xdotool", "windowmove", "--sync", s.window, "40", "60", env=env)
                s.settle(framed)
            s.close()
            saved = read_settings(ini)
            if (saved.get("frmwidth"), saved.get("frmheight")) != ("9000", "6300"):
                fail("%s: after a showing%s the stored size is %sx%s" % (
                    wm, " and a move" if moved else "", saved.get("frmwidth"), saved.get("frmheight")))

        # A resize stores the new outer size, which the next showing opens at.
        s = Showing(binary, env, framed)
        run("xdotool", "windowsize", "--sync", s.window, "700", "500", env=env)
        s.settle(framed)
        client, outer = sizes(s.window, env)
        s.close()
        saved = read_settings(ini)
        want = (outer[0] * TWIPS_PER_PIXEL, outer[1] * TWIPS_PER_PIXEL)
        got = (int(saved.get("frmwidth", "0")), int(saved.get("frmheight", "0")))
        if client != (700, 500) or got != want:
            fail("%s: resized to client %r, outer %r: stored %r, wanted %r" % (wm, client, outer, got, want))
        s = Showing(binary, env, framed)
        client_again, outer_again = sizes(s.window, env)
        s.close()
        if outer_again != outer or read_settings(ini).get("frmwidth") != str(got[0]):
            fail("%s: the resized size came back as outer %r, wanted %r" % (wm, outer_again, outer))
        if wm != "none" and outer == client:
            fail("%s framed nothing" % wm)
        check_checklist(wm, binary, env, framed)
        print("PASS: %s: stored size kept over showings and a move; a resize stored %dx%d twips; "
              "the checklist shown twice at one size" % (wm, got[0], got[1]), flush=True)
    finally:
        display.close()


def click(window, x, y, env):
    run("xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1", env=env)


def check_checklist(wm, binary, env, framed):
    """The checklist window keeps its size when shown again, at its designed
    client size (6375 x 3780 twips), with 返回 inside it."""
    title = "搜索路径详细设置"
    s = Showing(binary, env, framed)
    _, main_outer = sizes(s.window, env)
    # 路径详细设置 (Command6) sits 1335 + 100 twips left of 添加/删除路径, which
    # ends 250 twips inside the outer width.
    command6_left = (main_outer[0] * TWIPS_PER_PIXEL - 250 - 1335 - 100 - 1335) // TWIPS_PER_PIXEL
    seen = []
    for _ in range(2):
        click(s.window, command6_left + 40, 240 // TWIPS_PER_PIXEL + 12, env)
        found = run("xdotool", "search", "--sync", "--onlyvisible", "--name", title, env=env, timeout=30)
        if not found.stdout.split():
            s.close()
            fail("%s: the checklist window did not show" % wm)
        checklist = found.stdout.split()[0]
        settle(checklist, env, framed)
        client, outer = sizes(checklist, env)
        seen.append((client, outer))
        # 返回 (Command1): left 5040, top H - 375 - 600 in twips, H the outer height.
        top = (outer[1] * TWIPS_PER_PIXEL - 975) // TWIPS_PER_PIXEL
        if top + 25 > client[1] or 5040 // TWIPS_PER_PIXEL + 49 > client[0]:
            s.close()
            fail("%s: 返回 lies outside the checklist's client %r" % (wm, client))
        click(checklist, 5040 // TWIPS_PER_PIXEL + 24, top + 12, env)
        deadline = time.monotonic() + 15
        while run("xdotool", "search", "--onlyvisible", "--name", title, env=env).stdout.split():
            if time.monotonic() > deadline:
                s.close()
                fail("%s: 返回 did not hide the checklist" % wm)
            time.sleep(0.2)
    s.close()
    if seen[0] != seen[1] or seen[0][0] != (6375 // TWIPS_PER_PIXEL, 3780 // TWIPS_PER_PIXEL):
        fail("%s: the checklist showed as (client, outer) %r, then %r" % (wm, seen[0], seen[1]))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    skip_unless_installed("Xvfb", "jwm")
    for tool in missing_tools("xdotool", "xwininfo", "xprop"):
        fail(tool + " is missing (scripts/deps installs it)")
    managers = ["jwm", "twm", "none"]
    if not shutil.which("twm"):
        print("twm not installed: its case is left out")
        managers.remove("twm")
    work = tempfile.mkdtemp(prefix="kestrune-wm-")
    try:
        for wm in managers:
            check_manager(wm, os.path.abspath(sys.argv[1]), work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
