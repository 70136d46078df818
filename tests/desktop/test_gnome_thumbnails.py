#!/usr/bin/env python3
"""File-manager thumbnails through GNOME's own thumbnail factory.

Usage: test_gnome_thumbnails.py BUILD_DIR KESTRUNE_BINARY DRAWINGS_DIR

Installs BUILD_DIR into /usr/local (root only; taken out again at the end),
then asks GnomeDesktop's DesktopThumbnailFactory (through python3-gi) for
thumbnails of the sample drawings and of a DXF that FreeCAD exports (when
freecadcmd is installed). The factory finds share/thumbnailers/kestrune.thumbnailer and runs
`kestrune thumbnail` in its bubblewrap sandbox, which sees /usr and nothing
of the home folder. A drawing with a stored preview must give the picture
`kestrune preview` writes, scaled to the factory's size; a DXF without one
the drawing of its geometry that `kestrune thumbnail` makes outside the
sandbox, and so must a DWG without one that the DWG reader reads; one it
cannot read (R12) must give a failure, not a blank picture.

Exits 77 (skipped, with the reason) when not root, when python3-gi or
gir1.2-gnomedesktop-3.0 is missing, or when bubblewrap cannot run here.
"""
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
# FreeCAD's own DXF writer, run by freecadcmd: a few shapes, no stored picture.
FREECAD_EXPORT = r"""
import sys, FreeCAD, Part, Import
doc = FreeCAD.newDocument("shapes")
V = FreeCAD.Vector
shapes = [Part.makeCircle(20, V(50, 50, 0)),
          Part.makePolygon([V(0, 0, 0), V(100, 0, 0), V(100, 60, 0), V(0, 60, 0), V(0, 0, 0)]),
          Part.makeCircle(10, V(20, 20, 0), V(0, 0, 1), 0, 180),
          Part.makeLine(V(0, 0, 0), V(100, 60, 0))]
objects = []
for i, shape in enumerate(shapes):
    o = doc.addObject("Part::Feature", "shape%d" % i)
    o.Shape = shape
    objects.append(o)
doc.recompute()
Import.writeDXFObject(objects, sys.argv[-1])
"""
PREFIX = "/usr/local"


def skip(why):
    print("SKIP: " + why)
    sys.exit(SKIP)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=120, check=False, **kw)


def staged(build):
    """The files and folders `cmake --install` puts below PREFIX, found by
    installing into a scratch DESTDIR first."""
    stage = tempfile.mkdtemp(prefix="kestrune-stage-")
    try:
        r = run(["cmake", "--install", build, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=stage))
        if r.returncode != 0:
            print("FAIL: cmake --install into a scratch folder: " + (r.stdout + r.stderr).decode(errors="replace"))
            sys.exit(1)
        top = stage + PREFIX
        files, folders = [], []
        for folder, subfolders, names in os.walk(top):
            below = os.path.relpath(folder, top)
            if below != ".":
                folders.append(os.path.normpath(os.path.join(PREFIX, below)))
            for name in names + [d for d in subfolders if os.path.islink(os.path.join(folder, d))]:
                files.append(os.path.normpath(os.path.join(PREFIX, below, name)))
        return files, folders
    finally:
        shutil.rmtree(stage, ignore_errors=True)


def uninstall(files, new_folders):
    """Takes the install out of PREFIX again: its files, and the folders it made."""
    for path in files:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
    for folder in sorted(new_folders, key=len, reverse=True):
        try:
            os.rmdir(folder)
        except OSError:
            pass  # not empty: something else lives there too


def outer(build, binary, drawings):
    if not os.path.isfile(os.path.join(drawings, "sample_2018.dwg")):
        skip("the sample drawings are not in %s" % drawings)
    probe = run(["/usr/bin/python3", "-c",
                 "import gi; gi.require_version('GnomeDesktop', '3.0'); from gi.repository import GnomeDesktop"])
    if probe.returncode != 0:
        skip("GnomeDesktop is not importable through python3-gi (install python3-gi and "
             "gir1.2-gnomedesktop-3.0; scripts/deps does): " + probe.stderr.decode(errors="replace").strip()[-200:])
    if not shutil.which("bwrap"):
        skip("bubblewrap is not installed (scripts/deps installs it)")
    probe = run(["bwrap", "--ro-bind", "/usr", "/usr", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64",
                 "/lib64", "--symlink", "usr/bin", "/bin", "--proc", "/proc", "--dev", "/dev", "--unshare-all",
                 "/usr/bin/true"])
    if probe.returncode != 0:
        skip("bubblewrap cannot make a sandbox on this machine: " + probe.stderr.decode(errors="replace").strip())
    if os.geteuid() != 0:
        skip("installing into %s needs root (run as root, as CI does)" % PREFIX)

    files, folders = staged(build)
    new_folders = [f for f in folders if not os.path.isdir(f)]
    try:
        check_installed(build, binary, drawings)
    finally:
        uninstall(files, new_folders)


