#!/usr/bin/env python3
"""The Windows installer under wine: "TALVEN Setup <version>.exe" (packaging/windows/talven.nsi)
installed silently, checked in the registry and the files, started from its Start-menu
shortcut, installed over a running program, uninstalled; and the whole update chain from this
version to the next, whose installer the build makes from the same program with the version
raised (cmake/windows-installer.cmake), against the stand-in WebView2 runtime and the stand-in
service serving a release signed with the run's update key.

Run from scripts/windows-test.sh (display, window manager and sound server up, WINEPREFIX set,
TALVEN_UPDATE_SIGNING_KEY naming the private half of the key the build was configured with);
alone: `python3 tests/windows/e2e/test_installer.py [-v] [Case.test_name]`. Fails with the
reason when the installers are not built."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run as e2e  # noqa: E402
from run import (BUILD, HELPER, ROOT, STANDIN_RUNTIME, Program, fresh_user_state,  # noqa: E402
                 run, wait_for, wine_env, wine_user_folder)
from harness import ORIGIN, PORT, Standin  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "standin"))
from release import make_release  # noqa: E402

CONFIG_FILE = os.path.join(BUILD, "tests", "windows", "installers.json")
SIGNING_KEY = os.environ.get("TALVEN_UPDATE_SIGNING_KEY", "")
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.talven.desktop"
LINK_KEY = r"HKCU\Software\Classes\talven"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
RUN_APPROVED_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
# A folder chosen with /D=.
CHOSEN_DIR = r"C:\Apps\TALVEN"
# The installer's own exit codes.
EXIT_ANOTHER_SETUP = 3
EXIT_NEWER_INSTALLED = 4


def load_config():
    try:
        with open(CONFIG_FILE, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


CONFIG = load_config() or {}


def user():
    return os.path.basename(wine_user_folder())


def install_dir():
    """The installed program's folder, as Windows names it and as a Unix path."""
    return (rf"C:\users\{user()}\AppData\Local\Programs\TALVEN",
            os.path.join(wine_user_folder(), "AppData", "Local", "Programs", "TALVEN"))


def shortcut_file():
    return os.path.join(wine_user_folder(), "AppData", "Roaming", "Microsoft", "Windows",
                        "Start Menu", "Programs", "TALVEN.lnk")


def unix_path(windows):
    """A C: path of the prefix as a Unix path."""
    drive, rest = windows[:2], windows[3:]
    assert drive.upper() == "C:", windows
    return os.path.join(wine_env()["WINEPREFIX"], "drive_c", *rest.split("\\"))


def reg_values(key):
    """The values of one key as {name: (type, text)} ("" names the default value); None when
    the key is missing."""
    r = run("wine", "reg", "query", key, env=wine_env())
    if r.returncode != 0:
        return None
    values = {}
    for line in r.stdout.splitlines():
        if not line.startswith("    "):
            continue
        parts = line[4:].split("    ", 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            name = "" if parts[0] == "(Default)" else parts[0]
            values[name] = (parts[1], parts[2] if len(parts) > 2 else "")
    return values


def reg_tree(key):
    """Every key under `key` (itself included) with its values, by path relative to `key`."""
    out = {}
    r = run("wine", "reg", "query", key, "/s", env=wine_env())
    if r.returncode != 0:
        return None
    for line in r.stdout.splitlines():
        if line.startswith("HKEY_"):
            rel = line[len(line.split("\\", 1)[0]):].lstrip("\\")
            rel = rel[len(key.split("\\", 1)[1]):].lstrip("\\")
            out[rel] = {}
            current = out[rel]
        elif line.startswith("    "):
            parts = line[4:].split("    ", 2)
            if len(parts) >= 2:
                current["" if parts[0] == "(Default)" else parts[0]] = parts[2] if len(parts) > 2 else ""
    return out


def reg_import(lines):
    """Writes registry values through a .reg file (no quoting of command lines on the way)."""
    folder = tempfile.mkdtemp(prefix="talven-reg-")
    path = os.path.join(folder, "values.reg")
    with open(path, "w", encoding="utf-16") as f:
        f.write("Windows Registry Editor Version 5.00\r\n\r\n" + "\r\n".join(lines) + "\r\n")
    r = run("wine", "reg", "import", e2e.windows_path(path), env=wine_env())
    shutil.rmtree(folder, ignore_errors=True)
    assert r.returncode == 0, r.stderr


def reg_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def set_link_command(command):
    reg_import([rf"[{LINK_KEY.replace('HKCU', 'HKEY_CURRENT_USER')}\shell\open\command]",
                f"@={reg_string(command)}"])


def lnk_target(path):
    """The target and working folder of a shell link (MS-SHLLINK: its LinkInfo's local path)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    flags = struct.unpack_from("<I", data, 0x14)[0]
    pos = 76
    if flags & 0x1:  # HasLinkTargetIDList
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo
        size, _header, info_flags, _volume, base = struct.unpack_from("<5I", data, pos)
        if info_flags & 0x1:
            end = data.index(b"\0", pos + base)
            target = data[pos + base:end].decode("mbcs" if os.name == "nt" else "latin-1")
        pos += size
    strings = {}
    for bit, name in ((0x4, "name"), (0x8, "relative"), (0x10, "folder"), (0x20, "arguments"),
                      (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            pos += 2
            width = 2 if flags & 0x80 else 1
            text = data[pos:pos + count * width]
            strings[name] = (text.decode("utf-16-le") if width == 2 else text.decode("latin-1")).rstrip("\0")
            pos += count * width
    return target, strings.get("folder"), strings.get("arguments", "")


def wine_processes(fragment):
    """Linux processes whose command line holds `fragment` (wine shows the Windows path)."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if fragment.lower() in line.lower():
            out.append((int(pid), line))
    return out


SCREENS = os.path.join(BUILD, "tests", "windows", "screens")


def pages():
    """The installers' windows the person can use now (pages and message boxes, not those a
    message box has disabled): [{"title", "pid", "texts": [...], "buttons": {text: (x, y,
    checked, enabled)}}], button texts without their "&"."""
    try:
        r = run("wine", HELPER, "pages", env=wine_env(), timeout=60)
    except subprocess.TimeoutExpired:
        # A slow start of the helper under a loaded wine; the callers ask again.
        return []
    out = []
    for line in r.stdout.splitlines():
        kind, _, rest = line.partition(": ")
        if kind == "window":
            title, _, pid = rest.rpartition("\t")
            out.append({"title": title, "pid": pid, "texts": [], "buttons": {}})
        elif out and kind == "button":
            text, at, checked, enabled = rest.split("\t")
            x, y = (int(v) for v in at.split())
            out[-1]["buttons"][text.replace("&", "")] = (x, y, checked == "1", enabled == "1")
        elif out:
            out[-1]["texts"].append(rest.replace("\\n", "\n"))
    return out


def wait_page(predicate, what, timeout=90):
    """The first window for which `predicate` holds, once one is on screen."""
    try:
        return wait_for(lambda: next((p for p in pages() if predicate(p)), None), timeout,
                        step=0.5, what=what)
    except AssertionError:
        # What was on the screen instead, and what the helper read of it.
        screenshot("timed-out-" + "-".join(what.split()))
        raise AssertionError(f"timed out waiting for {what}; on screen: {pages()}") from None


def has_text(fragment):
    return lambda page: any(fragment in t for t in page["texts"])


def has_button(text):
    return lambda page: text in page["buttons"] and page["buttons"][text][3]


def finish_page(page):
    """The finish page, once its Start checkbox is there too."""
    return has_button("Finish")(page) and "Start TALVEN" in page["buttons"]


def click(page, button):
    """A real mouse click on a button of the page, where the screen shows it. (Keys sent to a
    wine dialog can stick and answer later dialogs too.)"""
    x, y = page["buttons"][button][:2]
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True, timeout=30)


