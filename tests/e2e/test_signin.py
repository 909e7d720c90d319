"""Sign-in by link: the tray's sign-in window with a pasted service link, and links of the
program's own scheme opened by the desktop (xdg-open) reaching the running program."""
import os
import shlex
import subprocess
import unittest

from cdp import Cdp, targets
from harness import APP_ID, BINARY, ORIGIN, ROOT, ProgramTest, run, wait_for
from tray_helpers import open_menu, tray_icon

SIGNIN = "talven-local://app/signin.html"
TOKEN = "Abcdefghij-KLMNOPQ_rs"  # 21 characters


class SigninWindow(ProgramTest):
    def signin_windows(self):
        return run("xdotool", "search", "--onlyvisible", "--name", "^Sign in with a link$",
                   check=False).split()

    def choose_signin(self):
        open_menu(self.program)
        run("xdotool", "key", "Down", "Down", "Return")

    def signin_page(self):
        def find():
            for t in targets(self.program.cdp_port):
                if t.get("type") == "page" and t.get("url", "").startswith(SIGNIN):
                    return t
            return None
        target = wait_for(find, 30, what="the sign-in page")
        page = Cdp(target["webSocketDebuggerUrl"])
        self.addCleanup(page.close)
        wait_for(lambda: page.evaluate("document.readyState === 'complete' && !!window.talvenText"),
                 what="the sign-in page to load")
        return page

    def paste(self, wid, page, text):
        page.evaluate("document.getElementById('link').value = ''; document.getElementById('error').textContent = ''")
        run("xdotool", "windowactivate", "--sync", wid)
        page.evaluate("document.getElementById('link').focus()")
        run("xdotool", "type", "--delay", "5", text)
        run("xdotool", "key", "Return")

    def test_pasted_link_signs_in_and_the_window_is_one(self):
        self.program.start()
        tray_icon(self.program)
        self.choose_signin()
        wid = wait_for(lambda: self.signin_windows(), what="the sign-in window")[0]
        page = self.signin_page()
        self.assertEqual(self.program.geometry(wid)[2:], (460, 300))
        run("import", "-window", "root", "/tmp/talven-signin.png", check=False)

        # Chosen again: the same window gets the focus, no second one.
        run("xdotool", "windowactivate", "--sync", self.program.window())
        self.choose_signin()
        wait_for(lambda: run("xdotool", "getactivewindow", check=False).strip() == wid,
                 what="the sign-in window focused")
        self.assertEqual(len(self.signin_windows()), 1)

        mark = self.program_mark = self.standin.mark()
        link = f"{ORIGIN}/auth/verify?token={TOKEN}"
        self.paste(wid, page, f"  {link}&next=1  ")
        wait_for(lambda: page.evaluate("document.getElementById('error').textContent") ==
                 "That is not a valid sign-in link for this app.", what="the error line")

        self.paste(wid, page, f"  {link}  ")
        wait_for(lambda: not self.signin_windows(), what="the sign-in window to close")
        main = self.program.connect(f"{ORIGIN}/auth/verify")
        self.assertEqual(main.evaluate("location.href"), f"{ORIGIN}/auth/verify#token={TOKEN}")
        seen = self.standin.requests(mark)
        self.assertIn("/auth/verify", [r["path"] for r in seen])
        self.assertFalse([r for r in seen if TOKEN in r["path"]], seen)
        self.assertFalse([l for l in self.program.log_lines() if TOKEN in l])


class ProgramLinks(ProgramTest):
    def test_xdg_open_reaches_the_running_program(self):
        self.program.start()
        data = os.path.join(self.program.home, ".local", "share", "applications", f"{APP_ID}.desktop")
        env = self.program.env()
        # The real desktop tools, not the recording stand-in for xdg-open of the other tests.
        env["PATH"] = env["PATH"].split(os.pathsep, 1)[1]

        def handler():
            return subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/talven"], env=env,
                                  capture_output=True, text=True, timeout=30).stdout.strip()
        wait_for(lambda: os.path.exists(data) and handler() == f"{APP_ID}.desktop",
                 what="the link scheme registration")
        with open(data) as f:
            entry = f.read()
        self.assertIn("MimeType=x-scheme-handler/talven;", entry)
        self.assertIn(f"Exec={os.path.realpath(BINARY)} %u\n", entry)

        mark = self.standin.mark()
        short, good = "a" * 19, "b" * 20
        for token in (short, good):
            subprocess.run(["xdg-open", f"talven://signin?token={token}"], env=env, timeout=30,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main = self.program.connect(f"{ORIGIN}/auth/verify")
        self.assertEqual(main.evaluate("location.href"), f"{ORIGIN}/auth/verify?via=app#token={good}")
        # The links were handed over in order: the 19-character one, handled first, sent nowhere.
        verify = [r["path"] for r in self.standin.requests(mark) if r["path"].startswith("/auth/verify")]
        self.assertEqual(verify, ["/auth/verify?via=app"])
        self.assertEqual(self.program.proc.poll(), None)


class LauncherActions(ProgramTest):
    def test_the_entrys_actions_reach_the_running_program(self):
        """A desktop without a tray (stock GNOME) offers the program's actions on its launcher:
        each Exec line of the written entry, run as a launcher runs it, hands its action over."""
        self.program.start()
        data = os.path.join(self.program.home, ".local", "share", "applications", f"{APP_ID}.desktop")
        wait_for(lambda: os.path.exists(data) and "Actions=" in open(data).read(),
                 what="the desktop entry")
        with open(data) as f:
            entry = f.read()
        self.assertNotIn("NoDisplay=true", entry)
        self.assertIn("Actions=open;signin;overlay;quit;\n", entry)
        self.assertIn("Name[de]=TALVEN öffnen\n", entry)
        self.assertIn(f"Icon={APP_ID}\n", entry)
        icon = os.path.join(self.program.home, ".local", "share", "icons", "hicolor", "256x256",
                            "apps", f"{APP_ID}.png")
        with open(icon, "rb") as f, open(os.path.join(ROOT, "pages", "icon.png"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        execs = {}
        for section in entry.split("\n[Desktop Action ")[1:]:
            key = section.split("]", 1)[0]
            execs[key] = shlex.split(next(line for line in section.splitlines()
                                          if line.startswith("Exec="))[len("Exec="):])
        self.assertEqual(sorted(execs), ["open", "overlay", "quit", "signin"])
        self.assertIn("system tray: XEmbed", self.program.log_lines())

        def launch(action):
            subprocess.run(execs[action], env=self.program.env(), timeout=30, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def visible(name):
            return run("xdotool", "search", "--onlyvisible", "--name", name, check=False).split()
        launch("overlay")
        wait_for(lambda: visible("^TALVEN overlay$"), what="the overlay shown")
        launch("overlay")
        wait_for(lambda: not visible("^TALVEN overlay$"), what="the overlay hidden")
        launch("signin")
        wait_for(lambda: visible("^Sign in with a link$"), what="the sign-in window")
        launch("quit")
        self.assertEqual(self.program.proc.wait(20), 0)


if __name__ == "__main__":
    unittest.main()
