#!/usr/bin/env python3
"""The real `kestrune open` under Xvfb, driven with xdotool, with a stand-in
xdg-open first in PATH that notes the URL it is given.

Usage: open_e2e.py KESTRUNE_BINARY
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


def open_session(binary, env, search_text, key):
    """Starts `kestrune open`, types the search text, presses key until it ends."""
    proc = subprocess.Popen([binary, "open"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ids = xdotool("search", "--sync", "--name", TITLE, timeout=20).stdout.split()
    if not ids:
        proc.kill()
        fail("the window '%s' did not appear" % TITLE)
    xdotool("windowfocus", "--sync", ids[0])
    time.sleep(0.5)
    if search_text:
        xdotool("key", "ctrl+a")
        xdotool("type", "--delay", "20", search_text)
    deadline = time.monotonic() + 20
    while proc.poll() is None and time.monotonic() < deadline:
        xdotool("key", key)
        try:
            proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
    try:
        out, err = proc.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("kestrune open did not end after %s" % key)
    return proc.returncode, out, err


def inner(binary):
    work = tempfile.mkdtemp(prefix="kestrune-open-e2e-")
    try:
        env = dict(os.environ)
        for name in ("config", "data", "home", "component", "bin"):
            os.makedirs(os.path.join(work, name))
        note = os.path.join(work, "opened")
        fake = os.path.join(work, "bin", "xdg-open")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s' \"$1\" > '%s'\nexit 0\n" % note)
        os.chmod(fake, 0o755)
        env.update(XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_DATA_HOME=os.path.join(work, "data"),
                   HOME=os.path.join(work, "home"), KESTRUNE_COMPONENT_DIR=os.path.join(work, "component"),
                   XDG_CONFIG_DIRS=os.path.join(work, "xdg"), PATH=os.path.join(work, "bin") + ":/usr/bin:/bin")
        root = os.path.join(work, "drawings") + "/"
        os.makedirs(os.path.join(root, "A"))
        drawing = os.path.join(root, "A", "零件 part#1.dwg").encode()
        open(drawing, "wb").close()
        with open(os.path.join(work, "config", "Tiberlane.ini"), "w", encoding="utf-8") as f:
            f.write("[saveDwgpath]\nDwgpath=%s\\r\\n\nopenwhileone=1\n" % root)

        # One hit and Enter: the dialog returns it and the desktop is asked to open it.
        code, out, err = open_session(binary, env, "part#", "Return")
        if code != 0:
            fail("kestrune open exited with %d: %r" % (code, err))
        want = "file://" + root.replace(" ", "%20") + "A/%E9%9B%B6%E4%BB%B6%20part%231.dwg"
        got = open(note).read() if os.path.exists(note) else None
        if got != want:
            fail("xdg-open was given %r, wanted %r" % (got, want))
        os.remove(note)

        # Esc: no drawing, nothing opened, exit 1.
        code, out, err = open_session(binary, env, None, "Escape")
        if code != 1 or os.path.exists(note):
            fail("Esc: exit %d, opened: %s" % (code, os.path.exists(note)))
        print("PASS: kestrune open hands the chosen drawing to xdg-open; Esc opens nothing")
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
