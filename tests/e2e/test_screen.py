"""Hiding from screen sharing with its question, and the screen picture the page reads."""
import base64
import json
import math
import os
import subprocess
import tempfile
import unittest

from harness import ProgramTest, run, wait_for

# A pattern for xdotool: the title is "Show TALVEN windows when you share your screen?".
QUESTION = "^Show TALVEN windows when you share your screen.$"


def rgb_of(*convert_args):
    """Raw 8-bit RGB bytes from ImageMagick."""
    return subprocess.run(["convert", *convert_args, "-depth", "8", "rgb:-"], check=True,
                          stdout=subprocess.PIPE).stdout


class HiddenFromSharing(ProgramTest):
    def answer_question(self, key):
        """Waits for the question and answers it with the keyboard: Escape keeps the windows
        hidden, Return (the default button) shows them."""
        wid = wait_for(lambda: run("xdotool", "search", "--onlyvisible", "--name", QUESTION,
                                   check=False).split() or None, what="the question")[0]
        run("xdotool", "windowactivate", wid, check=False)
        run("xdotool", "windowfocus", "--sync", wid)
        run("xdotool", "key", key)
        wait_for(lambda: not run("xdotool", "search", "--onlyvisible", "--name", QUESTION,
                                 check=False).split(), what="the question to close")

    def test_keep_hidden_then_show_in_sharing(self):
        page = self.program.start().cdp
        page.evaluate("window.__hidden = []; talvenDesktop.onHiddenFromCapture(v => window.__hidden.push(v)); true")
        self.assertTrue(page.evaluate("talvenDesktop.getHiddenFromCapture()"))

        page.evaluate("window.__answer = null; talvenDesktop.setHiddenFromCapture(false)"
                      ".then(v => window.__answer = v); true")
        self.answer_question("Escape")
        wait_for(lambda: page.evaluate("window.__answer") is True, what="the answer true")
        self.assertTrue(page.evaluate("talvenDesktop.getHiddenFromCapture()"))

        page.evaluate("window.__answer = null; talvenDesktop.setHiddenFromCapture(false)"
                      ".then(v => window.__answer = v); true")
        self.answer_question("Return")
        wait_for(lambda: page.evaluate("window.__answer") is False, what="the answer false")
        # The first answer sent no event: the only one is this.
        wait_for(lambda: page.evaluate("window.__hidden") == [False], what="capture-hidden false")
        with open(self.program.prefs_file) as f:
            self.assertFalse(json.load(f)["hideFromCapture"])

        # Hiding again asks nothing.
        self.assertTrue(page.evaluate("talvenDesktop.setHiddenFromCapture(true)"))
        wait_for(lambda: page.evaluate("window.__hidden") == [False, True], what="capture-hidden true")


class ScreenPicture(ProgramTest):
    def test_the_picture_is_the_screen(self):
        # Consent given earlier; the session is started by the page.
        os.makedirs(os.path.dirname(self.program.prefs_file), exist_ok=True)
        with open(self.program.prefs_file, "w") as f:
            json.dump({"captureAllowed": True}, f)
        page = self.program.start().cdp
        page.evaluate("talvenDesktop.setSessionActive(true)")
        outcome, value = page.settle("talvenDesktop.captureScreen()")
        self.assertEqual(outcome, "ok", value)
        prefix = "data:image/jpeg;base64,"
        self.assertTrue(value.startswith(prefix + "/9j/"))
        reference = rgb_of("x:root")  # the screen as ImageMagick reads it, right after
        with tempfile.NamedTemporaryFile(suffix=".jpg") as jpeg:
            jpeg.write(base64.b64decode(value[len(prefix):], validate=True))
            jpeg.flush()
            size = run("identify", "-format", "%w %h %m", jpeg.name)
            self.assertEqual(size.split(), ["1920", "1080", "JPEG"])
            picture = rgb_of(jpeg.name)
        self.assertEqual(len(picture), len(reference))
        mse = sum((a - b) ** 2 for a, b in zip(picture[::7], reference[::7])) / len(picture[::7])
        psnr = 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)
        self.assertGreater(psnr, 30.0)


if __name__ == "__main__":
    unittest.main()
