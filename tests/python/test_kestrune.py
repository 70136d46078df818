#!/usr/bin/env python3
"""The Python module `kestrune` from python3, over a stub of the C interface and the real library.

Paths come from the environment ctest gives (see CMakeLists.txt next to this file).
"""
import ctypes
import ctypes.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

STUB = os.environ["KESTRUNE_TEST_STUB"]
REAL = os.environ["KESTRUNE_TEST_LIB"]
APP = os.environ["KESTRUNE_TEST_APP"]
BUILD_MODULE = os.environ["KESTRUNE_TEST_BUILD_MODULE"]    # with the build tree's layout beside it
SOURCE_MODULE = os.environ["KESTRUNE_TEST_SOURCE_MODULE"]  # no layout: finds nothing by itself

sys.path.insert(0, BUILD_MODULE)
import kestrune  # noqa: E402


def registry(folder, library):
    os.makedirs(os.path.join(folder, "kestrune"), exist_ok=True)
    with open(os.path.join(folder, "kestrune", "classes.ini"), "w", encoding="utf-8") as f:
        f.write("[Velbrook.Quendrix]\nlibrary=%s\n" % library)


class Lookup(unittest.TestCase):
    """Which library a fresh python3 loads, each in a process of its own."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kestrune-py-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.user = os.path.join(self.work, "user")
        self.sys1 = os.path.join(self.work, "sys1")
        self.sys2 = os.path.join(self.work, "sys2")

    def load(self, module_dir, override=None, config_dirs=None):
        env = {k: v for k, v in os.environ.items() if k not in ("KESTRUNE_LIB", "XDG_CONFIG_DIRS")}
        env.update(XDG_CONFIG_HOME=self.user, HOME=self.work, PYTHONPATH=module_dir)
        env["XDG_CONFIG_DIRS"] = config_dirs if config_dirs is not None else os.path.join(self.work, "none")
        if override is not None:
            env["KESTRUNE_LIB"] = override
        code = ("import kestrune\n"
                "try:\n"
                "    print('loaded', kestrune.load_library()._name)\n"
                "except kestrune.LibraryNotFound as e:\n"
                "    print('missing', e)\n")
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def test_order(self):
        stale = os.path.join(self.work, "gone", "libkestrune.so")
        rows = [
            # name, user entry, system entries (sys1, sys2), override, module, wanted
            ("install folder", None, (None, None), None, BUILD_MODULE, "loaded " + REAL),
            ("user registry wins", STUB, (REAL, None), None, BUILD_MODULE, "loaded " + STUB),
            ("first system registry", None, (STUB, REAL), None, SOURCE_MODULE, "loaded " + STUB),
            ("later system registry", None, (None, STUB), None, SOURCE_MODULE, "loaded " + STUB),
            ("stale user entry skipped", stale, (STUB, None), None, SOURCE_MODULE, "loaded " + STUB),
            ("override first", REAL, (None, None), STUB, BUILD_MODULE, "loaded " + STUB),
        ]
        for name, user, (sys1, sys2), override, module, wanted in rows:
            with self.subTest(name):
                self.setUp()
                if user:
                    registry(self.user, user)
                for folder, lib in ((self.sys1, sys1), (self.sys2, sys2)):
                    if lib:
                        registry(folder, lib)
                self.assertEqual(self.load(module, override, "relative/dir:%s:%s" % (self.sys1, self.sys2)),
                                 wanted)

    def test_missing_library_is_a_clear_exception(self):
        out = self.load(SOURCE_MODULE)
        self.assertTrue(out.startswith("missing libkestrune.so could not be loaded"), out)
        self.assertIn("KESTRUNE_LIB", out)
        self.assertIn("kestrune register", out)
        # A wrong override is not silently replaced by another library.
        registry(self.user, STUB)
        out = self.load(BUILD_MODULE, override=os.path.join(self.work, "nothing.so"))
        self.assertTrue(out.startswith("missing"), out)
        self.assertIn(os.path.join(self.work, "nothing.so"), out)
        # A library that is not the component.
        out = self.load(SOURCE_MODULE, override=ctypes.util.find_library("m") or "libm.so.6")
        self.assertTrue(out.startswith("missing") and "kestrune_create" in out, out)

    def test_malformed_registry_entries_skipped(self):
        rows = [
            # name, user registry's text, wanted start, in the message
            ("bad escape in a header", "[%ZZ]\nlibrary=/nowhere.so\n[Velbrook.Quendrix]\nlibrary=" + STUB + "\n",
             "loaded " + STUB, None),
            ("short unicode escape in a header", "[%U12]\n[Velbrook.Quendrix]\nlibrary=" + STUB + "\n",
             "loaded " + STUB, None),
            ("only malformed headers", "[%ZZ]\nlibrary=/nowhere.so\n[%U12]\nlibrary=/nowhere.so\n",
             "missing", "malformed group header [%U12]"),
            ("malformed key", "[Velbrook.Quendrix]\nlib%ZZrary=/nowhere.so\n", "missing", "malformed key"),
            ("header ending in a percent sign", "[Velbrook.Quendrix%]\nlibrary=/nowhere.so\n", "missing", None),
        ]
        for name, text, wanted, reason in rows:
            with self.subTest(name):
                self.setUp()
                os.makedirs(os.path.join(self.user, "kestrune"))
                with open(os.path.join(self.user, "kestrune", "classes.ini"), "w", encoding="utf-8") as f:
                    f.write(text)
                out = self.load(SOURCE_MODULE)
                self.assertTrue(out.startswith(wanted), out)
                if reason:
                    self.assertIn(reason, out)

    def test_registry_written_by_kestrune_register(self):
        # A folder name with what QSettings quotes and escapes, and Chinese.
        prefix = os.path.join(self.work, '图 纸,x=1"\\')
        os.makedirs(os.path.join(prefix, "bin"))
        shutil.copy(APP, os.path.join(prefix, "bin"))
        os.symlink(os.path.dirname(REAL), os.path.join(prefix, "lib"))
        env = dict(os.environ, XDG_CONFIG_HOME=self.user, HOME=self.work,
                   LD_LIBRARY_PATH=os.path.join(prefix, "lib"))
        r = subprocess.run([os.path.join(prefix, "bin", "kestrune"), "register"], env=env,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        lib = os.path.join(prefix, "lib", os.path.basename(REAL))
        self.assertEqual(kestrune.registered_library(os.path.join(self.user, "kestrune", "classes.ini")), lib)
        self.assertEqual(self.load(SOURCE_MODULE), "loaded " + lib)


class Results(unittest.TestCase):
    def test_parse(self):
        rows = [
            ("opened", b"/d/a.dwg\r\nFalse", (b"/d/a.dwg", False)),
            ("read-only", b"/d/a.dwg\r\nTrue", (b"/d/a.dwg", True)),
            ("closed", b"\r\nFalse", (None, False)),
            ("not UTF-8", b"/d/\xb9\xa4\xb3\xcc.dxf\r\nTrue", (b"/d/\xb9\xa4\xb3\xcc.dxf", True)),
            ("CR LF in the name", b"/d/a\r\nTrue.dwg\r\nFalse", (b"/d/a\r\nTrue.dwg", False)),
            ("Chinese", "/图纸/总图.dxf\r\nFalse".encode(), ("/图纸/总图.dxf".encode(), False)),
        ]
        for name, raw, wanted in rows:
            with self.subTest(name):
                self.assertEqual(kestrune.parse_result(raw), wanted)
        for raw in (b"", b"/d/a.dwg", b"/d/a.dwg\r\ntrue", b"/d/a.dwg\nFalse", b"/d/a.dwg\r\nFalse\r\n"):
            with self.subTest(raw=raw):
                self.assertRaises(kestrune.KestruneError, kestrune.parse_result, raw)

    def test_fsdecode_gives_back_the_same_file(self):
        work = tempfile.mkdtemp(prefix="kestrune-py-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        path = os.fsencode(work) + "/工程".encode() + b"\xb9\xa4.dxf"
        with open(path, "wb") as f:
            f.write(b"0\nEOF\n")
        text = kestrune.fsdecode(path)
        self.assertIsInstance(text, str)
        self.assertEqual(os.fsencode(text), path)
        with open(text, "rb") as f:
            self.assertEqual(f.read(), b"0\nEOF\n")
        self.assertIsNone(kestrune.fsdecode(None))


class OverStub(unittest.TestCase):
    """Finder over the stub library, loaded into this process."""

    @classmethod
    def setUpClass(cls):
        os.environ["KESTRUNE_LIB"] = STUB
        cls.stub = kestrune.load_library()
        cls.stub.stub_saved.restype = ctypes.c_char_p
        cls.stub.stub_set_result.argtypes = [ctypes.c_char_p, ctypes.c_size_t]

    def set_result(self, raw):
        self.stub.stub_set_result(raw, len(raw))

    def test_object_lifetime(self):
        live = self.stub.stub_live()
        f = kestrune.Finder()
        self.assertEqual(self.stub.stub_live(), live + 1)
        f.close()
        f.close()
        self.assertEqual(self.stub.stub_live(), live)
        self.assertRaises(kestrune.KestruneError, f.show)
        with kestrune.Finder():
            self.assertEqual(self.stub.stub_live(), live + 1)
        self.assertEqual(self.stub.stub_live(), live)
        with self.assertRaises(kestrune.KestruneError):
            kestrune.Finder("Nobody.Knows")
        self.assertEqual(self.stub.stub_live(), live)

    def test_show_keeps_the_bytes(self):
        with kestrune.Finder() as f:
            for raw, wanted in ((b"/d/\xb9\xa4.dwg\r\nTrue", (b"/d/\xb9\xa4.dwg", True)),
                                (b"\r\nFalse", (None, False))):
                self.set_result(raw)
                self.assertEqual(f.show(), wanted)
            self.set_result(b"garbage")
            self.assertRaises(kestrune.KestruneError, f.show)

    def test_module_functions_share_one_object(self):
        created = self.stub.stub_created()
        self.set_result(b"/d/a.dxf\r\nFalse")
        self.assertEqual(kestrune.show(), (b"/d/a.dxf", False))
        self.assertTrue(kestrune.save_search_path("/图纸", "图", "dwg"))
        self.assertEqual(kestrune.show(), (b"/d/a.dxf", False))
        self.assertLessEqual(self.stub.stub_created() - created, 1)

    def test_save_search_path_passes_exact_bytes(self):
        with kestrune.Finder() as f:
            rows = [
                ("text", ("/图纸", "图", ""), ["/图纸".encode(), "图".encode(), b""]),
                ("bytes", (b"/d/\xb9\xa4", b"x", b"y"), [b"/d/\xb9\xa4", b"x", b"y"]),
                ("fsdecoded", (os.fsdecode(b"/d/\xb9\xa4"), "", ""), [b"/d/\xb9\xa4", b"", b""]),
            ]
            for name, args, wanted in rows:
                with self.subTest(name):
                    self.assertTrue(f.save_search_path(*args))
                    self.assertEqual([self.stub.stub_saved(i) for i in range(3)], wanted)
            self.assertRaises(ValueError, f.save_search_path, "/a\0b", "", "")


class RealLibrary(unittest.TestCase):
    def test_created_without_a_display(self):
        # No display: the real component gives no path at once instead of a dialog.
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(KESTRUNE_LIB=REAL, PYTHONPATH=SOURCE_MODULE)
        code = ("import kestrune\n"
                "f = kestrune.Finder()\n"
                "print(f.save_search_path('/图纸', '图', 'dwg'), f.show())\n"
                "f.close()\n")
        r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), "True (None, False)")


if __name__ == "__main__":
    unittest.main(verbosity=2)
