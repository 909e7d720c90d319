#!/usr/bin/env python3
"""The Windows program end to end: the real talven.exe under wine, against the stand-in WebView2
runtime (tests/windows/webview2_standin), which logs every call the program makes and raises the
page's side of things from command files, and against the bundled stand-in service.

Run from scripts/windows-test.sh (display, window manager and sound server up, WINEPREFIX set);
alone: `python3 tests/windows/e2e/run.py [-v] [Case.test_name]`. Exits 0 with the reason when
talven.exe is not built."""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
BUILD = os.environ.get("TALVEN_WINDOWS_BUILD", os.path.join(ROOT, "build", "windows"))
TESTS = os.path.join(BUILD, "tests", "windows")
STANDIN_RUNTIME = os.path.join(TESTS, "webview2-standin")
HELPER = os.path.join(TESTS, "window_helper.exe")
ZOOM = os.path.join(TESTS, "Zoom.exe")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import ORIGIN, Standin, wait_for  # noqa: E402

PROMPT_PREFIX = "http://talven-local.localhost/prompt.html?"
BROWSER_ARGS = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"
AUTOPLAY_ARG = " --autoplay-policy=no-user-gesture-required"
# Where the runtime's installer registers itself; the "missing runtime" case needs it absent.
RUNTIME_KEY = r"HKLM\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
START_TIMEOUT = 90


def find_binary():
    given = os.environ.get("TALVEN_WINDOWS_BINARY")
    if given:
        return given if os.path.exists(given) else None
    # Not a recursive search: build/windows/wine holds the prefix, whose drive Z: is all of /.
    for candidate in (os.path.join(BUILD, "talven.exe"), os.path.join(BUILD, "src", "talven.exe")):
        if os.path.exists(candidate):
            return candidate
    return None


BINARY = find_binary()


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"set\(talven_version ([0-9.]+)\)", f.read()).group(1)


def windows_path(path):
    """The path as a Windows program sees it: wine maps / to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unescape(text):
    """Undoes the stand-in log's escaping of control characters and the backslash."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x" and i + 3 < len(text):
                out.append(chr(int(text[i + 2:i + 4], 16)))
                i += 4
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def run(*cmd, check=False, timeout=60, env=None):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=check, env=env)


def wine_env():
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(BUILD, "wine"))
    env["WINEDEBUG"] = "-all"
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=d")
    return env


def wine_user_folder():
    """drive_c/users/<user> of the prefix: the one that is not Public."""
    users = [p for p in glob.glob(os.path.join(wine_env()["WINEPREFIX"], "drive_c", "users", "*"))
             if os.path.basename(p).lower() != "public"]
    return users[0] if users else None


def page_script_start(name):
    """A page script's first 60 characters as the stand-in logs the start of a script."""
    with open(os.path.join(ROOT, "pages", name), encoding="utf-8") as f:
        start = f.read(60)
    return start.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


