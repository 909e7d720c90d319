"""Updates of the installed Debian package through the real system parts: a private system bus,
polkitd and PackageKit with its apt backend, the package's own apt source and keyring, and a
repository made by scripts/release.sh served from 127.0.0.1. The program runs as an unprivileged
user (polkit always lets root through); a polkit rule stands in for the person's password.

Run by scripts/package-update-test.sh inside its private mount namespace, with 0.4.6 installed;
the cases run in order, because the last ones install 0.4.7."""
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
WORK = os.environ["TALVEN_PKG_WORK"]
os.environ["TALVEN_BINARY"] = os.path.join(WORK, "bin", "talven-as-user")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import PORT, Program, Standin, run, wait_for  # noqa: E402

USER = os.environ.get("TALVEN_PKG_USER", "nobody")
APT_CONFIG = os.path.join(WORK, "apt", "apt.conf")
GOOD_REPO = os.path.join(WORK, "site", "apt")
OTHER_REPO = os.path.join(WORK, "site-other", "apt")
DEB_OLD = os.path.join(WORK, "debs", "talven_0.4.6_amd64.deb")
DEB_NEW = os.path.join(WORK, "debs", "talven_0.4.7_amd64.deb")
RULES = "/etc/polkit-1/rules.d"  # the namespace's own
QUESTION = r"^TALVEN 0\.4\.7 is ready\.$"
QUESTION_DE = r"^TALVEN 0\.4\.7 ist bereit\.$"
TIMINGS = os.environ.get("TALVEN_PKG_TIMINGS", "")

# Lets the test user refresh the package lists (what a desktop session's active user may do
# without a password) and, with UPDATE, install updates: the stand-in for typing the password.
REFRESH_RULE = """polkit.addRule(function(action, subject) {
  if (subject.user == "%s" && action.id == "org.freedesktop.packagekit.system-sources-refresh")
    return polkit.Result.YES;
});
""" % USER
UPDATE_RULE = """polkit.addRule(function(action, subject) {
  if (subject.user == "%s" && (action.id == "org.freedesktop.packagekit.system-update" ||
                               action.id == "org.freedesktop.packagekit.package-install"))
    return polkit.Result.YES;
});
""" % USER


def bus_has(name):
    out = subprocess.run(
        ["gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
         "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", name],
        capture_output=True, text=True)
    return "true" in out.stdout


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def installed_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "talven"],
                         capture_output=True, text=True)
    return out.stdout.strip()


class Daemon:
    def __init__(self, argv, name, env=None, log=None):
        self.log = open(log, "ab") if log else subprocess.DEVNULL
        self.proc = subprocess.Popen(argv, env=env, stdout=self.log, stderr=self.log)
        self.name = name
        wait_for(lambda: bus_has(name) or self.proc.poll() is not None, 30, what=name)
        if self.proc.poll() is not None:
            if self.log is not subprocess.DEVNULL:
                self.log.close()
            raise AssertionError(f"{argv[0]} ended with {self.proc.returncode}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        wait_for(lambda: not bus_has(self.name), 10, what=f"{self.name} to leave the bus")
        if self.log is not subprocess.DEVNULL:
            self.log.close()


def start_polkit():
    # Started as root, it becomes its own user once it has what it needs.
    return Daemon(["/usr/lib/polkit-1/polkitd", "--no-debug"], "org.freedesktop.PolicyKit1",
                  log=os.path.join(WORK, "polkitd.log"))


def start_packagekit():
    env = dict(os.environ, APT_CONFIG=APT_CONFIG)
    return Daemon(["/usr/libexec/packagekitd", "--keep-environment", "--disable-timer"],
                  "org.freedesktop.PackageKit", env=env, log=os.path.join(WORK, "packagekitd.log"))


class AptStandin(Standin):
    def __init__(self, repo):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "standin", "server.py"), "--port", str(PORT),
             "--apt", repo], stdout=subprocess.DEVNULL)
        wait_for(self._up, what="the stand-in service")


