"""Quitting, second starts and crashes of the real program."""
import os
import signal
import subprocess
import time
import unittest

from harness import ORIGIN, ProgramTest, descendants, run, wait_for

NOTE_APP_CLOSING = ("talvenDesktop.onAppClosing(() => fetch('/__test/note', "
                    "{method: 'POST', body: 'app-closing'}))")


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def renderers(pid):
    """The page processes of the program: forked by a zygote, so they carry its command line."""
    found = []
    for p in descendants(pid):
        line = cmdline(p)
        try:
            forked = "--type=zygote" in line and "--type=zygote" in cmdline(parent(p))
        except OSError:
            continue
        if "--type=renderer" in line or forked:
            found.append(p)
    return found


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


class Quit(ProgramTest):
    def close_button(self):
        self.program.cdp.evaluate("void setTimeout(() => document.getElementById('win-close').click(), 50)")

    def notes(self, since):
        return [r["body"] for r in self.standin.requests(since) if r["path"] == "/__test/note"]

    def test_closing_without_a_session_exits_at_once(self):
        self.program.start()
        mark = self.standin.mark()
        begun = time.monotonic()
        self.close_button()
        self.assertEqual(self.program.wait_exit(10), 0)
        self.assertLess(time.monotonic() - begun, 2.0)
        self.assertEqual(self.notes(mark), [])
        self.assertEqual(self.program.log_lines()[-1], "exit")
        self.assertFalse(os.path.exists(os.path.join(self.program.log_dir, "running")))

    def test_closing_during_a_session_lets_the_page_end_it(self):
        page = self.program.start().cdp
        page.evaluate(NOTE_APP_CLOSING)
        page.evaluate("document.getElementById('session').click()")  # the page's own switch
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        mark = self.standin.mark()
        begun = time.monotonic()
        self.close_button()
        self.assertEqual(self.program.wait_exit(10), 0)
        self.assertLess(time.monotonic() - begun, 2.0)  # the page ended it: no full wait
        self.assertEqual(self.notes(mark), ["app-closing"])
        lines = self.program.log_lines()
        self.assertIn("quit during a call: ending it", lines)
        self.assertEqual(lines[-2:], ["session active: false", "exit"])

    def test_a_page_that_never_ends_its_session_delays_the_exit_by_the_full_wait(self):
        page = self.program.start().cdp
        page.evaluate("location.href = '/auth/verify'", await_promise=False)  # a page without app.js
        page = self.program.connect(ORIGIN + "/auth/verify")
        page.evaluate("talvenDesktop.setSessionActive(true)")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        wid = self.program.window()
        begun = time.monotonic()
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "--clearmodifiers", "alt+F4"], check=True)
        self.assertEqual(self.program.wait_exit(10), 0)
        waited = time.monotonic() - begun
        self.assertGreaterEqual(waited, 2.4)
        self.assertLess(waited, 2.5 + 0.1 + 1.0)  # one poll, plus the process's own teardown
        self.assertIn("quit during a call: ending it", self.program.log_lines())


class SecondStart(ProgramTest):
    def test_second_start_brings_the_window_forward_and_ends(self):
        self.program.start()
        wid = self.program.window()
        subprocess.run(["xdotool", "windowminimize", "--sync", wid], check=True)
        wait_for(lambda: "HIDDEN" in self.program.net_wm_state(wid), what="minimizing")
        code, took = self.program.second_start()
        self.assertEqual(code, 0)
        self.assertLess(took, 10)
        wait_for(lambda: "HIDDEN" not in self.program.net_wm_state(wid), what="the window to come back")
        self.assertEqual(self.program.proc.poll(), None)
        windows = run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN$").split()
        self.assertEqual(len(windows), 1)

    def test_second_start_with_a_sign_in_link_opens_the_verify_page(self):
        self.program.start()
        token = "abcDEF123_-" * 3
        mark = self.standin.mark()
        code, _ = self.program.second_start(f"talven://signin?token={token}")
        self.assertEqual(code, 0)
        page = self.program.connect(ORIGIN + "/auth/verify")
        self.assertEqual(page.evaluate("location.href"), f"{ORIGIN}/auth/verify?via=app#token={token}")
        paths = [r["path"] for r in self.standin.requests(mark)]
        self.assertIn("/auth/verify?via=app", paths)
        self.assertFalse(any(token in p for p in paths))  # the token never reaches the server

    def test_a_killed_instance_is_replaced_and_the_new_one_takes_later_starts(self):
        self.program.start()
        self.program.kill()  # leaves its socket behind
        self.program.start()
        token = "after-a-killed-run-abcdef"
        code, _ = self.program.second_start(f"talven://signin?token={token}")
        self.assertEqual(code, 0)
        page = self.program.connect(ORIGIN + "/auth/verify")
        self.assertEqual(page.evaluate("location.hash"), f"#token={token}")
        self.assertIsNone(self.program.proc.poll())


