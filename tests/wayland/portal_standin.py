#!/usr/bin/python3
"""A stand-in for the desktop's GlobalShortcuts and Screenshot portals on a private session bus:
the published interfaces (org.freedesktop.portal.GlobalShortcuts, version 1, and
org.freedesktop.portal.Screenshot's Screenshot method) with their Request and Session objects,
and a test interface (app.talven.test.Portal) that presses and releases a bound shortcut, as the
desktop does when the person types it. A screenshot is a 4 x 2 PNG of known colours, saved as a
file of its own as the portals do.

    portal_standin.py [--grant ID,ID] [--answer CODE]

--grant binds only the ids named (the person or the desktop refused the others); --answer makes
BindShortcuts and Screenshot end with that response code (1: the person cancelled).
"""
import argparse
import os
import struct
import sys
import tempfile
import zlib

from gi.repository import Gio, GLib

PORTAL = """
<node>
  <interface name="org.freedesktop.portal.Screenshot">
    <method name="Screenshot">
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request_handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="app.talven.test.Portal">
    <method name="Press"><arg type="s" name="id" direction="in"/></method>
    <method name="Release"><arg type="s" name="id" direction="in"/></method>
    <method name="LastPicture">
      <arg type="s" name="path" direction="out"/>
    </method>
    <method name="State">
      <arg type="u" name="sessions" direction="out"/>
      <arg type="u" name="open_sessions" direction="out"/>
      <arg type="u" name="questions" direction="out"/>
      <arg type="as" name="bound" direction="out"/>
    </method>
  </interface>
</node>
"""
SESSION = """
<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/>
</interface></node>
"""
REQUEST = """
<node><interface name="org.freedesktop.portal.Request">
  <method name="Close"/>
  <signal name="Response"><arg type="u" name="response"/><arg type="a{sv}" name="results"/></signal>
</interface></node>
"""
PATH = "/org/freedesktop/portal/desktop"


# The screenshot's pixels, rows top down.
PICTURE = ((0xff0000, 0x00ff00, 0x0000ff, 0xffffff), (0x000000, 0x808080, 0xffff00, 0x00ffff))


def png(rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    raw = b"".join(b"\0" + b"".join(struct.pack(">I", p)[1:] for p in row) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) +
            chunk(b"IEND", b""))


class Portal:
    def __init__(self, bus, grant, answer):
        self.bus, self.grant, self.answer = bus, grant, answer
        self.sessions = {}  # path -> registration id, while open
        self.made = 0
        self.questions = 0  # BindShortcuts calls: each puts the desktop's question up
        self.last_picture = ""
        self.bound = []
        info = Gio.DBusNodeInfo.new_for_xml(PORTAL)
        for interface in info.interfaces:
            bus.register_object(PATH, interface, self.call, self.get, None)
        self.session_info = Gio.DBusNodeInfo.new_for_xml(SESSION).interfaces[0]
        self.request_info = Gio.DBusNodeInfo.new_for_xml(REQUEST).interfaces[0]

    @staticmethod
    def handle(sender, kind, token):
        return f"{PATH}/{kind}/{sender[1:].replace('.', '_')}/{token}"

    def respond(self, sender, token, code, results):
        """Answers a request the way the portal does: the handle first, then Response."""
        path = self.handle(sender, "request", token)
        reg = self.bus.register_object(path, self.request_info, lambda *a: a[-1].return_value(None),
                                       None, None)

        def send():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (code, results)))
            self.bus.unregister_object(reg)
            return False
        GLib.idle_add(send)
        return path

    def get(self, conn, sender, path, interface, name):
        return GLib.Variant("u", 1) if name == "version" else None

    def call(self, conn, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "Screenshot":
            _parent, options = args
            results = {}
            if self.answer == 0:
                fd, self.last_picture = tempfile.mkstemp(prefix="standin-screenshot-", suffix=".png")
                with os.fdopen(fd, "wb") as f:
                    f.write(png(PICTURE))
                results = {"uri": GLib.Variant("s", "file://" + self.last_picture)}
            invocation.return_value(GLib.Variant("(o)", (self.respond(
                sender, options["handle_token"], self.answer, results),)))
        elif method == "LastPicture":
            invocation.return_value(GLib.Variant("(s)", (self.last_picture,)))
        elif method == "CreateSession":
            options = args[0]
            session = self.handle(sender, "session", options["session_handle_token"])
            reg = self.bus.register_object(session, self.session_info,
                                           lambda *a: self.close(session, a[-1]), None, None)
            self.sessions[session] = reg
            self.made += 1
            invocation.return_value(GLib.Variant("(o)", (self.respond(
                sender, options["handle_token"], 0,
                {"session_handle": GLib.Variant("s", session)}),)))
        elif method == "BindShortcuts":
            session, shortcuts, _parent, options = args
            self.questions += 1
            if session not in self.sessions:
                invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument",
                                             "no such session")
                return
            granted = [(sid, {"description": GLib.Variant("s", d.get("description", "")),
                              "trigger_description": GLib.Variant("s", d.get("preferred_trigger", ""))})
                       for sid, d in shortcuts if self.grant is None or sid in self.grant]
            if self.answer == 0:
                self.bound = [sid for sid, _ in granted]
            invocation.return_value(GLib.Variant("(o)", (self.respond(
                sender, options["handle_token"], self.answer,
                {"shortcuts": GLib.Variant("a(sa{sv})", granted)} if self.answer == 0 else {}),)))
        elif method == "ListShortcuts":
            invocation.return_value(GLib.Variant("(o)", (self.respond(
                sender, args[1]["handle_token"], 0,
                {"shortcuts": GLib.Variant("a(sa{sv})", [(b, {}) for b in self.bound])}),)))
        elif method in ("Press", "Release"):
            if args[0] not in self.bound or not self.sessions:
                invocation.return_dbus_error("app.talven.test.NotBound", args[0])
                return
            for session in self.sessions:
                self.bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts",
                                     "Activated" if method == "Press" else "Deactivated",
                                     GLib.Variant("(osta{sv})", (session, args[0], 0, {})))
            invocation.return_value(None)
        elif method == "State":
            invocation.return_value(GLib.Variant("(uuuas)", (self.made, len(self.sessions),
                                                             self.questions, self.bound)))

    def close(self, session, invocation):
        reg = self.sessions.pop(session, None)
        if reg is not None:
            self.bus.unregister_object(reg)
        invocation.return_value(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grant")
    parser.add_argument("--answer", type=int, default=0)
    options = parser.parse_args()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    portal = Portal(bus, options.grant.split(",") if options.grant is not None else None,
                    options.answer)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                                   Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: print("ready", flush=True),
                                   lambda *a: (print("name taken", file=sys.stderr), loop.quit()))
    loop.run()
    return portal


if __name__ == "__main__":
    main()
