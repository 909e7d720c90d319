"""Call audio of the call's program alone, on the real sound server: a stand-in meeting program
(one process that records a microphone and plays a tone, and a forked child that plays another)
is what the page's track carries; a notification on the same output and music on another are
not. The program's stream moves, pauses, restarts and ends, and the tray switch brings every
output back."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import BINARY, ProgramTest, run, wait_for
from test_call_audio import tone_file
from tray_helpers import open_menu, tray_icon

STANDIN = os.environ.get("TALVEN_STANDIN_MEETING",
                         os.path.join(os.path.dirname(BINARY), "tests", "talven_standin_meeting"))
CALL_HZ, HELPER_HZ, NOTIFICATION_HZ, MUSIC_HZ = 440.0, 660.0, 1000.0, 1500.0
# How far below the call's tones what is not the call must stay.
APART_DB = 60.0


class CallProgramAudio(ProgramTest):
    def setUp(self):
        super().setUp()
        self.folder = tempfile.mkdtemp(prefix="talven-call-program-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        # A microphone for the meeting program to record (PipeWire makes a source of a null
        # node; PulseAudio has a module for it), and a second output for the music.
        pipewire = "PipeWire" in run("pactl", "info")
        microphone = (["module-null-sink", "media.class=Audio/Source/Virtual", "sink_name=mic",
                       "channel_map=front-left,front-right"] if pipewire
                      else ["module-null-source", "source_name=mic"])
        for args in (microphone, ["module-null-sink", "sink_name=other",
                                  "sink_properties=device.description=Other"]):
            module = run("pactl", "load-module", *args).strip()
            self.addCleanup(run, "pactl", "unload-module", module, check=False)
        self.meeting_exe = os.path.join(self.folder, "zoom")
        shutil.copy(STANDIN, self.meeting_exe)
        self.meetings = []
        self.players = []
        self.addCleanup(self.end_processes)

    def end_processes(self):
        for p in self.players:
            if p.poll() is None:
                p.kill()
            p.wait(10)
        for p in self.meetings:
            self.end_meeting(p)

    # ---- the scene

    def start_meeting(self):
        """The stand-in meeting program, named like Zoom, in a process group of its own; returns
        it once both of its processes play, with their playback streams' indexes."""
        p = subprocess.Popen([self.meeting_exe, "mic", "speakers", str(CALL_HZ), str(HELPER_HZ)],
                             stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.meetings.append(p)
        p.inputs = {}
        while len(p.inputs) < 2:
            line = p.stdout.readline()
            self.assertTrue(line, "the stand-in meeting program ended early")
            words = line.split()
            if words[0] == "playing":
                p.inputs[float(words[1])] = words[2]
        # WirePlumber may bring back a mute once set on an application of the same name.
        for index in p.inputs.values():
            run("pactl", "set-sink-input-mute", index, "0")
        wait_for(lambda: any("zoom" in line for line in self.recording_programs()), 10,
                 what="the meeting program recording")
        return p

    def end_meeting(self, p):
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGTERM)
        p.wait(10)
        p.stdout.close()

    def recording_programs(self):
        out = json.loads(run("pactl", "-f", "json", "list", "source-outputs"))
        return [o.get("properties", {}).get("application.process.binary", "") for o in out]

    def play_loop(self, sink, freq):
        """A tone on `sink` for longer than any test runs."""
        p = subprocess.Popen(["paplay", f"--device={sink}",
                              tone_file(self.folder, 40.0, freq=freq, level=0.3)],
                             stderr=subprocess.DEVNULL)
        self.players.append(p)
        wait_for(lambda: str(p.pid) in run("pactl", "list", "sink-inputs"), 10,
                 what=f"the {freq:g} Hz player")
        return p

    def others(self):
        self.play_loop("speakers", NOTIFICATION_HZ)  # a chat notification beside the call
        self.play_loop("other", MUSIC_HZ)  # music on another output

    # ---- the program and its track

    def start_program(self, prefs=None):
        if os.environ.get("TALVEN_SHOW_LEVELS"):
            self.addCleanup(self.show_audio_lines)
        os.makedirs(os.path.dirname(self.program.prefs_file), exist_ok=True)
        with open(self.program.prefs_file, "w") as f:
            json.dump({"captureAllowed": True, **(prefs or {})}, f)
        self.program.start()
        self.program.cdp.evaluate("talvenDesktop.setSessionActive(true)")
        wait_for(lambda: "session active: true" in self.program.log_lines(), what="the session")

    def show_audio_lines(self):
        """With TALVEN_SHOW_LEVELS set: what the program said of call audio, for a person."""
        lines = [l for l in self.program.log_lines() if "audio" in l]
        with open(os.path.join(self.program.home, "stderr.txt"), errors="replace") as f:
            lines += [l for l in f.read().splitlines() if l.startswith("loopback ")]
        print("\n".join(lines), file=sys.stderr)

    def listen(self):
        """The page's track, every sample kept; heard.levels(hzs, seconds) gives the level in dB
        of each frequency over the last `seconds` (a Hann-windowed Fourier sum, 0 dB for a
        full-scale sine)."""
        self.program.cdp.evaluate("""
          window.heard = {chunks: [], rate: 0, count: 0, error: '', running: false};
          heard.levels = (hzs, seconds) => {
            const n = Math.round(seconds * heard.rate);
            const all = new Float32Array(n);
            let at = n;
            for (let c = heard.chunks.length - 1; c >= 0 && at > 0; c--) {
              const chunk = heard.chunks[c];
              const take = Math.min(at, chunk.length);
              all.set(chunk.subarray(chunk.length - take), at - take);
              at -= take;
            }
            return hzs.map(hz => {
              let re = 0, im = 0, gain = 0;
              const w = 2 * Math.PI * hz / heard.rate;
              for (let i = 0; i < n; i++) {
                const hann = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / (n - 1));
                re += hann * all[i] * Math.cos(w * i);
                im -= hann * all[i] * Math.sin(w * i);
                gain += hann;
              }
              const amplitude = 2 * Math.hypot(re, im) / gain;
              return 20 * Math.log10(Math.max(amplitude, 1e-12));
            });
          };
          (async () => {
            const stream = await navigator.mediaDevices.getDisplayMedia({audio: true});
            heard.running = true;
            const reader = new MediaStreamTrackProcessor({track: stream.getAudioTracks()[0]})
                .readable.getReader();
            for (;;) {
              const next = await reader.read();
              if (next.done) break;
              const d = next.value, n = d.numberOfFrames, format = String(d.format);
              const planar = format.endsWith('-planar');
              const ints = format.startsWith('s16');
              const all = new (ints ? Int16Array : Float32Array)(n * (planar ? 1 : d.numberOfChannels));
              d.copyTo(all, {planeIndex: 0});
              const step = planar ? 1 : d.numberOfChannels;
              const samples = new Float32Array(n);
              for (let i = 0; i < n; i++) samples[i] = ints ? all[i * step] / 32768 : all[i * step];
              heard.rate = d.sampleRate;
              heard.chunks.push(samples);
              if (heard.chunks.length > 2000) heard.chunks.shift();
              heard.count += n;
              d.close();
            }
          })().catch(e => { heard.error = String(e); });
        """, await_promise=False)
        wait_for(lambda: self.program.cdp.evaluate("heard.running || heard.error"), 20,
                 what="the page's track")
        self.assertEqual(self.program.cdp.evaluate("heard.error"), "")

    def levels(self, seconds=1.5):
        """The level of each test frequency over the next `seconds` of the track."""
        start = self.program.cdp.evaluate("heard.count")
        rate = wait_for(lambda: self.program.cdp.evaluate("heard.rate"), 10, what="the track's rate")
        wait_for(lambda: self.program.cdp.evaluate("heard.count") - start >= seconds * rate, 15,
                 what=f"{seconds} s more of the track")
        hzs = [CALL_HZ, HELPER_HZ, NOTIFICATION_HZ, MUSIC_HZ]
        levels = dict(zip(hzs, self.program.cdp.evaluate(f"heard.levels({json.dumps(hzs)}, {seconds})")))
        if os.environ.get("TALVEN_SHOW_LEVELS"):  # the figures, for a person reading along
            print("levels (dB): " + ", ".join(f"{hz:g} Hz {level:.1f}" for hz, level in levels.items()),
                  file=sys.stderr)
        return levels

    def count(self, line):
        return self.program.log_lines().count(line)

    def wait_log(self, line, times=1, timeout=15):
        wait_for(lambda: self.count(line) >= times, timeout, what=repr(line))

    def settle(self):
        """Whatever the track held from before has gone out: a second of it passes."""
        self.levels(1.0)

    def assert_only_the_call(self, what):
        self.settle()
        levels = self.levels()
        call = min(levels[CALL_HZ], levels[HELPER_HZ])
        # Each tone plays at 0.3 (-10.5 dB); the server's mix and our conversion may lower it a
        # little, never by much.
        self.assertGreater(call, -16.0, f"{what}: the call's tones are missing: {levels}")
        for hz in (NOTIFICATION_HZ, MUSIC_HZ):
            self.assertLess(levels[hz], call - APART_DB, f"{what}: {hz:g} Hz came through: {levels}")

    def assert_everything(self, what):
        """Every tone reaches the track, as with no call program known."""
        def all_there():
            levels = self.levels()
            return all(level > -16.0 for level in levels.values())
        wait_for(all_there, 15, step=0, what=f"{what}: every tone on the track")

    def assert_quiet(self, what):
        self.settle()
        levels = self.levels()
        for hz, level in levels.items():
            self.assertLess(level, -10.5 - APART_DB, f"{what}: {hz:g} Hz came through: {levels}")

    # ---- the tests

    def test_only_the_call_programs_streams_wherever_they_play_and_quiet_while_paused(self):
        self.start_program()
        meeting = self.start_meeting()
        self.others()
        self.listen()
        self.wait_log("call audio: only the sound of zoom")
        self.assert_only_the_call("both of the program's processes")

        # The call's stream moved to the output the music plays on: it is followed there
        # (PulseAudio ends a recording of a stream that moves, and it is made again on the new
        # output; PipeWire's goes with it), and the music is still left out.
        index = meeting.inputs[CALL_HZ]
        run("pactl", "move-sink-input", index, "other")
        other = next(s["index"] for s in json.loads(run("pactl", "-f", "json", "list", "short", "sinks"))
                     if s["name"] == "other")
        wait_for(lambda: any(str(i["index"]) == index and i["sink"] == other
                             for i in json.loads(run("pactl", "-f", "json", "list", "sink-inputs"))),
                 10, what="the call's stream on the other output")
        self.assert_only_the_call("after the move")

        # Paused: quiet, and nothing else fills in.
        os.killpg(meeting.pid, signal.SIGUSR1)
        wait_for(lambda: run("pactl", "list", "sink-inputs").count("Corked: yes") >= 2, 10,
                 what="the program's streams paused")
        self.assert_quiet("while paused")
        os.killpg(meeting.pid, signal.SIGUSR2)
        self.assert_only_the_call("after the pause")

        # A sink's mute is the person's speakers, not the call: the call is still heard. The
        # stream's own mute is the program's: its tone goes.
        helper = meeting.inputs[HELPER_HZ]
        run("pactl", "set-sink-mute", "speakers", "1")
        self.addCleanup(run, "pactl", "set-sink-mute", "speakers", "0", check=False)
        self.assert_only_the_call("with the speakers muted")
        run("pactl", "set-sink-input-mute", helper, "1")
        self.settle()
        levels = self.levels()
        self.assertLess(levels[HELPER_HZ], -10.5 - APART_DB, f"the muted stream came through: {levels}")
        self.assertGreater(levels[CALL_HZ], -16.0, f"the other stream went too: {levels}")
        run("pactl", "set-sink-input-mute", helper, "0")
        self.assert_only_the_call("unmuted")

    def test_a_restarted_program_is_followed_and_an_ended_one_leaves_the_track_quiet(self):
        self.start_program()
        first = self.start_meeting()
        self.others()
        self.listen()
        self.wait_log("call audio: only the sound of zoom")
        self.assert_only_the_call("first run")

        self.end_meeting(first)
        self.wait_log("call audio: zoom has ended; the track stays quiet")
        self.assert_quiet("after the program ended")

        self.start_meeting()
        self.wait_log("call audio: only the sound of zoom", times=2)
        self.assert_only_the_call("after the restart")

    def choose_call_sound_item(self):
        open_menu(self.program)
        # Qt maps the popup at once but takes keys only once it is drawn, on the next turn of
        # its event loop.
        run("sleep", "0.5")
        # Open, Sign in, Show overlay, See-through, Allow call audio, Only the call's sound: the
        # greyed items (click-through without an overlay, hiding from screen sharing, which an X
        # desktop cannot do) are passed over.
        run("xdotool", "key", *["Down"] * 6)
        if os.environ.get("TALVEN_SHOW_LEVELS"):
            run("import", "-window", "root", "/tmp/appaudio-menu.png", check=False)
        run("xdotool", "key", "Return")

    def test_the_tray_switch_brings_every_output_back_and_takes_it_away_again(self):
        self.start_program()
        self.start_meeting()
        self.others()
        self.listen()
        self.wait_log("call audio: only the sound of zoom")
        self.assert_only_the_call("switched on")

        tray_icon(self.program)
        self.choose_call_sound_item()
        self.wait_log("call audio of the call's program only: false")
        with open(self.program.prefs_file) as f:
            self.assertIs(json.load(f)["callSoundOnly"], False)
        self.wait_log("call audio device: Other", timeout=5)
        self.assert_everything("switched off")

        self.choose_call_sound_item()
        self.wait_log("call audio of the call's program only: true")
        self.wait_log("call audio: only the sound of zoom", times=2, timeout=5)
        self.assert_only_the_call("switched on again")

    def test_switched_off_at_start_every_output_is_captured(self):
        self.start_program({"callSoundOnly": False})
        self.start_meeting()
        self.others()
        self.listen()
        self.wait_log("call audio device: Other")
        self.assert_everything("switched off at start")
        self.assertFalse(any(l.startswith("call audio: only the sound of")
                             for l in self.program.log_lines()))
