"""Signed self-updates on the real binary: the stand-in publishes 0.4.7 signed with the test
build's key, the program finds, downloads and verifies it, asks with a real modal dialog
(answered with xdotool keys), and the stand-in installer records how it was started."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import PORT, ROOT, Program, ProgramTest, Standin, run, wait_for

sys.path.insert(0, os.path.join(ROOT, "standin"))
from release import make_release  # noqa: E402

SIGNING_KEY = os.environ.get("TALVEN_UPDATE_SIGNING_KEY", "")
QUESTION = r"^TALVEN 0\.4\.7 is ready\.$"
LIMIT = 419_430_400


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


class UpdateAtStart(UpdateTest):
    def test_restart_now_runs_the_installer_with_force_run_and_exits(self):
        installer = self.publish()
        self.program.start(wait_page=False)
        wid = wait_for(lambda: (self.dialogs(QUESTION) or [None])[0], 60, what="the question")
        # A real modal dialog with both buttons, in front of the user.
        run("import", "-window", "root", os.path.join(self.program.home, "question.png"), check=False)
        self.assertIn("_NET_WM_STATE_MODAL", self.program.net_wm_state(wid))
        self.answer(QUESTION, "Return")  # the default button: "Restart now"
        self.assertEqual(self.program.wait_exit(20), 0)
        wait_for(self.installer_runs, what="the installer to run")
        self.assertEqual(self.installer_runs(), ["/S --force-run"])
        self.assertEqual(self.install_lines(), ["installing 0.4.7 (restart)"])
        # The verified file in the private temporary folder is what ran.
        saved = os.path.join(self.program.temp, "talven-update", os.path.basename(installer))
        with open(saved, "rb") as a, open(installer, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual([l for l in self.program.stderr_lines() if l.startswith("update")], [])

    def test_later_then_quit_installs_silently_on_quit(self):
        self.publish()
        self.program.start()
        self.answer(QUESTION, "Escape")  # "Later"
        self.assertEqual(self.installer_runs(), [])  # "Later" starts nothing by itself
        self.program.cdp.evaluate(
            "void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(20), 0)
        wait_for(self.installer_runs, what="the installer to run")
        self.assertEqual(self.installer_runs(), ["/S"])
        self.assertEqual(self.install_lines()[-1], "installing 0.4.7 (on quit)")

    def test_two_manual_checks_in_quick_succession_start_one_installer(self):
        self.program.start()  # nothing published: the automatic check fails quietly
        wait_for(lambda: "update check failed: HTTP status 404" in self.program.stderr_lines(),
                 what="the automatic check")
        self.publish()
        mark = self.standin.mark()
        self.program.cdp.evaluate("__SHELL__.core.invoke('check_updates'); "
                                  "void __SHELL__.core.invoke('check_updates')")
        # Each manual check says what it found, then the restart question comes, perhaps while
        # the other check's dialog is still open. Only the newest modal dialog takes keys, and
        # activating a window restacks it, so Return goes to each open dialog in turn (the
        # question first) until the program exits. Every question is answered "Restart now".
        tries = [0]

        def answered_until_exit():
            if self.program.proc.poll() is not None:
                return True
            for title in (QUESTION, "^Update found$"):
                wids = self.dialogs(title)
                if wids:
                    wid = wids[tries[0] % len(wids)]
                    tries[0] += 1
                    run("xdotool", "windowactivate", "--sync", wid, check=False)
                    run("xdotool", "windowfocus", "--sync", wid, check=False)
                    run("xdotool", "key", "--clearmodifiers", "Return")
                    break
            return False
        wait_for(answered_until_exit, 90, step=0.5, what="the program to exit")
        self.assertEqual(self.program.wait_exit(20), 0)
        wait_for(self.installer_runs, what="the installer to run")
        self.assertEqual(self.installer_runs(), ["/S --force-run"])
        self.assertEqual(self.install_lines(), ["installing 0.4.7 (restart)"])
        paths = [r["path"] for r in self.standin.requests(mark)]
        self.assertEqual(paths.count("/download/talven-0.4.7.run"), 1)  # one download
        # The second request joined the check the first one started: until that check's download
        # (which waits for "Update found" to be closed) the feed was fetched once. A Return that
        # reaches the page later may start a check of its own.
        before_download = paths[:paths.index("/download/talven-0.4.7.run")]
        self.assertEqual(before_download.count("/download/latest.yml"), 1)

    def test_an_installer_named_with_spaces_and_other_scripts_downloads_verifies_and_runs(self):
        name = "TALVEN Setup 0.4.7 \u00fcber.run"
        installer = self.publish(name=name)
        mark = self.standin.mark()
        self.program.start(wait_page=False)
        self.answer(QUESTION, "Return")  # "Restart now"
        self.assertEqual(self.program.wait_exit(20), 0)
        wait_for(self.installer_runs, what="the installer to run")
        self.assertEqual(self.installer_runs(), ["/S --force-run"])
        self.assertEqual(self.install_lines(), ["installing 0.4.7 (restart)"])
        saved = os.path.join(self.program.temp, "talven-update", name)
        with open(saved, "rb") as a, open(installer, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual([l for l in self.program.stderr_lines() if l.startswith("update")], [])
        paths = [r["path"] for r in self.standin.requests(mark)]
        encoded = "/download/TALVEN%20Setup%200.4.7%20%C3%BCber.run"
        self.assertIn(encoded + ".vsig", paths)
        self.assertIn(encoded, paths)

    def test_a_tampered_installer_is_rejected_and_deleted(self):
        installer = self.publish()
        with open(installer, "r+b") as f:  # one bit of the published installer flipped
            data = bytearray(f.read())
            data[12] ^= 0x01
            f.seek(0)
            f.write(data)
        self.program.start()
        wait_for(lambda: "update rejected: missing or invalid signature" in self.program.stderr_lines(),
                 what="the rejection")
        self.assertEqual(os.listdir(os.path.join(self.program.temp, "talven-update")), [])
        self.program.cdp.evaluate(
            "void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(20), 0)
        self.assertEqual(self.install_lines(), [])
        self.assertEqual(self.installer_runs(), [])


class UpdateDuringSession(UpdateTest):
    @classmethod
    def standin_options(cls):
        return ["--feed-gate", cls.gate]

    def test_the_question_waits_until_a_minute_after_the_session(self):
        self.publish()
        page = self.program.start().cdp
        page.evaluate("document.getElementById('session').click()")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        with open(self.gate, "w"):
            pass  # the held automatic check now gets the feed
        wait_for(lambda: "update 0.4.7 ready: asking after the call" in self.program.log_lines(),
                 60, what="the deferral")
        self.assertEqual(self.dialogs(QUESTION), [])
        page.evaluate("document.getElementById('session').click()")
        wait_for(lambda: "session active: false" in self.program.log_lines(), what="the session's end")
        ended = time.monotonic()
        wait_for(lambda: "call over: asking about the update" in self.program.log_lines(), 100,
                 what="the watcher")
        waited = time.monotonic() - ended
        # Last seen at most one 15 s look before the end; asked at most one look after 60 s.
        self.assertGreaterEqual(waited, 45 - 1)
        self.assertLessEqual(waited, 75 + 5)
        wid = self.answer(QUESTION, "Escape")
        self.assertTrue(wid)
        lines = self.program.log_lines()
        self.assertEqual(lines.count("update 0.4.7 ready: asking after the call"), 1)
        self.assertLess(lines.index("update 0.4.7 ready: asking after the call"),
                        lines.index("call over: asking about the update"))


class UpdateOversize(UpdateTest):
    @classmethod
    def standin_options(cls):
        return ["--unsized-downloads"]

    def test_a_body_over_400_mib_is_aborted_as_it_streams(self):
        installer = self.publish()
        with open(installer, "r+b") as f:
            f.truncate(LIMIT + 1)  # sparse: costs the stand-in no disk
        self.program.start(wait_page=False)
        saved = os.path.join(self.program.temp, "talven-update", os.path.basename(installer))
        largest = 0

        def rejected():
            nonlocal largest
            try:
                largest = max(largest, os.path.getsize(saved))
            except OSError:
                pass
            return f"update rejected: response larger than {LIMIT} bytes" in self.program.stderr_lines()
        wait_for(rejected, 120, step=0.02, what="the rejection")
        done = time.time()
        self.assertLessEqual(largest, LIMIT)
        self.assertFalse(os.path.exists(saved))
        got = [r for r in self.standin.requests() if r["path"] == "/download/" + os.path.basename(installer)]
        self.assertEqual(len(got), 1)
        seconds = done - got[0]["time"]
        print(f"\nstreamed {LIMIT / 2**20:.0f} MiB in {seconds:.2f} s: {LIMIT / 2**20 / seconds:.0f} MiB/s "
              f"(largest file seen {largest} bytes)", file=sys.stderr)
        self.assertTrue(self.program.proc.poll() is None)  # still running


if __name__ == "__main__":
    unittest.main()