class User(Program):
    """The person: an unprivileged user with a home of their own."""

    def __init__(self):
        super().__init__()
        os.makedirs(os.path.join(self.home, "runtime"), mode=0o700)
        shutil.chown(self.home, USER)
        subprocess.run(["chown", "-R", USER, self.home], check=True)
        os.chmod(self.home, 0o755)

    def env(self):
        env = super().env()
        env["XDG_RUNTIME_DIR"] = os.path.join(self.home, "runtime")
        env.pop("PULSE_SERVER", None)
        return env

    def stderr_lines(self):
        try:
            with open(os.path.join(self.home, "stderr.txt"), encoding="utf-8", errors="replace") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def cleanup(self):
        keep = os.environ.get("TALVEN_PKG_LOGS")
        if keep:
            # For a look after a failure: what the program said, and its log.
            os.makedirs(keep, exist_ok=True)
            for name, path in (("stderr.txt", os.path.join(self.home, "stderr.txt")),
                               ("talven.log", os.path.join(self.log_dir, "talven.log"))):
                if os.path.exists(path):
                    shutil.copy(path, os.path.join(keep, f"{os.path.basename(self.home)}-{name}"))
        # The program's own processes (its web engine's among them), named before it ends:
        # once it has gone, they belong to no one that could find them.
        tree = process_tree(self.proc.pid) if self.proc and self.proc.poll() is None else []
        super().cleanup()
        for pid, started in tree:
            if process_started(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        wait_for(lambda: all(process_started(pid) != started for pid, started in tree), 20,
                 what="the program's processes to end")


def process_started(pid):
    """The start time of a running process (zombies have ended), to tell it from a later one
    with the same pid; None when there is none."""
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def process_tree(root):
    """(pid, start time) of `root` and every process under it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root]
    while todo:
        pid = todo.pop()
        started = process_started(pid)
        if started is not None:
            tree.append((pid, started))
        todo.extend(children.get(pid, []))
    return tree


def clear_lists():
    """apt's lists of the test's configuration: a refresh that fails keeps the ones before."""
    lists = os.path.join(WORK, "apt", "lists")
    for name in os.listdir(lists):
        path = os.path.join(lists, name)
        if os.path.isfile(path) and name != "lock":
            os.remove(path)


def dialogs(title):
    return run("xdotool", "search", "--onlyvisible", "--name", title, check=False).split()


def answer(title, key, timeout=120):
    wid = wait_for(lambda: (dialogs(title) or [None])[-1], timeout, what=f"the dialog {title}")
    run("xdotool", "windowactivate", "--sync", wid, check=False)
    run("xdotool", "windowfocus", "--sync", wid, check=False)
    run("xdotool", "key", "--clearmodifiers", key)
    wait_for(lambda: wid not in dialogs(title), what=f"the dialog {title} to close")
    return wid


def write_rules(*rules):
    for name in os.listdir(RULES):
        os.remove(os.path.join(RULES, name))
    for i, rule in enumerate(rules):
        with open(os.path.join(RULES, f"{50 + i}-talven-test.rules"), "w") as f:
            f.write(rule)


class PackageUpdates(unittest.TestCase):
    """The cases in order: each leaves what the next one starts from."""

    @classmethod
    def setUpClass(cls):
        cls.polkit = None
        cls.packagekit = None
        cls.standin = None

    @classmethod
    def tearDownClass(cls):
        for part in (cls.packagekit, cls.polkit):
            if part:
                part.stop()
        if cls.standin:
            cls.standin.stop()
        write_rules()

    def serve(self, repo):
        if self.__class__.standin:
            self.__class__.standin.stop()
        self.__class__.standin = AptStandin(repo)

    def parts(self, packagekit, *rules):
        """The system's services as the case needs them, polkitd started again for its rules."""
        cls = self.__class__
        if cls.packagekit:
            cls.packagekit.stop()
            cls.packagekit = None
        if cls.polkit:
            cls.polkit.stop()
        write_rules(*rules)
        cls.polkit = start_polkit()
        if packagekit:
            cls.packagekit = start_packagekit()

    def user(self):
        program = User()
        self.addCleanup(program.cleanup)
        return program

    def test_1_the_release_repository_passes_apt_strictly(self):
        for repo, ok in ((GOOD_REPO, True), (OTHER_REPO, False)):
            self.serve(repo)
            done = subprocess.run(["apt-get", "update", "--error-on=any", "-q"],
                                  env=dict(os.environ, APT_CONFIG=APT_CONFIG),
                                  capture_output=True, text=True)
            if ok:
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertNotIn("Conflicting values", done.stdout + done.stderr)
            else:
                self.assertNotEqual(done.returncode, 0, "a repository signed by another key passed")
                self.assertIn("NO_PUBKEY", done.stdout + done.stderr)

    def test_2_without_packagekit_the_command_is_shown(self):
        self.serve(GOOD_REPO)
        self.parts(False)
        program = self.user().start()
        wait_for(lambda: any(l.startswith("update check failed: no package manager")
                             for l in program.stderr_lines()), 60, what="the automatic check")
        self.assertEqual(dialogs("^Update check failed$"), [])  # automatic: silent
        program.cdp.evaluate("void __SHELL__.core.invoke('check_updates')")
        answer("^Update check failed$", "Return")
        self.assertEqual(program.proc.poll(), None)
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_3_refused_says_so_and_the_old_version_goes_on(self):
        self.serve(GOOD_REPO)
        self.parts(True, REFRESH_RULE)
        program = self.user().start()
        answer(QUESTION, "Return")  # "Restart now"
        wait_for(lambda: any(l.startswith("update rejected: not authorized")
                             for l in program.stderr_lines()), 120, what="the refusal")
        answer("^Update not installed$", "Return")
        self.assertIsNone(program.proc.poll())
        self.assertEqual(program.cdp.evaluate("__SHELL__.core.invoke('app_version')"), "0.4.6")
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_3b_a_broken_other_source_hides_no_update(self):
        # Beside ours, sources that fail every refresh: one whose address answers 404, one where
        # nothing listens. apt fails the refresh as a whole, and the lists it has still name
        # TALVEN's update.
        broken = os.path.join(WORK, "apt", "sources.list.d", "broken.sources")
        with open(broken, "w") as f:
            for address in (f"http://127.0.0.1:{PORT}/apt/missing", "http://127.0.0.1:1/apt"):
                f.write(f"Types: deb\nURIs: {address}\nSuites: stable\nComponents: main\n"
                        "Trusted: yes\n\n")
        self.addCleanup(os.remove, broken)
        self.serve(GOOD_REPO)
        done = subprocess.run(["apt-get", "update", "--error-on=any", "-q"],
                              env=dict(os.environ, APT_CONFIG=APT_CONFIG),
                              capture_output=True, text=True)
        self.assertNotEqual(done.returncode, 0, "the broken sources passed apt")
        self.assertIn("Failed to fetch http://127.0.0.1:1/apt", done.stdout + done.stderr)
        clear_lists()
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        program = self.user().start()
        answer(QUESTION, "Escape")  # "Later"
        self.assertFalse(any(l.startswith("update check failed") for l in program.stderr_lines()),
                         program.stderr_lines())
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_4_a_repository_signed_by_another_key_installs_nothing(self):
        self.serve(OTHER_REPO)
        # Only what this refresh brings: the lists of an earlier one were signed by the release.
        clear_lists()
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        program = self.user().start()
        line = wait_for(lambda: next((l for l in program.stderr_lines()
                                      if l.startswith("update check failed: ")), None),
                        120, what="the check")
        self.assertTrue(line.startswith("update check failed: bad signature"), line)
        self.assertEqual(dialogs(QUESTION), [])
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_5_no_network_says_so(self):
        self.serve(GOOD_REPO)
        clear_lists()
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        self.__class__.standin.stop()  # nothing answers at the repository's address
        self.__class__.standin = None
        program = self.user().start(wait_page=False)
        line = wait_for(lambda: next((l for l in program.stderr_lines()
                                      if l.startswith("update check failed: ")), None),
                        120, what="the check")
        self.assertTrue(line.startswith("update check failed: no network"), line)
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_6_another_package_manager_at_work_installs_nothing(self):
        self.serve(GOOD_REPO)
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        program = self.user().start()
        # dpkg's lock, held as apt and dpkg themselves hold it.
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, sys, time\n"
             "f = open('/var/lib/dpkg/lock-frontend', 'w')\n"
             "fcntl.lockf(f, fcntl.LOCK_EX)\n"
             "print('held', flush=True)\n"
             "time.sleep(600)\n"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline().strip(), "held")
        answer(QUESTION, "Return")  # "Restart now"
        line = wait_for(lambda: next((l for l in program.stderr_lines()
                                      if l.startswith("update rejected: ")), None),
                        180, what="the install to fail")
        self.assertTrue(line.startswith("update rejected: package manager busy"), line)
        answer("^Update not installed$", "Return")
        self.assertIsNone(program.proc.poll())
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_7_no_question_during_a_call(self):
        self.serve(GOOD_REPO)
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        program = self.user().start()
        answer(QUESTION, "Escape")  # the check at start asks at once: "Later"
        page = program.cdp
        page.evaluate("document.getElementById('session').click()")
        wait_for(lambda: "session active: true" in program.log_lines(), what="the session")
        page.evaluate("void __SHELL__.core.invoke('check_updates')")
        # A manual check in a call says the update waits for its end.
        answer(QUESTION, "Return")
        self.assertEqual(dialogs(QUESTION), [])
        page.evaluate("document.getElementById('session').click()")
        wait_for(lambda: "session active: false" in program.log_lines(), what="the session's end")
        ended = time.monotonic()
        wait_for(lambda: "call over: asking about the update" in program.log_lines(), 100,
                 what="the watcher")
        self.assertGreaterEqual(time.monotonic() - ended, 45 - 1)
        answer(QUESTION, "Escape")  # "Later": nothing installs
        self.assertEqual(installed_version(), "install ok installed 0.4.6")

    def test_8_restart_now_installs_and_starts_the_new_version_with_the_preferences(self):
        self.serve(GOOD_REPO)
        self.parts(True, REFRESH_RULE, UPDATE_RULE)
        # The benchmark (bench/package_update_restart.sh) repeats the case for its figures.
        for run_index in range(int(os.environ.get("TALVEN_PKG_RESTART_RUNS", "1"))):
            if run_index:
                subprocess.run(["dpkg", "-i", DEB_OLD], check=True, capture_output=True)
            with self.subTest(run=run_index):
                self.restart_now_once()

    def restart_now_once(self):
        self.assertEqual(installed_version(), "install ok installed 0.4.6")
        program = self.user().start()
        answer(QUESTION, "Escape")  # the check at start: "Later"
        program.cdp.evaluate("void __SHELL__.core.invoke('ui_lang', {lang: 'de'})")
        wait_for(lambda: '"uiLang": "de"' in read(program.prefs_file), what="the saved language")
        pid = program.proc.pid
        program.cdp.evaluate("void __SHELL__.core.invoke('check_updates')")
        answer(QUESTION_DE, "Return")  # in the person's language
        asked = time.monotonic()
        # The new version in the same process: its window, its page, its version.
        wait_for(lambda: any(l.startswith("start 0.4.7") for l in program.log_lines()), 300,
                 step=0.02, what="0.4.7 to start")
        program.window()
        took = time.monotonic() - asked
        if TIMINGS:
            with open(TIMINGS, "a") as f:
                f.write(f"restart_now_to_window_s {took:.3f}\n")
        program.connect(timeout=120)
        self.assertEqual(installed_version(), "install ok installed 0.4.7")
        self.assertEqual(program.proc.pid, pid)
        self.assertIsNone(program.proc.poll())
        self.assertEqual(program.cdp.evaluate("__SHELL__.core.invoke('app_version')"), "0.4.7")
        self.assertIn('"uiLang": "de"', read(program.prefs_file))
        self.assertIn("installed 0.4.7 (restart)", program.log_lines())
        program.cleanup()

    def test_9_replaced_by_apt_outside_asks_to_restart(self):
        subprocess.run(["dpkg", "-i", DEB_OLD], check=True, capture_output=True)
        self.assertEqual(installed_version(), "install ok installed 0.4.6")
        self.serve(GOOD_REPO)
        self.parts(False)  # the program's own checks find nothing to do
        program = self.user().start()
        wait_for(lambda: any(l.startswith("update check failed: no package manager")
                             for l in program.stderr_lines()), 60, what="the automatic check")
        subprocess.run(["dpkg", "-i", DEB_NEW], check=True, capture_output=True)
        answer(QUESTION, "Return", timeout=60)
        wait_for(lambda: any(l.startswith("start 0.4.7") for l in program.log_lines()), 120,
                 what="0.4.7 to start")
        program.connect(timeout=120)
        self.assertEqual(program.cdp.evaluate("__SHELL__.core.invoke('app_version')"), "0.4.7")
        self.assertIn("the program was replaced on disk by version 0.4.7", program.log_lines())


if __name__ == "__main__":
    unittest.main(verbosity=2, failfast=True)
