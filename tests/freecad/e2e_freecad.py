#!/usr/bin/env python3
"""The FreeCAD macro in the real FreeCAD under Xvfb and jwm, its dialog driven with xdotool.

Usage: e2e_freecad.py MACRO PYTHON_MODULE_DIR STUB_LIBRARY
Exits 77 (skipped) when FreeCAD is not installed.

First the real dialog: a single hit on a Chinese-named DXF gives a document with
its shapes, a DWG hit without a converter a message box, Esc nothing. Then the
macro's other ways over a stub of the C interface that returns chosen results.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import xsession  # noqa: E402
from xsession import SKIP, fail, missing_tools, rerun_under_xvfb, write_settings  # noqa: E402

FINDER = "^查找图形$"
MESSAGE = "^打开图形$"
# With FreeCAD's language set to English.
FINDER_EN = "^Find Drawings$"
MESSAGE_EN = "^Open Drawing$"
# The sample drawings; where they are missing, small ones written here.
DRAWINGS = os.environ.get("KESTRUNE_DRAWINGS") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared", "fixtures", "drawings")
SMALL_DXF = "".join("%s\n" % line for line in (
    "0", "SECTION", "2", "ENTITIES",
    "0", "LINE", "8", "0", "10", "0", "20", "0", "30", "0", "11", "100", "21", "50", "31", "0",
    "0", "CIRCLE", "8", "0", "10", "50", "20", "25", "30", "0", "40", "20",
    "0", "ENDSEC", "0", "EOF"))

# Runs the macro as FreeCAD runs a macro file, then records the documents and
# the status bar and quits without saving. (A second file on FreeCAD's command
# line is not kept waiting by a message box of the first.)
PROBE = r'''
import json, os
import FreeCAD, FreeCADGui
from PySide2 import QtCore, QtWidgets
FreeCADGui.setLocale(os.environ["KESTRUNE_FREECAD_LANGUAGE"])
boxes = []
def note_box():
    box = QtWidgets.QApplication.activeModalWidget()
    if isinstance(box, QtWidgets.QMessageBox) and box.windowTitle() + "|" + box.text() not in boxes:
        boxes.append(box.windowTitle() + "|" + box.text())
timer = QtCore.QTimer()
timer.timeout.connect(note_box)
timer.start(100)
macro = os.environ["KESTRUNE_MACRO"]
exec(compile(open(macro, encoding="utf-8").read(), macro, "exec"), {"__name__": "__main__", "__file__": macro})
docs = []
for name in FreeCAD.listDocuments():
    d = FreeCAD.getDocument(name)
    shapes = [o for o in d.Objects if hasattr(o, "Shape") and not o.Shape.isNull()]
    docs.append({"label": d.Label, "file": d.FileName, "objects": len(d.Objects), "shapes": len(shapes),
                 "edges": sum(len(o.Shape.Edges) for o in shapes)})
status = FreeCADGui.getMainWindow().statusBar().currentMessage()
with open(os.environ["KESTRUNE_PROBE_OUT"], "w", encoding="utf-8") as f:
    json.dump({"documents": docs, "status": status, "locale": FreeCADGui.getLocale(), "boxes": boxes}, f,
              ensure_ascii=False)
for name in list(FreeCAD.listDocuments()):
    FreeCAD.closeDocument(name)
QtCore.QTimer.singleShot(0, FreeCADGui.getMainWindow().close)
'''

# Runs the macro once per case over the stub library; a timer inside any
# message box records its text and closes it.
DRIVER = r"""
import json, os
import FreeCAD, FreeCADGui
from PySide2 import QtCore, QtWidgets
FreeCADGui.setLocale("Chinese Simplified")
work = os.environ["KESTRUNE_WORK"]
with open(os.path.join(work, "cases.json"), encoding="utf-8") as f:
    cases = json.load(f)
macro = os.environ["KESTRUNE_MACRO"]
code = compile(open(macro, encoding="utf-8").read(), macro, "exec")
mw = FreeCADGui.getMainWindow()
draft = FreeCAD.ParamGet("User parameter:BaseApp/Preferences/Mod/Draft")

