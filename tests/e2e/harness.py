"""The real talven binary under the test display, the stand-in service, and ways to look at both
from outside: the DevTools protocol for page state, xdotool/xprop for windows, files on disk."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
from cdp import Cdp, CdpError, targets  # noqa: E402

BINARY = os.environ.get("TALVEN_BINARY", os.path.join(ROOT, "build", "ci", "talven"))
PORT = int(os.environ.get("TALVEN_E2E_PORT", "8765"))
ORIGIN = f"http://www.talven.localhost:{PORT}"
APP_ID = "app.talven.desktop"


def wait_for(predicate, timeout=20.0, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True).stdout


def descendants(pid):
    """Every process below `pid`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


class Standin:
    """The stand-in service, one per test process."""

    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "standin", "server.py"),
                                      "--port", str(PORT)], stdout=subprocess.DEVNULL)
        wait_for(self._up, what="the stand-in service")

    def _up(self):
        try:
            self.requests()
            return True
        except OSError:
            return False

    def requests(self, since=0):
        with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/__test/requests?since={since}", timeout=5) as r:
            return json.loads(r.read())

    def mark(self):
        return len(self.requests())

    def reports(self, since=0):
        return [json.loads(r["body"]) for r in self.requests(since)
                if r["method"] == "POST" and r["path"] == "/api/desktop/report"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Program:
    """One user of the program: a home folder that survives restarts, and the running process."""

    def __init__(self):
        self.home = tempfile.mkdtemp(prefix="talven-e2e-")
        self.opened = os.path.join(self.home, "opened.txt")
        self.proc = None
        self.cdp = None
        self.cdp_port = None

    # ---- files
    @property
    def log_dir(self):
        return os.path.join(self.home, ".local", "state", APP_ID, "logs")

    @property
    def prefs_file(self):
        return os.path.join(self.home, ".config", APP_ID, "preferences.json")

    def log_lines(self):
        try:
            with open(os.path.join(self.log_dir, "talven.log"), encoding="utf-8") as f:
                return [line[10:] for line in f.read().splitlines()]
        except FileNotFoundError:
            return []

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    # ---- process
    def env(self):
        env = dict(os.environ)
        env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "PATH": os.path.join(HERE, "bin") + os.pathsep + env.get("PATH", ""),
            "TALVEN_E2E_OPENED": self.opened,
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
            # A fake camera and microphone, so that permission answers are what the page sees.
            "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu --use-fake-device-for-media-stream",
            "QT_LOGGING_RULES": "qt.webenginecontext=false",
            "LANG": "C.UTF-8",
        })
        env.pop("LANGUAGE", None)
        env.pop("LC_ALL", None)
        env.pop("LC_MESSAGES", None)
        return env

    def spawn(self, *args):
        """Starts a process as this user, with a DevTools port of its own; returns both."""
        port = free_port()
        env = self.env()
        env["QTWEBENGINE_REMOTE_DEBUGGING"] = f"127.0.0.1:{port}"
        with open(os.path.join(self.home, "stderr.txt"), "a") as stderr:
            proc = subprocess.Popen([BINARY, *args], env=env, stdout=subprocess.DEVNULL, stderr=stderr)
        return proc, port

    def adopt(self, proc, cdp_port):
        """Makes a process started with `spawn` the one this user's checks look at."""
        self.proc, self.cdp_port = proc, cdp_port
        return self

    def start(self, *args, wait_page=True):
        self.started_at = time.monotonic()
        self.adopt(*self.spawn(*args))
        if wait_page:
            self.connect()
        return self

    def second_start(self, *args, timeout=20):
        """Starts another process as the same user; returns its exit code and run time."""
        begun = time.monotonic()
        p = subprocess.run([BINARY, *args], env=self.env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout)
        return p.returncode, time.monotonic() - begun

    def connect(self, url_prefix=ORIGIN, timeout=40):
        def page_target():
            try:
                for t in targets(self.cdp_port):
                    if t.get("type") == "page" and t.get("url", "").startswith(url_prefix):
                        return t
            except OSError:
                return None
            return None
        target = wait_for(page_target, timeout, what=f"a page at {url_prefix}")
        if self.cdp:
            self.cdp.close()
        self.cdp = Cdp(target["webSocketDebuggerUrl"])
        # The target may still show the document before the one it is loading.
        check = (f"location.href.startsWith({json.dumps(url_prefix)}) && "
                 "document.readyState === 'complete'")
        wait_for(lambda: self._safe_eval(check), timeout, what="the page to load")
        return self.cdp

    def _safe_eval(self, expression):
        try:
            return self.cdp.evaluate(expression)
        except CdpError:
            return False

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(10)

    def stop(self):
        if self.cdp:
            self.cdp.close()
            self.cdp = None
        self.kill()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)

    # ---- the main window as the window manager sees it
    def window(self):
        def find():
            out = run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN$", check=False).split()
            return out[0] if out else None
        return wait_for(find, what="the main window")

    def geometry(self, wid):
        out = run("xdotool", "getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def net_wm_state(self, wid):
        return run("xprop", "-id", wid, "_NET_WM_STATE", check=False)


class ProgramTest(unittest.TestCase):
    """A test with the stand-in service and one fresh user of the program."""

    standin = None

    @classmethod
    def setUpClass(cls):
        cls.standin = Standin()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        self.program = Program()
        self.addCleanup(self.program.cleanup)
