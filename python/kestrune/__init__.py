"""Kestrune's drawing finder for Python hosts (FreeCAD macros, scripts), through ctypes.

    import kestrune
    path, read_only = kestrune.show()    # path: bytes, or None when closed without a drawing
    if path is not None:
        open_drawing(kestrune.fsdecode(path))

Paths stay bytes, exactly as they are on disk; `fsdecode` makes the text that
Python's own file functions turn back into the same bytes.
"""
import ctypes
import os

__all__ = ["KestruneError", "LibraryNotFound", "Finder", "show", "save_search_path", "parse_result",
           "fsdecode", "load_library", "library_candidates", "PROGID"]

PROGID = "Velbrook.Quendrix"
LIBRARY_NAME = "libkestrune.so"
# An install has the versioned name; the unversioned link comes with the headers.
INSTALLED_NAMES = ("libkestrune.so.0", LIBRARY_NAME)
ENV_LIBRARY = "KESTRUNE_LIB"


class KestruneError(Exception):
    """The component could not do what was asked."""


class LibraryNotFound(KestruneError):
    """No libkestrune.so could be loaded."""


# --- Finding the library ---------------------------------------------------

def _config_home():
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return base


def registry_files():
    """The class registries, the user's first: entries there win."""
    files = [os.path.join(_config_home(), "kestrune", "classes.ini")]
    for d in (os.environ.get("XDG_CONFIG_DIRS") or "/etc/xdg").split(":"):
        # Relative entries are invalid in the base directory scheme.
        if os.path.isabs(d):
            files.append(os.path.join(d, "kestrune", "classes.ini"))
    return files


_ESCAPES = {"a": "\a", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t", "v": "\v",
            '"': '"', "'": "'", "\\": "\\", "?": "?", ";": ";", ",": ",", "=": "="}


def _ini_value(raw):
    """A string value as QSettings writes it in INI files: optionally in double
    quotes (then `,` `;` `=` and edge spaces are literal), C escapes, `@@` for a
    leading `@`. A value that is a list or another type gives None."""
    raw = raw.strip()
    out = []
    i, n = 0, len(raw)
    quoted = False
    while i < n:
        c = raw[i]
        if c == '"':
            quoted = not quoted
            i += 1
        elif c == "\\" and i + 1 < n:
            e = raw[i + 1]
            i += 2
            if e == "x":
                j = i
                while j < n and j - i < 4 and raw[j] in "0123456789abcdefABCDEF":
                    j += 1
                out.append(chr(int(raw[i:j] or "0", 16)))
                i = j
            elif e in "01234567":
                j = i - 1
                while j < n and j - (i - 1) < 3 and raw[j] in "01234567":
                    j += 1
                out.append(chr(int(raw[i - 1:j], 8)))
                i = j
            else:
                out.append(_ESCAPES.get(e, e))
        elif c == "," and not quoted:
            return None
        else:
            out.append(c)
            i += 1
    value = "".join(out)
    if '"' not in raw:
        value = value.strip()
    if value.startswith("@@"):
        return value[1:]
    if value.startswith("@"):
        return None
    return value


def _ini_key(raw):
    """Undoes QSettings' key escapes (%XX, %UXXXX); `\\` separates groups."""
    out, i = [], 0
    while i < len(raw):
        if raw[i] == "%" and raw[i + 1:i + 2] == "U" and len(raw) >= i + 6:
            out.append(chr(int(raw[i + 2:i + 6], 16)))
            i += 6
        elif raw[i] == "%" and len(raw) >= i + 3:
            out.append(chr(int(raw[i + 1:i + 3], 16)))
            i += 3
        else:
            out.append("/" if raw[i] == "\\" else raw[i])
            i += 1
    return "".join(out)


def _read_registry(registry, progid=PROGID):
    """The library a registry file names for `progid` (or None), and what in the
    file could not be read: a malformed group header or key is skipped, as a
    missing one would be."""
    try:
        with open(registry, "rb") as f:
            text = f.read().decode("utf-8", errors="surrogateescape")
    except OSError:
        return None, []
    wanted = progid + "/library"
    group = ""
    found = None
    problems = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line[0] in ";#":
            continue
        if line.startswith("[") and line.endswith("]"):
            try:
                group = _ini_key(line[1:-1])
            except ValueError:
                # None matches no key: the group's entries are skipped with it.
                group = None
                problems.append("%s line %d: malformed group header %s skipped" % (registry, number, line))
                continue
            if group == "General":
                group = ""
            continue
        key, sep, value = line.partition("=")
        if not sep or group is None:
            continue
        try:
            key = _ini_key(key.strip())
        except ValueError:
            problems.append("%s line %d: malformed key %s skipped" % (registry, number, key.strip()))
            continue
        if (group + "/" + key if group else key) == wanted:
            found = _ini_value(value)
    return found or None, problems


def registered_library(registry, progid=PROGID):
    """The library a registry file names for `progid`, or None."""
    return _read_registry(registry, progid)[0]