def check_installed(build, binary, drawings):
    r = run(["cmake", "--install", build, "--prefix", PREFIX])
    if r.returncode != 0:
        print("FAIL: cmake --install --prefix %s: %s" % (PREFIX, (r.stdout + r.stderr).decode(errors="replace")))
        sys.exit(1)

    # What the sandbox sees is enough to load the installed program.
    r = run(["bwrap", "--ro-bind", "/usr", "/usr", "--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache",
             "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink", "usr/bin", "/bin",
             "--proc", "/proc", "--dev", "/dev", "--unshare-all", "--clearenv",
             "/usr/bin/ldd", PREFIX + "/bin/kestrune"])
    libs = r.stdout.decode(errors="replace")
    if r.returncode != 0 or "not found" in libs:
        print("FAIL: the installed kestrune does not load in the sandbox:\n" + libs + r.stderr.decode(errors="replace"))
        sys.exit(1)

    work = tempfile.mkdtemp(prefix="kestrune-gnome-")
    try:
        env = {
            "PATH": PREFIX + "/bin:/usr/bin:/bin",
            "HOME": os.path.join(work, "home"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_DATA_DIRS": PREFIX + "/share:/usr/share",
            "LANG": "C.UTF-8",
        }
        os.makedirs(env["HOME"])
        # The reference pictures: `kestrune preview` of the build, registered for this run only.
        r = run([binary, "register"], env=dict(os.environ, XDG_CONFIG_HOME=env["XDG_CONFIG_HOME"]))
        if r.returncode != 0:
            print("FAIL: kestrune register: " + r.stderr.decode(errors="replace"))
            sys.exit(1)
        reference = os.path.join(work, "reference")
        os.makedirs(reference)
        paths = [os.path.join(drawings, n) for n in sorted(os.listdir(drawings)) if n.endswith((".dwg", ".dxf"))]
        freecad = shutil.which("freecadcmd")
        if freecad:
            exported = os.path.join(work, "freecad", "shapes.dxf")
            os.makedirs(os.path.dirname(exported))
            script = os.path.join(work, "freecad", "export.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(FREECAD_EXPORT)
            # FreeCAD leaves a scratch folder in TMPDIR on every start.
            r = subprocess.run([freecad, script, exported], capture_output=True, timeout=180, check=False,
                               env=dict(os.environ, HOME=env["HOME"], TMPDIR=os.path.dirname(exported)))
            if not os.path.isfile(exported):
                print("FAIL: FreeCAD wrote no DXF: " + (r.stdout + r.stderr).decode(errors="replace")[-500:])
                sys.exit(1)
            paths.append(exported)
        else:
            print("note: freecadcmd is not installed; no FreeCAD drawing this time")
        expected = {}
        registered = dict(os.environ, XDG_CONFIG_HOME=env["XDG_CONFIG_HOME"])
        for path in paths:
            name = os.path.basename(path)
            bmp = os.path.join(reference, name + ".bmp")
            r = run([binary, "preview", path, bmp], env=registered)
            if r.returncode not in (0, 1):
                print("FAIL: kestrune preview %s: %s" % (name, r.stderr.decode(errors="replace")))
                sys.exit(1)
            kind = "stored" if r.returncode == 0 else "none"
            # A drawn picture takes the size asked for; a stored one keeps its own.
            small = os.path.join(reference, name + ".small.bmp")
            if r.returncode == 0 and run([binary, "preview", "-s", "7x5", path, small], env=registered).returncode == 0:
                from_file = open(small, "rb").read()
                if int.from_bytes(from_file[18:22], "little") == 7:
                    kind = "drawn"
                    for size in (128, 256):
                        t = run([binary, "thumbnail", "-s", str(size), path, "%s.%d.png" % (bmp, size)])
                        if t.returncode != 0:
                            print("FAIL: kestrune thumbnail %s: %s" % (name, t.stderr.decode(errors="replace")))
                            sys.exit(1)
            expected[path] = (bmp, kind)
        kinds = {kind for _, kind in expected.values()}
        if kinds != {"stored", "drawn", "none"}:
            print("FAIL: the samples should hold drawings with, without and drawn for a preview: %r" % expected)
            sys.exit(1)
        line = os.path.join(drawings, "2018_Line.dwg")
        if line in expected and expected[line][1] != "drawn":
            print("FAIL: a DWG without a stored picture is not drawn: %r" % (expected[line],))
            sys.exit(1)
        if freecad and expected[exported][1] != "drawn":
            print("FAIL: FreeCAD's DXF is not drawn: %r" % (expected[exported],))
            sys.exit(1)
        listing = os.path.join(work, "expected")
        with open(listing, "w", encoding="utf-8") as f:
            for path, (bmp, kind) in expected.items():
                f.write("%s\t%s\t%s\n" % (path, bmp, kind))
        r = subprocess.run(["/usr/bin/python3", os.path.abspath(__file__), "--inner", drawings, listing],
                           env=env, timeout=300, check=False)
        sys.exit(r.returncode)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def inner(drawings, listing):
    import gi
    gi.require_version("GnomeDesktop", "3.0")
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf, Gio, GLib, GnomeDesktop

    def pixels(p):
        p = p if p.get_has_alpha() else p.add_alpha(False, 0, 0, 0)
        b, w, h, rs = p.get_pixels(), p.get_width(), p.get_height(), p.get_rowstride()
        return [b[y * rs + x * 4 + c] for y in range(h) for x in range(w) for c in range(3)]

    def fit(w, h, size):
        factor = min(size / w, size / h, 2.0)
        return max(1, min(size, int(w * factor + 0.5))), max(1, min(size, int(h * factor + 0.5)))

    with open(listing, encoding="utf-8") as f:
        expected = {path: (bmp, kind) for path, bmp, kind in (line.rstrip("\n").split("\t") for line in f)}
    failures = []
    checked = 0
    drawn = 0
    for size_name, size in (("NORMAL", 128), ("LARGE", 256)):
        factory = GnomeDesktop.DesktopThumbnailFactory.new(getattr(GnomeDesktop.DesktopThumbnailSize, size_name))
        for path, (bmp, kind) in sorted(expected.items()):
            name = os.path.basename(path)
            uri = Gio.File.new_for_path(path).get_uri()
            mime = "image/vnd.dxf" if name.endswith(".dxf") else "image/vnd.dwg"
            mtime = int(os.stat(path).st_mtime)
            if not factory.can_thumbnail(uri, mime, mtime):
                failures.append("%s: the factory has no thumbnailer for %s" % (name, mime))
                continue
            try:
                picture = factory.generate_thumbnail(uri, mime, None)
            except GLib.Error as e:
                picture, error = None, e.message
            if kind == "none":
                if picture is not None:
                    failures.append("%s at %d: a picture (%dx%d) for a drawing without a preview"
                                    % (name, size, picture.get_width(), picture.get_height()))
                continue
            if picture is None:
                failures.append("%s at %d: no thumbnail: %s" % (name, size, error))
                continue
            if kind == "drawn":
                # Drawn at the factory's size in the sandbox as outside it.
                ref = GdkPixbuf.Pixbuf.new_from_file("%s.%d.png" % (bmp, size))
                got = (picture.get_width(), picture.get_height())
                if got != (ref.get_width(), ref.get_height()) or max(got) != size:
                    failures.append("%s at %d: drawn %dx%d, outside the sandbox %dx%d"
                                    % ((name, size) + got + (ref.get_width(), ref.get_height())))
                    continue
                p, q = pixels(picture), pixels(ref)
                diff = [abs(a - b) for a, b in zip(p, q)]
                mean = sum(diff) / len(diff)
                lit = sum(1 for i in range(0, len(p), 3) if max(p[i:i + 3]) > 60)
                if mean > 4.0 or lit < 50:
                    failures.append("%s at %d: the drawing differs from kestrune thumbnail's (mean %.2f) "
                                    "or is empty (%d pixels lit)" % (name, size, mean, lit))
                checked += 1
                drawn += 1
                continue
            ref = GdkPixbuf.Pixbuf.new_from_file(bmp)
            want = fit(ref.get_width(), ref.get_height(), size)
            got = (picture.get_width(), picture.get_height())
            if got != want:
                failures.append("%s at %d: %dx%d, wanted %dx%d" % ((name, size) + got + want))
                continue
            scaled = ref if got == (ref.get_width(), ref.get_height()) else \
                ref.scale_simple(got[0], got[1], GdkPixbuf.InterpType.BILINEAR)
            diff = [abs(a - b) for a, b in zip(pixels(picture), pixels(scaled))]
            mean = sum(diff) / len(diff)
            # Qt's smooth scaling against GdkPixbuf's bilinear one: alike, not equal.
            limit_mean, limit_max = (0, 0) if scaled is ref else (2.0, 48)
            if mean > limit_mean or max(diff) > limit_max:
                failures.append("%s at %d: pixels differ from kestrune preview's (mean %.2f, max %d)"
                                % (name, size, mean, max(diff)))
            checked += 1
            # The whole client path once: saved where file managers look it up.
            if size == 256 and name == "sample_2018.dwg":
                factory.save_thumbnail(picture, uri, mtime, None)
                found = factory.lookup(uri, mtime)
                if not found or not found.startswith(os.environ["XDG_CACHE_HOME"] + "/thumbnails/large/"):
                    failures.append("the saved thumbnail is not found by lookup: %r" % found)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        sys.exit(1)
    print("PASS: %d thumbnails through GNOME's factory match kestrune preview (%d of them DXF drawn from "
          "their geometry); drawings that cannot be drawn fail" % (checked, drawn))


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inner":
        inner(sys.argv[2], sys.argv[3])
        return
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    outer(*sys.argv[1:])


if __name__ == "__main__":
    main()
