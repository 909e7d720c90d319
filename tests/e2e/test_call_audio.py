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


def tone_file(folder, seconds, freq=440.0, level=0.5, rate=48000):
    """A stereo 16-bit WAV of a sine tone."""
    path = os.path.join(folder, f"tone-{freq:g}-{seconds:g}-{rate}.wav")
    frames = bytearray()
    for i in range(int(seconds * rate)):
        v = int(level * 32767 * math.sin(2 * math.pi * freq * i / rate))
        frames += struct.pack("<hh", v, v)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))
    return path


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
