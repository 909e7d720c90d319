"""Call audio on real sound: what the computer plays into PulseAudio's null sinks reaches the
service page's getDisplayMedia track, with the consent question, mute watch and device changes
seen from outside the program."""
import json
import math
import os
import struct
import subprocess
import tempfile
import time
import wave

from harness import ProgramTest, run, wait_for

QUESTION = "Let TALVEN hear your computer's sound and see your screen during calls?"


def tone_file(folder, seconds, freq=440.0, level=0.5, rate=48000, fade=0.0):
    """A stereo 16-bit WAV of a sine tone, faded in and out over `fade` seconds (a raised cosine),
    so that its start and end spread no sound of their own into other frequencies."""
    path = os.path.join(folder, f"tone-{freq:g}-{seconds:g}-{rate}-{fade:g}.wav")
    frames = bytearray()
    count = int(seconds * rate)
    for i in range(count):
        gain = 1.0
        if fade > 0:
            edge = min(1.0, i / (fade * rate), (count - 1 - i) / (fade * rate))
            gain = 0.5 - 0.5 * math.cos(math.pi * edge)
        v = int(gain * level * 32767 * math.sin(2 * math.pi * freq * i / rate))
        frames += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return path



def stream_formats(kind):
    """The format of each stream of `kind` ("sink-inputs", "source-outputs") by index, from
    pactl's short list: index, sink or source, client, driver and format, separated by tabs."""
    rows = [line.split("\t") for line in run("pactl", "list", "short", kind).splitlines()]
    return {row[0]: row[4] for row in rows if len(row) == 5}