class StandinLog:
    """The stand-in runtime's log: one call per line, `<what> id=<window> <details>`."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def wait(self, predicate, what, timeout=30):
        """The first line for which `predicate` holds, waiting for it."""
        def found():
            return next((l for l in self.lines() if predicate(l)), None)
        return wait_for(found, timeout, what=what)

    def controllers(self):
        """Window number -> the title of its parent window when the controller was made."""
        out = {}
        for line in self.lines():
            m = re.match(r'controller window="(.*)" id=(\d+)$', line)
            if m:
                out[int(m.group(2))] = unescape(m.group(1))
        return out

    def of(self, verb, window):
        prefix = f"{verb} id={window} "
        return [l[len(prefix):] for l in self.lines() if l.startswith(prefix) or l == prefix.strip()]


class Program:
    """talven.exe under wine as one user of the prefix, with its own stand-in log and commands."""

    def __init__(self, runtime_folder=STANDIN_RUNTIME):
        self.extra_env = {}
        self.scratch = tempfile.mkdtemp(prefix="talven-win-e2e-")
        self.control = os.path.join(self.scratch, "control")
        os.makedirs(self.control)
        self.log = StandinLog(os.path.join(self.scratch, "standin.log"))
        self.stderr_path = os.path.join(self.scratch, "stderr.txt")
        self.runtime_folder = runtime_folder
        self.procs = []
        self.proc = None
        self.commands = 0

    def env(self):
        env = wine_env()
        env.update({
            "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER": windows_path(self.runtime_folder),
            "TALVEN_STANDIN_LOG": windows_path(self.log.path),
            "TALVEN_STANDIN_CONTROL": windows_path(self.control),
            "LANG": "C.UTF-8",
        })
        env.update(self.extra_env)
        return env

    def start(self, *args):
        with open(self.stderr_path, "ab") as stderr:
            self.proc = subprocess.Popen(["wine", BINARY, *args], env=self.env(),
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        self.procs.append(self.proc)
        return self

    def spawn(self, *cmd):
        proc = subprocess.Popen(["wine", *cmd], env=self.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.procs.append(proc)
        return proc

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def main_window(self, timeout=START_TIMEOUT):
        """The main window's number, once its service page has loaded."""
        def loaded():
            for window, title in self.log.controllers().items():
                if title == "TALVEN" and any(u.startswith(ORIGIN) for u in self.log.of("navigated", window)):
                    return window
            return None
        return wait_for(loaded, timeout, what="the main window's service page")

    def command(self, text):
        """Hands the stand-in one command; written under another name first, so it is never
        read half-written."""
        self.commands += 1
        name = os.path.join(self.control, f"{self.commands:06d}")
        with open(name + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.rename(name + ".tmp", name + ".cmd")

    def replies(self, window):
        """The page API replies posted to a window, by request id."""
        out = {}
        for verb in ("post-string", "post-json"):
            for text in self.log.of(verb, window):
                try:
                    message = json.loads(unescape(text))
                except ValueError:
                    continue
                if isinstance(message, dict) and message.get("kind") == "reply":
                    out[message.get("id")] = message
        return out

    def program_log(self):
        """The program's own diagnostic log under the prefix's local application data."""
        user = wine_user_folder()
        if not user:
            return []
        local = os.path.join(user, "AppData", "Local")
        for depth in range(1, 5):
            for path in glob.glob(os.path.join(local, *["*"] * depth, "talven.log")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    return f.read().splitlines()
        return []

    def cleanup(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait(10)
        # Whatever the program left in the prefix (it may have started helpers of its own).
        run("wineserver", "-k", env=wine_env())
        # Until the server has gone, a new program of the prefix would join the ending session.
        run("wineserver", "-w", env=wine_env())
        shutil.rmtree(self.scratch, ignore_errors=True)


def fresh_user_state():
    """A first start: none of the program's folders in the prefix's user profile."""
    user = wine_user_folder()
    if not user:
        return
    for base in ("AppData/Local", "AppData/Roaming"):
        for path in glob.glob(os.path.join(user, base, "*")):
            if "talven" in os.path.basename(path).lower():
                shutil.rmtree(path, ignore_errors=True)


class WindowsProgramTest(unittest.TestCase):
    standin = None

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        fresh_user_state()
        self.program = Program()
        self.addCleanup(self.program.cleanup)


class StartUp(WindowsProgramTest):
    def test_start_up_order(self):
        p = self.program.start()
        main = p.main_window()
        lines = p.log.lines()
        env_line = next(l for l in lines if l.startswith("environment "))
        m = re.match(r"environment folder=(.*) language=(.*) args=(.*)$", env_line)
        self.assertIsNotNone(m, env_line)
        self.assertIn(unescape(m.group(3)), (BROWSER_ARGS, BROWSER_ARGS + AUTOPLAY_ARG))
        folder = unescape(m.group(1)).lower()
        user = os.path.basename(wine_user_folder()).lower()
        self.assertTrue(folder.startswith(f"c:\\users\\{user}\\appdata\\local\\"), folder)

        mine = [l for l in lines if re.search(rf"^\S+ id={main}( |$)", l)]
        navigations = [l for l in mine if l.startswith("navigate ")]
        self.assertEqual(navigations[0], f"navigate id={main} about:blank")
        service = next(i for i, l in enumerate(mine) if l.startswith(f"navigate id={main} {ORIGIN}"))
        first = mine.index(navigations[0])
        agents = [i for i, l in enumerate(mine) if l.startswith("user-agent ")]
        self.assertTrue(agents, "no user agent set")
        self.assertTrue(mine[agents[-1]].endswith(f" TALVENDesktop/{version()}"), mine[agents[-1]])
        self.assertLess(agents[-1], service)
        # The page API exactly as pages/shell.js, and the bridge from pages/bridge.js (with the
        # program's settings around it), both in place before the first document.
        early = [l for l in mine[:first] if l.startswith("script ")]
        shell, bridge = (page_script_start(name) for name in ("shell.js", "bridge.js"))
        shell_size = os.path.getsize(os.path.join(ROOT, "pages", "shell.js"))
        self.assertIn(f"script id={main} {shell_size} {shell}", early)
        self.assertTrue([l for l in early if l.endswith(" " + bridge)], early)

    def test_a_page_command_gets_its_reply_and_a_stranger_none(self):
        p = self.program.start()
        main = p.main_window()
        request = '{"id":%d,"op":"invoke","command":"app_version","args":{}}'
        p.command(f"message {main} {ORIGIN}/ string " + request % 7)
        reply = wait_for(lambda: p.replies(main).get(7), what="the reply to request 7")
        self.assertEqual((reply["ok"], reply["value"]), (True, version()))
        # Messages are handled in order: once the service's request 9 has its reply, the
        # stranger's request 8 before it has had its chance.
        p.command(f"message {main} https://stranger.example/ string " + request % 8)
        p.command(f"message {main} {ORIGIN}/ string " + request % 9)
        wait_for(lambda: p.replies(main).get(9), what="the reply to request 9")
        stranger = p.replies(main).get(8)
        self.assertFalse(stranger and stranger.get("ok"), stranger)
        self.assertIsNone(p.proc.poll())

    def test_malformed_page_messages_get_errors_and_the_program_lives(self):
        p = self.program.start()
        main = p.main_window()
        messages = [
            '{"id":101,"op":"window","action":5}',
            '{"id":102,"op":"window"}',
            '{"id":103,"op":"invoke","command":5,"args":"x"}',
            '{"id":104,"op":"invoke","command":"no_such_command","args":{}}',
            '{"id":105,"op":7}',
            '{"id":106,"op":"listen","event":{}}',
            '{"id":107,"op":"invoke","command":"' + "x" * 1_200_000 + '"}',
            '{"op":"invoke","command":"app_version"}',
            "not json at all",
            "[" * 100000 + "]" * 100000,
            '{"id":"\\u0000\\ud800","op":"invoke"}',
        ]
        for m in messages:
            p.command(f"message {main} {ORIGIN}/ string {m}")
        p.command(f'message {main} {ORIGIN}/ string {{"id":108,"op":"invoke","command":"app_version"}}')
        replies = wait_for(lambda: (lambda r: r if 108 in r else None)(p.replies(main)), 60,
                           what="the last reply")
        for i in range(101, 108):
            self.assertIn(i, replies)
            self.assertFalse(replies[i]["ok"], replies[i])
        self.assertEqual(replies[107]["error"], "invalid message: too large")
        self.assertEqual(replies[108]["value"], version())
        self.assertIsNone(p.proc.poll())


class SecondStart(WindowsProgramTest):
    def test_a_second_start_hands_its_link_over(self):
        p = self.program.start()
        main = p.main_window()
        token = "b" * 24
        second = run("wine", BINARY, f"talven://signin?token={token}", env=p.env(), timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        p.log.wait(lambda l: l.startswith(f"navigate id={main} {ORIGIN}/auth/verify"),
                   "the first instance's sign-in navigation")
        self.assertIsNone(p.proc.poll())


class Background(WindowsProgramTest):
    def test_a_background_start_shows_no_main_window_until_asked(self):
        p = self.program.start("--background")
        main = p.main_window()  # its service page has loaded
        wait_for(lambda: "started in the background" in [l[10:] for l in p.program_log()], 30,
                 what='"started in the background" in the program log')
        self.assertEqual(x_windows("--onlyvisible", "--name", "^TALVEN$"), [])
        self.assertNotIn("1", p.log.of("visible", main))
        # A later start without arguments shows it: the checks above would have seen it.
        second = run("wine", BINARY, env=p.env(), timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: x_windows("--onlyvisible", "--name", "^TALVEN$"), 30,
                 what="the main window shown")
        wait_for(lambda: "1" in p.log.of("visible", main), 10, what="its webview visible")


class CraftedLink(WindowsProgramTest):
    def test_a_link_with_a_quote_of_its_own_adds_no_option(self):
        # The registered command "talven.exe" "%1" with the link talven://signin?token=<t>" --quit "
        # filled in: the link's quote ends the argument, so --quit comes as an option of its own.
        token = "c" * 24
        p = self.program.start(f"talven://signin?token={token}", "--quit", "")
        main = p.main_window()
        p.log.wait(lambda l: l.startswith(f"navigate id={main} {ORIGIN}/auth/verify?via=app#token={token}"),
                   "the sign-in navigation")
        self.assertIsNone(p.proc.poll())


class CallPrompt(WindowsProgramTest):
    def test_a_meeting_window_brings_the_prompt(self):
        p = self.program.start()
        main = p.main_window()
        p.spawn(ZOOM)
        line = p.log.wait(lambda l: l.startswith("navigate id=") and f" {PROMPT_PREFIX}" in l,
                          "the prompt's navigation", timeout=60)
        window = int(re.match(r"navigate id=(\d+) ", line).group(1))
        self.assertNotEqual(window, main)
        self.assertIn(window, p.log.controllers())
        served = p.log.wait(lambda l: l.startswith(f"resource id={window} {PROMPT_PREFIX}"),
                            "the prompt page served")
        m = re.search(r" status=(\d+) type=(.*) csp=(.*) bytes=(\d+)$", served)
        self.assertIsNotNone(m, served)
        self.assertEqual(m.group(1), "200")
        self.assertTrue(m.group(2).startswith("text/html"), served)
        self.assertNotEqual(m.group(3), "none")
        self.assertGreater(int(m.group(4)), 0)

    def test_an_app_recording_the_microphone_brings_the_prompt(self):
        """Zoom shown by Windows as using the microphone (its consent-store entry started and not
        stopped, written here as Windows writes it), with no window at all. The entry counts only
        while its executable runs, so the stand-in runs windowless from the entry's path (wine's
        Z: drive is the file system's root)."""
        key = (r"HKCU\Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager"
               r"\ConsentStore\microphone\NonPackaged\Z:" + ZOOM.replace("/", "#"))
        p = self.program.start()
        p.main_window()
        p.spawn(ZOOM, "--no-window")
        self.addCleanup(subprocess.run, ["wine", "reg", "delete", key, "/f"], env=p.env(),
                        capture_output=True)
        begun = time.monotonic()
        for name, value in (("LastUsedTimeStop", "0"), ("LastUsedTimeStart", "133500000000000000")):
            subprocess.run(["wine", "reg", "add", key, "/v", name, "/t", "REG_QWORD", "/d", value,
                            "/f"], env=p.env(), check=True, capture_output=True)
        p.log.wait(lambda l: l.startswith("navigate id=") and f" {PROMPT_PREFIX}app=zoom" in l,
                   "the Zoom prompt's navigation", timeout=30)
        # The 4 s poll is the backstop; the recorders' watch wakes the detector sooner.
        print(f"\nconsent entry to prompt: {(time.monotonic() - begun) * 1000:.0f} ms", flush=True)


def x_windows(*args):
    return run("xdotool", "search", *args).stdout.split()


class Overlay(WindowsProgramTest):
    def test_ctrl_shift_o_shows_the_overlay(self):
        p = self.program.start()
        p.main_window()
        shown = wait_for(lambda: x_windows("--onlyvisible", "--name", "^TALVEN$"), 30, what="the main X window")
        # wine sees keys only while one of its windows has the X focus, which icewm gives to a
        # clicked window; a click before the window manager has placed the window is lost, so it
        # is clicked until the focus is there.
        def focused():
            focus = run("xdotool", "getwindowfocus").stdout.strip()
            if focus and "talven.exe" in run("xprop", "-id", focus, "WM_CLASS").stdout:
                return True
            run("xdotool", "mousemove", "--window", shown[0], "600", "400", "click", "1")
            return False
        try:
            wait_for(focused, 10, step=0.5, what="the X focus in a window of the program")
        except AssertionError:
            focus = run("xdotool", "getwindowfocus").stdout.strip()
            self.skipTest("wine's hot keys need the X focus in a wine window, and it stayed in "
                          f"{run('xprop', '-id', focus, 'WM_NAME').stdout.strip()}")
        run("xdotool", "key", "ctrl+shift+o")

        def overlay_visible():
            for window, title in p.log.controllers().items():
                if "overlay" in title.lower() and "1" in p.log.of("visible", window)[-1:]:
                    return window
            return None
        window = wait_for(overlay_visible, 20, what="the overlay")
        self.assertIn(f"navigate id={window} {ORIGIN}/?overlay=1", p.log.lines())


def tray_icon_window():
    """The X window of the program's tray icon as wine docks it (the only tray icon of the
    prefix), waiting for it; None when wine shows none."""
    def icon():
        for wid in x_windows("--classname", "explorer"):
            g = run("xdotool", "getwindowgeometry", "--shell", wid).stdout
            values = dict(l.split("=", 1) for l in g.splitlines() if "=" in l)
            # Not the 1x1 windows wine keeps for itself (its IME window and such).
            if values and 8 <= int(values.get("WIDTH", 0)) <= 64 and 8 <= int(values.get("HEIGHT", 0)) <= 64:
                return wid
        return None
    try:
        return wait_for(icon, 20, what="wine's tray icon window")
    except AssertionError:
        return None


class Tray(WindowsProgramTest):
    def test_the_tray_menus_quit_ends_the_program(self):
        p = self.program.start()
        p.main_window()
        wid = tray_icon_window()
        if wid is None:
            self.skipTest("no tray icon window of wine's on the display (wine docks tray icons "
                          "only into an XEmbed tray of the window manager)")
        before = set(x_windows("--onlyvisible", "--classname", "talven"))
        run("xdotool", "mousemove", "--window", wid, "4", "4", "click", "3")
        menu = wait_for(lambda: set(x_windows("--onlyvisible", "--classname", "talven")) - before, 20,
                        what="the tray menu")
        # Its last item is Quit: the program ends as from the main window's close.
        g = run("xdotool", "getwindowgeometry", "--shell", next(iter(menu))).stdout
        values = dict(l.split("=", 1) for l in g.splitlines() if "=" in l)
        width, height = int(values["WIDTH"]), int(values["HEIGHT"])
        run("xdotool", "mousemove", "--window", next(iter(menu)), str(width // 2), str(height - 8), "click", "1")
        self.assertEqual(p.proc.wait(60), 0)
        wait_for(lambda: "exit" in [l[10:] for l in p.program_log()], 10,
                 what='the "exit" line in the program log')


class Closing(WindowsProgramTest):
    def test_closing_the_main_window_ends_the_program(self):
        p = self.program.start()
        p.main_window()
        wait_for(lambda: run("wine", HELPER, "close", "TALVEN", env=p.env()).returncode == 0, 30,
                 what="WM_CLOSE to the main window")
        self.assertEqual(p.proc.wait(60), 0)
        # Each line is "HH:MM:SSZ <message>".
        wait_for(lambda: "exit" in [l[10:] for l in p.program_log()], 10,
                 what='the "exit" line in the program log')


class MissingRuntime(WindowsProgramTest):
    def test_without_a_runtime_the_program_says_so_and_fails(self):
        if run("wine", "reg", "query", RUNTIME_KEY, env=wine_env()).returncode == 0:
            self.skipTest("the prefix has a WebView2 runtime registered")
        empty = tempfile.mkdtemp(prefix="talven-no-runtime-")
        self.addCleanup(shutil.rmtree, empty, True)
        p = self.program
        p.runtime_folder = empty
        p.start()
        outputs = []

        def press():
            try:
                r = run("wine", HELPER, "dialog", env=p.env(), timeout=20)
            except subprocess.TimeoutExpired:
                return p.proc.poll() is not None
            if r.returncode == 0:
                outputs.append(r.stdout)
                return True
            return p.proc.poll() is not None
        wait_for(press, 60, step=0.5, what="the message box")
        self.assertTrue(outputs, "the program ended without a message box: " + p.stderr())
        self.assertIn("WebView2 Runtime", outputs[0])
        self.assertNotEqual(p.proc.wait(60), 0)
        self.assertIn("TALVEN failed to start: ", p.stderr())


class MissingRuntimeAtSignIn(WindowsProgramTest):
    """The start at sign-in (--background) without a runtime: a notice from the tray in the
    person's language instead of a box, which opens the runtime's download page when clicked;
    the program ends when the notice is clicked or gone."""

    def setUp(self):
        super().setUp()
        if run("wine", "reg", "query", RUNTIME_KEY, env=wine_env()).returncode == 0:
            self.skipTest("the prefix has a WebView2 runtime registered")
        self.empty = tempfile.mkdtemp(prefix="talven-no-runtime-")
        self.addCleanup(shutil.rmtree, self.empty, True)
        # Wine hands web addresses to the first program of this list: here one that writes down
        # what it was given, instead of a browser on the test machine.
        self.opened = os.path.join(self.empty, "opened.txt")
        browser = os.path.join(self.program.scratch, "browser.sh")
        with open(browser, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{self.opened}.tmp" && mv "{self.opened}.tmp" "{self.opened}"\n')
        os.chmod(browser, 0o755)
        self.assertEqual(run("wine", "reg", "add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers",
                             "/d", browser, "/f", env=wine_env()).returncode, 0)
        self.addCleanup(run, "wine", "reg", "delete", r"HKCU\Software\Wine\WineBrowser", "/v",
                        "Browsers", "/f", env=wine_env())

    def notices(self, p):
        try:
            r = run("wine", HELPER, "notices", env=p.env(), timeout=30)
        except subprocess.TimeoutExpired:
            return None  # asked again
        return r.stdout if r.returncode == 0 else None

    def start_with_notice(self, text):
        """Starts the program quietly and waits for its notice on screen. Wine 8 sometimes shows
        no balloon for a docked icon that asked for one (seen after another program of the
        prefix has run; the icon itself is there). Its text is then not checked on screen; the
        rest of the test, the box that must not come, the click and the time-out, still is."""
        p = Program()
        self.addCleanup(p.cleanup)
        p.runtime_folder = self.empty
        p.start("--background")
        try:
            # The icon's own tooltip may show too, where the pointer rests.
            wait_for(lambda: text in (self.notices(p) or ""), 25, step=0.5, what="the notice")
        except AssertionError:
            print("wine showed no balloon this time: its text is not checked on screen",
                  file=sys.stderr)
        return p

    def test_a_quiet_start_without_a_runtime_gives_a_notice_not_a_box(self):
        cases = [
            # what ends the notice, the saved interface language, the notice's text
            ("icon-click", None, "Click here to download it."),
            ("notice-click", None,
             "TALVEN needs the Microsoft Edge WebView2 Runtime, which is not installed on this "
             "computer. Click here to download it."),
            ("notice-timeout", "de", "TALVEN braucht die Microsoft Edge WebView2 Runtime"),
        ]
        for end, lang, text in cases:
            with self.subTest(end):
                fresh_user_state()
                if os.path.exists(self.opened):
                    os.remove(self.opened)
                if lang:
                    folder = os.path.join(wine_user_folder(), "AppData", "Roaming",
                                          "app.talven.desktop")
                    os.makedirs(folder, exist_ok=True)
                    with open(os.path.join(folder, "preferences.json"), "w") as f:
                        json.dump({"uiLang": lang}, f)
                p = self.start_with_notice(text)
                self.assertIsNone(p.proc.poll())
                # No box beside it.
                self.assertEqual(run("wine", HELPER, "dialog", env=p.env(), timeout=30).returncode, 1)
                if end == "icon-click":
                    # A real click on the icon, as wine docks it into the window manager's tray.
                    wid = tray_icon_window()
                    if wid is None:
                        self.skipTest("no tray icon window of wine's on the display")
                    run("xdotool", "mousemove", "--window", wid, "4", "4", "click", "1")
                else:
                    # What the taskbar sends when the person clicks the notice, or when it goes
                    # (wine's own balloons report neither).
                    self.assertEqual(run("wine", HELPER, "tray", end, env=p.env()).returncode, 0)
                self.assertNotEqual(p.proc.wait(60), 0)
                self.assertIn("TALVEN failed to start: the Microsoft Edge WebView2 Runtime is missing",
                              p.stderr())
                if end != "notice-timeout":
                    wait_for(lambda: os.path.exists(self.opened), 60, what="the download page opened")
                    with open(self.opened) as f:
                        self.assertIn("https://developer.microsoft.com/microsoft-edge/webview2/",
                                      f.read())
                else:
                    # The address is handed over before the program ends: nothing is on its way.
                    self.assertFalse(os.path.exists(self.opened))


class PageRules(WindowsProgramTest):
    """The service window's rules as the webview raises their events."""

    def test_permissions_navigation_new_windows_and_process_failures(self):
        p = self.program.start()
        main = p.main_window()
        # Only the service gets the microphone and clipboard reading; nothing else, nobody else.
        cases = [
            (f"{ORIGIN}/", 1, "allow"),
            (f"{ORIGIN}/calls", 6, "allow"),
            (f"{ORIGIN}/", 2, "deny"),
            (f"{ORIGIN}/", 3, "deny"),
            (f"{ORIGIN}/", 4, "deny"),
            ("https://stranger.example/", 1, "deny"),
            ("not-a-url", 6, "deny"),
        ]
        for uri, kind, state in cases:
            before = len(p.log.of("permission", main))
            p.command(f"permission {main} {uri} {kind}")
            seen = wait_for(lambda: p.log.of("permission", main)[before:], 20,
                            what=f"the answer to permission {kind} for {uri}")
            self.assertEqual(seen[0], f"{kind} state={state}", uri)
        # A page's own navigation away from the service is refused (an http address is not
        # opened elsewhere either).
        p.command(f"navigate-page {main} http://stranger.example/ user")
        p.log.wait(lambda l: l == f"navigation-refused id={main} http://stranger.example/",
                   "the refused navigation")
        # A new window is always refused in the webview; one for the service that asks for the
        # overlay shows it.
        p.command(f"new-window {main} {ORIGIN}/?overlay 1")
        p.log.wait(lambda l: l == f"new-window id={main} {ORIGIN}/?overlay handled=1",
                   "the refused new window")
        wait_for(lambda: any("overlay" in t.lower() and p.log.of("visible", w)[-1:] == ["1"]
                             for w, t in p.log.controllers().items()), 20, what="the overlay")
        # A failed webview process is logged by its kind.
        p.command(f"process-failed {main} 1")
        wait_for(lambda: "WebView2 process failed: kind 1" in [l[10:] for l in p.program_log()],
                 20, what="the process failure in the program's log")
        self.assertIsNone(p.proc.poll())


class SlowWebview(WindowsProgramTest):
    def test_a_window_closed_while_its_webview_comes_ends_the_start_cleanly(self):
        p = self.program
        # The runtime takes 4 s to make the main window's webview; the window is closed meanwhile.
        p.extra_env["TALVEN_STANDIN_CONTROLLER_DELAY_MS"] = "4000"
        p.start()
        p.log.wait(lambda l: l.startswith("environment "), "the environment")
        wait_for(lambda: run("wine", HELPER, "close", "TALVEN", env=p.env()).returncode == 0, 10,
                 what="WM_CLOSE to the window being built")
        self.assertNotEqual(p.proc.wait(60), 0)
        err = p.stderr()
        self.assertIn('the window "main" was closed while it was being built', err)
        self.assertNotIn("page fault", err)


class RefusedWebview(WindowsProgramTest):
    def test_a_webview_that_cannot_be_made_ends_the_start(self):
        p = self.program
        p.extra_env["TALVEN_STANDIN_REFUSE_CONTROLLERS"] = "1"
        p.start()
        self.assertNotEqual(p.proc.wait(60), 0)
        self.assertIn('controller refused window="TALVEN"', p.log.lines())
        self.assertIn('TALVEN failed to start: ', p.stderr())
        self.assertIn('the webview of "main" could not be created', p.stderr())


def main():
    if BINARY is None:
        print(f"windows e2e: skipped, talven.exe is not built (looked in {BUILD})")
        return 0
    for needed in (os.path.join(STANDIN_RUNTIME, "EBWebView", "x64", "EmbeddedBrowserWebView.dll"), HELPER, ZOOM):
        if not os.path.exists(needed):
            print(f"windows e2e: skipped, {needed} is not built")
            return 0
    if not shutil.which("xdotool") or not os.environ.get("DISPLAY"):
        print("windows e2e: skipped, needs xdotool and the test display")
        return 0
    program = unittest.main(module=__name__, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
