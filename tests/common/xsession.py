"""What the end-to-end scripts share: failing and skipping the ctest way,
xdotool, the settings file, a private home, and a run under a fresh Xvfb.

The scripts import it by a path next to their own, as ctest runs them with
`python3 script ...`, not as a package.
"""
import os
import shutil
import subprocess
import sys
import time

TITLE = "查找图形"
SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests


def fail(message):
    """Ends the script as a failed test; flushed first, as output can sit
    behind a killed child's in ctest's log otherwise."""
    print("FAIL: " + message, flush=True)
    sys.exit(1)


def skip_unless_installed(*tools):
    """A machine without the X tools skips the test instead of failing it."""
    missing = missing_tools(*tools)
    if missing:
        print("SKIP: %s not installed (scripts/deps installs them)" % " and ".join(missing))
        sys.exit(SKIP)


def missing_tools(*tools):
    return [tool for tool in tools if not shutil.which(tool)]


def run(*args, env=None, timeout=10):
    """A command whose output is read, never waited on for ever; a failing
    command is for the caller to judge."""
    return subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=env, check=False)


def xdotool(*args, env=None, timeout=10):
    return run("xdotool", *args, env=env, timeout=timeout)


def find_window(name, env=None, timeout=20):
    """The first window named `name` once it exists (None if it never
    does), and xdotool's complaint to show when it did not."""
    found = xdotool("search", "--sync", "--name", name, env=env, timeout=timeout)
    ids = found.stdout.split()
    return (ids[0] if ids else None), found.stderr


def read_settings(path):
    """The settings file's keys and values as stored, without its section."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if "=" in line and not line.startswith("["):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def write_settings(path, values):
    """A settings file as the program writes it: one section, `key=value`."""
    with open(path, "w", encoding="utf-8") as f:
        f.write("[saveDwgpath]\n")
        for key, value in values.items():
            f.write(f"{key}={value}\n")


def private_env(work, base):
    """`base` with config, data, home and component folders of its own under
    `work`, so a run never reads or changes the user's settings and sets; the
    dialog in Chinese whatever the machine's languages (unless `base` says)."""
    folders = {}
    for name in ("config", "data", "home", "component"):
        folders[name] = os.path.join(work, name)
        os.makedirs(folders[name])
    env = dict({"KESTRUNE_LANG": "zh"}, **base)
    env.update(XDG_CONFIG_HOME=folders["config"], XDG_DATA_HOME=folders["data"], HOME=folders["home"],
               KESTRUNE_COMPONENT_DIR=folders["component"])
    return env


def settings_file(env):
    return os.path.join(env["XDG_CONFIG_HOME"], "Tiberlane.ini")


def start_dialog(binary, command, env):
    """Starts `kestrune command` and waits for its window; returns the
    process and the window, focused and ready for keys."""
    proc = subprocess.Popen([binary, command], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    window, why = find_window(TITLE, timeout=20)
    if not window:
        proc.kill()
        fail("the window '%s' did not appear: %s" % (TITLE, why))
    # No window manager under a bare Xvfb: focus directly.
    xdotool("windowfocus", "--sync", window)
    # The first activation selects the search text; let it run first.
    time.sleep(0.5)
    return proc, window


def type_search_text(text):
    xdotool("key", "ctrl+a")
    xdotool("type", "--delay", "20", text)


def press_until_exit(proc, key, what, repeat=True):
    """Presses `key` until the process ends (a press before the folder list
    is ready does nothing); returns its output and error output."""
    deadline = time.monotonic() + 20
    while proc.poll() is None and time.monotonic() < deadline:
        xdotool("key", key)
        if not repeat:
            break
        try:
            proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            pass
    try:
        return proc.communicate(timeout=max(1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("%s did not end after %s" % (what, key))


def rerun_under_xvfb(script, args, timeout, what):
    """Runs `script --inner args` on an Xvfb of its own (xvfb-run -a takes a
    free display, so runs side by side never share a screen) and exits with
    its code."""
    cmd = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", sys.executable, os.path.abspath(script),
           "--inner", *args]
    try:
        sys.exit(subprocess.run(cmd, timeout=timeout, check=False).returncode)
    except subprocess.TimeoutExpired:
        fail("%s took longer than %d s" % (what, timeout))


def main_on_own_display(script, usage, inner):
    """A one-argument script's entry: re-runs itself with --inner under
    xvfb-run, skipping where the X tools are missing; with --inner it is on
    that display and runs `inner` on the argument."""
    if len(sys.argv) >= 3 and sys.argv[1] == "--inner":
        inner(sys.argv[2])
        return
    if len(sys.argv) != 2:
        print(usage)
        sys.exit(2)
    skip_unless_installed("xvfb-run", "xdotool")
    rerun_under_xvfb(script, sys.argv[1:2], 100, "the end-to-end run")