def _install_library():
    """libkestrune.so in the library folder of the install (or build tree) this
    module belongs to, as recorded beside it when it was built."""
    try:
        from . import _layout
    except ImportError:
        return None
    # Through any link to the package (e.g. from FreeCAD's macro folder) to where it was installed.
    here = os.path.dirname(os.path.realpath(__file__))
    folder = os.path.normpath(os.path.join(here, _layout.LIBRARY_DIR))
    for name in INSTALLED_NAMES:
        if os.path.exists(os.path.join(folder, name)):
            return os.path.join(folder, name)
    return os.path.join(folder, INSTALLED_NAMES[0])


def _candidates():
    """(source, path) pairs in the order they are tried, and what in the
    registries was skipped."""
    override = os.environ.get(ENV_LIBRARY)
    if override:
        return [(ENV_LIBRARY, override)], []
    found = []
    problems = []
    for registry in registry_files():
        path, skipped = _read_registry(registry)
        problems += skipped
        if path:
            found.append((registry, path))
    path = _install_library()
    if path:
        found.append(("install", path))
    return found, problems


def library_candidates():
    """Where the library is looked for, in order, as (source, path) pairs."""
    return _candidates()[0]


_library = None


def _declare(lib):
    lib.kestrune_create.restype = ctypes.c_void_p
    lib.kestrune_create.argtypes = [ctypes.c_char_p]
    # Owned by us until kestrune_free: not c_char_p, which would copy and lose the pointer.
    lib.kestrune_showform.restype = ctypes.c_void_p
    lib.kestrune_showform.argtypes = [ctypes.c_void_p]
    lib.kestrune_savesearchpath.restype = ctypes.c_int
    lib.kestrune_savesearchpath.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p]
    lib.kestrune_release.restype = None
    lib.kestrune_release.argtypes = [ctypes.c_void_p]
    lib.kestrune_free.restype = None
    lib.kestrune_free.argtypes = [ctypes.c_void_p]


def load_library():
    """The loaded component library (once per process); LibraryNotFound when none loads."""
    global _library
    if _library is not None:
        return _library
    candidates, problems = _candidates()
    tried = []
    for source, path in candidates:
        try:
            lib = ctypes.CDLL(path)
            _declare(lib)
        except (OSError, AttributeError) as e:
            tried.append("%s (from %s): %s" % (path, source, e))
            if source == ENV_LIBRARY:
                break
            continue
        _library = lib
        return lib
    if not candidates:
        tried.append("no class registry names %s (%s)" % (PROGID, ", ".join(registry_files())))
    tried += problems
    raise LibraryNotFound("%s could not be loaded. Tried: %s. Set %s to its path, or run `kestrune register`."
                          % (LIBRARY_NAME, "; ".join(tried), ENV_LIBRARY))


# --- The object ------------------------------------------------------------

def parse_result(raw):
    """(path bytes or None, read_only) from Showform's result: the path, CR LF,
    then "True" or "False". The path may itself hold CR LF; the flag is last."""
    path, sep, flag = bytes(raw).rpartition(b"\r\n")
    if not sep or flag not in (b"True", b"False"):
        raise KestruneError("unexpected result from Showform: %r" % (bytes(raw),))
    return (path or None), flag == b"True"


def _c_string(value, name):
    if isinstance(value, str):
        # Text from fsdecode goes back to its exact bytes.
        value = value.encode("utf-8", errors="surrogateescape")
    value = bytes(value)
    if b"\0" in value:
        raise ValueError("%s holds a NUL character" % name)
    return value


class Finder:
    """One "Velbrook.Quendrix" object. Call it from the host's user-interface thread."""

    def __init__(self, progid=PROGID):
        self._lib = load_library()
        self._obj = self._lib.kestrune_create(_c_string(progid, "progid"))
        if not self._obj:
            raise KestruneError("%s could not be created (the reason is on standard error)" % progid)

    def _live(self):
        if not self._obj:
            raise KestruneError("the object has been released")
        return self._obj

    def show(self):
        """Shows the dialog; (path bytes or None, read_only) once it closes."""
        raw = self._lib.kestrune_showform(self._live())
        if not raw:
            raise KestruneError("Showform returned nothing")
        try:
            return parse_result(ctypes.string_at(raw))
        finally:
            self._lib.kestrune_free(raw)

    def save_search_path(self, pathg, inst, filt):
        """Savesearchpath: keeps the three strings (str or bytes); True on success."""
        return self._lib.kestrune_savesearchpath(self._live(), _c_string(pathg, "pathg"),
                                                 _c_string(inst, "inst"), _c_string(filt, "filt")) == 1

    def close(self):
        if self._obj:
            obj, self._obj = self._obj, None
            self._lib.kestrune_release(obj)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


_default = None


def _finder():
    global _default
    if _default is None:
        _default = Finder()
    return _default


def show():
    """Shows the finder dialog; (path bytes or None, read_only). None: closed without a drawing."""
    return _finder().show()


def save_search_path(pathg, inst, filt):
    """Savesearchpath on the object `show` uses."""
    return _finder().save_search_path(pathg, inst, filt)


def fsdecode(path):
    """Text for a bytes path that Python's file functions turn back into the same
    bytes (undecodable bytes become surrogate escapes); None stays None."""
    return None if path is None else os.fsdecode(path)