class SimultaneousStarts(ProgramTest):
    def test_five_starts_at_once_leave_one_instance_that_takes_the_others_links(self):
        tokens = [f"simultaneous-start-{n}-abcdef" for n in range(5)]
        started = [self.program.spawn(f"talven://signin?token={t}") for t in tokens]
        for proc, _ in started:
            self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait(10)))

        def one_left():
            running = [i for i, (p, _) in enumerate(started) if p.poll() is None]
            return running if len(running) == 1 else None
        try:
            (kept,) = wait_for(one_left, timeout=40, what="every start but one to end")
        except AssertionError:
            self.fail(f"{sum(p.poll() is None for p, _ in started)} of 5 starts still running")
        others = [t for i, t in enumerate(tokens) if i != kept]
        self.assertEqual([p.returncode for i, (p, _) in enumerate(started) if i != kept], [0] * 4)

        # The running instance took the links of the starts that ended: its own link was handled
        # before any hand-over, so the page ends on the token of one of the others.
        self.program.adopt(*started[kept])
        page = self.program.connect(ORIGIN + "/auth/verify")
        token = "new URLSearchParams(location.hash.slice(1)).get('token')"
        wait_for(lambda: self.program._safe_eval(token) in others, what="a handed-over sign-in link")
        self.assertIsNone(started[kept][0].poll())
        windows = run("xdotool", "search", "--onlyvisible", "--name", "^TALVEN$").split()
        self.assertEqual(len(windows), 1)
        self.assertEqual(page.evaluate("location.pathname + location.search"), "/auth/verify?via=app")


class Crashes(ProgramTest):
    def test_killed_run_is_reported_at_the_next_start(self):
        self.program.start()
        wait_for(lambda: self.program.log_lines(), what="the log")
        before = list(self.program.log_lines())
        self.program.kill()
        mark = self.standin.mark()
        self.program.start()
        reports = wait_for(lambda: self.standin.reports(mark), what="the report")
        self.assertEqual(len(reports), 1)
        report = reports[0]
        self.assertEqual(report["kind"], "unclean-exit")
        self.assertEqual([line[10:] for line in report["lines"]], before[-60:])
        self.assertEqual(report["version"], "0.4.6")
        self.assertTrue(report["os"].startswith("linux "))
        # An orderly end and a new start: nothing more is reported.
        self.program.cdp.evaluate("void setTimeout(() => document.getElementById('win-close').click(), 50)")
        self.assertEqual(self.program.wait_exit(10), 0)
        mark = self.standin.mark()
        self.program.start()
        # A renderer crash later in this run is reported too; once its report is in, a report
        # about the previous run, decided at the start, would long have arrived.
        for pid in wait_for(lambda: renderers(self.program.proc.pid), what="a renderer"):
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: any(r["kind"] == "webview" for r in self.standin.reports(mark)),
                 what="the renderer crash report")
        self.assertEqual([r["kind"] for r in self.standin.reports(mark)], ["webview"])

    def test_renderer_crash_is_logged_and_reported(self):
        self.program.start()
        pids = wait_for(lambda: renderers(self.program.proc.pid), what="a renderer")
        mark = self.standin.mark()
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        reports = wait_for(lambda: self.standin.reports(mark), what="the report")
        self.assertEqual(reports[0]["kind"], "webview")
        self.assertEqual(len(reports[0]["lines"]), 1)
        self.assertRegex(reports[0]["lines"][0], r"^WebView2 process failed: kind \d+$")
        self.assertIn(reports[0]["lines"][0], self.program.log_lines())
        self.assertIsNone(self.program.proc.poll())  # the program itself runs on


if __name__ == "__main__":
    unittest.main()
