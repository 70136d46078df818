#!/usr/bin/env python3
"""Drives the real `kestrune show` under Xvfb with xdotool, as a user would.

Usage: show_e2e.py KESTRUNE_BINARY
Exits 77 (skipped) when xvfb-run or xdotool is missing.
"""
import os
import shutil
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
        print("PASS: Enter on a single hit and Esc through the real dialog")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main_on_own_display(__file__, __doc__, inner)
