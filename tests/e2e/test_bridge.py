"""The page bridge and the window rules, proved from the page, the service and the desktop."""
import unittest

from harness import ORIGIN, PORT, ProgramTest, run, wait_for

NOT_ALLOWED = "not allowed"


class Bridge(ProgramTest):
    def test_desktop_object_on_service_pages(self):
        page = self.program.start().cdp
        self.assertEqual(page.evaluate("talvenDesktop.platform"), "win32")
        self.assertEqual(page.evaluate("talvenDesktop.version()"), "0.4.6")
        self.assertEqual(page.evaluate("typeof talvenDesktop.windowControls.minimize"), "function")
        # Sloppy-mode changes are ignored, strict-mode ones throw.
        page.evaluate("""(() => {
            const before = window.talvenDesktop;
            window.talvenDesktop = 1; delete window.talvenDesktop;
            talvenDesktop.version = null; talvenDesktop.windowControls.close = null;
            return before === window.talvenDesktop; })()""")
        self.assertEqual(page.evaluate("typeof talvenDesktop.version + typeof talvenDesktop.windowControls.close"),
                         "functionfunction")
        for statement in ["window.talvenDesktop = 1", "delete window.talvenDesktop",
                          "talvenDesktop.platform = 'linux'", "talvenDesktop.extra = 1"]:
            self.assertEqual(page.evaluate(f"(() => {{ 'use strict'; try {{ {statement}; return 'no error'; }}"
                                           " catch (e) { return e.constructor.name; } })()"), "TypeError", statement)
        self.assertEqual(page.evaluate("talvenDesktop.platform"), "win32")

    def test_page_api_answers_and_refusals(self):
        page = self.program.start().cdp
        self.assertEqual(page.settle("__SHELL__.core.invoke('app_version')"), ["ok", "0.4.6"])
        self.assertEqual(page.settle("__SHELL__.core.invoke('set_title_bar_theme', {})"),
                         ["err", 'invalid arguments for command set_title_bar_theme: "dark" is missing'])
        self.assertEqual(page.settle("__SHELL__.core.invoke('session_active', {on: 'yes'})"),
                         ["err", 'invalid arguments for command session_active: "on" must be a boolean'])
        self.assertNotIn("session active: true", self.program.log_lines())  # refused before it ran
        self.assertEqual(page.settle("__SHELL__.core.invoke('no_such_command')"),
                         ["err", "unknown command: no_such_command"])
        status, error = page.settle("__SHELL__.core.invoke('prompt_choose', {choice: 'later'})")
        self.assertEqual(status, "err")
        self.assertTrue(error.startswith(NOT_ALLOWED))

    def test_user_agent_carries_the_token(self):
        page = self.program.start().cdp
        self.assertTrue(page.evaluate("navigator.userAgent").endswith(" TALVENDesktop/0.4.6"))
        roots = [r for r in self.standin.requests() if r["path"] == "/"]
        self.assertTrue(roots)
        for r in roots:  # the very first request already carries it
            self.assertTrue(r["userAgent"].endswith(" TALVENDesktop/0.4.6"), r["userAgent"])
            self.assertEqual(r["userAgent"].count("TALVENDesktop/"), 1)

    def test_commands_refused_off_the_service(self):
        page = self.program.start().cdp
        self.assertEqual(page.settle("talvenDesktop.getDetectCalls()"), ["ok", True])
        # about:blank is allowed in the window, but it is no service page.
        page.evaluate("location.href = 'about:blank'", await_promise=False)
        page = self.program.connect("about:blank")
        self.assertEqual(page.evaluate("typeof window.talvenDesktop"), "undefined")
        for command in ["main_show", "detect_calls_get", "app_version"]:
            status, error = page.settle(f"__SHELL__.core.invoke('{command}', {{}})")
            self.assertEqual(status, "err", command)
            self.assertTrue(error.startswith(NOT_ALLOWED), error)

    def test_redirects_off_the_service_are_refused(self):
        # A server-side redirect is a navigation like any other: it cannot take the window away.
        page = self.program.start().cdp
        page.evaluate("location.href = '/__test/redirect?https://example.com/landing'", await_promise=False)
        wait_for(lambda: self.program.opened_urls(), what="the default browser")
        self.assertEqual(self.program.opened_urls(), ["https://example.com/landing"])
        page.call("Page.enable")
        page.evaluate(f"location.href = '/__test/redirect?http://127.0.0.1:{PORT}/'", await_promise=False)
        # The frame stops loading once the redirect is refused, or once it has been followed.
        page.wait_event("Page.frameStartedLoading")
        page.wait_event("Page.frameStoppedLoading")
        self.assertEqual(page.evaluate("location.origin"), ORIGIN)
        self.assertEqual(page.evaluate("talvenDesktop.platform"), "win32")
        self.assertEqual(self.program.opened_urls(), ["https://example.com/landing"])