class CallAudio(ProgramTest):
    def setUp(self):
        super().setUp()
        run("pactl", "set-default-sink", "speakers")
        run("pactl", "set-sink-mute", "speakers", "0")
        self.folder = tempfile.mkdtemp(prefix="talven-sound-")
        self.players = []
        self.addCleanup(self.stop_players)

    def stop_players(self):
        for p in self.players:
            if p.poll() is None:
                p.kill()
            p.wait(10)

    def play(self, sink, seconds, **tone):
        p = subprocess.Popen(["paplay", f"--device={sink}", tone_file(self.folder, seconds, **tone)],
                             stderr=subprocess.DEVNULL)
        self.players.append(p)
        return p

    def start(self, consent=True):
        if consent is not None:
            os.makedirs(os.path.dirname(self.program.prefs_file), exist_ok=True)
            with open(self.program.prefs_file, "w") as f:
                json.dump({"captureAllowed": consent}, f)
        self.program.start()
        return self.program.cdp

    def session(self, on=True):
        self.program.cdp.evaluate(f"talvenDesktop.setSessionActive({'true' if on else 'false'})")
        wait_for(lambda: f"session active: {'true' if on else 'false'}" in self.program.log_lines(),
                 what="the session flag")

    def click_start(self):
        self.program.cdp.evaluate("standinAudio.error = ''; document.getElementById('audio-start').click()")

    def audio(self):
        return self.program.cdp.evaluate("JSON.parse(JSON.stringify(standinAudio))")

    def capture(self):
        self.click_start()
        wait_for(lambda: self.audio()["running"] or self.audio()["error"], what="call audio to start")
        self.assertEqual(self.audio()["error"], "")
        wait_for(lambda: any(l.startswith("call audio on (") for l in self.program.log_lines()),
                 what="the capture's log line")

    def stderr_text(self):
        with open(os.path.join(self.program.home, "stderr.txt"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def question_window(self):
        out = run("xdotool", "search", "--onlyvisible", "--name", "^Let TALVEN hear your computer", check=False).split()
        return out[0] if out else None

    # ---- what the page hears

    def test_a_tone_reaches_the_track_at_its_pitch_and_level(self):
        self.start()
        self.session()
        self.capture()
        lines = self.program.log_lines()
        self.assertIn("call audio on (speakers muted: false)", lines)
        self.assertIn("call audio device: Speakers (default)", lines)
        self.assertIn("call audio device: Headset", lines)
        self.play("speakers", 2.0, freq=440.0, level=0.5)
        wait_for(lambda: self.audio()["soundSamples"] >= 16000 * 1.5, 15, what="1.5 s of sound")
        a = self.audio()
        pitch = a["crossings"] / 2 / (a["soundSamples"] / 16000)
        self.assertAlmostEqual(pitch, 440, delta=440 * 0.05, msg=a)
        self.assertAlmostEqual(a["peakMax"], 0.5, delta=0.05, msg=a)
        self.assertIn("call audio heard on Speakers", self.program.log_lines())

    def test_two_devices_playing_give_ten_frames_a_second_at_the_tones_pitch(self):
        self.start()
        self.session()
        self.capture()
        # The same tone on both, as when one output feeds another: the page must get one
        # stream at real-time rate, not one frame per device.
        self.play("speakers", 4.0, freq=440.0, level=0.4)
        self.play("headset", 4.0, freq=440.0, level=0.4)
        wait_for(lambda: self.audio()["soundSamples"] > 0, 10, what="the first sound")
        first = self.audio()
        began = time.monotonic()
        time.sleep(2.0)  # a measuring window, not a wait for an effect
        second = self.audio()
        seconds = time.monotonic() - began
        per_second = (second["soundSamples"] - first["soundSamples"]) / 1600 / seconds
        self.assertGreater(per_second, 8.5, second)
        self.assertLess(per_second, 11.5, second)
        pitch = (second["crossings"] - first["crossings"]) / 2 / ((second["soundSamples"] - first["soundSamples"]) / 16000)
        self.assertAlmostEqual(pitch, 440, delta=440 * 0.05, msg=second)

        for p in self.players:
            p.wait(15)
        # The last blocks may still be on their way (a block held for the other device's, the
        # sound server's buffer): the page's silence filling, which starts only once frames stop,
        # says when they are all in.
        quiet = "standinAudio.samples - standinAudio.soundSamples"
        before = self.program.cdp.evaluate(quiet)
        wait_for(lambda: self.program.cdp.evaluate(quiet) - before >= 3200, 10,
                 what="the silence filling after the tones")
        self.program.cdp.evaluate("standinAudio.reset()")
        # The silence filling keeps the track going; the program itself sends nothing.
        wait_for(lambda: self.audio()["samples"] >= 16000, 10, what="a second of silence filling")
        self.assertEqual(self.audio()["soundSamples"], 0)

    def test_every_sink_format_and_rate_reaches_the_page_at_pitch_and_in_real_time(self):
        self.start()
        self.session()
        self.capture()
        rows = [
            ("s24le", 48000, 2),  # USB DACs and HDMI outputs
            ("s32le", 96000, 2),
            ("s16le", 8000, 1),  # a Bluetooth headset in its call profile
        ]
        for fmt, rate, channels in rows:
            with self.subTest(format=fmt, rate=rate):
                name = f"fmt_{fmt.replace('-', '_')}_{rate}"
                description = f"Sink{fmt}{rate}"
                module = run("pactl", "load-module", "module-null-sink", f"sink_name={name}",
                             f"format={fmt}", f"rate={rate}", f"channels={channels}",
                             f"sink_properties=device.description={description}").strip()
                self.addCleanup(lambda m=module: run("pactl", "unload-module", m, check=False))
                # A new device is opened as soon as the sound server announces it.
                wait_for(lambda: f"call audio device: {description}" in self.program.log_lines(), 3,
                         what=f"the {description} device")
                self.program.cdp.evaluate("standinAudio.reset()")
                player = self.play(name, 1.5, freq=440.0, level=0.5, rate=rate)
                player.wait(15)
                wait_for(lambda: self.audio()["soundSamples"] >= 16000, 10, what=f"sound from {name}")
                # Everything the tone gave has come once the track carries only filling again.
                quiet = "standinAudio.samples - standinAudio.soundSamples"
                before = self.program.cdp.evaluate(quiet)
                wait_for(lambda: self.program.cdp.evaluate(quiet) - before >= 3200, 10,
                         what="the end of the tone")
                a = self.audio()
                pitch = a["crossings"] / 2 / (a["soundSamples"] / 16000)
                self.assertAlmostEqual(pitch, 440, delta=440 * 0.05, msg=a)
                # 1.5 s of tone is 1.5 s on the page, not half or twice that.
                self.assertAlmostEqual(a["soundSamples"] / 16000, 1.5, delta=0.25, msg=a)
                self.assertAlmostEqual(a["peakMax"], 0.5, delta=0.06, msg=a)
                run("pactl", "unload-module", module, check=False)

    def test_stopping_an_older_track_leaves_the_newer_capture_running(self):
        self.start()
        self.session()
        # Two requests, then the first track stops, as a page does that replaces its stream.
        self.program.cdp.evaluate("""
          window.twoTracks = {sound: 0, error: ''};
          (async () => {
            const older = await navigator.mediaDevices.getDisplayMedia({audio: true});
            const newer = await navigator.mediaDevices.getDisplayMedia({audio: true});
            older.getAudioTracks()[0].stop();
            twoTracks.ready = true;
            const reader = new MediaStreamTrackProcessor({track: newer.getAudioTracks()[0]})
                .readable.getReader();
            for (;;) {
              const next = await reader.read();
              if (next.done) break;
              const bytes = new Uint8Array(next.value.allocationSize({planeIndex: 0}));
              next.value.copyTo(bytes, {planeIndex: 0});
              if (bytes.some(v => v !== 0)) twoTracks.sound += next.value.numberOfFrames;
              next.value.close();
            }
          })().catch(e => { twoTracks.error = String(e); });
        """, await_promise=False)
        wait_for(lambda: self.program.cdp.evaluate("twoTracks.ready || twoTracks.error"), 20,
                 what="two captures and a stop")
        self.assertEqual(self.program.cdp.evaluate("twoTracks.error"), "")
        self.play("speakers", 2.0)
        wait_for(lambda: self.program.cdp.evaluate("twoTracks.sound") >= 8000, 15,
                 what="sound on the newer track")
        lines = self.program.log_lines()
        self.assertEqual(lines.count("call audio on (speakers muted: false)"), 2)
        self.assertNotIn("call audio off", lines)

    def test_muting_the_speakers_is_told_to_the_page(self):
        self.start()
        self.session()
        self.capture()
        self.assertFalse(self.audio()["muted"])
        run("pactl", "set-sink-mute", "speakers", "1")
        muted_at = time.monotonic()
        wait_for(lambda: self.audio()["muted"], 10, what="speakers-muted true")
        self.assertLess(time.monotonic() - muted_at, 3.5)
        self.assertIn("speakers muted: true", self.program.log_lines())
        run("pactl", "set-sink-mute", "speakers", "0")
        wait_for(lambda: not self.audio()["muted"], 10, what="speakers-muted false")
        self.assertIn("speakers muted: false", self.program.log_lines())

    def test_an_unplugged_device_fails_and_comes_back_at_the_next_scan(self):
        extra = run("pactl", "load-module", "module-null-sink", "sink_name=usb",
                    "sink_properties=device.description=USB").strip()
        self.addCleanup(lambda: run("pactl", "unload-module", extra, check=False))
        self.start()
        self.session()
        self.capture()
        self.assertIn("call audio device: USB", self.program.log_lines())
        run("pactl", "unload-module", extra)
        wait_for(lambda: "loopback USB: " in self.stderr_text(), 10, what="the loopback failure line")
        extra = run("pactl", "load-module", "module-null-sink", "sink_name=usb",
                    "sink_properties=device.description=USB").strip()
        back = time.monotonic()
        wait_for(lambda: self.program.log_lines().count("call audio device: USB") == 2, 10,
                 what="the device opened again")
        self.assertLess(time.monotonic() - back, 4.5)
        # It works again: a tone on it reaches the page.
        self.program.cdp.evaluate("standinAudio.reset()")
        self.play("usb", 1.0)
        wait_for(lambda: self.audio()["soundSamples"] >= 8000, 10, what="sound from the replugged device")

    # ---- the conversion to 16 kHz

    def sink(self, name, description, *options):
        module = run("pactl", "load-module", "module-null-sink", f"sink_name={name}", *options,
                     f"sink_properties=device.description={description}").strip()
        self.addCleanup(lambda: run("pactl", "unload-module", module, check=False))
        wait_for(lambda: f"call audio device: {description}" in self.program.log_lines(), 5,
                 what=f"the {description} device")
        return module

    def listen(self):
        """A call-audio track of the test's own, every sample of it kept in window.heard, with
        heard.amplitude(hz): the magnitude of the track's Fourier sum at `hz` over all of it."""
        self.program.cdp.evaluate("""
          window.heard = {chunks: [], rate: 0, count: 0, error: '', running: false};
          heard.amplitude = hz => {
            let re = 0, im = 0, n = 0;
            const w = 2 * Math.PI * hz / heard.rate;
            for (const chunk of heard.chunks) {
              for (let i = 0; i < chunk.length; i++, n++) {
                re += chunk[i] * Math.cos(w * n);
                im -= chunk[i] * Math.sin(w * n);
              }
            }
            return Math.hypot(re, im);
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
              heard.count += n;
              d.close();
            }
          })().catch(e => { heard.error = String(e); });
        """, await_promise=False)
        wait_for(lambda: self.program.cdp.evaluate("heard.running || heard.error"), 20,
                 what="the test's own track")
        self.assertEqual(self.program.cdp.evaluate("heard.error"), "")

    def uncorked_recording_of(self, monitor):
        """Whether the program records `monitor` right now (its stream there is not corked)."""
        sources = {}
        for line in run("pactl", "list", "short", "sources").splitlines():
            fields = line.split()
            sources[fields[0]] = fields[1]
        for block in self.recording_streams():
            source = [l.split(": ", 1)[1] for l in block.splitlines() if l.strip().startswith("Source: ")]
            corked = [l for l in block.splitlines() if l.strip() == "Corked: no"]
            if source and sources.get(source[0].strip()) == monitor and corked:
                return True
        return False

    def recording_rate(self, monitor):
        """The format of the program's recording stream on `monitor`, as pactl's short list
        names it ("float32le 2ch 48000Hz"), or None."""
        sources = {s["index"]: s["name"]
                   for s in json.loads(run("pactl", "-f", "json", "list", "short", "sources"))}
        ours = {str(o["index"]) for o in json.loads(run("pactl", "-f", "json", "list", "source-outputs"))
                if o.get("properties", {}).get("application.name") == "Talven"
                and sources.get(o.get("source")) == monitor}
        return stream_formats("source-outputs").get(next(iter(ours), None))

    def test_sound_above_8_khz_does_not_fold_into_the_track(self):
        self.start()
        self.session()
        self.listen()
        for rate in (48000, 44100):
            with self.subTest(rate=rate):
                name = f"fold_{rate}"
                self.sink(name, f"Fold{rate}", f"rate={rate}", "format=float32le")
                self.program.cdp.evaluate("heard.chunks = []; heard.count = 0")
                # 12 kHz first: while the program records it (its stream on the sink uncorked),
                # whatever of it folds lands at 16 - 12 = 4 kHz in the track.
                high = self.play(name, 1.5, freq=12000.0, level=0.5, rate=rate, fade=0.05)
                wait_for(lambda: self.uncorked_recording_of(f"{name}.monitor"), 5,
                         what="the 12 kHz tone being recorded")
                high.wait(15)
                # Then 1 kHz at the same level. Frames leave in order, so once it is all in, so
                # is everything of the 12 kHz tone.
                self.play(name, 1.0, freq=1000.0, level=0.5, rate=rate, fade=0.05).wait(15)
                track_rate = self.program.cdp.evaluate("heard.rate")
                # Each tone's length with its fades, in the track's samples.
                high_length, low_length = (1.5 - 0.05) * track_rate, (1.0 - 0.05) * track_rate
                expected = 0.5 * low_length / 2  # a sine's Fourier sum at its own frequency
                wait_for(lambda: self.program.cdp.evaluate("heard.amplitude(1000)") > 0.9 * expected,
                         10, what="the 1 kHz tone")
                low = self.program.cdp.evaluate("heard.amplitude(1000)")
                self.assertAlmostEqual(low / expected, 1.0, delta=0.05)
                folded = self.program.cdp.evaluate("heard.amplitude(4000)") / high_length
                level_db = 20 * math.log10(max(folded, 1e-12) / (low / low_length))
                self.assertLess(level_db, -60.0,
                                f"12 kHz at {rate} Hz reached the track at {level_db:.1f} dB")

    def test_a_sink_that_changes_its_rate_is_recorded_at_its_new_rate(self):
        self.start()
        self.session()
        self.capture()
        # A sink at the server's default rate (44.1 kHz): a player at 48 kHz that starts on it
        # while it is idle has the server switch it to 48 kHz.
        self.sink("switcher", "Switcher")
        self.assertEqual(self.recording_rate("switcher.monitor"), "float32le 2ch 44100Hz")
        self.program.cdp.evaluate("standinAudio.reset()")
        player = self.play("switcher", 2.0, freq=440.0, level=0.5, rate=48000)
        wait_for(lambda: self.recording_rate("switcher.monitor") == "float32le 2ch 48000Hz", 5,
                 what="the recording at the sink's new rate")
        sink = [l for l in run("pactl", "list", "short", "sinks").splitlines()
                if l.split()[1] == "switcher"][0]
        self.assertIn("48000Hz", sink)
        # The player is not converted by the server either: it plays at the sink's rate.
        self.assertIn("s16le 2ch 48000Hz", stream_formats("sink-inputs").values())
        # Followed in place: the device was not lost and opened again.
        self.assertNotIn("loopback Switcher", self.stderr_text())
        self.assertEqual(self.program.log_lines().count("call audio device: Switcher"), 1)
        # And the tone is on the page at its pitch, nearly whole.
        wait_for(lambda: self.audio()["soundSamples"] >= 16000 * 1.5, 10, what="1.5 s of the tone")
        a = self.audio()
        pitch = a["crossings"] / 2 / (a["soundSamples"] / 16000)
        self.assertAlmostEqual(pitch, 440, delta=440 * 0.05, msg=a)
        player.wait(15)

    # ---- consent

    def answer_question(self, key):
        wid = wait_for(self.question_window, 20, what="the consent question")
        run("xdotool", "windowactivate", "--sync", wid, check=False)
        # Real key presses (XTEST) to the focused question, as a person's keyboard gives them.
        wait_for(lambda: run("xdotool", "getwindowfocus", check=False).strip() == wid, 10,
                 what="the question to have the keyboard")
        run("xdotool", "key", key)

    def test_consent_answered_with_the_keyboard(self):
        self.start(consent=None)
        self.session()
        self.click_start()
        wid = wait_for(self.question_window, 20, what="the consent question")
        # A modal question over the main window, not a window of its own.
        owner = run("xprop", "-id", wid, "WM_TRANSIENT_FOR").split("#")[-1].strip()
        self.assertEqual(int(owner, 16), int(self.program.window()))
        self.answer_question("Escape")
        wait_for(lambda: self.audio()["error"], 10, what="the refusal")
        self.assertEqual(self.audio()["error"], "NotAllowedError: Call audio was not allowed.")
        with open(self.program.prefs_file) as f:
            self.assertFalse(json.load(f).get("captureAllowed", False))

        self.click_start()
        self.answer_question("Return")
        wait_for(lambda: self.audio()["running"], 10, what="call audio after Allow")
        with open(self.program.prefs_file) as f:
            self.assertIs(json.load(f)["captureAllowed"], True)
        self.assertEqual(self.program.log_lines().count("capture asked"), 2)

    def recording_streams(self):
        """The program's recording streams on the sound server."""
        out = run("pactl", "list", "source-outputs")
        return [block for block in out.split("\n\n") if 'application.name = "Talven"' in block]

    def test_a_session_that_ends_while_the_question_is_open_records_nothing(self):
        self.start(consent=None)
        self.session()
        self.click_start()
        wait_for(self.question_window, 20, what="the consent question")
        self.session(on=False)
        self.answer_question("Return")
        wait_for(lambda: self.audio()["error"], 10, what="the refusal")
        self.assertEqual(self.audio()["error"], "NotAllowedError: Start a live session first.")
        # The answer came after the capture was refused, so nothing may be recording now.
        self.assertEqual(self.recording_streams(), [])
        self.assertFalse(any(l.startswith("call audio on (") for l in self.program.log_lines()))

    def test_without_a_session_nothing_is_asked(self):
        self.start(consent=False)
        self.click_start()
        wait_for(lambda: self.audio()["error"], 10, what="the refusal")
        self.assertEqual(self.audio()["error"], "NotAllowedError: Start a live session first.")
        self.assertIsNone(self.question_window())
        self.assertIn("capture asked", self.program.log_lines())