def screenshot(name):
    """The test display as a PNG under the build's tests/windows/screens, to be looked at."""
    os.makedirs(SCREENS, exist_ok=True)
    path = os.path.join(SCREENS, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    return path


def version_strings(path):
    """The version information's strings of a Windows program, read with pefile (with the
    Python the build found it in)."""
    script = (
        "import json, sys, pefile\n"
        "pe = pefile.PE(sys.argv[1])\n"
        "out = {}\n"
        "for info in getattr(pe, 'FileInfo', []):\n"
        "    for entry in info:\n"
        "        for table in getattr(entry, 'StringTable', []):\n"
        "            for k, v in table.entries.items():\n"
        "                out[k.decode('utf-8')] = v.decode('utf-8')\n"
        "print(json.dumps(out))\n")
    r = subprocess.run([CONFIG["pefile_python"], "-c", script, path], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def install(installer, *args, timeout=180):
    """Runs an installer to its end. Its output is not read: what it starts keeps the streams."""
    return subprocess.run(["wine", installer, *args], env=wine_env(), timeout=timeout,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_split(line):
    """A command line as the registry's uninstall strings hold it: a quoted program, then words."""
    if line.startswith('"'):
        end = line.index('"', 1)
        program, rest = line[1:end], line[end + 1:]
    else:
        program, _, rest = line.partition(" ")
    return [program, *rest.split()]


def keep_wineserver():
    """A wine server that stays between commands: each command would otherwise start the server
    and the prefix's services again (seconds each)."""
    subprocess.run(["wineserver", "-p"], env=wine_env(), timeout=30)
    # The first command starts the prefix's services, which keep its standard streams as long
    # as the server lives: theirs must be no pipe that a later command's output is read from.
    subprocess.run(["wine", "reg", "query", r"HKCU\Software"], env=wine_env(), timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


_temp = []


def download_folder():
    """Where the program saves update installers: the prefix's temporary folder + talven-update."""
    if not _temp:
        # Asked again while the prefix's services are still starting (the answer is empty then).
        def answer():
            text = run("wine", "cmd", "/c", "echo", "%TEMP%", env=wine_env()).stdout.strip()
            return text if text[1:3] == ":\\" else None
        _temp.append(wait_for(answer, 60, step=1, what="the prefix's temporary folder"))
    return os.path.join(unix_path(_temp[0]), "talven-update")


def forget_installation():
    """No trace of an earlier install in the prefix: files, shortcut and registry."""
    # Whatever a test started ends (the program's cleanup ends the server too).
    run("wineserver", "-k", env=wine_env())
    run("wineserver", "-w", env=wine_env())
    keep_wineserver()
    _, folder = install_dir()
    shutil.rmtree(folder, ignore_errors=True)
    if os.path.exists(shortcut_file()):
        os.remove(shortcut_file())
    shutil.rmtree(unix_path(CHOSEN_DIR), ignore_errors=True)
    for key in (UNINSTALL_KEY, LINK_KEY):
        run("wine", "reg", "delete", key, "/f", env=wine_env())
    run("wine", "reg", "delete", RUN_KEY, "/v", "TALVEN", "/f", env=wine_env())
    run("wine", "reg", "delete", RUN_APPROVED_KEY, "/v", "TALVEN", "/f", env=wine_env())
    shutil.rmtree(download_folder(), ignore_errors=True)


def sha(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Installed(Program):
    """The installed talven.exe, started as the person would, with the stand-in runtime."""

    def start(self, *args):
        win, _ = install_dir()
        with open(self.stderr_path, "ab") as stderr:
            self.proc = subprocess.Popen(["wine", win + r"\talven.exe", *args], env=self.env(),
                                         stdout=subprocess.DEVNULL, stderr=stderr)
        self.procs.append(self.proc)
        return self

    def prefs(self):
        path = os.path.join(wine_user_folder(), "AppData", "Roaming", "app.talven.desktop",
                            "preferences.json")
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def invoke(self, window, request_id, command, args):
        self.command(f"message {window} {ORIGIN}/ string " +
                     json.dumps({"id": request_id, "op": "invoke", "command": command, "args": args}))
        return wait_for(lambda: self.replies(window).get(request_id), 30,
                        what=f"the reply to {command}")


class ReleaseStandin(Standin):
    """The stand-in service with a download folder."""

    def __init__(self, folder):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "standin", "server.py"), "--port", str(PORT),
             "--download", folder], stdout=subprocess.DEVNULL)
        wait_for(self._up, what="the stand-in service")


class InstallerTest(unittest.TestCase):
    standin = None
    downloads = None

    @classmethod
    def setUpClass(cls):
        cls.downloads = tempfile.mkdtemp(prefix="talven-release-")
        cls.standin = ReleaseStandin(cls.downloads)

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()
        shutil.rmtree(cls.downloads, ignore_errors=True)
        run("wineserver", "-k", env=wine_env())

    def setUp(self):
        for name in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, name))
        forget_installation()
        fresh_user_state()
        self.addCleanup(forget_installation)

    def program(self):
        p = Installed()
        self.addCleanup(p.cleanup)
        return p

    def install_silently(self, installer=None, *args):
        r = install(installer or CONFIG["installer"], "/S", *args)
        self.assertEqual(r.returncode, 0)


