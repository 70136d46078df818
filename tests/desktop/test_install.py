#!/usr/bin/env python3
"""The installed tree as a desktop and a package see it.

Usage: test_install.py BUILD_DIR KESTRUNE_BINARY [DRAWINGS_DIR]
Installs BUILD_DIR with the prefix /usr into a scratch DESTDIR, then checks the
layout, validates the menu entry (desktop-file-validate) and the AppStream file
(appstreamcli validate --no-net), the thumbnailer entry, the system class
registry, what the command loads (and with DRAWINGS_DIR, that the installed
one makes thumbnails and previews), and that the manual page covers every command and option of
`kestrune --help`. Exits 77 (skipped) when a validator is missing.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
failures = []


def check(ok, message):
    if not ok:
        failures.append(message)
        print("FAIL: " + message)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, check=False, **kw)


def soname(path):
    out = run(["objdump", "-p", path]).stdout
    m = re.search(r"SONAME\s+(\S+)", out)
    return m.group(1) if m else None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return struct.unpack(">II", head[16:24])


def ini_groups(path):
    groups, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = line[1:-1]
                groups[current] = {}
            elif "=" in line and current:
                key, value = line.split("=", 1)
                groups[current][key] = value.strip('"')
    return groups


def main():
    if len(sys.argv) not in (3, 4):
        print(__doc__)
        sys.exit(2)
    build, binary = sys.argv[1], sys.argv[2]
    drawings = sys.argv[3] if len(sys.argv) == 4 else None
    missing = [t for t in ("desktop-file-validate", "appstreamcli", "man", "objdump") if not shutil.which(t)]
    if missing:
        print("SKIP: %s not installed (scripts/deps installs them)" % ", ".join(missing))
        sys.exit(SKIP)

    dest = tempfile.mkdtemp(prefix="kestrune-install-")
    try:
        r = run(["cmake", "--install", build, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=dest))
        if r.returncode != 0:
            print("FAIL: cmake --install: " + r.stdout + r.stderr)
            sys.exit(1)
        usr = os.path.join(dest, "usr")
        libdirs = [d for d, _, files in os.walk(usr) if "libkestrune.so" in files]
        check(len(libdirs) == 1, "one folder holds libkestrune.so: %r" % libdirs)
        libdir = libdirs[0] if libdirs else os.path.join(usr, "lib")
        libdir_installed = "/" + os.path.relpath(libdir, dest)

        # Program, libraries with soname and version, headers.
        check(os.access(os.path.join(usr, "bin/kestrune"), os.X_OK), "bin/kestrune is installed")
        for lib in ("libkestrune", "libglimmerpane"):
            real = os.path.join(libdir, lib + ".so.0.1.0")
            check(os.path.isfile(real) and not os.path.islink(real), "%s.so.0.1.0 is a file" % lib)
            check(soname(real) == lib + ".so.0", "%s has the soname %s.so.0 (%r)" % (lib, lib, soname(real)))
            for link in (lib + ".so.0", lib + ".so"):
                p = os.path.join(libdir, link)
                check(os.path.islink(p) and os.path.realpath(p) == real, "%s links to the library" % link)
        for header in ("include/kestrune.h", "include/kestrune/component.h"):
            check(os.path.isfile(os.path.join(usr, header)), header + " is installed")

        # The command loads the component at run time: it links neither it nor OpenGL.
        # Nor anything of Qt's Gui, directly or through another library: the
        # window and picture commands load kestrune-gui.so for themselves.
        command = os.path.join(usr, "bin/kestrune")
        needed = re.findall(r"NEEDED\s+(\S+)", run(["objdump", "-p", command]).stdout)
        check(needed and not [n for n in needed if re.match(r"lib(kestrune|OpenGL|GLX)\.", n)],
              "bin/kestrune links only what it calls: %r" % needed)
        loaded = run(["ldd", command]).stdout
        gui = re.findall(r"^\s*(lib(?:Qt6Gui|Qt6Widgets|Qt6DBus|OpenGL|GLX|GL|EGL|X11|xcb|fontconfig|freetype)[^ ]*)",
                         loaded, re.M)
        check("libQt6Core" in loaded and not gui, "bin/kestrune loads nothing of Qt's Gui: %r" % gui)
        check(os.path.isfile(os.path.join(libdir, "kestrune/kestrune-gui.so")), "kestrune/kestrune-gui.so is installed")
        # Nor libpq and what it needs: the team index is in kestrune-team.so,
        # which the installed command finds (the message is the indexer's own).
        team = re.findall(r"^\s*(lib(?:pq|ldap|gssapi_krb5|krb5)\.[^ ]*)", loaded, re.M)
        check(not team, "bin/kestrune loads nothing of the team index: %r" % team)
        check(os.path.isfile(os.path.join(libdir, "kestrune/kestrune-team.so")), "kestrune/kestrune-team.so is installed")
        r = run([command, "indexer", "--database=", "/"])
        check(r.returncode == 2 and "give the database" in r.stderr, "the installed kestrune indexer: " + r.stderr)
        if drawings:
            # The installed command finds it: a thumbnail, and a preview through the registry.
            env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(dest, "config"), HOME=dest)
            png = os.path.join(dest, "thumbnail.png")
            r = run([command, "thumbnail", os.path.join(drawings, "example_2004.dwg"), png], env=env)
            check(r.returncode == 0 and png_size(png) is not None, "the installed kestrune thumbnail: " + r.stderr)
            registered = run([command, "register"], env=env)
            bmp = os.path.join(dest, "preview.bmp")
            r = run([command, "preview", os.path.join(drawings, "sample_2000.dxf"), bmp], env=env)
            check(registered.returncode == 0 and r.returncode == 0 and os.path.isfile(bmp),
                  "the installed kestrune preview: " + registered.stderr + r.stderr)

        # pkg-config: a C host compiles and links against the installed files.
        pc = os.path.join(libdir, "pkgconfig/kestrune.pc")
        check(os.path.isfile(pc), "kestrune.pc is installed")
        if os.path.isfile(pc) and shutil.which("pkg-config") and shutil.which("cc"):
            with open(pc, encoding="utf-8") as f:
                check("prefix=/usr\n" in f.read(), "kestrune.pc names the prefix given to the install")
            flags = run(["pkg-config", "--cflags", "--libs", "kestrune"],
                        env=dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc), PKG_CONFIG_SYSROOT_DIR=dest))
            check(flags.returncode == 0 and "-lkestrune" in flags.stdout, "pkg-config: " + flags.stdout + flags.stderr)
            host = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../host/capi_host.c")
            r = run(["cc", "-o", os.path.join(dest, "host"), host] + flags.stdout.split())
            check(r.returncode == 0, "a host builds with pkg-config's flags: " + r.stderr)

        # The system class registry names the installed libraries by soname.
        registry = os.path.join(dest, "etc/xdg/kestrune/classes.ini")
        check(os.path.isfile(registry), "etc/xdg/kestrune/classes.ini is installed")
        if os.path.isfile(registry):
            groups = ini_groups(registry)
            check(groups.get("Velbrook.Quendrix", {}).get("library") == libdir_installed + "/libkestrune.so.0",
                  "the registry names libkestrune.so.0: %r" % groups)
            check(groups.get("Thumbcraft.Glimmerpane", {}).get("library") == libdir_installed + "/libglimmerpane.so.0",
                  "the registry names libglimmerpane.so.0: %r" % groups)

        # The menu entry, valid, starting `kestrune open`, with its icon at every size.
        desktop = os.path.join(usr, "share/applications/kestrune.desktop")
        r = run(["desktop-file-validate", desktop])
        check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate: " + r.stdout + r.stderr)
        with open(desktop, encoding="utf-8") as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        check(entry.get("Exec") == "kestrune open", "Exec is kestrune open: %r" % entry.get("Exec"))
        check(entry.get("Name") == "查找图形", "Name is 查找图形")
        check(bool(re.fullmatch(r"[ -~]+", entry.get("Name[en]", ""))), "an English Name[en]")
        check("Graphics" in entry.get("Categories", "").split(";"), "in the Graphics menu")
        for size in (16, 22, 24, 32, 48, 64, 128, 256):
            icon = os.path.join(usr, "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, entry.get("Icon")))
            check(os.path.isfile(icon) and png_size(icon) == (size, size), "a %dx%d icon" % (size, size))

        # The AppStream metadata, valid, launching that entry.
        metainfo = [f for f in os.listdir(os.path.join(usr, "share/metainfo")) if f.endswith(".metainfo.xml")]
        check(len(metainfo) == 1, "one metainfo file: %r" % metainfo)
        for m in metainfo:
            path = os.path.join(usr, "share/metainfo", m)
            r = run(["appstreamcli", "validate", "--no-net", "--pedantic", path])
            check(r.returncode == 0, "appstreamcli validate: " + r.stdout + r.stderr)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            check('<launchable type="desktop-id">kestrune.desktop</launchable>' in text, "launches kestrune.desktop")
            check("<id>%s</id>" % m[: -len(".metainfo.xml")] in text, "the file is named after its id")

        # The thumbnailer entry, for both types shared-mime-info defines.
        thumbnailer = os.path.join(usr, "share/thumbnailers/kestrune.thumbnailer")
        with open(thumbnailer, encoding="utf-8") as f:
            lines = f.read().splitlines()
        check(lines[0] == "[Thumbnailer Entry]", "a thumbnailer entry")
        values = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
        check(values.get("TryExec") == "kestrune", "TryExec=kestrune")
        check(values.get("Exec") == "kestrune thumbnail -s %s %i %o", "Exec: %r" % values.get("Exec"))
        check(set(filter(None, values.get("MimeType", "").split(";"))) == {"image/vnd.dwg", "image/vnd.dxf"},
              "MimeType: %r" % values.get("MimeType"))

        # The manual page: renders without warnings, covers every command and option.
        page = os.path.join(usr, "share/man/man1/kestrune.1")
        r = run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="100", MAN_KEEP_FORMATTING="0"))
        check(r.returncode == 0 and not r.stderr.strip(), "man --warnings: " + r.stderr)
        text = re.sub(r".\x08", "", r.stdout).replace("\u2010", "-")
        usage = run([binary, "--help"]).stdout
        commands = re.findall(r"^  ([a-z]+)\b", usage, re.M)
        options = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", usage))
        check(len(commands) >= 7, "kestrune --help lists its commands: %r" % commands)
        for command in commands:
            check(re.search(r"^       %s\b" % command, text, re.M) is not None, "the manual has the command " + command)
        for option in options:
            check(option in text, "the manual has the option " + option)
    finally:
        shutil.rmtree(dest, ignore_errors=True)
    if failures:
        sys.exit(1)
    print("PASS: install layout, menu entry, AppStream file, thumbnailer entry, registry and manual page")


if __name__ == "__main__":
    main()
