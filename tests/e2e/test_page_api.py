"""The page API under hostile pages: malformed messages, refused navigations, encoded addresses
and the clipboard, proved on the running program."""
import json
import unittest

from harness import ORIGIN, ProgramTest, wait_for

# A second client of the window's own channel, as any script of the page could make one: it sends
# raw text and collects every message the program sends back.
RAW_CLIENT = """new Promise(resolve => {
  new QWebChannel(qt.webChannelTransport, ch => {
    window.__raw = ch.objects.talvenShell;
    window.__heard = [];
    __raw.message.connect(text => __heard.push(JSON.parse(text)));
    resolve(true);
  });
})"""


class HostilePages(ProgramTest):
    def test_malformed_messages_get_errors_and_the_program_lives(self):
        page = self.program.start().cdp
        self.assertTrue(page.evaluate(RAW_CLIENT))
        messages = [
            '{"id":101,"op":"window","action":5}',
            '{"id":102,"op":"window"}',
            '{"id":103,"op":"invoke","command":5,"args":"x"}',
            '{"id":104,"op":"invoke","command":"app_version","args":[]}',
            '{"id":105,"op":7}',
            '{"id":106,"op":"listen","event":{}}',
            '{"op":"invoke","command":"app_version"}',
            'not json at all',
            '[' * 100000 + ']' * 100000,
            '{"id":107,"op":"invoke","command":"' + 'x' * 2_000_000 + '"}',
        ]
        for m in messages:
            page.evaluate(f"__raw.call({json.dumps(m)})")
        page.evaluate('__raw.call(\'{"id":108,"op":"invoke","command":"app_version"}\')')

        def replies():
            heard = page.evaluate("JSON.stringify(__heard)")
            return {r["id"]: r for r in json.loads(heard) if r.get("kind") == "reply"}
        got = wait_for(lambda: (lambda r: r if 108 in r else None)(replies()), what="the last reply")
        for i in range(101, 108):
            self.assertIn(i, got)
            self.assertFalse(got[i]["ok"], got[i])
        self.assertEqual(got[107]["error"], "invalid message: too large")
        self.assertEqual(got[108]["value"], "0.4.6")
        self.assertIsNone(self.program.proc.poll())
        self.assertFalse([l for l in self.program.log_lines() if "PANIC" in l])

    def test_a_refused_navigation_keeps_the_document_and_its_session(self):
        page = self.program.start().cdp
        page.evaluate("""window.__closing = 0;
            talvenDesktop.onAppClosing(() => { __closing++; talvenDesktop.setSessionActive(false); });
            talvenDesktop.setSessionActive(true)""")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        page.evaluate("window.__marker = 'still here'; location.href = 'https://example.com/away'",
                      await_promise=False)
        wait_for(lambda: self.program.opened_urls(), what="the default browser")
        # The same document, with working replies, and the session goes on.
        self.assertEqual(page.evaluate("window.__marker"), "still here")
        self.assertEqual(page.settle("talvenDesktop.version()"), ["ok", "0.4.6"])
        self.assertEqual(page.settle("talvenDesktop.getDetectCalls()"), ["ok", True])
        self.assertNotIn("session active: false", self.program.log_lines())
        # Closing the window now is a quit during a session: the page hears "app-closing".
        page.evaluate("talvenDesktop.windowControls.close()")
        self.assertEqual(self.program.wait_exit(), 0)
        lines = self.program.log_lines()
        self.assertIn("quit during a call: ending it", lines)
        self.assertLess(lines.index("quit during a call: ending it"), lines.index("session active: false"))

    def test_a_reload_is_a_new_document(self):
        page = self.program.start().cdp
        page.evaluate("talvenDesktop.setSessionActive(true)")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")
        page.evaluate("location.reload()", await_promise=False)
        wait_for(lambda: "session active: false" in self.program.log_lines(), what="the session's end")

    def test_encoded_service_addresses_are_service_pages(self):
        page = self.program.start().cdp
        path = "/a%20b/page?x=1%202"
        page.evaluate(f"""(() => {{ const a = document.createElement('a'); a.href = '{path}';
            document.body.append(a); a.click(); }})()""")
        page = self.program.connect(ORIGIN + "/a%20b/")
        self.assertEqual(page.evaluate("location.pathname + location.search"), path)
        self.assertEqual(page.settle("talvenDesktop.getDetectCalls()"), ["ok", True])
        self.assertEqual(page.settle("talvenDesktop.showMain()"), ["ok", None])
        self.assertEqual(self.program.opened_urls(), [])

    def test_clipboard_reading_only_on_service_documents(self):
        read = "navigator.clipboard.readText().then(() => 'read')"
        page = self.program.start().cdp
        self.assertEqual(page.settle(read), ["ok", "read"])
        page.evaluate("location.href = 'about:blank'", await_promise=False)
        page = self.program.connect("about:blank")
        status, error = page.settle(read)
        self.assertEqual(status, "err")
        self.assertIn("NotAllowedError", error)


if __name__ == "__main__":
    unittest.main()
