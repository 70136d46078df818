#!/usr/bin/env python3
"""The real `kestrune open` under Xvfb, driven with xdotool, with a stand-in
xdg-open first in PATH that notes the URL it is given.

Usage: e2e_open.py KESTRUNE_BINARY
Exits 77 (skipped) when xvfb-run or xdotool is missing.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from xsession import (fail, main_on_own_display, private_env, press_until_exit, settings_file,  # noqa: E402
                      start_dialog, type_search_text, write_settings)


def open_session(binary, env, search_text, key):
    """Starts `kestrune open`, types the search text, presses key until it ends."""
    proc, _ = start_dialog(binary, "open", env)
    if search_text:
        type_search_text(search_text)
    out, err = press_until_exit(proc, key, "kestrune open")
    return proc.returncode, out, err


def inner(binary):
    work = tempfile.mkdtemp(prefix="kestrune-open-e2e-")
    try:
        env = private_env(work, os.environ)
        os.makedirs(os.path.join(work, "bin"))
        note = os.path.join(work, "opened")
        fake = os.path.join(work, "bin", "xdg-open")
        with open(fake, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s' \"$1\" > '%s'\nexit 0\n" % note)
        os.chmod(fake, 0o755)
        env.update(XDG_CONFIG_DIRS=os.path.join(work, "xdg"), PATH=os.path.join(work, "bin") + ":/usr/bin:/bin")
        root = os.path.join(work, "drawings") + "/"
        os.makedirs(os.path.join(root, "A"))
        drawing = os.path.join(root, "A", "零件 part#1.dwg").encode()
        open(drawing, "wb").close()
        write_settings(settings_file(env), {"Dwgpath": root + "\\r\\n", "openwhileone": "1"})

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


if __name__ == "__main__":
    main_on_own_display(__file__, __doc__, inner)
