"""The frameless main window as a person uses it, and the language the web application picks."""
import json
import os
import subprocess
import time
import unittest

from harness import ProgramTest, run, wait_for


def xdotool(*args):
    subprocess.run(["xdotool", *map(str, args)], check=True)


def press_and_move(x, y, dx, dy, steps):
    """Presses the left button at (x, y) and moves by (dx, dy) in `steps` steps, then lets go."""
    xdotool("mousemove", "--sync", x, y)
    xdotool("mousedown", 1)
    time.sleep(0.3)
    for step in range(1, steps + 1):
        xdotool("mousemove", x + dx * step // steps, y + dy * step // steps)
        time.sleep(0.05)
    xdotool("mouseup", 1)


def centre_of(page, selector):
    """The centre of an element, in the window's coordinates."""
    return page.evaluate(f"(() => {{ const r = document.querySelector({selector!r}).getBoundingClientRect();"
                         " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()")


class Window(ProgramTest):
    def test_main_window_properties(self):
        self.program.start()
        wid = self.program.window()
        _, _, width, height = self.program.geometry(wid)
        self.assertEqual((width, height), (1240, 820))
        hints = run("xprop", "-id", wid, "WM_NORMAL_HINTS")
        self.assertIn("minimum size: 860 by 560", hints)
        # No frame: the window manager draws nothing around it.
        self.assertIn("= 0, 0, 0, 0", run("xprop", "-id", wid, "_NET_FRAME_EXTENTS"))
        self.assertEqual(run("xprop", "-id", wid, "_GTK_THEME_VARIANT").split("=")[-1].strip(), '"dark"')

    def start_in_front(self):
        """Starts the program and returns its page, its window and the window's position."""
        page = self.program.start().cdp
        wid = self.program.window()
        xdotool("windowactivate", "--sync", wid)
        x0, y0, _, _ = self.program.geometry(wid)
        return page, wid, x0, y0

    def test_title_bar_drags_and_double_click_maximizes(self):
        page, wid, x0, y0 = self.start_in_front()
        bar = centre_of(page, ".desktop-titlebar .spacer")
        press_and_move(x0 + int(bar[0]), y0 + int(bar[1]), 150, 100, 10)
        moved = wait_for(lambda: (lambda g: g if abs(g[0] - x0 - 150) < 20 and abs(g[1] - y0 - 100) < 20 else None)(
            self.program.geometry(wid)), what="the window to move")
        self.assertTrue(moved)

        x1, y1, _, _ = self.program.geometry(wid)
        bx, by = x1 + int(bar[0]), y1 + int(bar[1])
        xdotool("mousemove", "--sync", bx, by)
        xdotool("click", "--repeat", 2, "--delay", 60, 1)
        wait_for(lambda: "MAXIMIZED_VERT" in self.program.net_wm_state(wid), what="maximization")
        time.sleep(0.5)
        bx, by = int(bar[0]), int(bar[1])  # maximized: the window starts at the screen's corner
        gx0, gy0, _, _ = self.program.geometry(wid)
        xdotool("mousemove", "--sync", gx0 + bx, gy0 + by)
        xdotool("click", "--repeat", 2, "--delay", 60, 1)
        wait_for(lambda: "MAXIMIZED_VERT" not in self.program.net_wm_state(wid), what="restoring")

    def test_title_bar_buttons_do_not_drag(self):
        page, wid, x0, y0 = self.start_in_front()
        button = centre_of(page, "#win-max")
        press_and_move(x0 + int(button[0]), y0 + int(button[1]), 100, 100, 5)
        time.sleep(0.5)
        self.assertEqual(self.program.geometry(wid)[:2], (x0, y0))


class Language(ProgramTest):
    def test_language_choice_reaches_preferences_once(self):
        page = self.program.start().cdp
        page.evaluate("localStorage.setItem('tlv-lang', JSON.stringify({state: {lang: 'de'}, version: 0}))")

        def stored():
            try:
                with open(self.program.prefs_file) as f:
                    return json.load(f).get("uiLang")
            except (OSError, ValueError):
                return None
        wait_for(lambda: stored() == "de", timeout=6, what="uiLang de")
        time.sleep(3.5)  # the next look finds the same value and sends nothing
        self.assertEqual(self.program.log_lines().count("interface language: de"), 1)
        page.evaluate("localStorage.setItem('tlv-lang', JSON.stringify({state: {lang: 'fr'}}))")
        wait_for(lambda: stored() == "fr", timeout=4, what="uiLang fr")
        # The choice is kept: the next run starts in French without being told, and the web
        # profile (local storage, cookies) survives the restart.
        page.evaluate("document.cookie = 'signed_in=yes; max-age=86400; path=/'")
        time.sleep(0.5)
        page.evaluate("void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(10), 0)
        page = self.program.start().cdp
        self.assertEqual(page.evaluate("JSON.parse(localStorage.getItem('tlv-lang')).state.lang"), "fr")
        self.assertIn("signed_in=yes", page.evaluate("document.cookie"))
        time.sleep(3.5)
        self.assertEqual(self.program.log_lines().count("interface language: fr"), 1)


if __name__ == "__main__":
    unittest.main()