d = FreeCAD.newDocument("model")
d.addObject("Part::Box", "Box")
d.recompute()
d.saveAs(os.environ["KESTRUNE_FCSTD"])
FreeCAD.closeDocument(d.Name)
import hashlib
def fcstd_state():
    with open(os.environ["KESTRUNE_FCSTD"], "rb") as f:
        return [hashlib.sha256(f.read()).hexdigest(), os.stat(os.environ["KESTRUNE_FCSTD"]).st_mtime_ns]
saved = fcstd_state()

boxes = []
def close_boxes():
    box = QtWidgets.QApplication.activeModalWidget()
    if isinstance(box, QtWidgets.QMessageBox):
        boxes.append(box.windowTitle() + "|" + box.text())
        box.accept()
timer = QtCore.QTimer()
timer.timeout.connect(close_boxes)
timer.start(200)

results = {}
for case in cases:
    with open(os.environ["KESTRUNE_STUB_RESULT"], "wb") as f:
        f.write(bytes.fromhex(case["result"]))
    draft.SetString("TeighaFileConverter", case.get("converter", ""))
    draft.SetInt("DWGConversion", 1 if case.get("converter") else 0)
    mw.statusBar().clearMessage()
    del boxes[:]
    error = ""
    try:
        exec(code, {"__name__": "__main__"})
    except BaseException as e:
        error = repr(e)
    docs = []
    for name in FreeCAD.listDocuments():
        doc = FreeCAD.getDocument(name)
        shapes = [o for o in doc.Objects if hasattr(o, "Shape") and not o.Shape.isNull()]
        docs.append({"label": doc.Label, "file": doc.FileName, "objects": len(doc.Objects),
                     "shapes": len(shapes), "active": FreeCAD.ActiveDocument is doc})
        FreeCAD.closeDocument(name)
    results[case["name"]] = {"documents": docs, "status": mw.statusBar().currentMessage(),
                             "boxes": list(boxes), "error": error}
results["fcstd unchanged"] = fcstd_state() == saved
with open(os.path.join(work, "cases.out.json"), "w", encoding="utf-8") as f:
    json.dump(results, f, ensure_ascii=False)
QtCore.QTimer.singleShot(0, mw.close)
"""


def xdotool(*args):
    # Twice the shared default: FreeCAD answers more slowly than the bare dialog.
    return xsession.xdotool(*args, timeout=20)


def visible(name):
    return xdotool("search", "--onlyvisible", "--name", name).stdout.split()


def wait_for(name, seconds, proc, instead=None):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ids = visible(name)
        if ids:
            return ids[0]
        if proc.poll() is not None or (instead and visible(instead)):
            return None
        time.sleep(0.2)
    return None


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class FreeCADRun:
    """FreeCAD running the macro, with FreeCAD's language set to `language`."""

    def __init__(self, work, env, macro, name, language="Chinese Simplified"):
        probe = os.path.join(work, "run.FCMacro")
        with open(probe, "w", encoding="utf-8") as f:
            f.write(PROBE)
        self.out = os.path.join(work, name + ".json")
        self.name = name
        self.logpath = os.path.join(work, name + ".log")
        env = dict(env, KESTRUNE_PROBE_OUT=self.out, KESTRUNE_MACRO=macro, KESTRUNE_FREECAD_LANGUAGE=language)
        chinese = language.startswith("Chinese")
        self.finder_title = FINDER if chinese else FINDER_EN
        self.message_title = MESSAGE if chinese else MESSAGE_EN
        with open(self.logpath, "wb") as log:
            self.proc = subprocess.Popen(["freecad", probe], env=env, stdout=log,
                                         stderr=subprocess.STDOUT, cwd=work)

    def finder(self):
        wid = wait_for(self.finder_title, 90, self.proc, instead=self.message_title)
        if not wid:
            message = "a message box instead" if visible(self.message_title) else "nothing"
            self.stop()
            fail("the finder dialog did not appear in FreeCAD (%s):\n%s" % (message, self.output()))
        # Keys before the window has the focus are lost; the first activation selects the text.
        for _ in range(20):
            xdotool("windowactivate", "--sync", wid)
            if xdotool("getactivewindow").stdout.strip() == wid:
                break
            time.sleep(0.2)
        time.sleep(0.5)
        return wid

    def output(self):
        with open(self.logpath, "rb") as f:
            return f.read().decode(errors="replace")

    def press_until_gone(self, wid, key):
        """Presses `key` until the dialog goes (a press before the folder list is
        ready does nothing). A key goes only to the dialog: FreeCAD's main window
        may take the focus back while it starts."""
        for attempt in range(20):
            if wid not in visible(self.finder_title) or visible(self.message_title):
                return
            if xdotool("getactivewindow").stdout.strip() != wid:
                xdotool("windowactivate", wid)
                time.sleep(0.3)
            xdotool("key", key)
            # Longer each time: a loaded machine is slow to close the dialog.
            deadline = time.monotonic() + 2 + attempt
            while time.monotonic() < deadline:
                if wid not in visible(self.finder_title) or visible(self.message_title):
                    return
                time.sleep(0.1)
        active = xdotool("getactivewindow").stdout.strip()
        named = xdotool("getwindowname", active).stdout.strip() if active else ""
        self.stop()
        fail("the finder dialog stayed after %s (%s run; the active window: %s %r):\n%s"
             % (key, self.name, active or "none", named, self.output()))

    def result(self, seconds=120):
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.stop()
            fail("FreeCAD did not finish (%s):\n%s" % (self.name, self.output()))
        out = self.output()
        if "Traceback" in out or "Exception while processing" in out:
            fail("FreeCAD reported an error:\n" + out)
        if not os.path.exists(self.out):
            fail("the probe did not run:\n" + out)
        with open(self.out, encoding="utf-8") as f:
            return json.load(f)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def check(condition, message, got):
    if not condition:
        fail("%s: %r" % (message, got))


