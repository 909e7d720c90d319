"""Call audio left running for hours on a sound server that keeps changing: one talven process
with a live session and a running capture, while every period one change comes in turn (a null
sink added or removed, the default sink changed, a sink muted and unmuted, the capture stopped
and started again), and twice in the run the sound server is killed and started again. Tones
play all along on "speakers" and "headset".

Every period it samples the talven process (resident memory, threads, open files), the frames
with sound the page received per second, and the new log lines that tell of trouble. It writes
OUT/soak.csv as it goes, and at the end OUT/soak.png (memory and frames/s over time),
OUT/summary.txt and a copy of the program's log folder and standard error.

The program is started once and never again: if it dies, that is recorded and the run ends.

Runs like the end-to-end tests (a display, a PulseAudio server started by scripts/desktop-env.sh,
TALVEN_BINARY, TALVEN_E2E_PORT); bench/call_soak.sh sets them up.
  python3 bench/call_soak.py [--minutes 120] [--period 30] [--out FOLDER]
"""
import argparse
import csv
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import ROOT, Program, Standin, wait_for  # noqa: E402
from cdp import CdpError  # noqa: E402
from test_call_audio import tone_file  # noqa: E402
from call_audio_latency import field, pactl_blocks, start_capture  # noqa: E402
from call_audio_soak import rss_kib  # noqa: E402

# The program's log has no levels; trouble shows as these words ("call audio failed: …",
# "PANIC … at …", "FREEZE main thread blocked …", "WebView2 process failed …").
TROUBLE = re.compile(r"WARN|ERROR|PANIC|FREEZE|fail", re.IGNORECASE)
# A sample whose period holds any of the first seconds after a capture or sound-server restart is
# left out of the frame-rate figures: the page is expected to miss frames while devices reopen.
SETTLE_S = 10.0
# Samples before this are the program warming up (page, caches, first devices), not growth.
WARM_S = 600.0
TICK_S = 0.2
FRAME = 1600  # samples of one 100 ms frame at 16 kHz
SOAK_SINK_PREFIX = "soak"
# The tones are of different lengths so their players seldom end together and one of them is
# nearly always playing; and on two sinks so muting one leaves sound on the page.
TONES = (("speakers", 30.0, 440.0), ("headset", 47.0, 660.0))


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def pactl(*args):
    """Runs pactl; returns (ok, output). A change that fails (the server is briefly away) is
    recorded, not fatal."""
    p = subprocess.run(["pactl", *args], capture_output=True, text=True, timeout=20)
    return p.returncode == 0, (p.stdout if p.returncode == 0 else p.stderr).strip()


def sink_names():
    ok, out = pactl("list", "short", "sinks")
    return [line.split("\t")[1] for line in out.splitlines() if "\t" in line] if ok else []


