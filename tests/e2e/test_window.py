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


def count_language_looks(page):
    """Counts, in `page`, the bridge's looks at the stored language; returns the count so far."""
    page.evaluate("""(() => {
        if (window.__languageLooks !== undefined) return;
        window.__languageLooks = 0;
        const getItem = Storage.prototype.getItem;
        Storage.prototype.getItem = function (key) {
            if (key === 'tlv-lang') window.__languageLooks++;
            return getItem.call(this, key);
        };
    })()""")
    return page.evaluate("window.__languageLooks")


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
        # Then a drag on the bar itself: the window ends where that drag alone takes it, so
        # the press on the button moved it by nothing.
        bar = centre_of(page, ".desktop-titlebar .spacer")
        press_and_move(x0 + int(bar[0]), y0 + int(bar[1]), 150, 60, 10)
        wait_for(lambda: self.program.geometry(wid)[:2] != (x0, y0), what="the window to move")
        wait_for(lambda: (lambda g: abs(g[0] - x0 - 150) < 20 and abs(g[1] - y0 - 60) < 20)(
            self.program.geometry(wid)), timeout=5, what="the window to move by the bar's drag alone")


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
        # The next look finds the same value and sends nothing; the change after it is the
        # later effect that shows a second "de" would have been seen by then.
        looks = count_language_looks(page)
        wait_for(lambda: page.evaluate("window.__languageLooks") > looks, timeout=6, what="a later look")
        page.evaluate("localStorage.setItem('tlv-lang', JSON.stringify({state: {lang: 'fr'}}))")
        wait_for(lambda: stored() == "fr", timeout=4, what="uiLang fr")
        wait_for(lambda: "interface language: fr" in self.program.log_lines(), timeout=4, what="fr in the log")
        self.assertEqual(self.program.log_lines().count("interface language: de"), 1)
        # The choice is kept: the next run starts in French without being told, and the web
        # profile (local storage, cookies) survives the restart.
        page.evaluate("document.cookie = 'signed_in=yes; max-age=86400; path=/'")
        time.sleep(0.5)
        page.evaluate("void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(10), 0)
        page = self.program.start().cdp
        self.assertEqual(page.evaluate("JSON.parse(localStorage.getItem('tlv-lang')).state.lang"), "fr")
        self.assertIn("signed_in=yes", page.evaluate("document.cookie"))
        # The page sent "fr" at load; a change afterwards, once logged, shows that this "fr"
        # was taken without a second line.
        page.evaluate("localStorage.setItem('tlv-lang', JSON.stringify({state: {lang: 'de'}}))")
        wait_for(lambda: self.program.log_lines().count("interface language: de") == 2, timeout=6,
                 what="de in the log again")
        self.assertEqual(self.program.log_lines().count("interface language: fr"), 1)


if __name__ == "__main__":
    unittest.main()