class Install(InstallerTest):
    def test_a_silent_install_puts_everything_in_place(self):
        self.install_silently()
        win, folder = install_dir()
        exe = win + r"\talven.exe"
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["program"]))
        self.assertTrue(os.path.isfile(os.path.join(folder, "Uninstall TALVEN.exe")))

        entry = reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(entry, "no entry in the list of installed programs")
        expected = {
            "DisplayName": "TALVEN",
            "DisplayVersion": CONFIG["version"],
            "Publisher": CONFIG["publisher"],
            "DisplayIcon": f"{exe},0",
            "InstallLocation": win,
            "URLInfoAbout": CONFIG["about_url"],
            "HelpLink": CONFIG["help_url"],
            "UninstallString": f'"{win}\\Uninstall TALVEN.exe"',
            "QuietUninstallString": f'"{win}\\Uninstall TALVEN.exe" /S',
        }
        self.assertEqual({k: entry.get(k, (None, None))[1] for k in expected}, expected)
        self.assertNotEqual(CONFIG["publisher"], "TALVEN")
        # The day of the install (the run may pass midnight).
        import datetime
        today = datetime.date.today()
        self.assertIn(entry.get("InstallDate", (None, None))[1],
                      {d.strftime("%Y%m%d") for d in (today, today - datetime.timedelta(days=1))})
        kind, size = entry["EstimatedSize"]
        self.assertEqual(kind, "REG_DWORD")
        # In KiB, of what is in the folder.
        on_disk = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)) // 1024
        self.assertLessEqual(abs(int(size, 16) - on_disk), 4, (size, on_disk))

        # The link handler, as the program itself writes it.
        self.assertEqual(reg_tree(LINK_KEY), {
            "": {"": "URL:TALVEN", "URL Protocol": ""},
            "DefaultIcon": {"": f'"{exe}",0'},
            "shell": {}, r"shell\open": {},
            r"shell\open\command": {"": f'"{exe}" "%1"'},
        })
        self.assertEqual(reg_values(RUN_KEY).get("TALVEN"), ("REG_SZ", f'"{exe}" --background'))

        target, working, arguments = lnk_target(shortcut_file())
        self.assertEqual((target.lower(), working.lower(), arguments), (exe.lower(), win.lower(), ""))
        # Without "--force-run" nothing starts: the installer has ended, and with it any start.
        self.assertEqual(wine_processes(r"\TALVEN\talven.exe"), [])

    def test_installing_again_keeps_the_persons_choice_of_start_at_sign_in(self):
        self.install_silently()
        run("wine", "reg", "delete", RUN_KEY, "/v", "TALVEN", "/f", env=wine_env())
        self.install_silently()
        self.assertNotIn("TALVEN", reg_values(RUN_KEY) or {})
        self.assertIsNotNone(reg_values(UNINSTALL_KEY))

    def test_another_programs_link_handler_is_left_to_it(self):
        win, _ = install_dir()
        ours = f'"{win}\\talven.exe" "%1"'
        cases = [
            # (command before the install, command after it)
            (r'"C:\Program Files\Other\other.exe" "%1"', r'"C:\Program Files\Other\other.exe" "%1"'),
            (r"C:\Other\other.exe %1", r"C:\Other\other.exe %1"),
            # This program's file name elsewhere (an older copy) is this program's.
            (r'"C:\old place\TALVEN.EXE" "%1"', ours),
            ("   ", ours),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                forget_installation()
                set_link_command(before)
                self.install_silently()
                self.assertEqual(reg_values(LINK_KEY + r"\shell\open\command").get(""),
                                 ("REG_SZ", after))
        # The uninstaller leaves another program's handler too.
        set_link_command(cases[0][0])
        self.uninstall_quietly()
        self.assertEqual(reg_values(LINK_KEY + r"\shell\open\command").get(""),
                         ("REG_SZ", cases[0][0]))

    def test_a_shortcut_that_cannot_be_made_fails_the_install(self):
        # A folder where the shortcut goes: no file can be written there.
        os.makedirs(shortcut_file())
        self.addCleanup(os.rmdir, shortcut_file())
        r = install(CONFIG["installer"], "/S")
        self.assertEqual(r.returncode, 2)
        # It stopped there: nothing after the shortcut was written.
        self.assertIsNone(reg_values(UNINSTALL_KEY))

    def test_the_start_menu_shortcut_starts_the_installed_program(self):
        self.install_silently()
        target, working, arguments = lnk_target(shortcut_file())
        installed = reg_tree(LINK_KEY)
        # An older copy's handler, which the program takes over at its start: once it is
        # replaced, the program has written each of its values, and they must be the installer's.
        set_link_command(r'"C:\old place\talven.exe" "%1"')
        p = self.program()
        with open(p.stderr_path, "ab") as stderr:
            p.proc = subprocess.Popen(["wine", target, *arguments.split()], cwd=unix_path(working),
                                      env=p.env(), stdout=subprocess.DEVNULL, stderr=stderr)
        p.procs.append(p.proc)
        p.main_window()
        wait_for(lambda: f"start {CONFIG['version']} windows" in [l[10:] for l in p.program_log()],
                 30, what="the start line in the program's log")
        wait_for(lambda: reg_values(LINK_KEY + r"\shell\open\command").get("", ("", ""))[1]
                 != r'"C:\old place\talven.exe" "%1"', 60, what="the program's own link registration")
        self.assertEqual(reg_tree(LINK_KEY), installed)

    def test_every_program_is_signed(self):
        cert = CONFIG.get("signing_certificate")
        if not cert:
            self.skipTest("the build was given no signing certificate (TALVEN_SIGN_CERT)")
        self.install_silently()
        _, folder = install_dir()
        for path in (CONFIG["installer"], CONFIG["next_installer"],
                     os.path.join(folder, "talven.exe"), os.path.join(folder, "Uninstall TALVEN.exe")):
            r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, f"{path}: {r.stdout}{r.stderr}")

    def uninstall_quietly(self):
        quiet = reg_values(UNINSTALL_KEY)["QuietUninstallString"][1]
        r = run("wine", *windows_split(quiet), env=wine_env(), timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        # The uninstaller runs from a copy of itself, so that it can remove its own file: the
        # work is done once its entry and its folder are gone.
        _, folder = install_dir()
        wait_for(lambda: reg_values(UNINSTALL_KEY) is None and not os.path.exists(folder), 60,
                 what="the uninstaller's work")

    def test_a_quiet_uninstall_of_a_running_program_leaves_only_the_persons_data(self):
        self.install_silently()
        # The person's data as the program writes it: its log, and a preference.
        p = self.program().start()
        main = p.main_window()
        self.assertTrue(p.invoke(main, 1, "detect_calls_set", {"on": False})["ok"])
        wait_for(lambda: (p.prefs() or {}).get("detectCalls") is False, 20,
                 what="the preference saved")
        data = [os.path.join(wine_user_folder(), "AppData", "Roaming", "app.talven.desktop"),
                os.path.join(wine_user_folder(), "AppData", "Local", "app.talven.desktop")]
        # Start at sign-in switched off in Settings, which leaves its switch beside the Run value.
        run("wine", "reg", "add", RUN_APPROVED_KEY, "/v", "TALVEN", "/t", "REG_BINARY", "/d",
            "030000000000000000000000", "/f", check=True, env=wine_env())
        # An update the program downloaded and never installed.
        os.makedirs(download_folder(), exist_ok=True)
        with open(os.path.join(download_folder(), "TALVEN Setup 9.9.9.exe"), "wb") as f:
            f.write(b"MZ")
        # The uninstaller ends the running program first, as the installer does.
        self.uninstall_quietly()
        self.assertFalse(os.path.exists(download_folder()))
        self.assertEqual(p.proc.wait(30), 0)
        self.assertIn("exit", [l[10:] for l in p.program_log()])
        self.assertFalse(os.path.exists(shortcut_file()))
        self.assertIsNone(reg_tree(LINK_KEY))
        self.assertNotIn("TALVEN", reg_values(RUN_KEY) or {})
        self.assertNotIn("TALVEN", reg_values(RUN_APPROVED_KEY) or {})
        self.assertFalse(os.path.exists(install_dir()[1]))
        for folder in data:
            self.assertTrue(os.path.isdir(folder), folder)
        self.assertIs((p.prefs() or {}).get("detectCalls"), False)


RUNTIME_APP = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
RUNTIME_STATE_KEY = rf"HKEY_CURRENT_USER\Software\Microsoft\EdgeUpdate\ClientState\{RUNTIME_APP}"
# The machine's registration, in the 32-bit view of the registry.
RUNTIME_CLIENT_KEY = rf"HKEY_LOCAL_MACHINE\SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\{RUNTIME_APP}"
RUNTIME_DOWNLOAD = "https://developer.microsoft.com/microsoft-edge/webview2/"


class RuntimeCheck(InstallerTest):
    """An interactive install says when the program will find no WebView2 runtime, looking where
    the program looks."""

    def runtime_folder(self, version):
        """A runtime's version folder as its installer lays it out (the DLL need only exist)."""
        root = tempfile.mkdtemp(prefix="talven-runtime-")
        self.addCleanup(shutil.rmtree, root, True)
        dll = os.path.join(root, version, "EBWebView", "x64")
        os.makedirs(dll)
        open(os.path.join(dll, "EmbeddedBrowserWebView.dll"), "wb").close()
        return root

    def forget_runtimes(self):
        for key in (RUNTIME_STATE_KEY, RUNTIME_CLIENT_KEY):
            run("wine", "reg", "delete", key, "/f", env=wine_env())

    def first_window_text(self, env):
        """The texts of the installer's first window: its question, or its own page."""
        installer = subprocess.Popen(["wine", CONFIG["installer"]], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # A button of no such name: the helper prints the window's texts and presses nothing.
            return wait_for(lambda: run("wine", HELPER, "dialog", "(none)", env=env).stdout, 60,
                            step=0.5, what="the installer's first window")
        finally:
            run("wineserver", "-k", env=wine_env())
            installer.wait(30)
            keep_wineserver()

    def test_a_missing_runtime_is_named_with_its_download_address(self):
        if reg_values(RUNTIME_CLIENT_KEY.replace("HKEY_LOCAL_MACHINE", "HKLM")) is not None:
            self.skipTest("the prefix has a WebView2 runtime registered")
        current = self.runtime_folder("120.0.2210.91")
        old = self.runtime_folder("85.0.564.70")
        standin = e2e.windows_path(STANDIN_RUNTIME)
        empty = tempfile.mkdtemp(prefix="talven-no-runtime-")
        self.addCleanup(shutil.rmtree, empty, True)
        cases = [
            # (what, WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, registry lines, found)
            ("nothing", None, [], False),
            ("the folder variable", standin, [], True),
            # The variable's folder alone counts, whatever is registered.
            ("the folder variable without the runtime", e2e.windows_path(empty),
             [f"[{RUNTIME_STATE_KEY}]",
              f'"EBWebView"={reg_string(e2e.windows_path(current) + chr(92) + "120.0.2210.91")}'],
             False),
            ("the user's runtime folder", None,
             [f"[{RUNTIME_STATE_KEY}]",
              f'"EBWebView"={reg_string(e2e.windows_path(current) + chr(92) + "120.0.2210.91")}'],
             True),
            ("a runtime folder too old", None,
             [f"[{RUNTIME_STATE_KEY}]",
              f'"EBWebView"={reg_string(e2e.windows_path(old) + chr(92) + "85.0.564.70")}'],
             False),
            ("the machine's version registration", None,
             [f"[{RUNTIME_CLIENT_KEY}]", '"pv"="120.0.2210.91"',
              f'"location"={reg_string(e2e.windows_path(current))}'], True),
            ("a version registration of a removed runtime", None,
             [f"[{RUNTIME_CLIENT_KEY}]", '"pv"="0.0.0.0"',
              f'"location"={reg_string(e2e.windows_path(current))}'], False),
        ]
        self.addCleanup(self.forget_runtimes)
        for what, folder, lines, found in cases:
            with self.subTest(what):
                self.forget_runtimes()
                if lines:
                    reg_import(lines)
                env = wine_env()
                env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
                if folder:
                    env["WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = folder
                text = self.first_window_text(env)
                self.assertEqual(RUNTIME_DOWNLOAD not in text, found, text)


class OverRunning(InstallerTest):
    def test_installing_over_a_running_program_ends_it_first(self):
        self.install_silently()
        p = self.program().start()
        p.main_window()
        # The next version's installer, silently, while the program runs.
        self.install_silently(CONFIG["next_installer"])
        self.assertEqual(p.proc.wait(30), 0)
        self.assertIn("exit", [l[10:] for l in p.program_log()])
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["next_program"]))
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["next_version"])
        self.assertEqual(wine_processes(r"\TALVEN\talven.exe"), [])


    def test_a_program_that_does_not_end_keeps_its_files(self):
        self.install_silently()
        win, folder = install_dir()
        # A program in talven.exe's place that ignores the hand-over (as one that hangs would).
        shutil.copy(e2e.ZOOM, os.path.join(folder, "talven.exe"))
        stubborn = sha(os.path.join(folder, "talven.exe"))
        proc = subprocess.Popen(["wine", win + r"\talven.exe"], env=wine_env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(run, "wineserver", "-k", env=wine_env())
        wait_for(lambda: wine_processes(r"\TALVEN\talven.exe"), 30, what="the program running")
        # Silent: no question, the install ends after the wait, failed ("aborted by the script").
        r = install(CONFIG["next_installer"], "/S")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), stubborn)
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])


