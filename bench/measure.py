#!/usr/bin/env python3
"""Side-by-side figures of the program and a bare Qt WebEngine view loading the same page, under
the current X display with the stand-in service (run it through bench/measure.sh).

For each program and run: start to the page's first request back, idle CPU over a window after
the load (host process alone and with its web processes, threads that end in the window counted), and RSS (host alone, and summed with
its web processes).

    measure.py --talven build/inst/talven --bare build/inst/bare_view [--before OTHER/talven]
               [--runs 3] [--idle 60]

`--before` adds a second build of the program (an earlier commit, say) to the same alternation.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import descendants  # noqa: E402  (the process tree, as the e2e tests read it)
PAGE = os.sysconf("SC_PAGE_SIZE")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Standin:
    def __init__(self, port, wait_s):
        deadline = time.monotonic() + wait_s
        # Other people's test runs use the same port: wait for it rather than fail.
        while not port_free(port):
            if time.monotonic() > deadline:
                sys.exit(f"port {port} stayed busy")
            time.sleep(5)
        self.port = port
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "standin", "server.py"),
                                      "--port", str(port)], stdout=subprocess.DEVNULL)
        for _ in range(100):
            try:
                self.requests()
                return
            except OSError:
                time.sleep(0.1)
        sys.exit("the stand-in service did not start")

    def requests(self, since=0):
        url = f"http://127.0.0.1:{self.port}/__test/requests?since={since}"
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def tree(pid):
    """`pid` and every process below it."""
    return [pid] + descendants(pid)


TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """Processor time of the whole process `pid`: utime and stime of /proc/PID/stat, which the
    kernel keeps for the thread group and which hold the time of threads that have ended too. A
    sum over /proc/PID/task/* loses an ended thread's time, so a thread that ends within the idle
    window would make the figure fall (even below zero). The counts are clock ticks (10 ms): over
    the default 60 s window that is 0.02 % of a core at most."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
        # The command name in parentheses may hold spaces and parentheses of its own.
        fields = text[text.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / TICK
    except (OSError, ValueError, IndexError):
        return 0.0


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/statm") as f:
            return int(f.read().split()[1]) * PAGE
    except OSError:
        return 0


def one_run(name, command, standin, origin, idle_s, settle_s):
    home = tempfile.mkdtemp(prefix=f"talven-measure-{name}-")
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "QTWEBENGINE_DISABLE_SANDBOX": "1",
        "QTWEBENGINE_CHROMIUM_FLAGS": "--disable-gpu",
        "LANG": "C.UTF-8",
    })
    mark = len(standin.requests())
    begun = time.time()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        first = None
        deadline = time.monotonic() + 60
        while first is None and time.monotonic() < deadline:
            first = next((r for r in standin.requests(mark) if r["path"] == "/"), None)
            time.sleep(0.02)
        if first is None:
            raise RuntimeError(f"{name}: the page was never requested")
        start_s = first["time"] - begun
        time.sleep(settle_s)  # the page's own resources and first paint
        pids = tree(proc.pid)
        host0 = cpu_seconds(proc.pid)
        all0 = {p: cpu_seconds(p) for p in pids}
        time.sleep(idle_s)
        pids = tree(proc.pid)
        host_cpu = (cpu_seconds(proc.pid) - host0) / idle_s * 100
        all_cpu = sum(cpu_seconds(p) - all0.get(p, 0) for p in pids) / idle_s * 100
        return {
            "start_s": start_s,
            "cpu_host": host_cpu,
            "cpu_all": all_cpu,
            "rss_host": rss_bytes(proc.pid) / 2**20,
            "rss_all": sum(rss_bytes(p) for p in pids) / 2**20,
            "processes": len(pids),
        }
    finally:
        for p in reversed(tree(proc.pid)):
            try:
                os.kill(p, signal.SIGKILL)
            except OSError:
                pass
        proc.wait(10)
        shutil.rmtree(home, ignore_errors=True)


COLUMNS = [("start_s", "start to first request (s)", "{:.2f}"),
           ("cpu_host", "idle CPU host (%)", "{:.3f}"),
           ("cpu_all", "idle CPU with web (%)", "{:.3f}"),
           ("rss_host", "RSS host (MiB)", "{:.0f}"),
           ("rss_all", "RSS with web (MiB)", "{:.0f}"),
           ("processes", "processes", "{}")]


def table(results):
    head = ["program", "run"] + [title for _, title, _ in COLUMNS]
    rows = []
    for name, runs in results.items():
        for i, r in enumerate(runs, 1):
            rows.append([name, str(i)] + [fmt.format(r[key]) for key, _, fmt in COLUMNS])
        rows.append([name, "median"] + [fmt.format(statistics.median(r[key] for r in runs))
                                         for key, _, fmt in COLUMNS])
    widths = [max(len(row[i]) for row in [head] + rows) for i in range(len(head))]
    line = lambda cells: "| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |"
    out = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    out += [line(row) for row in rows]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--talven", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--before", help="another build of the program, measured alongside")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--port-wait", type=float, default=600)
    args = parser.parse_args()
    origin = f"http://www.talven.localhost:{args.port}"
    standin = Standin(args.port, args.port_wait)
    programs = [("talven", [args.talven])]
    if args.before:
        programs.append(("talven before", [args.before]))
    programs.append(("bare view", [args.bare, origin + "/"]))
    results = {name: [] for name, _ in programs}
    try:
        # Alternated, so that a busy moment of the machine does not fall on one program only.
        for run in range(args.runs):
            for name, command in programs:
                r = one_run(name, command, standin, origin, args.idle, args.settle)
                results[name].append(r)
                print(f"{name} run {run + 1}: " + json.dumps({k: round(v, 3) for k, v in r.items()}),
                      flush=True)
    finally:
        standin.stop()
    print(table(results))


if __name__ == "__main__":
    main()