def monitor_peak(sink, seconds=1.0):
    """The peak (0..1) of what `sink`'s monitor carries over `seconds`."""
    p = subprocess.Popen(["parec", f"--device={sink}.monitor", "--raw", "--format=s16le",
                          "--channels=1", "--rate=16000"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        out, _ = p.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    samples = memoryview(out[:len(out) // 2 * 2]).cast("h")
    return max((abs(v) for v in samples), default=0) / 32768


def default_sink():
    ok, out = pactl("get-default-sink")
    return out if ok else ""


class Tones:
    """Looping players of the tones; a player that ended (its file done, its sink or the server
    gone) is started again at the next tick."""

    def __init__(self, folder):
        self.files = {sink: tone_file(folder, seconds, freq=freq) for sink, seconds, freq in TONES}
        self.players = {}
        self.starts = 0

    def keep_playing(self):
        for sink, path in self.files.items():
            p = self.players.get(sink)
            if p is None or p.poll() is not None:
                self.starts += 1
                self.players[sink] = subprocess.Popen(["paplay", f"--device={sink}", path],
                                                      stdout=subprocess.DEVNULL,
                                                      stderr=subprocess.DEVNULL)

    def put_back(self):
        """Moves the tones back to their own sinks. A new default sink takes along the streams of
        the old one that did not ask for it by name, and paplay's --device does not count as
        asking: left there, both tones would play into one sink and muting it would silence both.
        Returns how many were moved."""
        sinks = dict(line.split("\t")[:2] for line in
                     pactl("list", "short", "sinks")[1].splitlines() if "\t" in line)
        moved = 0
        for block in pactl_blocks("sink-inputs"):
            for sink, p in self.players.items():
                if f'application.process.id = "{p.pid}"' in block and sinks.get(field(block, "Sink")) != sink:
                    stream = block.splitlines()[0].split("#")[-1]
                    moved += pactl("move-sink-input", stream, sink)[0]
        return moved

    def any_playing(self):
        return any(p.poll() is None for p in self.players.values())

    def stop(self):
        for p in self.players.values():
            if p.poll() is None:
                p.kill()
            p.wait(10)


class LogWatch:
    """New lines of the program's log since the last look, across a rotation to talven.old.log."""

    def __init__(self, program):
        self.program = program
        self.seen = 0

    def new_lines(self):
        lines = self.program.log_lines()
        if len(lines) < self.seen:  # rotated: the rest of the old file, then the new one
            try:
                with open(os.path.join(self.program.log_dir, "talven.old.log"), encoding="utf-8") as f:
                    old = [line[10:] for line in f.read().splitlines()]
            except FileNotFoundError:
                old = []
            fresh = old[self.seen:] + lines
        else:
            fresh = lines[self.seen:]
        self.seen = len(lines)
        return fresh


class StderrWatch:
    def __init__(self, program):
        self.path = os.path.join(program.home, "stderr.txt")
        self.offset = 0

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        return data.decode("utf-8", "replace").splitlines()


class Died(Exception):
    pass


class Soak:
    def __init__(self, args):
        self.args = args
        self.t0 = None
        self.events = []  # (t, kind, text)
        self.rows = []
        self.soak_modules = []  # (module id, sink name), oldest first
        self.soak_count = 0
        self.sink_turns = 0
        self.done = {}  # changes made, by kind
        self.turn = 0
        self.later = []  # (due t, function)
        self.sound_offset = 0  # sound samples of the captures before the running one
        self.samples_offset = 0
        self.page_was = (0, 0)
        self.death = None
        self.death_text = ""

    def now(self):
        return time.monotonic() - self.t0

    def event(self, kind, text):
        t = self.now()
        self.events.append((t, kind, text))
        print(f"  {t:7.1f} s  {kind}: {text}", flush=True)

    # ---- the page

    def page(self, expression):
        try:
            return self.program.cdp.evaluate(expression)
        except (CdpError, OSError) as e:
            self.alive()
            self.event("page", f"DevTools call failed ({e}); connecting again")
            self.program.connect()
            return self.program.cdp.evaluate(expression)

    def counters(self):
        a = json.loads(self.page(
            "JSON.stringify({sound: standinAudio.soundSamples, all: standinAudio.samples, "
            "running: standinAudio.running, muted: standinAudio.muted, error: standinAudio.error})"))
        return a

    def alive(self):
        code = self.program.proc.poll()
        if code is not None:
            self.death = (self.now(), code)
            raise Died(f"talven ended with {'signal ' + str(-code) if code < 0 else 'code ' + str(code)}")

    # ---- the changes, one per period in turn

    def sink_add_or_remove(self):
        self.sink_turns += 1
        if self.soak_modules and self.sink_turns % 2 == 0:
            module, name = self.soak_modules.pop(0)
            ok, out = pactl("unload-module", module)
            self.event("sink", f"removed {name}" + ("" if ok else f" FAILED: {out}"))
            return
        self.soak_count += 1
        name = f"{SOAK_SINK_PREFIX}{self.soak_count}"
        ok, out = pactl("load-module", "module-null-sink", f"sink_name={name}",
                        f"sink_properties=device.description=Soak{self.soak_count}")
        if ok:
            self.soak_modules.append((out, name))
        self.event("sink", f"added {name}" + ("" if ok else f" FAILED: {out}"))

    def default_change(self):
        sinks = sink_names()
        current = default_sink()
        if not sinks:
            self.event("default", "no sinks")
            return
        nxt = sinks[(sinks.index(current) + 1) % len(sinks)] if current in sinks else sinks[0]
        ok, out = pactl("set-default-sink", nxt)
        moved = self.tones.put_back()
        self.event("default", f"{current} -> {nxt}" + ("" if ok else f" FAILED: {out}") +
                   (f", {moved} tone stream(s) moved back to their sink" if moved else ""))

    def mute(self):
        sink = default_sink()
        ok, out = pactl("set-sink-mute", sink, "1")
        muted_at = self.now()
        sound_at_mute = self.sound_offset + self.counters()["sound"]
        self.event("mute", f"muted {sink}" + ("" if ok else f" FAILED: {out}"))
        # The page is told of the default sink's mute; how soon is worth a line in the record.

        def told():
            if self.counters()["muted"]:
                self.event("mute", f"page told after {self.now() - muted_at:.1f} s")
                return True
            if self.now() - muted_at > 5:
                self.event("mute", "page NOT told within 5 s")
                return True
            return False

        # The other sink's tone goes on, so the page must keep getting sound while this one is
        # muted; what that sink's monitor carries meanwhile tells a fault of the program from one
        # of the sound server.
        other = "headset" if sink == "speakers" else "speakers"
        heard = {}

        def listen():
            heard["peak"] = monitor_peak(other)
            return True

        def unmute():
            fps = (self.sound_offset + self.counters()["sound"] - sound_at_mute) / FRAME / (self.now() - muted_at)
            ok, out = pactl("set-sink-mute", sink, "0")
            self.event("mute", f"unmuted {sink}, {fps:.2f} frames/s while muted, "
                       f"{other}.monitor peak {heard.get('peak', -1):.2f} meanwhile" +
                       ("" if ok else f" FAILED: {out}"))
            return True

        self.later.append((muted_at, told))
        self.later.append((muted_at + min(2.0, self.args.period / 5), listen))
        self.later.append((muted_at + self.args.period / 2, unmute))

    def capture_restart(self):
        self.event("capture restart", "stopping and starting again")
        offs = sum(1 for line in self.program.log_lines() if line == "call audio off")
        self.page("document.getElementById('audio-stop').click()")
        try:
            wait_for(lambda: sum(1 for line in self.program.log_lines() if line == "call audio off") > offs,
                     10, what="call audio off")
        except AssertionError:
            self.event("capture", "no 'call audio off' line within 10 s of the stop")
        a = self.counters()
        self.sound_offset += a["sound"]
        self.samples_offset += a["all"]
        ons = sum(1 for line in self.program.log_lines() if line.startswith("call audio on ("))
        self.page("standinAudio.error = ''; document.getElementById('audio-start').click()")
        try:
            wait_for(lambda: self.counters()["running"] or self.counters()["error"], 20, what="the new capture")
            wait_for(lambda: sum(1 for line in self.program.log_lines()
                                 if line.startswith("call audio on (")) > ons, 10, what="its log line")
        except AssertionError as e:
            self.event("capture", f"FAILED to start again: {e}")
        error = self.counters()["error"]
        if error:
            self.event("capture", f"page error: {error}")

    def restart_sound_server(self):
        pid_file = os.path.join(os.environ["XDG_RUNTIME_DIR"], "pulse", "pid")
        with open(pid_file) as f:
            pid = int(f.read().split()[0])
        self.event("sound server restart", f"killing pulseaudio {pid}")
        os.kill(pid, signal.SIGKILL)
        # Its pid file names it until it is reaped; a new server started before that would take
        # it for a running one and refuse to start.
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30, what="the killed sound server to go")
        # Started as scripts/desktop-env.sh starts it, in the same runtime folder, so
        # PULSE_SERVER stays right for everyone.
        subprocess.run(["bash", "-c", f'source "{ROOT}/scripts/desktop-env.sh" && '
                        'TALVEN_RUNTIME_DIR="$XDG_RUNTIME_DIR" start_sound'], check=True, timeout=60)
        self.soak_modules.clear()
        ok, _ = pactl("info")
        self.event("sound server restart", "started again" + ("" if ok else " but NOT answering"))

    # ---- samples

    def sample(self, start, end, tone_gap, tone_starts, page_trouble):
        pid = self.program.proc.pid
        self.alive()
        try:
            rss, threads, fds = rss_kib(pid), proc_status(pid, "Threads"), open_fds(pid)
        except OSError:
            self.alive()
            raise
        a = self.counters()
        sound = self.sound_offset + a["sound"]
        received = self.samples_offset + a["all"]
        if sound < self.page_was[0] or received < self.page_was[1]:
            self.event("page", "the page's counters went back (page reloaded?)")
            self.page_was = (0, 0)
        seconds = end - start
        fps = (sound - self.page_was[0]) / FRAME / seconds
        track = (received - self.page_was[1]) / 16000 / seconds
        self.page_was = (sound, received)
        log = [line for line in self.logs.new_lines() if TROUBLE.search(line)]
        err = self.stderr.new_lines()
        restarts = [(t, k) for t, k, _ in self.events if k in ("sound server restart", "capture restart")]
        excluded = any(t <= end and t + SETTLE_S > start for t, _ in restarts)
        row = {
            "t_s": round(end, 1),
            "rss_kib": rss,
            "threads": threads,
            "fds": fds,
            "frames_per_s": round(fps, 2),
            "track_s_per_s": round(track, 3),
            "tone": int(tone_gap < 0.5),
            "tone_starts": tone_starts,
            "excluded": int(excluded),
            "default_sink": default_sink(),
            "page_running": int(bool(a["running"])),
            "page_muted": int(bool(a["muted"])),
            "actions": "; ".join(f"{k}: {x}" for t, k, x in self.events if start <= t < end) + page_trouble,
            "trouble_log_lines": " | ".join(log),
            "stderr_lines": len(err),
            "stderr_sample": " | ".join(err[:3])[:300],
        }
        self.rows.append(row)
        self.writer.writerow(row)
        self.csv_file.flush()
        print(f"  {end:7.1f} s  RSS {rss / 1024:.1f} MiB, threads {threads}, fds {fds}, "
              f"{fps:.2f} frames/s{'' if row['tone'] else ' (no tone)'}"
              f"{' (excluded)' if excluded else ''}{', log: ' + row['trouble_log_lines'] if log else ''}",
              flush=True)

    # ---- the run

    def run(self):
        args = self.args
        os.makedirs(args.out, exist_ok=True)
        self.csv_file = open(os.path.join(args.out, "soak.csv"), "w", newline="")
        fields = ["t_s", "rss_kib", "threads", "fds", "frames_per_s", "track_s_per_s", "tone", "tone_starts",
                  "excluded", "default_sink", "page_running", "page_muted", "actions",
                  "trouble_log_lines", "stderr_lines", "stderr_sample"]
        self.writer = csv.DictWriter(self.csv_file, fieldnames=fields)
        self.writer.writeheader()
        folder = tempfile.mkdtemp(prefix="talven-call-soak-")
        pactl("set-default-sink", "speakers")
        pactl("set-sink-mute", "speakers", "0")
        tones = self.tones = Tones(folder)
        standin = Standin()
        self.program = Program()
        self.logs = LogWatch(self.program)
        self.stderr = StderrWatch(self.program)
        self.started_wall = time.strftime("%Y-%m-%d %H:%M:%S")
        try:
            start_capture(self.program)
            self.t0 = time.monotonic()
            self.event("start", f"talven {self.program.proc.pid} capturing")
            tones.keep_playing()
            total = args.minutes * 60
            server_restarts = [total / 3, 2 * total / 3]
            changes = [self.sink_add_or_remove, self.default_change, self.mute, self.capture_restart]
            period_start, tone_gap = 0.0, 0.0
            self.logs.new_lines()
            self.stderr.new_lines()
            # The first period runs without a change: a baseline.
            next_sample = args.period
            last_tick = self.now()
            page_trouble = ""
            while True:
                time.sleep(TICK_S)
                self.alive()
                tones.keep_playing()
                t = self.now()
                if not tones.any_playing():
                    tone_gap += t - last_tick
                last_tick = t
                for item in [item for item in self.later if item[0] <= t]:
                    try:
                        if item[1]():
                            self.later.remove(item)
                    except (CdpError, OSError) as e:
                        self.later.remove(item)
                        page_trouble += f"; page: {e}"
                if t < next_sample:
                    continue
                self.sample(period_start, t, tone_gap, tones.starts, page_trouble)
                period_start, tone_gap, page_trouble = t, 0.0, ""
                tones.starts = 0
                next_sample += args.period
                if t >= total:
                    break
                if server_restarts and t >= server_restarts[0]:
                    server_restarts.pop(0)
                    self.done["restart_sound_server"] = self.done.get("restart_sound_server", 0) + 1
                    self.restart_sound_server()
                    tones.keep_playing()
                else:
                    change = changes[self.turn % len(changes)]
                    self.done[change.__name__] = self.done.get(change.__name__, 0) + 1
                    change()
                    self.turn += 1
                last_tick = self.now()
        except Died as e:
            print(f"talven died: {e}", flush=True)
            self.death_text = str(e)
        except KeyboardInterrupt:
            self.event("end", "interrupted")
        except Exception as e:
            self.event("end", f"the soak itself FAILED: {e!r}")
            raise
        finally:
            tones.stop()
            for module, _ in self.soak_modules:
                pactl("unload-module", module)
            self.csv_file.close()
            self.keep_program_files()
            self.program.cleanup()
            standin.stop()
            shutil.rmtree(folder, ignore_errors=True)
            self.report()

    def keep_program_files(self):
        out = os.path.join(self.args.out, "program")
        shutil.rmtree(out, ignore_errors=True)
        if os.path.isdir(self.program.log_dir):
            shutil.copytree(self.program.log_dir, os.path.join(out, "logs"))
        os.makedirs(out, exist_ok=True)
        stderr = os.path.join(self.program.home, "stderr.txt")
        if os.path.exists(stderr):
            shutil.copy(stderr, out)

    # ---- the results

    def report(self):
        rows, args = self.rows, self.args
        lines = [f"binary {os.environ.get('TALVEN_BINARY')}, started {self.started_wall}, "
                 f"planned {args.minutes:g} min, period {args.period:g} s, "
                 f"ran {rows[-1]['t_s'] / 60 if rows else 0:.1f} min, {len(rows)} samples"]
        if self.death:
            lines.append(f"CRASH: {self.death_text} at {self.death[0]:.0f} s")
        else:
            lines.append("crash: none (talven ran to the end)")
        all_log = []
        for path in (os.path.join(args.out, "program", "logs", name) for name in ("talven.old.log", "talven.log")):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    all_log += [line[10:] for line in f.read().splitlines()]
        panics = [line for line in all_log if "PANIC" in line]
        lines.append("PANIC lines: " + ("none" if not panics else f"{len(panics)}"))
        lines += [f"  {line}" for line in panics[:20]]
        trouble = {}
        for line in all_log:
            if TROUBLE.search(line):
                trouble[line] = trouble.get(line, 0) + 1
        lines.append("log lines with WARN/ERROR/PANIC/FREEZE/fail: " + (
            "none" if not trouble else f"{sum(trouble.values())}, {len(trouble)} distinct"))
        lines += [f"  {n} x {line}" for line, n in sorted(trouble.items(), key=lambda kv: -kv[1])[:20]]
        lines.append(f"standard error lines: {sum(r['stderr_lines'] for r in rows)}")
        if rows:
            for key in ("threads", "fds"):
                values = [r[key] for r in rows]
                lines.append(f"{key}: first {values[0]}, last {values[-1]}, max {max(values)}")
            mib = lambda kib: f"{kib / 1024:.1f} MiB"  # noqa: E731
            warm = [r for r in rows if r["t_s"] >= WARM_S]
            at_warm = (f"{mib(warm[0]['rss_kib'])} (at {warm[0]['t_s']:.0f} s)" if warm
                       else "n/a (run shorter than 10 min)")
            spread = (f"{mib(max(r['rss_kib'] for r in warm) - min(r['rss_kib'] for r in warm))} "
                      f"over {len(warm)} samples" if warm else "n/a")
            lines.append(f"RSS: first {mib(rows[0]['rss_kib'])}, at 10 min {at_warm}, "
                         f"end {mib(rows[-1]['rss_kib'])}, max-min after 10 min {spread}")
            toned = [r for r in rows if r["tone"]]
            kept = [r for r in toned if not r["excluded"]]
            excluded = len(toned) - len(kept)
            if kept:
                fps = [r["frames_per_s"] for r in kept]
                lines.append(f"frames/s while a tone plays: min {min(fps):.2f}, median "
                             f"{statistics.median(fps):.2f}, max {max(fps):.2f} over {len(kept)} samples")
            else:
                lines.append("frames/s while a tone plays: no sample")
            lines.append(f"  excluded: {excluded} samples within {SETTLE_S:g} s of a sound-server or "
                         f"capture restart (their period holds such a moment); "
                         f"{len(rows) - len(toned)} samples without a tone left out too")
            low = [r for r in kept if r["frames_per_s"] < 9.0]
            if low:
                lines.append("  samples under 9 frames/s: " + ", ".join(
                    f"{r['t_s']:.0f} s: {r['frames_per_s']:.2f}" for r in low[:20]))
        lines.append("changes made: " + ", ".join(f"{k} {n}" for k, n in self.done.items()))
        lines.append("goals:")
        lines.append(("FAIL" if self.death else "PASS") + " no crash")
        lines += judge(rows)
        muted = [x for _, k, x in self.events if k == "mute" and "while muted" in x]
        if muted:
            values = [float(re.search(r"([0-9.]+) frames/s while muted", x).group(1)) for x in muted]
            lines.append(f"frames/s while the default sink was muted (another sink playing): "
                         f"min {min(values):.2f}, median {statistics.median(values):.2f} over {len(values)} mutes")
        odd = [f"{t:.0f} s {k}: {x}" for t, k, x in self.events if re.search("FAIL|NOT", x)]
        if odd:
            lines.append("changes that did not go as asked:")
            lines += [f"  {x}" for x in odd[:20]]
        text = "\n".join(lines) + "\n"
        with open(os.path.join(args.out, "summary.txt"), "w") as f:
            f.write(text)
        print(text, flush=True)
        if rows:
            self.plot()

    def plot(self):
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        rows = self.rows
        minutes = [r["t_s"] / 60 for r in rows]
        fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(11, 6.5))
        top.plot(minutes, [r["rss_kib"] / 1024 for r in rows], ".-", color="tab:blue")
        top.set_ylabel("talven RSS (MiB)")
        top.grid(alpha=0.3)
        kept = [(m, r["frames_per_s"]) for m, r in zip(minutes, rows) if r["tone"] and not r["excluded"]]
        left = [(m, r["frames_per_s"]) for m, r in zip(minutes, rows) if not (r["tone"] and not r["excluded"])]
        if kept:
            bottom.plot(*zip(*kept), "o", color="tab:green", label="tone playing")
        if left:
            bottom.plot(*zip(*left), "x", color="tab:gray",
                        label=f"within {SETTLE_S:g} s of a restart, or no tone")
        bottom.axhline(10, color="tab:green", alpha=0.3, linestyle="--")
        bottom.set_ylabel("frames with sound / s")
        bottom.set_xlabel("minutes")
        bottom.set_ylim(0, max(12, max(r["frames_per_s"] for r in rows) + 1))
        bottom.grid(alpha=0.3)
        for axis in (top, bottom):
            for t, kind, text in self.events:
                if kind == "sound server restart" and text.startswith("killing"):
                    axis.axvline(t / 60, color="tab:red", alpha=0.6)
                elif kind == "capture restart":
                    axis.axvline(t / 60, color="tab:orange", alpha=0.25, linestyle=":")
        bottom.plot([], [], color="tab:red", label="sound server killed")
        bottom.plot([], [], color="tab:orange", linestyle=":", label="capture restarted")
        bottom.legend(loc="lower left", fontsize="small")
        title = f"call audio soak, period {self.args.period:g} s"
        if self.death:
            title += f" — talven died at {self.death[0] / 60:.1f} min"
        top.set_title(title)
        fig.tight_layout()
        fig.savefig(os.path.join(self.args.out, "soak.png"), dpi=100)


def judge(rows):
    """The run against its goals, a line each beginning PASS or FAIL: no crash is judged by the
    caller; here no PANIC, threads and descriptors flat and RSS within 5 MiB after the first ten
    minutes, and 10 frames a second (9 to 11) in every sample where a tone plays and no restart
    falls in its period. Flat compares the median of the last quarter of the samples after ten
    minutes with the median of their first quarter: within one thread or descriptor, within
    5 MiB of RSS."""
    out = []

    def verdict(ok, text):
        out.append(("PASS " if ok else "FAIL ") + text)

    panics = [r["t_s"] for r in rows if "PANIC" in r["trouble_log_lines"]]
    verdict(not panics, "no PANIC line" + (f" (PANIC at {panics[:5]} s)" if panics else ""))
    warm = [r for r in rows if r["t_s"] >= WARM_S]
    if len(warm) < 8:
        out.append("n/a  flat threads, descriptors and RSS: fewer than 8 samples after ten minutes")
    else:
        quarter = len(warm) // 4
        for key in ("threads", "fds"):
            first = statistics.median(r[key] for r in warm[:quarter])
            last = statistics.median(r[key] for r in warm[-quarter:])
            verdict(abs(last - first) <= 1, f"{key} flat: median {first:g} after ten minutes, "
                    f"{last:g} at the end (range {min(r[key] for r in warm)}-{max(r[key] for r in warm)})")
        # Growth is the level's rise; a single sample's peak (a picture, a burst of events) that
        # is gone at the next sample is shown as the spread but is no growth.
        first = statistics.median(r["rss_kib"] for r in warm[:quarter]) / 1024
        last = statistics.median(r["rss_kib"] for r in warm[-quarter:]) / 1024
        spread = (max(r["rss_kib"] for r in warm) - min(r["rss_kib"] for r in warm)) / 1024
        verdict(last - first <= 5.0, f"RSS within 5 MiB after ten minutes: median {first:.1f} MiB "
                f"after ten minutes, {last:.1f} MiB at the end (+{last - first:.1f}); spread of "
                f"single samples {spread:.1f} MiB over {len(warm)} samples")
    kept = [r for r in rows if r["tone"] and not r["excluded"]]
    off = [r for r in kept if not 9.0 <= r["frames_per_s"] <= 11.0]
    verdict(bool(kept) and not off, f"10 frames/s while a tone plays: {len(kept) - len(off)} of "
            f"{len(kept)} samples within 9-11" +
            (": off at " + ", ".join(f"{r['t_s']:.0f} s {r['frames_per_s']:.2f}" for r in off[:10])
             if off else ""))
    return out


def read_rows(path):
    """The samples of a soak.csv, with their numbers as numbers."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        for key in ("rss_kib", "threads", "fds", "tone", "tone_starts", "excluded", "stderr_lines"):
            r[key] = int(r[key])
        for key in ("t_s", "frames_per_s", "track_s_per_s"):
            r[key] = float(r[key])
    return rows


def stop_on_signal(signum, frame):
    raise KeyboardInterrupt()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=120)
    parser.add_argument("--period", type=float, default=30, help="seconds between samples and changes")
    parser.add_argument("--out", default="soak-out")
    parser.add_argument("--judge", metavar="SOAK_CSV", help="judge a finished run's samples and exit")
    args = parser.parse_args()
    if args.judge:
        lines = judge(read_rows(args.judge))
        print("\n".join(lines))
        sys.exit(0 if all(not line.startswith("FAIL") for line in lines) else 1)
    args.out = os.path.abspath(args.out)
    # A stop from outside (kill, the wrapper's end) still leaves the summary and the plot.
    signal.signal(signal.SIGTERM, stop_on_signal)
    Soak(args).run()


if __name__ == "__main__":
    main()
