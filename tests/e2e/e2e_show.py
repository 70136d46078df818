#!/usr/bin/env python3
"""Drives the real `kestrune show` under Xvfb with xdotool, as a user would.

Usage: e2e_show.py KESTRUNE_BINARY
Exits 77 (skipped) when xvfb-run or xdotool is missing.
"""
import os
import select
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xsession import (fail, main_on_own_display, private_env, press_until_exit, read_settings,  # noqa: E402
                      settings_file, start_dialog, type_search_text, write_settings, xdotool)


class Session:
    """One showing of the dialog: starts `kestrune show`, finds its window."""

    def __init__(self, binary, env):
        self.proc, self.window = start_dialog(binary, "show", env)

    def type_search_text(self, text):
        type_search_text(text)

    def finish(self, key, repeat):
        """Presses `key` until the process ends (a press before the folder
        list is ready does nothing); returns its standard output."""
        out, err = press_until_exit(self.proc, key, "kestrune show", repeat)
        if self.proc.returncode != 0:
            fail("kestrune show exited with %d: %s" % (self.proc.returncode, err.decode(errors="replace")))
        return out


def result_before_writes_end(binary, env, work):
    """Esc while the component still waits to write the index (another
    process holds its write lock): the result string is on the pipe at once,
    not when the process ends."""
    root = os.path.join(work, "busy") + "/"
    for i in range(20):
        os.makedirs(os.path.join(root, "d%d" % i))
    built = subprocess.run([binary, "index", root], env=env, capture_output=True, timeout=60, check=False)
    if built.returncode != 0:
        fail("kestrune index: %s" % built.stderr.decode(errors="replace"))
    os.makedirs(os.path.join(root, "new"))  # a change the check will write
    index = os.path.join(env["HOME"], ".cache", "kestrune", "index.sqlite")
    holder = sqlite3.connect(index, isolation_level=None, timeout=1)
    holder.execute("BEGIN IMMEDIATE")
    try:
        write_settings(settings_file(env), {"Dwgpath": root + "\\r\\n", "sDwgpath": root})
        s = Session(binary, env)
        time.sleep(1.5)  # the scan's check is done and its write waits for the lock
        pressed = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if xdotool("getwindowname", s.window).returncode == 0:
                xdotool("key", "Escape")
                pressed = time.monotonic()
            ready, _, _ = select.select([s.proc.stdout], [], [], 1.0)
            if ready:
                break
        arrived = time.monotonic()
        line = os.read(s.proc.stdout.fileno(), 4096)
        if line != b"\r\nFalse\n":
            fail("Esc printed %r" % line)
        if pressed is None or arrived - pressed > 1.0:
            fail("the result reached the pipe %.1f s after Esc" % (arrived - (pressed or arrived)))
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    s.proc.wait(timeout=30)


def inner(binary):
    work = tempfile.mkdtemp(prefix="kestrune-e2e-")
    try:
        env = private_env(work, os.environ)
        root = os.path.join(work, "drawings") + "/"
        os.makedirs(os.path.join(root, "A", "B"))
        for name in ("A/B/target_e2e.dwg", "A/other.dwg", "A/target_e2e.dxf"):
            open(os.path.join(root, name), "w").close()
        ini = settings_file(env)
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
        result_before_writes_end(binary, env, work)
        print("PASS: Enter on a single hit and Esc through the real dialog; the result before the index's writes end")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_on_own_display(__file__, __doc__, inner)
