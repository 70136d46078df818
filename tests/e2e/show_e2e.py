#!/usr/bin/env python3
"""Drives the real `kestrune show` under Xvfb with xdotool, as a user would.

Usage: show_e2e.py KESTRUNE_BINARY
Exits 77 (skipped) when xvfb-run or xdotool is missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

TITLE = "查找图形"
SKIP = 77


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def xdotool(*args, timeout=10):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout, check=False)


def read_settings(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("["):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def write_settings(path, values):
    with open(path, "w", encoding="utf-8") as f:
        f.write("[saveDwgpath]\n")
        for key, value in values.items():
            f.write(f"{key}={value}\n")


class Session:
    """One showing of the dialog: starts `kestrune show`, finds its window."""

    def __init__(self, binary, env):
        self.proc = subprocess.Popen([binary, "show"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        found = xdotool("search", "--sync", "--name", TITLE, timeout=20)
        ids = found.stdout.split()
        if not ids:
            self.proc.kill()
            fail("the window '%s' did not appear: %s" % (TITLE, found.stderr))
        self.window = ids[0]
        # No window manager under a bare Xvfb: focus directly.
        xdotool("windowfocus", "--sync", self.window)
        # The first activation selects the search text; let it run first.
        time.sleep(0.5)

    def type_search_text(self, text):
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "20", text)

    def finish(self, key, repeat):
        """Presses `key` until the process ends (a press before the folder
        list is ready does nothing); returns its standard output."""
        deadline = time.monotonic() + 20
        while self.proc.poll() is None and time.monotonic() < deadline:
            xdotool("key", key)
            if not repeat:
                break
            try:
                self.proc.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        try:
            out, err = self.proc.communicate(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("kestrune show did not return after %s" % key)
        if self.proc.returncode != 0:
            fail("kestrune show exited with %d: %s" % (self.proc.returncode, err.decode(errors="replace")))
        return out


def inner(binary):
    work = tempfile.mkdtemp(prefix="kestrune-e2e-")
    try:
        env = dict(os.environ)
        for name in ("config", "data", "home", "component"):
            os.makedirs(os.path.join(work, name))
        env.update(XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_DATA_HOME=os.path.join(work, "data"),
                   HOME=os.path.join(work, "home"), KESTRUNE_COMPONENT_DIR=os.path.join(work, "component"))
        root = os.path.join(work, "drawings") + "/"
        os.makedirs(os.path.join(root, "A", "B"))
        for name in ("A/B/target_e2e.dwg", "A/other.dwg", "A/target_e2e.dxf"):
            open(os.path.join(root, name), "w").close()
        ini = os.path.join(work, "config", "Tiberlane.ini")
        write_settings(ini, {"Dwgpath": root + "\\r\\n", "openwhileone": "1"})

        # One hit and Enter: the path comes back at once, opened normally.
        s = Session(binary, env)
        s.type_search_text("target_e2e")
        out = s.finish("Return", repeat=True)
        want = (root + "A/B/target_e2e.dwg\r\nFalse\n").encode()
        if out != want:
            fail("Enter on a single hit printed %r, wanted %r" % (out, want))
        saved = read_settings(ini)
        for key, value in (("olddwgname", "target_e2e"), ("sDwgpath", root), ("openwhileone", "1")):
            if saved.get(key) != value:
                fail("after Enter, %s is %r, wanted %r" % (key, saved.get(key), value))

        # Esc: no path; the text, the selector and the new size are saved.
        s = Session(binary, env)
        s.type_search_text("zzz")
        xdotool("windowsize", "--sync", s.window, "700", "500")
        time.sleep(0.3)
        out = s.finish("Escape", repeat=False)
        if out != b"\r\nFalse\n":
            fail("Esc printed %r" % out)
        saved = read_settings(ini)
        if saved.get("olddwgname") != "zzz" or saved.get("sDwgpath") != root:
            fail("after Esc the settings hold %r" % saved)
        # 96 dpi: 15 twips per pixel; no window manager, so no frame.
        for key, want_px in (("frmwidth", 700), ("frmheight", 500)):
            try:
                twips = float(saved.get(key, ""))
            except ValueError:
                fail("%s is %r" % (key, saved.get(key)))
            if abs(twips - want_px * 15) > 15:
                fail("%s is %s twips, wanted about %d" % (key, twips, want_px * 15))
        print("PASS: Enter on a single hit and Esc through the real dialog")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2])
        return
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    missing = [tool for tool in ("xvfb-run", "xdotool") if not shutil.which(tool)]
    if missing:
        print("SKIP: %s not installed (scripts/deps installs them)" % " and ".join(missing))
        sys.exit(SKIP)
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, os.path.abspath(__file__),
           "--inner", sys.argv[1]]
    try:
        sys.exit(subprocess.run(cmd, timeout=100, check=False).returncode)
    except subprocess.TimeoutExpired:
        fail("the end-to-end run took longer than 100 s")


if __name__ == "__main__":
    main()
