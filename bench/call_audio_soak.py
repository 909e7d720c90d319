"""Call audio on real sound, measured from outside: the latency from a player starting a tone
burst to the first sound on the page's track (p50/p95), the CPU of the talven process and its
renderer while two devices play, and the resident memory over a long capture.

Runs like the end-to-end tests (a display, a PulseAudio server with the "speakers" and
"headset" null sinks, TALVEN_BINARY, TALVEN_E2E_PORT); bench/measure.sh sets them up.
  python3 bench/call_audio_soak.py [--bursts 20] [--minutes 10]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Program, Standin, descendants  # noqa: E402
from test_call_audio import tone_file  # noqa: E402
from call_audio_latency import burst_latencies, start_capture, summary  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def thread_cpu(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (name, int(fields[11]) + int(fields[12]))
        except OSError:
            pass
    return out


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def renderer_of(pid):
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as f:
                if b"--type=renderer" in f.read():
                    return child
        except OSError:
            pass
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bursts", type=int, default=20)
    parser.add_argument("--minutes", type=float, default=10)
    args = parser.parse_args()

    subprocess.run(["pactl", "set-default-sink", "speakers"], check=True)
    folder = tempfile.mkdtemp(prefix="talven-soak-")
    standin = Standin()
    program = Program()
    try:
        page, audio = start_capture(program)
        latencies, _ = burst_latencies(page, tone_file(folder, 0.15, freq=1000.0), args.bursts)
        print(f"latency player start -> first sound on the page: {summary(latencies)}")

        long_tone = tone_file(folder, 30.0, freq=440.0)
        long_tone2 = tone_file(folder, 30.0, freq=660.0)
        players = []

        def keep_playing():
            for p in list(players):
                if p.poll() is not None:
                    players.remove(p)
            sinks = {p.args[1] for p in players}
            for sink, path in (("--device=speakers", long_tone), ("--device=headset", long_tone2)):
                if sink not in sinks:
                    players.append(subprocess.Popen(["paplay", sink, path]))

        pid = program.proc.pid
        renderer = renderer_of(pid)
        keep_playing()
        time.sleep(3)
        page.evaluate("standinAudio.reset()")
        start_cpu, start_wall = cpu_seconds(pid), time.monotonic()
        start_rcpu = cpu_seconds(renderer) if renderer else 0
        rss = [(0.0, rss_kib(pid))]
        deadline = start_wall + args.minutes * 60
        threads_before = thread_cpu(pid)
        next_sample = start_wall + 30
        while time.monotonic() < deadline:
            time.sleep(0.5)
            keep_playing()
            if time.monotonic() >= next_sample or time.monotonic() >= deadline:
                next_sample += 30
                rss.append((time.monotonic() - start_wall, rss_kib(pid)))
                print(f"  {rss[-1][0]:6.0f} s  RSS {rss[-1][1]} KiB", flush=True)
        wall = time.monotonic() - start_wall
        frames = audio()["soundSamples"] / 1600
        print(f"two devices playing for {wall:.0f} s: {frames / wall:.1f} frames/s on the page")
        print(f"CPU talven: {100 * (cpu_seconds(pid) - start_cpu) / wall:.2f} % of one core")
        after = thread_cpu(pid)
        by_name = {}
        for tid, (name, ticks) in after.items():
            by_name[name] = by_name.get(name, 0) + ticks - threads_before.get(tid, (name, 0))[1]
        busiest = sorted(by_name.items(), key=lambda kv: -kv[1])[:8]
        print("  by thread: " + ", ".join(f"{n} {100 * t / TICK / wall:.2f} %" for n, t in busiest))
        if renderer:
            print(f"CPU renderer (the page): {100 * (cpu_seconds(renderer) - start_rcpu) / wall:.2f} % of one core")
        print(f"RSS talven: start {rss[0][1]} KiB, end {rss[-1][1]} KiB, "
              f"growth {rss[-1][1] - rss[0][1]} KiB over {wall / 60:.1f} min; "
              f"after the first minute {rss[-1][1] - next(k for t, k in rss if t >= 55)} KiB")
        for p in players:
            p.kill()
    finally:
        program.cleanup()
        standin.stop()


if __name__ == "__main__":
    main()
