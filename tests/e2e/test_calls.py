"""Call detection on the real window list: a meeting client's window appears, the prompt offers
a session in the corner, and the person's answer opens the service with the call."""
import http.server
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from cdp import Cdp, targets
from harness import ORIGIN, ProgramTest, free_port, run, wait_for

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


# A page that records the microphone once it has loaded; `/recording` is asked once it does.
RECORDING_PAGE = """<!doctype html><title>{title}</title><p>{title}</p><script>
navigator.mediaDevices.getUserMedia({{audio: true}}).then(stream => {{
  window.keep = stream; fetch('/recording');
}}, error => fetch('/refused?' + encodeURIComponent(error.name)));
</script>"""
QUIET_PAGE = "<!doctype html><title>{title}</title><p>{title}</p>"


class Pages:
    """Test pages on 127.0.0.1 (a secure context, so getUserMedia works), and what was asked."""

    def __init__(self):
        self.asked = []
        pages = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                pages.asked.append(self.path)
                kind, _, title = self.path.lstrip("/").partition("/")
                template = {"record": RECORDING_PAGE, "quiet": QUIET_PAGE}.get(kind)
                body = template.format(title=title).encode() if template else b""
                self.send_response(200 if template else 204)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, kind, title):
        return f"http://127.0.0.1:{self.server.server_port}/{kind}/{title}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


class MicrophoneCalls(ProgramTest):
    """Calls noticed from the program that records a microphone (a null source here)."""

    def setUp(self):
        super().setUp()
        index = run("pactl", "load-module", "module-null-source", "source_name=talven_mic").strip()
        self.addCleanup(run, "pactl", "unload-module", index, check=False)
        run("pactl", "set-default-source", "talven_mic")
        self.folder = tempfile.mkdtemp(prefix="talven-mic-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def recorder(self, program):
        """pacat copied as `program`, recording the microphone; returns the process."""
        exe = os.path.join(self.folder, program)
        shutil.copy("/usr/bin/pacat", exe)
        proc = subprocess.Popen([exe, "-r", "-d", "talven_mic", "--latency-msec=20"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.kill)
        return proc

    def chromium(self, url):
        """Debian's Chromium on the test display showing `url`, with a profile of its own; the
        microphone question is answered yes, and the microphone is the real one (the null
        source, through the sound server)."""
        profile = tempfile.mkdtemp(prefix="talven-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        args = ["chromium", f"--user-data-dir={profile}", "--no-first-run",
                "--no-default-browser-check", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--password-store=basic",
                "--use-fake-ui-for-media-stream", "--new-window", url]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

        def end():
            try:
                os.killpg(proc.pid, 9)
            except ProcessLookupError:
                pass
            proc.wait(10)
        self.addCleanup(end)
        return proc

    def pages(self):
        pages = Pages()
        self.addCleanup(pages.stop)
        return pages

    def window_titled(self, title):
        out = run("xdotool", "search", "--name", f"^{title}$", check=False).split()
        return out[0] if out else None

    def source_outputs(self, name):
        """The sound server's recording streams of the program `name`."""
        out = run("pactl", "list", "source-outputs", check=False)
        return out.count(f'application.process.binary = "{name}"')

    def prompt_urls(self):
        return [t["url"] for t in targets(self.program.cdp_port)
                if t.get("url", "").startswith(PROMPT)]

    def choose_interview(self, app):
        page, url = CallPrompt.prompt_page(self)
        self.assertEqual(url, PROMPT + f"?app={app}&lang=en")
        mark = self.standin.mark()
        page.evaluate("document.getElementById('interview').click()")
        wait_for(lambda: any(r["path"] == f"/?start=interview&call={app}"
                             for r in self.standin.requests(mark)), what=f"the service with call={app}")

    def test_a_recording_zoom_without_a_window_is_offered(self):
        self.program.start()
        begun = time.monotonic()
        self.recorder("zoom")
        wait_for(self.prompt_urls, step=0.02, what="the prompt")
        reaction = time.monotonic() - begun
        print(f"\nrecorder opening to prompt: {reaction * 1000:.0f} ms", flush=True)
        # Far below the 4 s poll: the recording stream's event woke the detector.
        self.assertLess(reaction, 2.0)
        self.choose_interview("zoom")

    def test_chromium_recording_on_a_meet_code_page_is_offered(self):
        self.program.start()
        pages = self.pages()
        self.chromium(pages.url("record", "abc-defg-hij"))
        wait_for(lambda: "/recording" in pages.asked, 60, what="Chromium to record")
        self.assertGreaterEqual(self.source_outputs("chromium"), 1)
        self.choose_interview("meet")

    def test_a_meet_landing_page_is_a_call_only_while_the_browser_records(self):
        self.program.start()
        pages = self.pages()
        # Meet's landing page ("Meet - Chromium"), not recording.
        self.chromium(pages.url("quiet", "Meet"))
        wait_for(lambda: self.window_titled("Meet - Chromium"), 60, what="the Meet page's window")
        # The mark: a Zoom recorder is noticed at the poll its stream wakes, which sees the Meet
        # window too; only Zoom is offered.
        self.recorder("zoom")
        wait_for(self.prompt_urls, what="the Zoom prompt")
        self.assertEqual(self.prompt_urls(), [PROMPT + "?app=zoom&lang=en"])
        seen = set()

        def meet_prompt():
            seen.update(self.prompt_urls())
            return any("app=meet" in u for u in seen)
        # The same browser starts recording on the same page: now it is a Meet call.
        self.chromium(pages.url("record", "Meet"))
        wait_for(lambda: "/recording" in pages.asked, 60, what="Chromium to record")
        wait_for(meet_prompt, 20, step=0.05, what="the Meet prompt")


if __name__ == "__main__":
    unittest.main()
