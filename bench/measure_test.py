#!/usr/bin/env python3
"""The idle figure of bench/measure.py on a real process: the time of a thread that works and
ends inside the measured window is part of the process's time, whether the thread was already
there when the window began or started after it."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from measure import cpu_seconds  # noqa: E402

# A process that, on each line it reads, runs the step the line names and answers "ok":
# "start" starts a thread that spins for 0.4 s of processor time, "join" waits for it to end.
CHILD = r"""
import sys, threading, time
worker = None
def spin():
    end = time.thread_time() + 0.4
    while time.thread_time() < end:
        pass
for line in sys.stdin:
    step = line.strip()
    if step == "start":
        worker = threading.Thread(target=spin)
        worker.start()
    elif step == "join":
        worker.join()
    print("ok", flush=True)
"""


class IdleFigure(unittest.TestCase):
    def run_child(self, before_window, in_window):
        """The processor time measured over a window, with the steps run before it opens and
        inside it."""
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
        try:
            def step(name):
                child.stdin.write(name + "\n")
                child.stdin.flush()
                self.assertEqual(child.stdout.readline().strip(), "ok")
            for name in before_window:
                step(name)
            begin = cpu_seconds(child.pid)
            for name in in_window:
                step(name)
            # The thread has ended and the process still runs: once its task entry is gone
            # (the system thread ends a moment after the join returns), only the main one is.
            deadline = time.monotonic() + 5
            while len(os.listdir(f"/proc/{child.pid}/task")) > 1:
                self.assertLess(time.monotonic(), deadline, "the thread did not end")
                time.sleep(0.01)
            return cpu_seconds(child.pid) - begin
        finally:
            child.stdin.close()
            child.wait(10)
            child.stdout.close()

    def test_a_thread_that_works_and_ends_is_counted(self):
        cases = [
            ("started and ended inside the window", [], ["start", "join"]),
            ("there when the window began, ended inside it", ["start"], ["join"]),
        ]
        for what, before_window, in_window in cases:
            with self.subTest(what):
                used = self.run_child(before_window, in_window)
                # Most of the 0.4 s falls in the window in the second case too: the thread
                # spins until the join. Ticks of 10 ms, two counts rounded down.
                low = 0.38 if not before_window else 0.2
                self.assertGreaterEqual(used, low)
                self.assertLess(used, 1.0)

    def test_a_process_that_is_gone_counts_nothing(self):
        child = subprocess.Popen([sys.executable, "-c", "pass"])
        child.wait(10)
        self.assertEqual(cpu_seconds(child.pid), 0.0)


if __name__ == "__main__":
    unittest.main()
