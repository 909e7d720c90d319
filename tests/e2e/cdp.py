"""A small Chrome DevTools Protocol client over a hand-rolled WebSocket (standard library only;
the machines that run the tests have no third-party Python packages)."""
import base64
import json
import os
import socket
import struct
import time
import urllib.request
from urllib.parse import urlsplit


class CdpError(Exception):
    pass


class Cdp:
    def __init__(self, ws_url, timeout=30):
        url = urlsplit(ws_url)
        self.timeout = timeout
        self.sock = socket.create_connection((url.hostname, url.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {url.path} HTTP/1.1\r\nHost: {url.netloc}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise CdpError("handshake failed")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise CdpError(head.decode(errors="replace"))
        self.next_id = 1
        self.events = []  # events of enabled domains, in the order they came

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise CdpError("connection closed")
            data += chunk
        return data

    def _send_frame(self, opcode, payload):
        header = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + struct.pack(">H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _recv_message(self):
        message = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self._read(8))[0]
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 8:
                raise CdpError("closed by the browser")
            if opcode == 9:
                self._send_frame(10, payload)
                continue
            message += payload
            if b0 & 0x80:
                return json.loads(message)

    def call(self, method, **params):
        ident = self.next_id
        self.next_id += 1
        self._send_frame(1, json.dumps({"id": ident, "method": method, "params": params}).encode())
        while True:
            m = self._recv_message()
            if m.get("id") == ident:
                if "error" in m:
                    raise CdpError(str(m["error"]))
                return m.get("result", {})
            if "method" in m:
                self.events.append(m)

    def wait_event(self, method, predicate=lambda params: True, timeout=20):
        """The parameters of the first event `method` (of an enabled domain) that satisfies
        `predicate`, taken from the events seen so far or still to come."""
        deadline = time.monotonic() + timeout
        while True:
            for i, m in enumerate(self.events):
                if m["method"] == method and predicate(m.get("params", {})):
                    del self.events[: i + 1]
                    return m.get("params", {})
            left = deadline - time.monotonic()
            if left <= 0:
                raise CdpError(f"timed out waiting for {method}")
            self.sock.settimeout(left)
            try:
                m = self._recv_message()
            except socket.timeout:
                raise CdpError(f"timed out waiting for {method}") from None
            finally:
                self.sock.settimeout(self.timeout)
            if "method" in m:
                self.events.append(m)

    def evaluate(self, expression, await_promise=True):
        """The value of a page expression; a thrown error or a rejection raises CdpError."""
        r = self.call("Runtime.evaluate", expression=expression, awaitPromise=await_promise,
                      returnByValue=True)
        if "exceptionDetails" in r:
            d = r["exceptionDetails"]
            text = d.get("exception", {}).get("value", d.get("exception", {}).get("description", d.get("text")))
            raise CdpError(str(text))
        return r.get("result", {}).get("value")

    def settle(self, expression):
        """Runs a promise expression and returns ["ok", value] or ["err", text] without raising."""
        return self.evaluate(f"Promise.resolve().then(() => ({expression})).then("
                             "v => ['ok', v === undefined ? null : v], e => ['err', String(e)])")


def targets(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/json", timeout=5) as r:
        return json.loads(r.read())
