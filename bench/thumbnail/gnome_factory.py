#!/usr/bin/env python3
"""Times thumbnails through GNOME's thumbnail factory against `kestrune thumbnail` alone.

Usage: gnome_factory.py [--rounds N] [--size 128|256] KESTRUNE DRAWING...

KESTRUNE is the installed program the factory's thumbnailer entry names (the
factory runs it in its bubblewrap sandbox, which sees /usr only). Per drawing,
warm cache, the two in turn each round (which goes first alternates; the first
round is not counted): DesktopThumbnailFactory.generate_thumbnail() (its
sandbox, the program, loading and scaling the PNG it writes) against running
`KESTRUNE thumbnail -s SIZE DRAWING OUT.png` as a process. Prints the medians
of wall time and their ratio (CPU time cannot be compared: the program in the
sandbox is not this process's child, and its time is not counted here).
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("GnomeDesktop", "3.0")
from gi.repository import Gio, GLib, GnomeDesktop  # noqa: E402


def timed(action):
    wall = time.perf_counter()
    ok = action()
    return ok, (time.perf_counter() - wall) * 1000


def main():
    args = sys.argv[1:]
    rounds, size = 11, 256
    while args and args[0].startswith("--"):
        if args[0] == "--rounds":
            rounds = max(2, int(args[1]))
        elif args[0] == "--size":
            size = int(args[1])
        else:
            print(__doc__)
            sys.exit(2)
        args = args[2:]
    if len(args) < 2:
        print(__doc__)
        sys.exit(2)
    kestrune, drawings = args[0], args[1:]
    factory = GnomeDesktop.DesktopThumbnailFactory.new(
        GnomeDesktop.DesktopThumbnailSize.LARGE if size > 128 else GnomeDesktop.DesktopThumbnailSize.NORMAL)
    out = tempfile.mkdtemp(prefix="kestrune-bench-gnome-")
    print("%-28s %9s %9s %6s" % ("drawing", "factory", "alone", "ratio"))
    print("%-28s %9s %9s %6s" % ("", "ms", "ms", ""))
    worst = 0.0
    for path in drawings:
        uri = Gio.File.new_for_path(path).get_uri()
        mime = "image/vnd.dxf" if path.lower().endswith(".dxf") else "image/vnd.dwg"
        png = os.path.join(out, "alone.png")

        def through_factory():
            try:
                return factory.generate_thumbnail(uri, mime, None) is not None
            except GLib.Error:
                return False

        def alone():
            return subprocess.run([kestrune, "thumbnail", "-s", str(size), path, png],
                                  capture_output=True, check=False).returncode == 0

        times = {"factory": [], "alone": []}
        failed = set()
        for r in range(rounds):
            order = [("factory", through_factory), ("alone", alone)]
            if r % 2:
                order.reverse()
            for name, action in order:
                ok, wall = timed(action)
                if not ok:
                    failed.add(name)
                if r > 0:
                    times[name].append(wall)
        if failed:
            print("%-28s no thumbnail from: %s" % (os.path.basename(path), ", ".join(sorted(failed))))
            continue
        fw, aw = statistics.median(times["factory"]), statistics.median(times["alone"])
        worst = max(worst, fw / aw)
        print("%-28s %9.1f %9.1f %6.2f" % (os.path.basename(path)[:28], fw, aw, fw / aw))
    print("worst wall-time ratio: %.2f (target: at most 2)" % worst)


if __name__ == "__main__":
    main()