class Links(ProgramTest):
    def test_links_elsewhere_go_to_the_default_browser(self):
        page = self.program.start().cdp
        click = ("(() => { const a = document.createElement('a'); a.href = '%s'; %s"
                 "document.body.append(a); a.click(); })()")
        page.evaluate(click % ("https://example.com/elsewhere", ""))
        page.evaluate(click % ("http://example.com/plain", ""))
        page.evaluate(click % ("mailto:someone@example.com", ""))
        page.evaluate(click % ("https://example.com/new-tab", "a.target = '_blank';"))
        page.evaluate("void window.open('https://example.com/popup')")
        page.evaluate(f"void window.open('{ORIGIN}/?Overlay=1')")
        page.evaluate(f"void window.open('{ORIGIN}/?a=1&overlay')")
        wait_for(lambda: "https://example.com/elsewhere" in self.program.opened_urls(),
                 what="the default browser")
        # One more link, followed after the others were decided: once it is out, anything sent
        # out wrongly before it is out too.
        page.evaluate(click % ("https://example.com/last", ""))
        wait_for(lambda: "https://example.com/last" in self.program.opened_urls(), what="the last link")
        # New windows a script opens on its own stay shut (see NewWindows for clicked ones).
        self.assertEqual(sorted(self.program.opened_urls()),
                         sorted(["https://example.com/elsewhere", "https://example.com/last"]))
        # Only https goes out (the test service itself is http); the window stayed on the service.
        self.assertEqual(page.evaluate("location.href"), ORIGIN + "/")


class NewWindows(ProgramTest):
    def click_element(self, page, element_id):
        """A real click (XTEST, through the X server) on the element, as a person's mouse gives it."""
        x, y, _, _ = self.program.geometry(self.program.window())
        cx, cy = page.evaluate(f"(() => {{ const r = document.getElementById({element_id!r})"
                               ".getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()")
        run("xdotool", "mousemove", "--sync", str(int(x + cx)), str(int(y + cy)), "click", "1")

    def test_only_windows_the_person_clicked_open_in_the_default_browser(self):
        page = self.program.start().cdp
        # Unasked: the page's own script, a frame of the page and a frame of another origin.
        page.evaluate("void window.open('https://example.com/scripted')")
        page.evaluate("""(() => { const a = document.createElement('a');
            a.href = 'https://example.com/scripted-link'; a.target = '_blank';
            document.body.append(a); a.click(); })()""")
        frames = {
            "srcdoc": "<script>window.open('https://example.com/from-frame')</script>",
            "src": "data:text/html,<script>window.open('https://example.com/from-data-frame')</script>",
        }
        for attribute, value in frames.items():
            page.evaluate(f"""new Promise(resolve => {{ const f = document.createElement('iframe');
                f.onload = () => resolve(true); f.{attribute} = {value!r};
                document.body.append(f); }})""")
        # Asked for: a button that opens a window and a link to a new tab, clicked.
        page.evaluate("""(() => {
            const style = 'position:fixed;z-index:99999;left:300px;width:160px;height:40px;';
            const b = document.createElement('button'); b.id = 'open-button'; b.textContent = 'open';
            b.style.cssText = style + 'top:300px';
            b.onclick = () => window.open('https://example.com/clicked');
            const a = document.createElement('a'); a.id = 'open-link'; a.textContent = 'link';
            a.href = 'https://example.com/clicked-link'; a.target = '_blank';
            a.style.cssText = style + 'top:380px;display:block;background:#fff';
            document.body.append(b, a); })()""")
        self.click_element(page, "open-button")
        self.click_element(page, "open-link")
        clicked = ["https://example.com/clicked", "https://example.com/clicked-link"]
        # The clicked windows were decided after every unasked one: once they are out, anything
        # sent out wrongly before them is out too.
        wait_for(lambda: all(u in self.program.opened_urls() for u in clicked), what="the clicked windows")
        self.assertEqual(sorted(self.program.opened_urls()), clicked)
        self.assertEqual(page.evaluate("location.href"), ORIGIN + "/")


class Permissions(ProgramTest):
    def test_microphone_granted_camera_denied(self):
        page = self.program.start().cdp
        mic = page.settle("navigator.mediaDevices.getUserMedia({audio: true})"
                          ".then(s => { s.getTracks().forEach(t => t.stop()); return 'granted'; })")
        self.assertEqual(mic, ["ok", "granted"])
        cam = page.settle("navigator.mediaDevices.getUserMedia({video: true}).then(() => 'granted')")
        self.assertEqual(cam[0], "err")
        self.assertIn("NotAllowedError", cam[1])
        self.assertEqual(page.evaluate("Notification.requestPermission()"), "denied")


if __name__ == "__main__":
    unittest.main()
