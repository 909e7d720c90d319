"""The real program in a Wayland session: headless sway with XWayland and the desktop portals, as
run_session.sh starts it. The windows go through XWayland, the screen picture through the
Screenshot portal, and the shortcuts are said to be unavailable, since Debian 12's portal has no
GlobalShortcuts."""
import base64
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import ProgramTest, run, wait_for  # noqa: E402


def rgb_of(*convert_args):
    """Raw 8-bit RGB bytes from ImageMagick."""
    return subprocess.run(["convert", *convert_args, "-depth", "8", "rgb:-"], check=True,
                          stdout=subprocess.PIPE).stdout


def psnr(a, b):
    mse = sum((x - y) ** 2 for x, y in zip(a[::7], b[::7])) / len(a[::7])
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


class WaylandSession(ProgramTest):
    def stderr_lines(self):
        try:
            with open(os.path.join(self.program.home, "stderr.txt"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def test_through_xwayland_with_the_portal_picture_and_honest_shortcut_lines(self):
        self.assertTrue(os.environ.get("WAYLAND_DISPLAY"), "not in a Wayland session")
        os.makedirs(os.path.dirname(self.program.prefs_file), exist_ok=True)
        with open(self.program.prefs_file, "w") as f:
            json.dump({"captureAllowed": True}, f)
        page = self.program.start().cdp

        # The session is named in the log, and what call detection cannot see.
        lines = wait_for(lambda: [l for l in self.program.log_lines()
                                  if l.startswith("desktop session: ")], what="the session line")
        self.assertIn("desktop session: wayland", lines[0])
        self.assertIn("through XWayland", lines[0])
        self.assertTrue(any(l.startswith("call detection sees XWayland windows only")
                            for l in self.program.log_lines()))

        # swaybar's tray takes StatusNotifierItem icons over D-Bus; XWayland has no XEmbed tray.
        tray = wait_for(lambda: [l for l in self.program.log_lines()
                                 if l.startswith("system tray: ")], what="the tray line")
        self.assertEqual(tray, ["system tray: StatusNotifierItem over D-Bus"])

        # The main window is an X window of XWayland, mapped, with its title.
        wid = self.program.window()
        self.assertIn("TALVEN", run("xprop", "-id", wid, "WM_NAME"))

        # Debian 12's portal has no GlobalShortcuts: each combination is said, with the reason.
        def shortcut_lines():
            found = [l for l in self.stderr_lines() if l.startswith("shortcut not available: ")]
            return found if len(found) >= 3 else None
        said = wait_for(shortcut_lines, what="the three shortcut lines")
        for key, line in zip("OTS", said):
            self.assertTrue(line.startswith(f"shortcut not available: Ctrl+Shift+{key}: "), line)
            self.assertIn("no global shortcuts", line)

        # Hiding from sharing is not in effect here either, whatever the preference says.
        self.assertFalse(page.evaluate("talvenDesktop.setHiddenFromCapture(true)"))
        self.assertFalse(page.evaluate("talvenDesktop.getHiddenFromCapture()"))

        # The picture is the compositor's, not XWayland's root window (black around the window).
        page.evaluate("talvenDesktop.setSessionActive(true)")
        # The wlr back end saves each picture to this file; the program leaves none behind.
        portal_file = "/tmp/out.png"
        if os.path.exists(portal_file):
            os.remove(portal_file)
        outcome, value = page.settle("talvenDesktop.captureScreen()")
        self.assertEqual(outcome, "ok", value)
        self.assertFalse(os.path.exists(portal_file), "the portal's picture was left on disk")
        prefix = "data:image/jpeg;base64,"
        self.assertTrue(value.startswith(prefix + "/9j/"))
        with tempfile.TemporaryDirectory() as folder:
            reference_png = os.path.join(folder, "grim.png")
            subprocess.run(["grim", reference_png], check=True)
            reference = rgb_of(reference_png)
            root = rgb_of("x:root")
            jpeg = os.path.join(folder, "picture.jpg")
            with open(jpeg, "wb") as f:
                f.write(base64.b64decode(value[len(prefix):], validate=True))
            size = run("identify", "-format", "%w %h %m", jpeg)
            self.assertEqual(size.split(), ["1920", "1080", "JPEG"])
            picture = rgb_of(jpeg)
        self.assertEqual(len(picture), len(reference))
        self.assertGreater(psnr(picture, reference), 30.0)
        # The check can tell the two apart: XWayland's root is not the screen.
        self.assertLess(psnr(root, reference), 20.0)

        # An orderly quit from the window's own close button.
        page.evaluate("void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(15), 0)
        self.assertEqual(self.program.log_lines()[-1], "exit")


if __name__ == "__main__":
    unittest.main()