class UpdateChain(InstallerTest):
    """From this version, installed with its own installer, to the next, as the program updates."""

    def publish(self, signing_key=None):
        name = os.path.basename(CONFIG["next_installer"])
        with open(CONFIG["next_installer"], "rb") as f:
            body = f.read()
        make_release(self.downloads, CONFIG["next_version"], signing_key or SIGNING_KEY, "", name,
                     installer=body)
        return name

    def start_installed(self):
        self.install_silently()
        p = self.program().start()
        main = p.main_window()
        # A preference of the old version's, which the new one must find.
        reply = p.invoke(main, 1, "detect_calls_set", {"on": False})
        self.assertTrue(reply["ok"], reply)
        wait_for(lambda: (p.prefs() or {}).get("detectCalls") is False, 20,
                 what="the preference saved")
        return p

    def answer_question(self, p, button):
        outputs = []

        def press():
            r = run("wine", HELPER, "dialog", button, env=p.env(), timeout=30)
            if r.returncode == 0:
                outputs.append(r.stdout)
            return r.returncode == 0
        wait_for(press, 120, step=1, what="the update question")
        self.assertIn(f"TALVEN {CONFIG['next_version']} is ready.", outputs[0])
        return outputs[0]

    def log_tail(self, p):
        return [l[10:] for l in p.program_log()]

    def test_restart_now_installs_the_next_version_and_starts_it(self):
        self.publish()
        p = self.start_installed()
        self.answer_question(p, "Restart now")
        self.assertEqual(p.proc.wait(60), 0)
        self.assertIn(f"installing {CONFIG['next_version']} (restart)", self.log_tail(p))
        # The installer waits for the old process, replaces the files and starts the new one.
        wait_for(lambda: f"start {CONFIG['next_version']} windows" in self.log_tail(p), 120,
                 what="the next version's start")
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["next_program"]))
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["next_version"])
        self.assertIs((p.prefs() or {}).get("detectCalls"), False)
        if "-v" in sys.argv or "--verbose" in sys.argv:
            print("\n".join(p.program_log()), file=sys.stderr)

    def test_later_installs_at_quit_and_starts_nothing(self):
        self.publish()
        p = self.start_installed()
        self.answer_question(p, "Later")
        wait_for(lambda: run("wine", HELPER, "close", "TALVEN", env=p.env()).returncode == 0, 30,
                 what="WM_CLOSE to the main window")
        self.assertEqual(p.proc.wait(60), 0)
        self.assertIn(f"installing {CONFIG['next_version']} (on quit)", self.log_tail(p))
        name = os.path.basename(CONFIG["next_installer"])
        wait_for(lambda: (reg_values(UNINSTALL_KEY) or {}).get("DisplayVersion", ("", ""))[1]
                 == CONFIG["next_version"] and not wine_processes(name), 120,
                 what="the installer's end")
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["next_program"]))
        self.assertEqual(wine_processes(r"\TALVEN\talven.exe"), [])
        self.assertNotIn(f"start {CONFIG['next_version']} windows", self.log_tail(p))
        self.assertIs((p.prefs() or {}).get("detectCalls"), False)

    def test_a_forged_installer_is_never_run(self):
        forger = os.path.join(tempfile.mkdtemp(prefix="talven-forger-"), "key.pem")
        self.addCleanup(shutil.rmtree, os.path.dirname(forger), True)
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", forger], check=True,
                       capture_output=True)
        name = self.publish(signing_key=forger)
        self.install_silently()
        p = self.program().start()
        p.main_window()
        wait_for(lambda: "update rejected: missing or invalid signature" in p.stderr(), 90,
                 what="the rejection")
        # Downloaded, then deleted.
        self.assertTrue(os.path.isdir(download_folder()))
        self.assertFalse(os.path.exists(os.path.join(download_folder(), name)))
        self.assertEqual(run("wine", HELPER, "dialog", "Restart now", env=p.env()).returncode, 1)
        self.assertEqual(wine_processes(name), [])
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])
        self.assertFalse([l for l in self.log_tail(p) if l.startswith("installing ")])
        self.assertIsNone(p.proc.poll())