def close_message_box(run):
    """The macro's message box, found by its title and closed as a user would."""
    wid = wait_for(run.message_title, 60, run.proc)
    if not wid:
        # A Return pressed while the dialog was closing can land on the box and
        # close it before it is seen here; FreeCAD's own record of its boxes
        # then tells whether it was shown.
        probe = {}
        if run.proc.poll() is not None and os.path.exists(run.out):
            with open(run.out, encoding="utf-8") as f:
                probe = json.load(f)
        title = run.message_title.strip("^$")
        check(any(b.startswith(title + "|") for b in probe.get("boxes", [])),
              "no message box %s appeared" % run.message_title, (probe, run.output()))
        return
    for _ in range(20):
        if wid not in visible(run.message_title):
            return
        xdotool("windowactivate", "--sync", wid)
        xdotool("key", "--window", wid, "Return")
        time.sleep(0.5)
    run.stop()
    fail("the message box stayed open")


def real_dialog(work, env, macro, root, dxf, dwg, ini):
    # A single hit on a Chinese-named DXF: a new document with the drawing's shapes.
    write_settings(ini, {"Dwgpath": root + "\\r\\n", "openwhileone": "1", "olddwgname": "平面"})
    run = FreeCADRun(work, env, macro, "dxf")
    wid = run.finder()
    # The focus starts in the search text; four steps back (the disabled open
    # button is skipped) is the extension box, whose text a Tab selects.
    xdotool("key", "--delay", "100", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab")
    xdotool("type", "--delay", "50", "dxf")
    xdotool("key", "--delay", "100", "Tab", "Tab", "Tab", "Tab")
    run.press_until_gone(wid, "Return")
    got = run.result()
    docs = got["documents"]
    check(len(docs) == 1 and docs[0]["label"] == "总平面图" and not docs[0]["file"],
          "after the DXF hit FreeCAD holds", docs)
    check(docs[0]["shapes"] >= 1 and docs[0]["edges"] >= 1, "the imported document holds no shapes", docs)
    check("总平面图.dxf" in got["status"], "the status bar does not name the drawing", got["status"])

    # A DWG hit with no converter in FreeCAD: a message box, no traceback, no document.
    write_settings(ini, {"Dwgpath": root + "\\r\\n", "openwhileone": "1", "olddwgname": "机座"})
    run = FreeCADRun(work, env, macro, "dwg")
    wid = run.finder()
    run.press_until_gone(wid, "Return")
    close_message_box(run)
    got = run.result()
    check(not got["documents"], "after the DWG hit without a converter FreeCAD holds", got)
    check(got["boxes"] and got["boxes"][0].startswith("打开图形|打开 DWG 图形需要 DWG 转换器"),
          "the message for a DWG without a converter", got)

    # The same in FreeCAD set to English: the dialog and the message in English.
    run = FreeCADRun(work, env, macro, "dwg-en", language="English")
    wid = run.finder()
    run.press_until_gone(wid, "Return")
    close_message_box(run)
    got = run.result()
    check(got["locale"] == "English", "FreeCAD's language", got)
    check(not got["documents"], "after the DWG hit without a converter (English) FreeCAD holds", got)
    check(got["boxes"] and got["boxes"][0].startswith("Open Drawing|Opening a DWG drawing needs a DWG converter"),
          "the English message for a DWG without a converter", got)

    # Esc: FreeCAD as it was. (No search text: a stray key cannot open anything.)
    write_settings(ini, {"Dwgpath": root + "\r\n", "openwhileone": "0", "olddwgname": ""})
    run = FreeCADRun(work, env, macro, "esc")
    wid = run.finder()
    run.press_until_gone(wid, "Escape")
    got = run.result()
    check(not got["documents"] and not got["status"], "after Esc FreeCAD holds", got)
    check(not visible(MESSAGE), "a message box after Esc", visible(MESSAGE))
    print("PASS: the real dialog in FreeCAD: DXF imported (%d shapes), DWG without converter in Chinese "
          "and English, Esc"
          % docs[0]["shapes"])


def scripted(work, env, macro, stub, root, dxf, dwg):
    fcstd = os.path.join(root, "模型.FCStd")
    odd = os.fsencode(root) + b"\xb9\xa4\xb3\xcc.dxf"  # 工程 in GBK
    shutil.copy(dxf, odd)
    text = os.path.join(root, "说明.txt")
    with open(text, "w") as f:
        f.write("not a drawing\n")

    def result(path, read_only):
        raw = (path if isinstance(path, bytes) else path.encode()) + b"\r\n" + (b"True" if read_only else b"False")
        return raw.hex()

    cases = [
        {"name": "dxf read-only", "result": result(dxf, True)},
        {"name": "fcstd", "result": result(fcstd, False)},
        {"name": "fcstd read-only", "result": result(fcstd, True)},
        {"name": "name not UTF-8", "result": result(odd, False)},
        {"name": "other type", "result": result(text, False)},
        {"name": "missing file", "result": result(os.path.join(root, "没有.dxf"), False)},
        {"name": "converter not found", "result": result(dwg, False), "converter": "/nonexistent/dwg2dxf"},
        {"name": "esc", "result": result(b"", False)},
    ]
    with open(os.path.join(work, "cases.json"), "w", encoding="utf-8") as f:
        json.dump(cases, f)
    driver = os.path.join(work, "driver.FCMacro")
    with open(driver, "w", encoding="utf-8") as f:
        f.write(DRIVER)
    env = dict(env, KESTRUNE_LIB=stub, KESTRUNE_STUB_RESULT=os.path.join(work, "stub.result"),
               KESTRUNE_WORK=work, KESTRUNE_MACRO=macro, KESTRUNE_FCSTD=fcstd)
    log = os.path.join(work, "cases.log")
    with open(log, "wb") as out:
        proc = subprocess.Popen(["freecad", driver], env=env, stdout=out, stderr=subprocess.STDOUT, cwd=work)
    try:
        proc.wait(timeout=180)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    with open(log, "rb") as f:
        output = f.read().decode(errors="replace")
    check("Exception while processing" not in output and "Traceback" not in output,
          "FreeCAD reported an error", output)
    check(os.path.exists(os.path.join(work, "cases.out.json")), "the driver did not finish", output)
    with open(os.path.join(work, "cases.out.json"), encoding="utf-8") as f:
        got = json.load(f)

    def one_doc(name, label, file, shapes):
        r = got[name]
        docs = r["documents"]
        check(not r["error"] and not r["boxes"], name + ": an error or a message", r)
        check(len(docs) == 1 and docs[0]["label"] == label and docs[0]["file"] == file
              and docs[0]["shapes"] >= shapes and docs[0]["active"], name + ": the documents", r)
        return r

    r = one_doc("dxf read-only", "总平面图（只读）", "", 1)
    check("只读" in r["status"] and "总平面图.dxf" in r["status"], "dxf read-only: the status bar", r)
    one_doc("fcstd", "模型", fcstd, 1)
    r = one_doc("fcstd read-only", "模型（只读）", "", 1)
    check("只读" in r["status"], "fcstd read-only: the status bar", r)
    one_doc("name not UTF-8", "工程", "", 1)
    for name, words in (("other type", "不能打开"), ("missing file", "找不到文件"),
                        ("converter not found", "/nonexistent/dwg2dxf")):
        r = got[name]
        check(not r["documents"] and not r["error"] and len(r["boxes"]) == 1
              and r["boxes"][0].startswith("打开图形|") and words in r["boxes"][0], name, r)
    r = got["esc"]
    check(not r["documents"] and not r["boxes"] and not r["error"] and not r["status"], "esc", r)
    check(got.pop("fcstd unchanged"), "the FCStd file changed", fcstd)
    check(sorted(os.listdir(root)) == sorted(["总图", "其他.dxf", "模型.FCStd", os.fsdecode(odd[len(os.fsencode(root)):]),
                                               "说明.txt"]), "files appeared in the root", os.listdir(root))
    print("PASS: the macro's other ways in FreeCAD: %s" % ", ".join(got))


def no_key_repeat():
    """Key repeat off on this display: on a busy machine a key held between
    xdotool's press and release repeats into the next window (the macro's
    message box, or the next showing of the dialog)."""
    import ctypes
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XAutoRepeatOff.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    x11.XAutoRepeatOff(dpy)
    x11.XCloseDisplay(dpy)


def inner(macro, module_dir, stub):
    no_key_repeat()
    work = tempfile.mkdtemp(prefix="kestrune-freecad-")
    wm = subprocess.Popen(["jwm"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        env = dict(os.environ)
        for name in ("config", "data", "home", "xdg", "tmp"):
            os.makedirs(os.path.join(work, name))
        env.pop("XDG_DATA_HOME", None)  # FreeCAD's macro folder below HOME
        env.pop("KESTRUNE_LIB", None)
        env.update(XDG_CONFIG_HOME=os.path.join(work, "config"), XDG_CONFIG_DIRS=os.path.join(work, "xdg"),
                   HOME=os.path.join(work, "home"), KESTRUNE_COMPONENT_DIR=os.path.join(work, "data"),
                   QTWEBENGINE_DISABLE_SANDBOX="1",
                   TMPDIR=os.path.join(work, "tmp"))  # FreeCAD leaves a scratch folder there on every start
        # FreeCAD clears PYTHONPATH; its macro folder is on its module path.
        macros = os.path.join(work, "home", ".local", "share", "FreeCAD", "Macro")
        os.makedirs(macros)
        os.symlink(os.path.join(module_dir, "kestrune"), os.path.join(macros, "kestrune"))

        root = os.path.join(work, "图纸库") + "/"
        os.makedirs(os.path.join(root, "总图"))
        dxf = os.path.join(root, "总图", "总平面图.dxf")
        dwg = os.path.join(root, "总图", "机座零件.dwg")
        if os.path.isdir(DRAWINGS):
            shutil.copy(os.path.join(DRAWINGS, "sample_2000.dxf"), dxf)
            shutil.copy(os.path.join(DRAWINGS, "sample_2000.dwg"), dwg)
        else:
            print("NOTE: %s is missing; using a small DXF written here" % DRAWINGS)
            with open(dxf, "w", encoding="ascii") as f:
                f.write(SMALL_DXF)
            with open(dwg, "wb") as f:
                f.write(b"AC1015" + bytes(200))
        shutil.copy(dxf, os.path.join(root, "其他.dxf"))
        before = {p: digest(p) for p in (dxf, dwg)}
        converters = [c for c in ("dwg2dxf", "dwg2dwg", "/usr/bin/ODAFileConverter") if shutil.which(c)]
        check(not converters, "this test needs a machine without a DWG converter", converters)

        real_dialog(work, env, macro, root, dxf, dwg, os.path.join(work, "config", "Tiberlane.ini"))
        scripted(work, env, macro, stub, root, dxf, dwg)
        check(before == {p: digest(p) for p in before}, "a chosen drawing changed", before)
    finally:
        wm.kill()
        wm.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--inner":
        inner(*sys.argv[2:5])
        return
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    if not shutil.which("freecad"):
        print("SKIP: FreeCAD is not installed (scripts/deps installs it)")
        sys.exit(SKIP)
    missing = missing_tools("xvfb-run", "xdotool", "jwm")
    if missing:
        fail("%s not installed (scripts/deps installs them)" % " and ".join(missing))
    rerun_under_xvfb(__file__, [os.path.abspath(arg) for arg in sys.argv[1:4]], 400, "the FreeCAD run")


if __name__ == "__main__":
    main()
