"""Updates of the real Linux binary run from its build folder: the stand-in publishes a signed
0.4.7 in the download folder, as it does for the Windows program, and the program, which is not
the installed package, fetches nothing and starts nothing. It says once why; a check the person
asks for answers with a dialog (answered with xdotool keys). The installed package's updates
through PackageKit are the package update tier's (scripts/package-update-test.sh); the signed
installers' flow is the Windows program's (tests/windows/e2e)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from harness import BINARY, PORT, ROOT, Program, ProgramTest, Standin, run, wait_for

sys.path.insert(0, os.path.join(ROOT, "standin"))
from release import make_release  # noqa: E402

SIGNING_KEY = os.environ.get("TALVEN_UPDATE_SIGNING_KEY", "")
QUESTION = r"^TALVEN 0\.4\.7 is ready\.$"


class ReleaseStandin(Standin):
    """The stand-in serving a download folder, with extra options."""

    def __init__(self, folder, *options):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "standin", "server.py"), "--port", str(PORT),
             "--download", folder, *options], stdout=subprocess.DEVNULL)
        wait_for(self._up, what="the stand-in service")


class UpdateUser(Program):
    """A user of the test; the program keeps its temporary files in the user's cache folder."""

    @property
    def temp(self):
        return os.path.join(self.home, ".cache")

    def env(self):
        env = super().env()
        env.pop("XDG_CACHE_HOME", None)
        return env

    def stderr_lines(self):
        try:
            with open(os.path.join(self.home, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class UpdateTest(ProgramTest):
    @classmethod
    def standin_options(cls):
        return []

    @classmethod
    def setUpClass(cls):
        if not (SIGNING_KEY and os.path.isfile(SIGNING_KEY)):
            raise AssertionError("TALVEN_UPDATE_SIGNING_KEY must name the private half of the key "
                                 "the build was configured with (scripts/update-test-key.sh)")
        cls.folder = tempfile.mkdtemp(prefix="talven-release-")
        cls.gate = os.path.join(tempfile.mkdtemp(prefix="talven-gate-"), "open")
        cls.standin = ReleaseStandin(cls.folder, *cls.standin_options())

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.folder, ignore_errors=True)
        shutil.rmtree(os.path.dirname(cls.gate), ignore_errors=True)

    def setUp(self):
        self.program = UpdateUser()
        self.addCleanup(self.program.cleanup)
        for name in os.listdir(self.folder):
            os.remove(os.path.join(self.folder, name))
        self.runs = os.path.join(self.program.home, "installer-runs.txt")

    def publish(self, version="0.4.7", name=None):
        return make_release(self.folder, version, SIGNING_KEY, self.runs, name)

    def installer_runs(self):
        try:
            with open(self.runs) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def dialogs(self, title):
        return run("xdotool", "search", "--onlyvisible", "--name", title, check=False).split()

    def answer(self, title, key):
        """Waits for the modal dialog titled `title` and presses `key` in it. Of several, the
        newest: only the top modal dialog takes input."""
        wid = wait_for(lambda: (self.dialogs(title) or [None])[-1], 60, what=f"the dialog {title}")
        # Keys go where the person's would: to the focused dialog, through the X server.
        run("xdotool", "windowactivate", "--sync", wid, check=False)
        run("xdotool", "windowfocus", "--sync", wid, check=False)
        run("xdotool", "key", "--clearmodifiers", key)
        wait_for(lambda: wid not in self.dialogs(title), what=f"the dialog {title} to close")
        return wid

    def install_lines(self):
        return [line for line in self.program.log_lines() if line.startswith("installing ")]


class UpdateFromABuildFolder(UpdateTest):
    def test_nothing_is_fetched_or_started_and_the_reason_is_logged_once(self):
        self.publish()
        self.program.start()
        reason = wait_for(lambda: next((l for l in self.program.log_lines()
                                        if l.startswith("updates come with the system's package")),
                                       None), 60, what="the reason")
        # The binary named, and the installed path it is not.
        self.assertIn(os.path.realpath(BINARY) + " is not /", reason)
        # Asked for twice: each manual check answers, and neither looks for an update.
        for _ in range(2):
            self.program.cdp.evaluate("void __SHELL__.core.invoke('check_updates')")
            self.answer("^Update check failed$", "Return")
        self.assertEqual(self.dialogs(QUESTION), [])
        paths = [r["path"] for r in self.standin.requests()]
        self.assertEqual([p for p in paths if p.startswith("/download/")], [])
        self.assertEqual(self.installer_runs(), [])
        self.assertEqual(sum(l.startswith("updates come with the system's package")
                             for l in self.program.log_lines()), 1)
        self.assertFalse(os.path.exists(os.path.join(self.program.temp, "talven-update")))
        self.assertIsNone(self.program.proc.poll())