class Interactive(InstallerTest):
    """The installer's and the uninstaller's pages as a person goes through them, with mouse
    clicks; each page is also saved as a screenshot (tests/windows/screens in the build)."""

    def start(self, path, *args, env=None):
        proc = subprocess.Popen(["wine", path, *args], env=env or Installed().env(),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(30)))
        return proc

    def env_without_runtime(self):
        if reg_values(RUNTIME_CLIENT_KEY.replace("HKEY_LOCAL_MACHINE", "HKLM")) is not None:
            self.skipTest("the prefix has a WebView2 runtime registered")
        env = Installed().env()
        env.pop("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", None)
        return env

    def test_the_finish_page_and_its_start_checkbox(self):
        cases = [
            # (what, runtime found, Start checked, the program starts on Finish)
            ("with the runtime", True, True, True),
            ("after the missing runtime's question", False, False, False),
        ]
        for what, runtime, checked, starts in cases:
            with self.subTest(what):
                forget_installation()
                fresh_user_state()
                p = self.program()
                env = p.env() if runtime else self.env_without_runtime()
                installer = self.start(CONFIG["installer"], env=env)
                if not runtime:
                    question = wait_page(has_text(RUNTIME_DOWNLOAD), "the runtime question")
                    screenshot("installer-runtime-question")
                    # Answered with Yes and No.
                    self.assertEqual({b for b in question["buttons"] if question["buttons"][b][3]},
                                     {"Yes", "No"})
                    click(question, "Yes")
                finish = wait_page(finish_page, "the finish page")
                screenshot("installer-finish-" + ("runtime" if runtime else "no-runtime"))
                text = "\n".join(finish["texts"])
                self.assertIn("TALVEN has been installed on your computer.", text)
                # A first install starts at sign-in, and the page says how to turn that off.
                self.assertIn('TALVEN starts by itself when you sign in to Windows. To stop that, '
                              'turn off "Start at sign-in" in its menu in the notification area.',
                              text)
                self.assertEqual(finish["buttons"]["Start TALVEN"][2], checked)
                # Everything is in place before the page shows.
                self.assertIsNotNone(reg_values(UNINSTALL_KEY))
                click(finish, "Finish")
                self.assertEqual(installer.wait(60), 0)
                if starts:
                    p.main_window()
                    self.assertTrue(wine_processes(r"\TALVEN\talven.exe"))
                else:
                    self.assertEqual(wine_processes(r"\TALVEN\talven.exe"), [])

    def test_force_run_installs_and_starts_the_program_without_the_finish_page(self):
        p = self.program()
        installer = self.start(CONFIG["installer"], "--force-run", env=p.env())
        self.assertEqual(installer.wait(120), 0)
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["program"]))
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])
        p.main_window()
        self.assertFalse([page for page in pages() if "Finish" in page["buttons"]])

    def uninstall_interactively(self, p, answer):
        """Starts the installed uninstaller as Settings does and goes through its pages; with
        TALVEN running, its question is answered with `answer` (OK or Cancel)."""
        _, folder = install_dir()
        self.start(os.path.join(folder, "Uninstall TALVEN.exe"), env=p.env())
        confirm = wait_page(has_button("Uninstall"), "the uninstaller's first page")
        screenshot("uninstaller-confirm")
        click(confirm, "Uninstall")
        question = wait_page(has_text("TALVEN is running. It will be closed before going on."),
                             "the question before closing TALVEN")
        screenshot("uninstaller-close-question")
        self.assertEqual({b for b in question["buttons"] if question["buttons"][b][3]},
                         {"OK", "Cancel"})
        click(question, answer)
        if answer == "OK":
            done = wait_page(has_button("Close"), "the uninstaller's last page")
            screenshot("uninstaller-done")
            click(done, "Close")
        else:
            # Ended as not done, saying why; the page is left with Cancel.
            failed = wait_page(has_text("TALVEN is running; nothing was changed."),
                               "the uninstaller's page after Cancel")
            screenshot("uninstaller-cancelled")
            click(failed, "Cancel")

    def test_an_interactive_uninstall_asks_before_closing_a_running_program(self):
        self.install_silently()
        p = self.program().start()
        p.main_window()
        _, folder = install_dir()
        # Cancel: nothing changes, the program goes on.
        self.uninstall_interactively(p, "Cancel")
        wait_for(lambda: not wine_processes("Au_.exe"), 60, what="the uninstaller's end")
        self.assertIsNone(p.proc.poll())
        self.assertTrue(os.path.isfile(os.path.join(folder, "talven.exe")))
        self.assertIsNotNone(reg_values(UNINSTALL_KEY))
        # OK: the program ends, then everything of it goes.
        self.uninstall_interactively(p, "OK")
        self.assertEqual(p.proc.wait(30), 0)
        wait_for(lambda: reg_values(UNINSTALL_KEY) is None and not os.path.exists(folder), 60,
                 what="the uninstaller's work")
        self.assertFalse(os.path.exists(shortcut_file()))
        self.assertNotIn("TALVEN", reg_values(RUN_KEY) or {})

    def test_an_interactive_install_asks_before_closing_a_running_program(self):
        self.install_silently()
        p = self.program().start()
        p.main_window()
        installer = self.start(CONFIG["next_installer"], env=p.env())
        question = wait_page(has_text("TALVEN is running. It will be closed before going on."),
                             "the question before closing TALVEN")
        click(question, "Cancel")
        # The install ends as not done, and nothing of the installed version changed.
        failed = wait_page(has_text("TALVEN is running; nothing was changed."),
                           "the install page after Cancel")
        screenshot("installer-close-cancelled")
        self.assertIn("Installation Aborted", failed["texts"])
        click(failed, "Cancel")
        self.assertEqual(installer.wait(60), 1)
        self.assertIsNone(p.proc.poll())
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["program"]))
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])


