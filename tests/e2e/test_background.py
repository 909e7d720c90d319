"""Start at sign-in: the tray item that writes and removes the desktop session's autostart entry,
and the quiet start that entry makes (`talven --background`), which shows nothing until asked
and still follows calls."""
import os
import subprocess
import unittest

from harness import BINARY, ORIGIN, ProgramTest, run, wait_for
import test_calls
from tray_helpers import click_icon, tray_icon, visible_windows

ENTRY = "app.talven.desktop.desktop"


def main_windows(program):
    """The program's windows titled like the main window, mapped or not: the tray icon's window
    and the call prompt have the product's name too, but are smaller than the main window's
    least width (860)."""
    found = []
    for wid in run("xdotool", "search", "--pid", str(program.proc.pid), check=False).split():
        if run("xdotool", "getwindowname", wid, check=False).strip() != "TALVEN":
            continue
        info = run("xwininfo", "-id", wid, check=False)
        width = [line.split(":")[1] for line in info.splitlines() if "Width:" in line]
        if width and int(width[0]) >= 860:
            found.append(wid)
    return found


def mapped(wid):
    return "IsViewable" in run("xwininfo", "-id", wid, check=False)


def open_menu(program):
    """Right-clicks the icon until its menu shows: Qt takes a click that comes while the last
    menu is still closing as the click that closes it."""
    before = set(visible_windows(program))
    for _ in range(5):
        click_icon(program, 3)
        try:
            return wait_for(lambda: set(visible_windows(program)) - before, 3, what="the tray menu")
        except AssertionError:
            pass
    raise AssertionError("the tray menu never showed")


def active_window():
    out = run("xprop", "-root", "_NET_ACTIVE_WINDOW", check=False)
    try:
        return int(out.split("#")[-1].split(",")[0].strip(), 16)
    except ValueError:
        return 0


class StartAtSignIn(ProgramTest):
    def entry_file(self):
        return os.path.join(self.program.home, ".config", "autostart", ENTRY)

    def choose_start_at_sign_in(self):
        menu = open_menu(self.program)
        # From the bottom: Quit, then (the version line is greyed and passed over) the update
        # check, then the item; counted from the top, greyed items would depend on the desktop.
        run("xdotool", "key", "Up", "Up", "Up", "Return")
        # The item acts before the menu's window is gone; the next opening must see it come.
        wait_for(lambda: not set(visible_windows(self.program)) & menu, what="the menu to close")

    def entry_keys(self):
        with open(self.entry_file()) as f:
            lines = f.read().splitlines()
        return dict(line.split("=", 1) for line in lines if "=" in line)

    def test_the_tray_item_writes_the_autostart_entry_and_removes_it(self):
        self.program.start()
        tray_icon(self.program)
        self.choose_start_at_sign_in()
        wait_for(lambda: os.path.exists(self.entry_file()), what="the autostart entry")
        keys = self.entry_keys()
        self.assertEqual(keys["Exec"], os.path.realpath(BINARY) + " --background")
        self.assertEqual(keys["TryExec"], os.path.realpath(BINARY))
        self.assertEqual(keys["Type"], "Application")
        check = subprocess.run(["desktop-file-validate", self.entry_file()], capture_output=True,
                               text=True)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        # The menu shows the record as it is when it opens: the entry removed behind the
        # program's back (as a session's settings would) is off, so the item turns it on again.
        os.remove(self.entry_file())
        self.choose_start_at_sign_in()
        wait_for(lambda: os.path.exists(self.entry_file()), what="the entry written again")
        self.choose_start_at_sign_in()
        wait_for(lambda: not os.path.exists(self.entry_file()), what="the entry removed")
        self.assertNotIn("start at sign-in not changed", "\n".join(self.program.log_lines()))

    def test_a_folder_that_cannot_be_written_leaves_it_off_with_one_line(self):
        # A file where the autostart folder would be: even root cannot make the folder.
        os.makedirs(os.path.join(self.program.home, ".config"), exist_ok=True)
        with open(os.path.join(self.program.home, ".config", "autostart"), "w"):
            pass
        self.program.start()
        tray_icon(self.program)
        self.choose_start_at_sign_in()
        line = lambda: [l for l in self.program.log_lines()
                        if l.startswith("start at sign-in not changed: ")]
        wait_for(line, what="the refusal in the log")
        self.assertEqual(len(line()), 1)
        self.assertTrue(os.path.isfile(os.path.join(self.program.home, ".config", "autostart")))


class BackgroundStart(ProgramTest):
    # A meeting client's window and the prompt page, as the call prompt's own tests make them.
    meeting_window = test_calls.CallPrompt.meeting_window
    prompt_page = test_calls.CallPrompt.prompt_page
    click_interview = test_calls.CallPrompt.click_interview

    def start_in_background(self):
        mark = self.standin.mark()
        self.program.start("--background", wait_page=False)
        # The service's page loads in the hidden window, and the icon docks in the tray.
        self.program.connect()
        wait_for(lambda: any(r["path"] == "/" for r in self.standin.requests(mark)),
                 what="the service's page requested")
        tray_icon(self.program)
        return mark

    def test_a_background_start_shows_nothing_and_still_offers_the_call(self):
        self.start_in_background()
        self.assertIn("started in the background", self.program.log_lines())
        self.assertEqual(self.program.cdp.evaluate("document.visibilityState"), "hidden")
        # The window is there, built and never mapped.
        self.assertEqual(len(main_windows(self.program)), 1)
        self.assertFalse([w for w in main_windows(self.program) if mapped(w)])
        self.assertNotIn(active_window(), [int(w) for w in main_windows(self.program)])

        # A call in Zoom brings the prompt, as with the window shown.
        self.meeting_window("zoom", "Zoom Meeting")
        page, url = self.prompt_page()
        self.assertEqual(url, "talven-local://app/prompt.html?app=zoom&lang=en")
        self.assertFalse([w for w in main_windows(self.program) if mapped(w)])

        # The person's choice in the prompt opens the service with the call, in the main window.
        def prompt_window():
            for wid in run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN$",
                           check=False).split():
                if self.program.geometry(wid)[2:] == (340, 166):
                    return wid
            return None
        x, y, _, _ = self.program.geometry(wait_for(prompt_window, what="the prompt window"))
        self.click_interview(page, x, y)
        wait_for(lambda: [w for w in main_windows(self.program) if mapped(w)],
                 what="the main window shown")
        self.program.connect(ORIGIN + "/?start=interview")

    def test_another_background_start_does_nothing_and_the_tray_shows_the_window(self):
        self.start_in_background()
        code, _ = self.program.second_start("--background")
        self.assertEqual(code, 0)
        # A later hand-over comes after it: once the overlay shows, the first one was handled.
        self.assertEqual(self.program.second_start("--toggle-overlay")[0], 0)
        wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN overlay$",
                             check=False).split(), what="the overlay")
        self.assertFalse([w for w in main_windows(self.program) if mapped(w)])

        # The tray's first item opens the main window.
        open_menu(self.program)
        run("xdotool", "key", "Down", "Return")
        wid = self.program.window()
        self.assertTrue(mapped(wid))
        wait_for(lambda: self.program.cdp.evaluate("document.visibilityState") == "visible",
                 what="the page visible")


if __name__ == "__main__":
    unittest.main()
