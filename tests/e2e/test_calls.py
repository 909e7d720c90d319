"""Call detection on the real window list: a meeting client's window appears, the prompt offers
a session in the corner, and the person's answer opens the service with the call."""
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from cdp import Cdp, targets
from harness import ORIGIN, ProgramTest, run, wait_for

PROMPT = "talven-local://app/prompt.html"


class CallPrompt(ProgramTest):
    def meeting_window(self, program, title):
        """A window titled `title` of a process whose executable file is named `program`."""
        folder = tempfile.mkdtemp(prefix="talven-client-")
        self.addCleanup(shutil.rmtree, folder, True)
        exe = os.path.join(folder, program)
        shutil.copy("/usr/bin/xmessage", exe)
        proc = subprocess.Popen([exe, "-title", title, "in a call"], stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.kill)

        def window():
            out = run("xdotool", "search", "--name", f"^{title}$", check=False).split()
            return out[0] if out else None
        wid = wait_for(window, what=f"the window {title}")
        # xmessage is an Xt client and names no process, as Qt, GTK and Chromium clients do.
        run("xprop", "-id", wid, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", str(proc.pid))
        return proc

    def prompt_page(self):
        def find():
            for t in targets(self.program.cdp_port):
                if t.get("type") == "page" and t.get("url", "").startswith(PROMPT):
                    return t
            return None
        target = wait_for(find, 40, what="the prompt page")
        page = Cdp(target["webSocketDebuggerUrl"])
        self.addCleanup(page.close)
        wait_for(lambda: page.evaluate(f"location.href.startsWith({PROMPT!r}) && "
                                       "document.readyState === 'complete'"), what="the prompt to load")
        return page, target["url"]

    def active_window(self):
        return int(run("xprop", "-root", "_NET_ACTIVE_WINDOW").split("#")[-1].strip(), 16)

    def detector_threads(self):
        tasks = f"/proc/{self.program.proc.pid}/task"
        names = []
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "comm")) as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        return names.count("talven-calls")

    def talven_windows(self):
        return run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN$", check=False).split()

    def click_interview(self, page, x, y):
        """Clicks the prompt's "Interview" (the prompt at x, y) and waits for the service to be
        opened with the call."""
        cx, cy = page.evaluate("(() => { const r = document.getElementById('interview')"
                               ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        mark = self.standin.mark()
        run("xdotool", "mousemove", "--sync", str(int(x + cx)), str(int(y + cy)), "click", "1")
        wait_for(lambda: any(r["path"] == "/?start=interview&call=zoom"
                             for r in self.standin.requests(mark)), what="the service with the call")

    def test_a_zoom_meeting_is_offered_and_interview_opens_the_service(self):
        self.program.start()
        main = self.program.window()
        self.meeting_window("zoom", "Zoom Meeting")
        page, url = self.prompt_page()
        self.assertEqual(url, PROMPT + "?app=zoom&lang=en")
        prompt = wait_for(lambda: [w for w in self.talven_windows() if w != main] or None,
                          what="the prompt window")[0]
        # Bottom right of the work area (icewm's task bar takes the bottom of the 1920x1080 screen).
        x, y, width, height = self.program.geometry(prompt)
        self.assertEqual((width, height), (340, 166))
        self.assertEqual(x, 1920 - 360)
        self.assertTrue(1080 - 186 - 60 < y <= 1080 - 186, y)
        self.assertIn("_NET_WM_STATE_ABOVE", self.program.net_wm_state(prompt))
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", self.program.net_wm_state(prompt))
        self.assertEqual(page.evaluate("document.getElementById('title').textContent"), "Zoom detected")
        self.assertNotEqual(self.active_window(), int(prompt))  # it did not take the focus
        shot = os.environ.get("TALVEN_E2E_SCREENSHOTS")
        if shot:
            run("import", "-window", "root", os.path.join(shot, "call-prompt.png"))

        # The person clicks "Interview".
        self.click_interview(page, x, y)
        wait_for(lambda: self.talven_windows() == [main], what="the prompt to close")
        self.program.connect(ORIGIN + "/?start=interview")

    def test_interview_can_be_clicked_while_an_update_notice_is_open(self):
        self.program.start()
        main = self.program.window()
        # A manual check against a service with no feed ends in a notice over the main window.
        self.program.cdp.evaluate("void __SHELL__.core.invoke('check_updates')")

        def notice():
            out = run("xdotool", "search", "--onlyvisible", "--name", "^Update check failed$",
                      check=False).split()
            return out[0] if out else None
        wid = wait_for(notice, 30, what="the notice")
        owner = run("xprop", "-id", wid, "WM_TRANSIENT_FOR").split("#")[-1].strip()
        self.assertEqual(int(owner, 16), int(main))
        self.assertIn("_NET_WM_STATE_MODAL", self.program.net_wm_state(wid))

        self.meeting_window("zoom", "Zoom Meeting")
        page, _ = self.prompt_page()
        prompt = wait_for(lambda: [w for w in self.talven_windows() if w not in (main, wid)] or None,
                          what="the prompt window")[0]
        x, y, _, _ = self.program.geometry(prompt)
        shot = os.environ.get("TALVEN_E2E_SCREENSHOTS")
        if shot:
            run("import", "-window", "root", os.path.join(shot, "prompt-over-notice.png"))
        self.click_interview(page, x, y)
        # The notice is still there, waiting for its answer.
        self.assertEqual(notice(), wid)

    def test_a_newer_call_replaces_the_prompt_and_not_now_closes_it(self):
        self.program.start()
        self.meeting_window("Teams", "Call with Anna")
        page, url = self.prompt_page()
        self.assertEqual(url, PROMPT + "?app=teams&lang=en")
        self.assertEqual(page.evaluate("document.getElementById('title').textContent"),
                         "Microsoft Teams detected")
        self.meeting_window("zoom", "Zoom Meeting")
        wait_for(lambda: any(t.get("url", "").startswith(PROMPT + "?app=zoom")
                             for t in targets(self.program.cdp_port)), what="the Zoom prompt")
        wait_for(lambda: not any(t.get("url", "").startswith(PROMPT + "?app=teams")
                                 for t in targets(self.program.cdp_port)), what="the Teams prompt to go")
        # The new prompt shows once its page has loaded.
        wait_for(lambda: len(self.talven_windows()) == 2, what="the Zoom prompt shown")
        page, _ = self.prompt_page()
        # Clicked after the answer: the click closes the prompt, and with it the page the answer
        # would come from.
        page.evaluate("setTimeout(() => document.getElementById('later').click(), 0)")
        wait_for(lambda: len(self.talven_windows()) == 1, what="the prompt to close")


    def test_no_prompt_during_a_session_and_switching_off_stops_polling(self):
        page = self.program.start().cdp
        # Every prompt that ever shows, seen from outside the program.
        seen = []
        stop = threading.Event()

        def watch():
            while not stop.is_set():
                try:
                    for t in targets(self.program.cdp_port):
                        if t.get("url", "").startswith(PROMPT) and t["url"] not in seen:
                            seen.append(t["url"])
                except OSError:
                    pass
                stop.wait(0.1)
        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(watcher.join)
        self.addCleanup(stop.set)

        self.assertEqual(self.detector_threads(), 1)
        page.evaluate("talvenDesktop.setSessionActive(true)")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        self.meeting_window("zoom", "Zoom Meeting")
        # A detector started now looks at once: it finds the Zoom call during the session.
        self.assertEqual(page.settle("talvenDesktop.setDetectCalls(false)"), ["ok", False])
        self.assertEqual(self.detector_threads(), 0)  # switched off: its thread has ended
        self.assertEqual(page.settle("talvenDesktop.setDetectCalls(true)"), ["ok", True])
        self.assertEqual(self.detector_threads(), 1)
        page.evaluate("talvenDesktop.setSessionActive(false)")
        wait_for(lambda: "session active: false" in self.program.log_lines(), what="the session's end")
        # The next call after the session is offered; the Zoom call seen during it never was.
        self.meeting_window("Teams", "Call with Anna")
        wait_for(lambda: seen, 40, what="a prompt")
        self.assertEqual(seen, [PROMPT + "?app=teams&lang=en"])


if __name__ == "__main__":
    unittest.main()
