"""The tray icon in icewm's notification area, its menu, and the global shortcuts Ctrl+Shift+O,
T and S, driven by real clicks and key presses."""
import json
import os
import subprocess
import unittest

from harness import ProgramTest, run, wait_for
from tray_helpers import click_icon, hold_combination, open_menu, tray_icon

SHOTS = os.environ.get("TALVEN_SCREENSHOTS", "/tmp")


class TrayMenu(ProgramTest):
    def opacity(self):
        try:
            with open(self.program.prefs_file) as f:
                return json.load(f).get("overlayOpacity")
        except (OSError, ValueError):
            return None

    def show_menu(self, name, submenu=False):
        open_menu(self.program)
        if submenu:
            run("xdotool", "key", "Down", "Down", "Down", "Down", "Right")
        # Qt maps the popup at once but draws it on the next event-loop turn; the screenshot is
        # only for people to look at, so a late frame costs nothing but a retake.
        run("sleep", "0.5")
        run("import", "-window", "root", os.path.join(SHOTS, f"talven-tray-{name}.png"), check=False)

    def test_icon_menu_and_see_through(self):
        self.program.start()
        tray_icon(self.program)
        self.show_menu("en")
        # Open, Sign in, Show overlay, (click-through is greyed) See-through > Solid, 85, 75, 60.
        run("xdotool", "key", "Down", "Down", "Down", "Down", "Right", "Down", "Down", "Down", "Return")
        wait_for(lambda: self.opacity() == 0.6, what="0.6 in preferences.json")
        self.show_menu("en-60", submenu=True)
        run("xdotool", "key", "Escape", "Escape")

        # The language of the web application changes the menu's.
        self.program.cdp.evaluate("window.__SHELL__.core.invoke('ui_lang', {lang: 'de'})", await_promise=True)
        wait_for(lambda: self.program.log_lines()[-1:] == ["interface language: de"], what="the language")
        self.show_menu("de")
        run("xdotool", "key", "Escape")

    def test_left_click_restores_the_minimized_main_window(self):
        self.program.start()
        wid = self.program.window()
        run("xdotool", "windowminimize", wid)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" in self.program.net_wm_state(wid), what="minimized")
        # A middle click does nothing: the menu that a right click opens after it comes up with
        # the window still minimised.
        click_icon(self.program, 2)
        open_menu(self.program)
        self.assertIn("_NET_WM_STATE_HIDDEN", self.program.net_wm_state(wid))
        run("xdotool", "key", "Escape")
        click_icon(self.program, 1)
        wait_for(lambda: "_NET_WM_STATE_HIDDEN" not in self.program.net_wm_state(wid), what="restored")


class Shortcuts(ProgramTest):
    def count_read_screen(self):
        self.program.cdp.evaluate(
            "window.__reads = 0; window.talvenDesktop.onReadScreen(function () { window.__reads++; })")
        return lambda: self.program.cdp.evaluate("window.__reads")

    def stderr_lines(self):
        with open(os.path.join(self.program.home, "stderr.txt"), errors="replace") as f:
            return f.read().splitlines()

    def test_ctrl_shift_s_runs_on_read_screen_once_per_press(self):
        self.program.start()
        reads = self.count_read_screen()
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+s")
        wait_for(lambda: reads() == 1, what="one read-screen")
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+s")
        wait_for(lambda: reads() == 2, what="a second read-screen")
        # A third press proves the count did not run ahead: each press is exactly one callback.
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+s")
        wait_for(lambda: reads() >= 3, what="a third read-screen")
        self.assertEqual(reads(), 3)

    def test_a_combination_held_elsewhere_is_reported_and_the_others_work(self):
        hold_combination(self, "t")
        self.program.start()
        reads = self.count_read_screen()
        refused = lambda: [l for l in self.stderr_lines() if l.startswith("shortcut not available: ")]
        wait_for(refused, what="the refusal line")
        self.assertEqual(len(refused()), 1, self.stderr_lines())
        self.assertIn("Ctrl+Shift+T", refused()[0])
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+s")
        wait_for(lambda: reads() == 1, what="read-screen")
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+o")
        wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN overlay$",
                             check=False).split(), what="the overlay from Ctrl+Shift+O")


if __name__ == "__main__":
    unittest.main()
