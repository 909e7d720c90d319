#!/usr/bin/env python3
"""An installer run over a program that holds a verified update of its own, under wine: the
installer ends the program with `talven.exe --quit`, and that quit must not start the held
update's installer beside it (two installers replacing the same files at once). The held update
stays downloaded, and the next start's check takes it without downloading it again; a quit of the
person's own still installs it (test_installer.py's update chain).

Run from scripts/windows-test.sh like test_installer.py (display, WINEPREFIX,
TALVEN_UPDATE_SIGNING_KEY); alone: `python3 tests/windows/e2e/test_quit_keeps_update.py [-v]`."""
import os
import shutil
import sys
import unittest
from urllib.parse import unquote, urlsplit

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from run import HELPER, STANDIN_RUNTIME, wine_env  # noqa: E402
# The module itself, not its test classes: unittest would run every test class named here.
import test_installer as installer  # noqa: E402
from test_installer import (CONFIG, CONFIG_FILE, SIGNING_KEY, UNINSTALL_KEY,  # noqa: E402
                            download_folder, install_dir, reg_values, sha, wine_processes)


def prefix_processes(fragment):
    """wine_processes of this run's wine prefix only: other runs on the machine may run the same
    installer in prefixes of their own."""
    prefix = ("WINEPREFIX=" + wine_env()["WINEPREFIX"]).encode()
    out = []
    for pid, line in wine_processes(fragment):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if prefix not in f.read().split(b"\0"):
                    continue
        except OSError:
            pass  # gone, or not ours to read: counted
        out.append((pid, line))
    return out


class QuitFromAnInstaller(installer.InstallerTest):
    # The update chain's steps: publish the next version, install and start this one, answer
    # the restart question.
    publish = installer.UpdateChain.publish
    start_installed = installer.UpdateChain.start_installed
    answer_question = installer.UpdateChain.answer_question
    log_tail = installer.UpdateChain.log_tail

    def test_an_install_over_a_program_holding_an_update_runs_only_that_install(self):
        name = self.publish()
        p = self.start_installed()
        # "Later": the next version is verified and held for the program's exit.
        self.answer_question(p, "Later")
        held = os.path.join(download_folder(), name)
        self.assertEqual(sha(held), sha(CONFIG["next_installer"]))

        # This version's installer again, silently, over the running program: it ends the
        # program through the single-instance hand-over (--quit) before it replaces the files.
        self.install_silently()
        self.assertEqual(p.proc.wait(60), 0)
        log = self.log_tail(p)
        self.assertIn(f"update kept for the next start: {CONFIG['next_version']}", log)
        self.assertIn("exit", log)
        # The line of an installer start is written before the exit: none came.
        self.assertFalse([l for l in log if l.startswith("installing ")], log)
        self.assertEqual(prefix_processes(name), [])
        _, folder = install_dir()
        self.assertEqual(sha(os.path.join(folder, "talven.exe")), sha(CONFIG["program"]))
        self.assertEqual(reg_values(UNINSTALL_KEY)["DisplayVersion"][1], CONFIG["version"])
        # Still downloaded, unchanged, for the next start.
        self.assertEqual(sha(held), sha(CONFIG["next_installer"]))

        # The next start's check uses it once it verifies against the signature fetched then:
        # the service sees the feed and the signature asked for, never the installer.
        seen = len(self.standin.requests())
        p = self.program().start()
        self.answer_question(p, "Later")
        self.assertIn(f"using the installer kept from before: {CONFIG['next_version']}",
                      self.log_tail(p))
        paths = [unquote(urlsplit(r["path"]).path) for r in self.standin.requests(seen)]
        self.assertIn("/download/latest.yml", paths)
        self.assertIn(f"/download/{name}.vsig", paths)
        self.assertNotIn(f"/download/{name}", paths)
        self.assertEqual(sha(held), sha(CONFIG["next_installer"]))
        # Ended the installers' way once more, it still starts nothing.
        quit_start = self.program().start("--quit")
        self.assertEqual(quit_start.proc.wait(60), 0)
        self.assertEqual(p.proc.wait(60), 0)
        self.assertFalse([l for l in self.log_tail(p) if l.startswith("installing ")])
        self.assertEqual(prefix_processes(name), [])


def main():
    if not CONFIG:
        print(f"windows quit-with-update test: {CONFIG_FILE} is not written; build the Windows "
              "tree first (cmake --build --preset windows)")
        return 1
    for needed in (CONFIG["installer"], CONFIG["next_installer"], HELPER,
                   os.path.join(STANDIN_RUNTIME, "EBWebView", "x64", "EmbeddedBrowserWebView.dll")):
        if not os.path.exists(needed):
            print(f"windows quit-with-update test: {needed} is not built")
            return 1
    if not shutil.which("xdotool") or not os.environ.get("DISPLAY"):
        print("windows quit-with-update test: skipped, needs the test display")
        return 0
    if not (SIGNING_KEY and os.path.isfile(SIGNING_KEY)):
        print("windows quit-with-update test: TALVEN_UPDATE_SIGNING_KEY must name the private "
              "half of the update key the build was configured with (scripts/update-test-key.sh)")
        return 1
    program = unittest.main(module=__name__, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