class OneAtATime(InstallerTest):
    """Only one installer or uninstaller of TALVEN runs at a time."""

    def test_a_second_installer_says_so_and_changes_nothing(self):
        # The first one waits on its finish page, its work done.
        first = subprocess.Popen(["wine", CONFIG["installer"]], env=Installed().env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: first.poll() is None and (first.kill(), first.wait(30)))
        finish = wait_page(finish_page, "the first installer's finish page")
        _, folder = install_dir()
        installed = sha(os.path.join(folder, "talven.exe"))
        entry = reg_values(UNINSTALL_KEY)

        # Silent, as an update would run: refused at once with its own exit code.
        self.assertEqual(install(CONFIG["next_installer"], "/S").returncode, EXIT_ANOTHER_SETUP)
        # Interactive: the person is told, in words.
        second = subprocess.Popen(["wine", CONFIG["next_installer"]], env=Installed().env(),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: second.poll() is None and (second.kill(), second.wait(30)))
        told = wait_page(has_text("TALVEN Setup or the TALVEN uninstaller is already running. "
                                  "Wait until it has finished, then try again."),
                         "the second installer's message")
        screenshot("installer-second-one")
        click(told, "OK")
        self.assertEqual(second.wait(60), EXIT_ANOTHER_SETUP)
        # The uninstaller too (it runs from a copy of itself, whose end is waited for).
        uninstall = os.path.join(folder, "Uninstall TALVEN.exe")
        self.assertEqual(install(uninstall, "/S").returncode, 0)
        wait_for(lambda: not wine_processes("Au_.exe"), 60, what="the uninstaller's end")

        self.assertEqual(sha(os.path.join(folder, "talven.exe")), installed)
        self.assertTrue(os.path.isfile(uninstall))
        self.assertEqual(reg_values(UNINSTALL_KEY), entry)
        # Once the first one has ended, the next one runs.
        click(finish, "Start TALVEN")
        wait_for(lambda: not next(p for p in pages() if "Finish" in p["buttons"])["buttons"]
                 ["Start TALVEN"][2], 30, what="Start TALVEN unchecked")
        click(finish, "Finish")
        self.assertEqual(first.wait(60), 0)
        self.install_silently(CONFIG["next_installer"])
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["next_version"])

    def test_two_silent_installs_started_together_leave_one_whole_installation(self):
        both = [subprocess.Popen(["wine", path, "/S"], env=wine_env(), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
                for path in (CONFIG["installer"], CONFIG["next_installer"])]
        codes = [proc.wait(180) for proc in both]
        # Whichever came second was refused, unless the first had already ended.
        self.assertIn(sorted(codes), ([0, 0], [0, EXIT_ANOTHER_SETUP]), codes)
        entry = reg_values(UNINSTALL_KEY)
        self.assertIsNotNone(entry)
        version = entry["DisplayVersion"][1]
        self.assertIn(version, (CONFIG["version"], CONFIG["next_version"]))
        if codes[1] == EXIT_ANOTHER_SETUP:
            self.assertEqual(version, CONFIG["version"])
        elif codes[0] == EXIT_ANOTHER_SETUP:
            self.assertEqual(version, CONFIG["next_version"])
        program = CONFIG["program"] if version == CONFIG["version"] else CONFIG["next_program"]
        win, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(program))
        self.assertTrue(os.path.isfile(os.path.join(folder, "Uninstall TALVEN.exe")))
        self.assertTrue(os.path.isfile(shortcut_file()))
        self.assertEqual(reg_values(RUN_KEY).get("TALVEN"),
                         ("REG_SZ", f'"{win}\\talven.exe" --background'))


