"""Call audio on real sound, measured from outside: the latency from a player starting a tone
burst to the first sound on the page's track (p50/p95), the CPU of the talven process and its
renderer while two devices play, and the resident memory over a long capture.

Runs like the end-to-end tests (a display, a PulseAudio server with the "speakers" and
"headset" null sinks, TALVEN_BINARY, TALVEN_E2E_PORT); bench/measure.sh sets them up.
  python3 bench/call_audio_soak.py [--bursts 20] [--minutes 10]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import Program, Standin, descendants, wait_for  # noqa: E402
from test_call_audio import tone_file  # noqa: E402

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
        os.makedirs(os.path.dirname(program.prefs_file), exist_ok=True)
        with open(program.prefs_file, "w") as f:
            json.dump({"captureAllowed": True}, f)
        program.start()
        page = program.cdp
        page.evaluate("talvenDesktop.setSessionActive(true)")
        wait_for(lambda: "session active: true" in program.log_lines(), what="the session")
        page.evaluate("document.getElementById('audio-start').click()")
        wait_for(lambda: page.evaluate("standinAudio.running"), what="call audio")
        audio = lambda: page.evaluate("JSON.parse(JSON.stringify(standinAudio))")  # noqa: E731

        burst = tone_file(folder, 0.15, freq=1000.0)
        latencies = []
        for _ in range(args.bursts):
            time.sleep(0.6)  # the previous burst has left the sink
            page.evaluate("standinAudio.reset()")
            began = time.time() * 1000
            player = subprocess.Popen(["paplay", "--device=speakers", burst])
            wait_for(lambda: audio()["firstSoundWall"] > 0, 5, step=0.005, what="the burst")
            latencies.append(audio()["firstSoundWall"] - began)
            player.wait(5)
        latencies.sort()
        p95 = latencies[min(len(latencies) - 1, int(round(0.95 * len(latencies))) - 1)]
        print(f"latency player start -> first sound on the page: n={len(latencies)} "
              f"p50={statistics.median(latencies):.1f} ms p95={p95:.1f} ms "
              f"min={latencies[0]:.1f} ms max={latencies[-1]:.1f} ms")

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
