"""Call audio latency on real sound, measured from outside: from a sound's start on the
"speakers" sink to the first sound on the page's getDisplayMedia track, over many bursts (n, p50,
p95, min, max), in two ways:

- a new player for each burst (paplay), from the player's start: the device is idle before it,
  as at a call's first word;
- one player stream open all along (pacat fed in real time, silence between the bursts), from
  the moment a burst is written into it: the device plays already, as in the middle of a call.

With --load the bursts run while two busy processes keep both cores of a two-core machine
loaded, as a meeting program and a browser would.

Several builds are measured in the same run, taking turns in rounds, so that they meet the same
machine; the figures of each come side by side at the end.

With --program the capture takes only a call program's sound: a stand-in meeting program (named
like Zoom) records a null microphone, and each new-player burst is a player that it starts as its
child (an open stream of another program is not the call's, so that way is left out).

Beside the figures it prints what the sound server reports while the capture runs, idle and with
a tone playing: the sink's latency ("Latency: X usec, configured Y usec") and the program's
recording stream's latency. Those show how the program's buffer request shapes the sink.

Runs like the end-to-end tests (a display, a PulseAudio server with the "speakers" and "headset"
null sinks, TALVEN_E2E_PORT); bench/call_audio_latency.sh sets them up. The binaries come from
TALVEN_BINARIES (separated by ":"), else TALVEN_BINARY.
  python3 bench/call_audio_latency.py [--bursts 30] [--rounds 3] [--load] [--program]
"""
import argparse
import fcntl
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import Program, Standin, wait_for  # noqa: E402
from test_call_audio import tone_file  # noqa: E402

# The time a burst is given to leave the sink and the program's stream to go idle again, so every
# burst starts from a quiet device as a call's first word does.
GAP_S = 0.6


def start_capture(program):
    """Starts the program with capture allowed and a live session, and the page's call audio.
    Returns the page and a function that reads the page's audio figures."""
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
    return page, audio


class SinkInputEvents:
    """The wall-clock time at which the sound server announced each new playback stream, read
    from `pactl subscribe`: it splits a burst's latency into the player's own start and the rest."""

    def __init__(self):
        self.times = []
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(["pactl", "subscribe"], stdout=subprocess.PIPE, text=True, bufsize=1)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            if "'new' on sink-input" in line:
                with self.lock:
                    self.times.append(time.time() * 1000)

    def first_after(self, wall_ms):
        with self.lock:
            return next((t for t in self.times if t >= wall_ms), None)

    def stop(self):
        self.proc.kill()
        self.proc.wait(5)


def plain_player(burst):
    """Starts a player of `burst` on "speakers"; returns when it started (wall-clock ms) and a
    way to wait for its end."""
    began = time.time() * 1000
    player = subprocess.Popen(["paplay", "--device=speakers", burst])
    return began, lambda: player.wait(5)


class MeetingPlayers:
    """The stand-in meeting program (tests/e2e/standin_meeting), copied under the name "zoom",
    recording the "mic" source; each burst is a player it starts as its own child."""

    def __init__(self, folder, burst):
        exe = os.path.join(folder, "zoom")
        shutil.copy(os.environ.get("TALVEN_STANDIN_MEETING", os.path.join(
            os.path.dirname(harness.BINARY), "tests", "talven_standin_meeting")), exe)
        self.module = subprocess.run(["pactl", "load-module", "module-null-source", "source_name=mic"],
                                     check=True, capture_output=True, text=True).stdout.strip()
        self.proc = subprocess.Popen([exe, "mic", "speakers", "0", "0", burst],
                                     stdout=subprocess.PIPE, text=True, start_new_session=True)
        wait_for(lambda: "zoom" in subprocess.run(["pactl", "list", "source-outputs"],
                                                  capture_output=True, text=True).stdout,
                 10, what="the meeting program recording")

    def __call__(self, burst):
        os.kill(self.proc.pid, 1)  # SIGHUP: a new player
        began = float(self.proc.stdout.readline().split()[1])
        return began, lambda: None

    def stop(self):
        os.killpg(self.proc.pid, 15)
        self.proc.wait(10)
        subprocess.run(["pactl", "unload-module", self.module], check=False)


def burst_latencies(page, burst, count, events=None, start=plain_player):
    """Plays `burst` on "speakers" `count` times, each from a new player (`start`); returns for
    each the milliseconds from starting the player to the first sound on the page, and (with
    `events`) to the sound server's news of the player's stream."""
    first_sound = lambda: page.evaluate("standinAudio.firstSoundWall")  # noqa: E731
    latencies, stream_seen = [], []
    for _ in range(count):
        time.sleep(GAP_S)
        page.evaluate("standinAudio.reset()")
        began, ended = start(burst)
        wait_for(lambda: first_sound() > 0, 5, step=0.005, what="the burst")
        latencies.append(first_sound() - began)
        ended()
        if events is not None:
            seen = events.first_after(began)
            if seen is not None:
                stream_seen.append(seen - began)
    return latencies, stream_seen


