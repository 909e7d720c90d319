"""Finding the program's tray icon in icewm's notification area, and another X client that holds
a key combination."""
import subprocess
import sys
import textwrap

from harness import run, wait_for

# Grabs Ctrl+Shift+<key> on the root window the way another program would, then waits until it
# is killed; prints "grabbed" once the server has answered.
GRABBER = textwrap.dedent("""
    import ctypes, sys, time
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                           ctypes.c_int, ctypes.c_int, ctypes.c_int]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    d = x.XOpenDisplay(None)
    code = x.XKeysymToKeycode(d, x.XStringToKeysym(sys.argv[1].encode()))
    root = x.XDefaultRootWindow(d)
    for locks in (0, 2, 16, 18):  # none, Caps Lock, Num Lock, both
        x.XGrabKey(d, code, 4 | 1 | locks, root, 1, 1, 1)  # Control | Shift
    x.XSync(d, 0)
    print("grabbed", flush=True)
    time.sleep(3600)
""")


def hold_combination(test, key):
    """Another X client holds Ctrl+Shift+<key> for the rest of the test."""
    proc = subprocess.Popen([sys.executable, "-c", GRABBER, key], stdout=subprocess.PIPE, text=True)
    test.addCleanup(proc.wait, 10)
    test.addCleanup(proc.kill)
    test.assertEqual(proc.stdout.readline().strip(), "grabbed")
    return proc


def tray_icon(program):
    """The window of the program's icon docked in icewm's tray: an XEmbed client of icon size
    (Qt marks its other windows as XEmbed clients too)."""
    def find():
        for wid in run("xdotool", "search", "--pid", str(program.proc.pid), check=False).split():
            if "_XEMBED_INFO(" not in run("xprop", "-id", wid, "_XEMBED_INFO", check=False):
                continue
            x, y, w, h = geometry(wid)
            if 0 < w <= 64 and 0 < h <= 64 and x > 0 and y > 0:
                return wid
        return None
    return wait_for(find, 30, what="the tray icon")


def geometry(wid):
    out = run("xdotool", "getwindowgeometry", "--shell", wid, check=False)
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    try:
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])
    except (KeyError, ValueError):
        return 0, 0, 0, 0


def icon_centre(wid):
    x, y, w, h = geometry(wid)
    return x + w // 2, y + h // 2


def click_icon(program, button):
    x, y = icon_centre(tray_icon(program))
    run("xdotool", "mousemove", str(x), str(y), "click", str(button))


def visible_windows(program):
    return run("xdotool", "search", "--onlyvisible", "--pid", str(program.proc.pid), check=False).split()


def open_menu(program):
    """Right-clicks the icon and waits for the menu's popup window."""
    before = set(visible_windows(program))
    click_icon(program, 3)
    return wait_for(lambda: set(visible_windows(program)) - before, what="the tray menu")