class Versions(InstallerTest):
    def test_an_older_version_is_not_installed_over_a_newer_one_unless_asked(self):
        cases = [
            # (installed first, then this installer with these arguments, exit code, version after)
            ("next_installer", "installer", ["/S"], EXIT_NEWER_INSTALLED, "next_version"),
            ("next_installer", "installer", ["/S", "--allow-downgrade"], 0, "version"),
            # The same version again is a repair.
            ("installer", "installer", ["/S"], 0, "version"),
            ("installer", "next_installer", ["/S"], 0, "next_version"),
        ]
        for first, second, args, code, after in cases:
            with self.subTest(first=first, second=second, args=args):
                forget_installation()
                self.install_silently(CONFIG[first])
                self.assertEqual(install(CONFIG[second], *args).returncode, code)
                self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG[after])
                program = CONFIG["program" if after == "version" else "next_program"]
                self.assertEqual(sha(os.path.join(install_dir()[1], "talven.exe")), sha(program))

    def locales(self, names):
        """A folder of the system's locales of these names ("de_DE.UTF-8"), for LOCPATH: wine
        takes the person's language from the Unix locale, and a machine may have none built."""
        folder = tempfile.mkdtemp(prefix="talven-locales-")
        self.addCleanup(shutil.rmtree, folder, True)
        for name in names:
            source, _, charset = name.partition(".")
            r = subprocess.run(["localedef", "-i", source, "-f", charset, os.path.join(folder, name)],
                               capture_output=True, text=True, timeout=120)
            if not os.path.isdir(os.path.join(folder, name)):
                self.skipTest(f"the locale {name} cannot be made here: {r.stderr.strip()}")
        return folder

    def test_an_interactive_downgrade_asks_in_the_persons_language(self):
        cases = [
            # (LANG, the question's first line, the accepting button)
            ("en_US.UTF-8", f"A newer version of TALVEN ({CONFIG.get('next_version')}) is installed.",
             "Yes"),
            ("de_DE.UTF-8", f"Eine neuere Version von TALVEN ({CONFIG.get('next_version')}) ist "
             "installiert.", "Ja"),
            ("uk_UA.UTF-8", f"Установлено новішу версію TALVEN ({CONFIG.get('next_version')}).",
             None),
        ]
        self.install_silently(CONFIG["next_installer"])
        locales = self.locales([lang for lang, _, _ in cases])
        for lang, first_line, yes in cases:
            with self.subTest(lang):
                env = Installed().env()
                env["LANG"] = lang
                env["LOCPATH"] = locales
                for name in ("LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE"):
                    env.pop(name, None)
                installer = subprocess.Popen(["wine", CONFIG["installer"]], env=env,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda: installer.poll() is None
                                and (installer.kill(), installer.wait(30)))
                question = wait_page(has_text(first_line), "the downgrade question")
                screenshot("installer-downgrade-" + lang.split("_")[0])
                text = "\n".join(question["texts"])
                self.assertIn(f"({CONFIG['version']})", text)
                if yes:
                    self.assertIn(yes, question["buttons"])
                # The refusing button is the default: the second of the two.
                refuse = [b for b in question["buttons"] if b != yes][0] if yes else \
                    sorted(question["buttons"], key=lambda b: question["buttons"][b][0])[-1]
                click(question, refuse)
                self.assertEqual(installer.wait(60), EXIT_NEWER_INSTALLED)
                self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1],
                                 CONFIG["next_version"])