class OpenPlayer:
    """One playback stream kept open on `sink`, fed in real time: silence, and a tone burst when
    asked. pacat runs at a 10 ms latency and its pipe holds one page, so what is written plays a
    few milliseconds later, the same for every build."""

    RATE = 48000
    CHUNK_S = 0.005
    F_SETPIPE_SZ = 1031

    def __init__(self, sink):
        self.proc = subprocess.Popen(
            ["pacat", "--playback", f"--device={sink}", "--raw", "--format=s16le",
             f"--rate={self.RATE}", "--channels=1", "--latency-msec=10"],
            stdin=subprocess.PIPE)
        try:
            fcntl.fcntl(self.proc.stdin.fileno(), self.F_SETPIPE_SZ, 4096)
        except OSError:
            pass
        chunk = int(self.RATE * self.CHUNK_S)
        self.silence = bytes(2 * chunk)
        count = int(0.15 * self.RATE)
        tone = b"".join(int(0.5 * 32767 * math.sin(2 * math.pi * 1000.0 * i / self.RATE))
                        .to_bytes(2, "little", signed=True) for i in range(count))
        self.burst = [tone[at:at + 2 * chunk] for at in range(0, len(tone), 2 * chunk)]
        self.lock = threading.Lock()
        self.pending = None  # the chunks of a burst still to be written
        self.written_at = None  # wall-clock ms when the last burst's first chunk was written
        self.running = True
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        due = time.monotonic()
        while self.running:
            with self.lock:
                if self.pending is None:
                    data, first = self.silence, False
                else:
                    first = self.pending == 0
                    data = self.burst[self.pending]
                    self.pending = self.pending + 1 if self.pending + 1 < len(self.burst) else None
            try:
                self.proc.stdin.write(data)
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            if first:
                with self.lock:
                    self.written_at = time.time() * 1000
            due += self.CHUNK_S
            time.sleep(max(0.0, due - time.monotonic()))

    def play_burst(self):
        with self.lock:
            self.written_at = None
            self.pending = 0

    def burst_written_at(self):
        with self.lock:
            return self.written_at

    def stop(self):
        self.running = False
        self.thread.join(5)
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.proc.kill()
        self.proc.wait(5)


def open_stream_latencies(page, player, count):
    """Plays `count` bursts into an open stream, at random moments so that they meet every
    moment of the program's 100 ms blocks; returns for each the milliseconds from writing it to
    the first sound on the page."""
    first_sound = lambda: page.evaluate("standinAudio.firstSoundWall")  # noqa: E731
    latencies = []
    for _ in range(count):
        time.sleep(GAP_S + random.uniform(0.0, 0.1))
        page.evaluate("standinAudio.reset()")
        player.play_burst()
        wait_for(lambda: first_sound() > 0 and player.burst_written_at() is not None, 5,
                 step=0.005, what="the burst")
        latencies.append(first_sound() - player.burst_written_at())
    return latencies


def percentile(values, p):
    """Nearest-rank percentile: a value that was measured, never an interpolation."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


def summary(values):
    ordered = sorted(values)
    return (f"n={len(ordered)} p50={statistics.median(ordered):.1f} ms "
            f"p95={percentile(ordered, 95):.1f} ms min={ordered[0]:.1f} ms max={ordered[-1]:.1f} ms")


def pactl_blocks(kind):
    out = subprocess.run(["pactl", "list", kind], check=True, capture_output=True, text=True).stdout
    return [block for block in out.split("\n\n") if block.strip()]


def field(block, name):
    for line in block.splitlines():
        line = line.strip()
        if line.startswith(name + ":"):
            return line[len(name) + 1:].strip()
    return "?"


def sample_format(block):
    """The sample format, channels and rate pactl gives a sink or stream ("s16le 2ch 44100Hz")."""
    for line in block.splitlines():
        name, _, value = line.strip().partition(":")
        if name.startswith("Sample "):
            return value.strip()
    return "?"


def server_latencies(when):
    """Prints what the sound server says of the speakers sink and the program's recordings."""
    for block in pactl_blocks("sinks"):
        if field(block, "Name") == "speakers":
            print(f"  [{when}] sink speakers: State {field(block, 'State')}, "
                  f"Latency: {field(block, 'Latency')}, format {sample_format(block)}")
    sources = subprocess.run(["pactl", "list", "short", "sources"], check=True, capture_output=True,
                             text=True).stdout
    source_names = dict(line.split("\t")[:2] for line in sources.splitlines() if "\t" in line)
    recordings = [b for b in pactl_blocks("source-outputs") if 'application.name = "Talven"' in b]
    if not recordings:
        print(f"  [{when}] no recording stream of the program")
    for block in recordings:
        source = field(block, "Source")
        print(f"  [{when}] source output #{block.splitlines()[0].split('#')[-1]} "
              f"of {source_names.get(source, source)}: Corked {field(block, 'Corked')}, "
              f"Buffer Latency: {field(block, 'Buffer Latency')}, "
              f"Source Latency: {field(block, 'Source Latency')}, "
              f"format {sample_format(block)}, "
              f"resampling {field(block, 'Resample method')}")


