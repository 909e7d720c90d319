"""The overlay window over the call: opening it from the page, closing it with the window
manager, dragging it, and its place after a restart."""
import json
import os
import subprocess
import time
import unittest

from cdp import Cdp, targets
from harness import ORIGIN, ProgramTest, run, wait_for
from x11_close import close_window

OVERLAY_URL = ORIGIN + "/?overlay=1"


def press_and_move(x, y, dx, dy, steps):
    """Presses the left button at (x, y) and moves by (dx, dy) in `steps` steps, then lets go."""
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True)
    subprocess.run(["xdotool", "mousedown", "1"], check=True)
    time.sleep(0.3)
    for step in range(1, steps + 1):
        subprocess.run(["xdotool", "mousemove", str(x + dx * step // steps), str(y + dy * step // steps)],
                       check=True)
        time.sleep(0.05)
    subprocess.run(["xdotool", "mouseup", "1"], check=True)


def overlay_windows():
    return run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN overlay$", check=False).split()


def pixel(x, y):
    """The screen's colour at (x, y), as the X server composes it."""
    # `import` reads the root window as shown; `convert x:root` reads each window's own pixels,
    # which for a see-through window is its colour over black.
    raw = subprocess.run(["import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8",
                          "rgb:-"], check=True, stdout=subprocess.PIPE).stdout
    return tuple(raw[:3])


def near(seen, want, slack=8):
    return seen is not None and all(abs(a - b) <= slack for a, b in zip(seen, want))


class Overlay(ProgramTest):
    def open_overlay(self, page):
        page.evaluate("talvenDesktop.openOverlay()")
        return wait_for(lambda: overlay_windows() or None, what="the overlay window")[0]

    def overlay_page(self):
        def find():
            for t in targets(self.program.cdp_port):
                if t.get("type") == "page" and t.get("url", "") == OVERLAY_URL:
                    return t
            return None
        page = Cdp(wait_for(find, 40, what="the overlay page")["webSocketDebuggerUrl"])
        self.addCleanup(page.close)
        wait_for(lambda: page.evaluate("document.readyState") == "complete", what="the overlay page to load")
        return page

    def saved_bounds(self):
        try:
            with open(self.program.prefs_file) as f:
                return json.load(f).get("overlayBounds")
        except (FileNotFoundError, ValueError):
            return None

    def geometry(self, wid):
        return self.program.geometry(wid)

    def test_open_close_with_the_window_manager_and_open_again_without_a_reload(self):
        page = self.program.start().cdp
        main = self.program.window()
        page.evaluate("window.__visible = []; talvenDesktop.onOverlayVisible(v => window.__visible.push(v)); true")
        self.assertFalse(page.evaluate("talvenDesktop.getOverlayVisible()"))
        mark = self.standin.mark()
        wid = self.open_overlay(page)
        _, _, width, height = self.geometry(wid)
        self.assertEqual((width, height), (380, 480))
        state = self.program.net_wm_state(wid)
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        self.assertIn("4294967295", run("xprop", "-id", wid, "_NET_WM_DESKTOP"))
        stacking = run("xprop", "-root", "_NET_CLIENT_LIST_STACKING").split("#")[-1]
        order = [int(w, 16) for w in stacking.replace(",", " ").split()]
        self.assertGreater(order.index(int(wid)), order.index(int(main)))  # above the main window
        wait_for(lambda: any(r["path"] == "/?overlay=1" for r in self.standin.requests(mark)),
                 what="the overlay's request")
        overlay = self.overlay_page()
        self.assertEqual(overlay.evaluate("getComputedStyle(document.getElementById('overlay-view')).backgroundColor"),
                         "rgba(7, 11, 29, 0.75)")
        self.assertTrue(page.evaluate("talvenDesktop.getOverlayVisible()"))
        overlay.evaluate("window.__kept = 42")
        shot = os.environ.get("TALVEN_E2E_SCREENSHOTS")
        if shot:
            run("import", "-window", "root", os.path.join(shot, "overlay-0.75.png"))

        close_window(wid)
        wait_for(lambda: not overlay_windows(), what="the overlay to hide")
        wait_for(lambda: page.evaluate("window.__visible") == [True, False], what="overlay-visible false")
        self.assertFalse(page.evaluate("talvenDesktop.getOverlayVisible()"))

        self.assertEqual(self.open_overlay(page), wid)  # the same window
        wait_for(lambda: page.evaluate("window.__visible") == [True, False, True], what="overlay-visible true")
        self.assertEqual(overlay.evaluate("window.__kept"), 42)  # not reloaded
        self.assertIn("overlay hide", self.program.log_lines())

    def test_shortcuts_toggle_the_overlay_and_let_clicks_through(self):
        page = self.program.start().cdp
        main = self.program.window()
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+o")
        wid = wait_for(lambda: overlay_windows() or None, what="the overlay from Ctrl+Shift+O")[0]
        overlay = self.overlay_page()
        # The overlay's page may still be loading: no view yet reads as no colour.
        background = ("(v => v && getComputedStyle(v).backgroundColor)"
                      "(document.getElementById('overlay-view'))")
        wait_for(lambda: overlay.evaluate(background) == "rgba(7, 11, 29, 0.75)", what="the usual alpha")
        # The main window goes under the middle of the overlay, so a click that passes through
        # the overlay lands in the main page.
        x, y, w, h = self.geometry(wid)
        cx, cy = x + w // 2, y + h // 2
        run("xdotool", "windowmove", "--sync", main, str(max(0, cx - 600)), str(max(0, cy - 400)))
        counter = "window.__downs = 0; addEventListener('mousedown', () => window.__downs++, true)"
        overlay.evaluate(counter)
        page.evaluate(counter)
        run("xdotool", "mousemove", "--sync", str(cx), str(cy), "click", "1")
        wait_for(lambda: overlay.evaluate("window.__downs") == 1, what="the click in the overlay")

        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+t")
        wait_for(lambda: overlay.evaluate(background) == "rgba(7, 11, 29, 0.55)", what="the click-through alpha")
        run("xdotool", "mousemove", "--sync", str(cx + 5), str(cy), "click", "1")
        wait_for(lambda: page.evaluate("window.__downs") == 1, what="the click reaching the main page")
        self.assertEqual(overlay.evaluate("window.__downs"), 1)

        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+t")
        wait_for(lambda: overlay.evaluate(background) == "rgba(7, 11, 29, 0.75)", what="the usual alpha again")
        run("xdotool", "key", "--clearmodifiers", "ctrl+shift+o")
        wait_for(lambda: not overlay_windows(), what="the overlay hidden by Ctrl+Shift+O")

    def test_a_drag_is_saved_and_a_restart_puts_the_overlay_back(self):
        page = self.program.start().cdp
        wid = self.open_overlay(page)
        overlay = self.overlay_page()
        x, y, _, _ = self.geometry(wid)
        cx, cy = overlay.evaluate("(() => { const r = document.querySelector('[data-overlay-header] span')"
                                  ".getBoundingClientRect(); return [Math.round(r.left + 10), Math.round(r.top + r.height / 2)]; })()")
        press_and_move(x + cx, y + cy, 240, 150, 12)
        moved = wait_for(lambda: (lambda g: g if (g[0], g[1]) != (x, y) else None)(self.geometry(wid)),
                         what="the overlay to move")
        wait_for(lambda: self.saved_bounds() == {"x": self.geometry(wid)[0], "y": self.geometry(wid)[1],
                                                 "width": 380, "height": 480},
                 what="the new bounds in preferences.json")
        saved = self.saved_bounds()
        self.assertEqual((saved["x"], saved["y"]), moved[:2])

        self.program.stop()
        page = self.program.start().cdp
        wid = self.open_overlay(page)
        wait_for(lambda: self.geometry(wid) == (saved["x"], saved["y"], 380, 480),
                 what="the overlay at its saved place")


class SeeThroughWithACompositor(ProgramTest):
    """With a compositing manager running (xcompmgr, as Debian ships it), the overlay's page
    shows what lies beneath it: 0.75 of the overlay's colour over it, 0.55 while clicks pass
    through."""
    open_overlay = Overlay.open_overlay
    overlay_page = Overlay.overlay_page
    geometry = Overlay.geometry

    def setUp(self):
        super().setUp()
        self.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (self.compositor.terminate(), self.compositor.wait(10)))

    def test_the_page_beneath_shows_through_at_each_level(self):
        page = self.program.start().cdp
        main = self.program.window()
        wid = self.open_overlay(page)
        overlay = self.overlay_page()
        # Plain colours on both pages, so that one pixel tells the blend: red beneath, and the
        # overlay's own see-through background with nothing drawn on it.
        page.evaluate("document.body.insertAdjacentHTML('beforeend', '<div style=\"position: fixed;"
                      " inset: 0; background: rgb(255, 0, 0); z-index: 2147483647\"></div>'); true")
        background = ("(v => v && getComputedStyle(v).backgroundColor)"
                      "(document.getElementById('overlay-view'))")
        wait_for(lambda: overlay.evaluate(background) == "rgba(7, 11, 29, 0.75)", what="the usual alpha")
        overlay.evaluate("for (const c of document.getElementById('overlay-view').children)"
                         " c.style.visibility = 'hidden'; true")
        x, y, w, h = self.geometry(wid)
        cx, cy = x + w // 2, y + h // 2
        run("xdotool", "windowmove", "--sync", main, str(max(0, cx - 600)), str(max(0, cy - 400)))
        shots = os.environ.get("TALVEN_E2E_SCREENSHOTS")
        for alpha, key in ((0.75, None), (0.55, "ctrl+shift+t")):
            if key:
                run("xdotool", "key", "--clearmodifiers", key)
            want = tuple(round(alpha * o + (1 - alpha) * r) for o, r in zip((7, 11, 29), (255, 0, 0)))
            seen = []
            try:
                wait_for(lambda: near(seen.append(pixel(cx, cy)) or seen[-1], want),
                         what=f"red beneath the overlay at {alpha}")
            except AssertionError:
                if shots:
                    run("import", "-window", "root", os.path.join(shots, f"see-through-{alpha}-failed.png"))
                self.fail(f"at {alpha}: wanted {want}, the screen showed {seen[-1:]}")
            if shots:
                run("import", "-window", "root", os.path.join(shots, f"see-through-{alpha}.png"))
        self.assertNotIn("no compositing manager: the overlay's see-through shows on black",
                         self.program.log_lines())


if __name__ == "__main__":
    unittest.main()