class ChosenFolder(InstallerTest):
    def test_an_update_installs_where_the_installed_copy_is(self):
        win = CHOSEN_DIR
        exe = win + r"\talven.exe"
        self.assertEqual(install(CONFIG["installer"], "/S", "/D=" + win).returncode, 0)
        p = self.program()
        p.proc = subprocess.Popen(["wine", exe], env=p.env(), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        p.procs.append(p.proc)
        p.main_window()
        # The next version, silently, as the program's update runs it.
        self.install_silently(CONFIG["next_installer"])
        self.assertEqual(p.proc.wait(30), 0)
        self.assertEqual(sha(unix_path(exe)), sha(CONFIG["next_program"]))
        self.assertFalse(os.path.exists(install_dir()[1]), "a second copy in the default folder")
        entry = reg_values(UNINSTALL_KEY)
        self.assertEqual(entry["InstallLocation"][1], win)
        self.assertEqual(entry["DisplayVersion"][1], CONFIG["next_version"])
        self.assertEqual(reg_values(RUN_KEY).get("TALVEN"), ("REG_SZ", f'"{exe}" --background'))
        self.assertEqual(lnk_target(shortcut_file())[0].lower(), exe.lower())
        self.assertEqual(wine_processes(r"\TALVEN\talven.exe"), [])

    def test_a_new_folder_given_to_an_update_takes_the_installed_copy_there(self):
        self.install_silently()
        _, old_folder = install_dir()
        p = self.program().start()
        p.main_window()
        exe = CHOSEN_DIR + r"\talven.exe"
        self.assertEqual(install(CONFIG["next_installer"], "/S", "/D=" + CHOSEN_DIR).returncode, 0)
        self.assertEqual(p.proc.wait(30), 0)
        self.assertEqual(sha(unix_path(exe)), sha(CONFIG["next_program"]))
        # Nothing of the old copy is left to start.
        self.assertFalse(os.path.exists(old_folder), os.listdir(old_folder)
                         if os.path.isdir(old_folder) else None)
        self.assertEqual(reg_values(UNINSTALL_KEY)["InstallLocation"][1], CHOSEN_DIR)
        self.assertEqual(reg_values(RUN_KEY).get("TALVEN"), ("REG_SZ", f'"{exe}" --background'))
        self.assertEqual(reg_values(LINK_KEY + r"\shell\open\command").get(""),
                         ("REG_SZ", f'"{exe}" "%1"'))
        self.assertEqual(lnk_target(shortcut_file())[0].lower(), exe.lower())


class Files(InstallerTest):
    def test_the_version_information_names_the_maker_and_each_files_role(self):
        self.install_silently()
        _, folder = install_dir()
        notice = CONFIG["copyright"]
        self.assertTrue(notice.startswith("Copyright © ") and CONFIG["publisher"] in notice, notice)
        cases = [
            # (file, FileDescription, ProductVersion)
            (os.path.join(folder, "talven.exe"), "TALVEN desktop", CONFIG["version"]),
            (CONFIG["installer"], "TALVEN Setup", CONFIG["version"]),
            (os.path.join(folder, "Uninstall TALVEN.exe"), "Uninstalls TALVEN", CONFIG["version"]),
            (CONFIG["next_installer"], "TALVEN Setup", CONFIG["next_version"]),
        ]
        for path, description, version in cases:
            with self.subTest(os.path.basename(path)):
                strings = version_strings(path)
                self.assertEqual(
                    {k: strings.get(k) for k in ("FileDescription", "CompanyName",
                                                 "LegalCopyright", "ProductName",
                                                 "ProductVersion")},
                    {"FileDescription": description, "CompanyName": CONFIG["publisher"],
                     "LegalCopyright": notice, "ProductName": "TALVEN",
                     "ProductVersion": version})

    def test_the_installed_program_is_stripped_and_its_symbols_kept_apart(self):
        self.install_silently()
        installed = os.path.join(install_dir()[1], "talven.exe")

        def sections(path):
            r = run(CONFIG["objdump"], "-h", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            return {line.split()[1] for line in r.stdout.splitlines()
                    if line.strip()[:1].isdigit()}
        self.assertTrue({s for s in sections(CONFIG["built_program"]) if s.startswith(".debug_")})
        self.assertEqual({s for s in sections(installed) if s.startswith(".debug_")}, set())
        self.assertIn(".gnu_debuglink", sections(installed))
        self.assertLess(os.path.getsize(installed), os.path.getsize(CONFIG["built_program"]) * 0.7)
        # The symbols name the program's source lines.
        nm = run(CONFIG["objdump"][:-len("objdump")] + "nm", CONFIG["symbols"])
        address = next(l.split()[0] for l in nm.stdout.splitlines() if l.endswith(" wWinMain"))
        addr = run(CONFIG["addr2line"], "-e", CONFIG["symbols"], "0x" + address)
        self.assertRegex(addr.stdout.strip(), r"main_windows\.cpp:\d+")


TSA_CONFIG = """[ req ]
distinguished_name = dn
[ dn ]
[ tsa_ext ]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    """An RFC 3161 time-stamp server on this machine: `openssl ts -reply` behind HTTP POST, with
    a throwaway time-stamping certificate."""

    def __init__(self):
        import http.server
        import threading
        self.folder = tempfile.mkdtemp(prefix="talven-tsa-")
        self.config = os.path.join(self.folder, "tsa.cnf")
        with open(self.config, "w") as f:
            f.write(TSA_CONFIG.format(folder=self.folder))
        with open(os.path.join(self.folder, "serial"), "w") as f:
            f.write("01\n")
        self.cert = os.path.join(self.folder, "tsa.pem")
        self.key = os.path.join(self.folder, "tsa.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                        self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=TALVEN test TSA",
                        "-config", self.config, "-extensions", "tsa_ext"], check=True,
                       capture_output=True, timeout=60)
        self.requests = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                query, reply = (os.path.join(server.folder, n) for n in ("query", "reply"))
                with open(query, "wb") as f:
                    f.write(body)
                r = subprocess.run(["openssl", "ts", "-reply", "-queryfile", query, "-signer",
                                    server.cert, "-inkey", server.key, "-out", reply, "-config",
                                    server.config], capture_output=True, timeout=60)
                data = b""
                if r.returncode == 0:
                    with open(reply, "rb") as f:
                        data = f.read()
                    server.requests += 1
                self.send_response(200 if data else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)
        shutil.rmtree(self.folder, ignore_errors=True)


class Signing(unittest.TestCase):
    def test_signatures_carry_the_time_stamp_servers_stamp(self):
        cert = CONFIG.get("signing_certificate")
        if not cert:
            self.skipTest("the build was given no signing certificate (TALVEN_SIGN_CERT)")
        tsa = TimeStampServer()
        self.addCleanup(tsa.stop)
        out = tempfile.mkdtemp(prefix="talven-stamped-")
        self.addCleanup(shutil.rmtree, out, True)
        signing = os.path.dirname(cert)
        base = {"TALVEN_SIGN_CERT": cert, "TALVEN_SIGN_KEY": os.path.join(signing, "key.pem"),
                "TALVEN_SIGN_PASSWORD_FILE": os.path.join(signing, "password")}
        # The unsigned program as the installer takes it, signed by the build's signing script.
        unsigned = os.path.join(out, "unsigned.exe")
        subprocess.run([CONFIG["objdump"][:-len("objdump")] + "objcopy", "--strip-all",
                        CONFIG["built_program"], unsigned], check=True, timeout=120)
        cases = [
            # (what, time-stamp server, stamped)
            ("with a time-stamp server", tsa.url, True),
            ("without one", "", False),
        ]
        for what, url, stamped in cases:
            with self.subTest(what):
                signed = os.path.join(out, "signed.exe")
                env = dict(os.environ, **base, TALVEN_SIGN_TIMESTAMP_URL=url)
                subprocess.run(["bash", os.path.join(ROOT, "scripts", "windows-sign.sh"), unsigned,
                                signed], env=env, check=True, capture_output=True, timeout=120)
                r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-TSA-CAfile",
                                    tsa.cert, "-in", signed], capture_output=True, text=True,
                                   timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual("Timestamp Server Signature verification: ok" in r.stdout,
                                 stamped, r.stdout)
        self.assertEqual(tsa.requests, 1)

    def test_a_signed_build_needs_a_time_stamp_server_or_says_it_has_none(self):
        cert = CONFIG.get("signing_certificate")
        if not cert:
            self.skipTest("the build was given no signing certificate (TALVEN_SIGN_CERT)")
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            key = next(l.split("=", 1)[1].strip() for l in f
                       if l.startswith("TALVEN_UPDATE_PUBLIC_KEY:"))
        signing = [f"-DTALVEN_SIGN_CERT={cert}",
                   f"-DTALVEN_SIGN_KEY={os.path.join(os.path.dirname(cert), 'key.pem')}",
                   f"-DTALVEN_UPDATE_PUBLIC_KEY={key}"]
        cases = [
            # (what, further settings, configures, what it says)
            ("no server", [], False, "a signed build needs a time-stamp server"),
            ("told there is none", ["-DTALVEN_SIGN_TIMESTAMP=OFF"], True,
             "Windows signatures are not time-stamped"),
            ("a server", ["-DTALVEN_SIGN_TIMESTAMP_URL=http://timestamp.example"], True, None),
        ]
        for what, settings, configures, says in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(prefix="talven-configure-")
                self.addCleanup(shutil.rmtree, folder, True)
                r = subprocess.run(["cmake", "--preset", "windows", "-B", folder, *signing,
                                    *settings], cwd=ROOT, capture_output=True, text=True,
                                   timeout=300)
                output = " ".join((r.stdout + r.stderr).split())
                self.assertEqual(r.returncode == 0, configures, output[-2000:])
                if says:
                    self.assertIn(says, output)
                else:
                    self.assertNotIn("time-stamp", output)


def main():
    # A build of the Windows tests makes the installers (it fails without makensis): missing
    # ones are a broken build, not a reason to pass.
    if not CONFIG:
        print(f"windows installer tests: {CONFIG_FILE} is not written; build the Windows tree "
              "first (cmake --build --preset windows)")
        return 1
    for needed in (CONFIG["installer"], CONFIG["next_installer"], HELPER,
                   os.path.join(STANDIN_RUNTIME, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")):
        if not os.path.exists(needed):
            print(f"windows installer tests: {needed} is not built")
            return 1
    if not shutil.which("xdotool") or not os.environ.get("DISPLAY"):
        print("windows installer tests: skipped, needs the test display")
        return 0
    if not (SIGNING_KEY and os.path.isfile(SIGNING_KEY)):
        print("windows installer tests: TALVEN_UPDATE_SIGNING_KEY must name the private half of "
              "the update key the build was configured with (scripts/update-test-key.sh)")
        return 1
    program = unittest.main(module=__name__, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