def busy_cores(count=2):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def measure_round(binary, bursts, folder, describe, program_mode=False):
    """One turn of one build: starts it, measures `bursts` bursts each way, ends it. Returns the
    new-player latencies, the server's news of those players, and the open-stream latencies
    (none when only the call program's sound is taken: the open stream is another program's)."""
    harness.BINARY = binary
    program = Program()
    events = player = meeting = None
    try:
        burst = tone_file(folder, 0.15, freq=1000.0)
        if program_mode:
            meeting = MeetingPlayers(folder, burst)
        page, audio = start_capture(program)
        if meeting:
            wait_for(lambda: "call audio: only the sound of zoom" in program.log_lines(), 10,
                     what="the capture of the call program")
        start = meeting if meeting else plain_player
        if describe and not meeting:  # another player's tone is not the call's: nothing to hear
            tone = tone_file(folder, 3.0, freq=440.0)
            time.sleep(GAP_S)
            server_latencies("idle")
            playing = subprocess.Popen(["paplay", "--device=speakers", tone])
            # Well into the tone: the stream is running and the sink has taken the latency asked.
            wait_for(lambda: audio()["soundSamples"] > 0, 5, step=0.01, what="the tone")
            time.sleep(1.0)
            server_latencies("tone playing")
            playing.wait(10)
        # An idle sink falls back to the server's rate and switches to the burst's when it starts
        # again, and the recording then follows it to the new rate: a burst of its own, not
        # counted, so that every build meets the sink as the others do.
        burst_latencies(page, burst, 1, start=start)
        events = SinkInputEvents()
        latencies, stream_seen = burst_latencies(page, burst, bursts, events, start)
        events.stop()
        events = None
        open_latencies = []
        if not meeting:
            player = OpenPlayer("speakers")
            time.sleep(GAP_S)
            open_latencies = open_stream_latencies(page, player, bursts)
        return latencies, stream_seen, open_latencies
    finally:
        if player:
            player.stop()
        if events:
            events.stop()
        if meeting:
            meeting.stop()
        program.cleanup()


def binaries():
    listed = os.environ.get("TALVEN_BINARIES")
    return listed.split(":") if listed else [harness.BINARY]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bursts", type=int, default=30, help="bursts of each kind per build")
    parser.add_argument("--rounds", type=int, default=3,
                        help="turns each build takes; the bursts are shared out among them")
    parser.add_argument("--load", action="store_true",
                        help="run the bursts while two busy processes load both cores")
    parser.add_argument("--program", action="store_true",
                        help="capture only a call program's sound, whose child players play the bursts")
    args = parser.parse_args()

    builds = binaries()
    print(f"{'two busy processes' if args.load else 'quiet machine'}; builds: " + ", ".join(builds))
    subprocess.run(["pactl", "set-default-sink", "speakers"], check=True)
    subprocess.run(["pactl", "set-sink-mute", "speakers", "0"], check=True)
    folder = tempfile.mkdtemp(prefix="talven-latency-")
    standin = Standin()
    load = []
    results = {b: ([], [], []) for b in builds}
    try:
        if args.load:
            load = busy_cores()
            time.sleep(1.0)  # the scheduler has spread the load before the first burst
        rounds = max(1, min(args.rounds, args.bursts))
        for r in range(rounds):
            share = args.bursts // rounds + (1 if r < args.bursts % rounds else 0)
            for b in builds:
                print(f"round {r + 1}/{rounds}: {b}", flush=True)
                for kept, got in zip(results[b], measure_round(b, share, folder, describe=r == 0,
                                                               program_mode=args.program)):
                    kept.extend(got)
        for b in builds:
            latencies, stream_seen, open_latencies = results[b]
            print(f"\n{b}")
            print(f"  new player, its start -> first sound on the page: {summary(latencies)}")
            if stream_seen:
                print(f"    of which player start -> its stream announced by the server: "
                      f"{summary(stream_seen)}")
            print("    each (ms): " + " ".join(f"{v:.0f}" for v in latencies))
            if open_latencies:
                print(f"  open stream, burst written -> first sound on the page: "
                      f"{summary(open_latencies)}")
                print("    each (ms): " + " ".join(f"{v:.0f}" for v in open_latencies))
        print("\n| build | new player p50 / p95, ms | open stream p50 / p95, ms |")
        print("|---|---|---|")
        for b in builds:
            latencies, _, open_latencies = results[b]
            opened = (f"{statistics.median(open_latencies):.0f} / {percentile(open_latencies, 95):.0f}"
                      if open_latencies else "-")
            print(f"| {b} | {statistics.median(latencies):.0f} / {percentile(latencies, 95):.0f} | "
                  f"{opened} |")
    finally:
        for p in load:
            p.kill()
            p.wait(5)
        standin.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
