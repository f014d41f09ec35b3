"""Call audio through the hands-free application's row (CMTEST_HF_APP=1) against a Bumble
audio gateway: losses the emulated controller marks in the packet status flags, the ring
tone's media-player calls, the device threads and the mixer over several audio changes in
one service life, and the echo canceller's effect on the microphone path."""

import array
import math
import os
import random
import re
import time
import unittest

import test_hfp_app as hfp

TIMEOUT_S = hfp.TIMEOUT_S
AUDIO_DIR = hfp.AUDIO_DIR
MIXER = hfp.MIXER
# Level 1 (the default microphone gain) gives both call controls 6.
MIXER_IN_CALL = "191 6 6\n192 6 6\n"
DELAY = 30                  # samples the concealment holds back
PERIOD = 80                 # the far end's pitch period (100 Hz)
PEAK = 31000                # near full scale, so that a sum outside 16 bits would show
NOISE = 200                 # marks every run of eight samples as one place of the far end
FAR_SECONDS = 4
DEBUG_DIR = os.path.join("data", "media", "0", "dovradebug")


def far_end(seed):
    """A voiced far end: one pitch period repeated, with a little noise on top."""
    rnd = random.Random(seed)
    period = [0.75 * math.sin(2 * math.pi * i / PERIOD) + 0.25 * math.sin(6 * math.pi * i / PERIOD + 1.0)
              for i in range(PERIOD)]
    top = max(abs(v) for v in period)
    return [int((PEAK - NOISE) * period[i % PERIOD] / top) + rnd.randint(-NOISE, NOISE)
            for i in range(8000 * FAR_SECONDS)]


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / max(1, len(samples)))



class CallAudioRig(hfp.HandsFreeAppRig):
    """One phone with its gateway; each scenario takes a call from connecting to hanging up."""

    staged = False
    echo = False

    def stage(self):
        """The stand-ins' files, once per service: mixer, media server, ring tone, settings."""
        cls = type(self)
        if cls.staged:
            return
        root = self.rig.root
        audio = os.path.join(root, AUDIO_DIR)
        os.makedirs(audio, exist_ok=True)
        with open(os.path.join(audio, "mixer_card0.txt"), "w") as f:
            f.write(MIXER)
        os.makedirs(os.path.join(root, "proc", str(hfp.MEDIA_SERVER_PID)), exist_ok=True)
        with open(os.path.join(root, "proc", str(hfp.MEDIA_SERVER_PID), "status"), "w") as f:
            f.write("Name:\tmediaserver\n")
        os.makedirs(os.path.join(root, "system", "etc", "hux"), exist_ok=True)
        with open(os.path.join(root, "system", "etc", "hux", "ring.mp3"), "wb") as f:
            f.write(b"ID3 ring")
        if cls.echo:
            # No microphone file: the near end is the loudspeaker's echo only.
            with open(os.path.join(root, "system", "build.prop"), "a") as f:
                f.write("plat.audio.echo_delay_ms=12\nplat.audio.echo_gain=0.5\n")
        cls.staged = True

    def audio_path(self, name):
        return os.path.join(self.rig.root, AUDIO_DIR, name)

    def mixer(self):
        with open(self.audio_path("mixer_card0.txt")) as f:
            return f.read()

    def tracks(self):
        return sorted(n for n in os.listdir(self.audio_path("")) if re.fullmatch(r"track-\d+\.wav", n))

    def answer(self):
        """The incoming call answered in the car: up to "T1" (audio still on the phone)."""
        self.incoming()
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.cmd_lines(m, "VR0")
        m = self.cmd.mark()
        self.ciev("call", 1)
        self.cmd_lines(m, "T1")
        self.ciev("callsetup", 0)

    def audio_from_phone(self):
        m = self.cmd.mark()
        self.phone("SCO_SETUP", r"^SCO_CONNECTED ")
        self.cmd_lines(m, "T0")

    def audio_to_car(self):
        m = self.cmd.mark()
        self.cmd.write("AT#CP")
        self.a.wait(r"^SCO_CONNECTED ", TIMEOUT_S)
        self.cmd_lines(m, "T0")

    def audio_to_phone(self):
        """"AT#TF": both device threads stopped by the stop hook."""
        stops = self.rig.count("hfp_audio_stop end")
        since = self.phone_mark()
        m = self.cmd.mark()
        self.cmd.write("AT#TF")
        self.cmd_lines(m, "T1")
        self.a.wait(r"^SCO_DISCONNECTED ", TIMEOUT_S, since=since)
        self.rig.wait_log(r"hfp_audio_stop end", TIMEOUT_S, count=stops + 1)

    def play(self, samples, size=hfp.SCO_BYTES):
        path = os.path.join(self.rig.root, "far.wav")
        hfp.write_wav(path, samples)
        self.phone("SCO_PLAY %s %d" % (path, size), r"^SCO_PLAYED ")

    def hang_up(self):
        self.ended()
        m = self.cmd.mark()
        self.cmd.write("AT#SH")
        self.disconnected(m)


class LossCases:
    """Losses marked by the controller in the far end's packets, for one packet length."""

    sco_bytes = hfp.SCO_BYTES
    flags = 3

    def test_1_injected_losses(self):
        self.stage()
        frame = self.sco_bytes // 2
        per_s = 8000 // frame
        # After the unmute (at the latest 2 s in): one loss, three, and ten in a row.
        bursts = [(2 * per_s, 1), (2 * per_s + per_s // 3, 3), (2 * per_s + 2 * per_s // 3, 10)]
        far = far_end(self.sco_bytes)
        before = set(self.tracks())
        self.connect_by_command()
        self.answer()
        self.audio_from_phone()
        at = ",".join("%d-%d" % (k, k + n - 1) for k, n in bursts)
        self.assertEqual(self.rig.ctl("SCO_FLAGS at=%s flags=%d" % (at, self.flags)),
                         ["marked=%d" % sum(n for _, n in bursts)])
        self.play(far, self.sco_bytes)
        self.audio_to_phone()
        self.hang_up()
        counters = self.rig.counters()
        self.assertEqual(counters["sco_flagged_to_hu"], sum(n for _, n in bursts))
        # What went back to the phone carries no status flags.
        self.assertEqual(counters.get("sco_flags_from_hu", 0), 0)
        log = self.rig.log_text()
        self.assertIn("plc0 process Lost hfAudio result=%d len(%d)" % (self.flags, self.sco_bytes), log)

        new = sorted(set(self.tracks()) - before)
        self.assertEqual(len(new), 1, new)
        channels, wav = hfp.read_wav(self.audio_path(new[0]))
        self.assertEqual(channels, 2)
        left = wav[0::2]
        self.assertEqual(left, wav[1::2])
        where = {}
        for i in range(len(far) - 8):
            where.setdefault(tuple(far[i:i + 8]), i)
        for k0, n in bursts:
            with self.subTest(burst=(k0, n)):
                # The eight real samples played last before the concealment takes over.
                key = tuple(far[k0 * frame - DELAY - 8:k0 * frame - DELAY])
                a = next(i for i in range(len(left) - 8) if tuple(left[i:i + 8]) == key)
                self.assertEqual(where[key], k0 * frame - DELAY - 8)
                # Played sample of far-end time t (t counted in the concealment's input).
                base = a + 8 + DELAY - k0 * frame
                lost = [left[base + t] for t in range(k0 * frame, (k0 + n) * frame)]
                truth = far[k0 * frame:(k0 + n) * frame]
                # The first lost packet continues the pitch period: near the far end, but
                # synthesised (the noise differs), never beyond the far end's range.
                first = list(zip(lost[:frame], truth[:frame]))
                self.assertLess(max(abs(p - q) for p, q in first), 6 * NOISE, first)
                self.assertLess(sum(1 for p, q in first if p == q), frame // 2, first)
                self.assertLessEqual(max(abs(v) for v in lost), PEAK, lost)
                synth = lost[:min(n, 6) * frame]
                if n > 1:
                    # Attenuated from the second packet on, gone by the end of the sixth.
                    self.assertGreater(rms(synth[frame:2 * frame]), PEAK / 4)
                    self.assertLess(rms(synth[-frame // 4:]), rms(synth[frame:2 * frame]))
                if n > 6:
                    self.assertEqual(lost[6 * frame:], [0] * ((n - 6) * frame))
                    self.assertLess(max(abs(v) for v in synth[-4:]), PEAK // 50, synth[-frame:])
                # After the burst the real signal fades back in and then plays as it came.
                after = range((k0 + n) * frame + frame, (k0 + n) * frame + 3 * frame)
                self.assertEqual([left[base + t] for t in after], [far[t] for t in after])


class CallLossTest(LossCases, CallAudioRig):
    """The second controller variant: 120-byte packets, 60 samples each."""


class CallLossOldVariantTest(LossCases, CallAudioRig):
    """The first controller variant: 48-byte packets, 24 samples each."""

    rig_args = dict(CallAudioRig.rig_args, variant="a")
    sco_bytes = 48
    flags = 1


class CallLifeTest(CallAudioRig):
    """The ring tone, and the device threads over several audio changes and calls."""

    def player_events(self):
        try:
            with open(self.audio_path("player.txt")) as f:
                rows = [ln.split() for ln in f.read().splitlines() if ln.strip()]
        except FileNotFoundError:
            return []
        return [(int(r[0]), r[1], r[2:r.index("->")], r[-1]) for r in rows]

    SETUP = [("reset", []), ("setAudioStreamType", ["0"]), ("setVolume", ["0", "0"]),
             ("setDataSource", ["0", str(2 ** 59 - 1)]), ("setLooping", ["1"]), ("prepare", []), ("start", [])]

    def assert_ramp(self, steps):
        """100 volume steps of 0.01 on both channels ending at exactly 1.0, each armed 20 ms
        after the one before (a timer never fires early, so one chain leaves no shorter gap)."""
        self.assertTrue(steps)
        self.assertTrue(all(c == "setVolume" and a[0] == a[1] for _, c, a, _ in steps), steps)
        vols = [float(a[0]) for _, _, a, _ in steps]
        self.assertAlmostEqual(vols[0], 0.01, places=6)
        self.assertTrue(all(b > v for v, b in zip(vols, vols[1:])), vols)
        gaps = [(b[0] - v[0]) / 1000.0 for v, b in zip(steps, steps[1:])]
        self.assertTrue(all(g >= 19 for g in gaps), gaps)
        self.assertEqual(len(steps), 100, vols)
        self.assertEqual(steps[-1][2], ["1", "1"])

    def test_1_ring_tone(self):
        self.stage()
        self.connect_by_command()
        before = len(self.player_events())
        self.assertIn("VR1", self.incoming())
        self.rig.wait_log(r"ring_vol set 1\.0", TIMEOUT_S)
        time.sleep(0.3)
        ev = self.player_events()[before:]
        self.assertTrue(all(s == "0" for _, _, _, s in ev), ev)
        self.assertEqual([(c, a) for _, c, a, _ in ev[:7]], self.SETUP, ev[:10])
        self.assert_ramp(ev[7:])
        # Answering stops it: silent, stopped.
        done = len(ev)
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.cmd_lines(m, "VR0")
        time.sleep(0.3)
        after = [(c, a) for _, c, a, _ in self.player_events()[before + done:]]
        self.assertEqual(after[:2], [("setVolume", ["0", "0"]), ("stop", [])], after)
        m = self.cmd.mark()
        self.ciev("call", 1)
        self.cmd_lines(m, "T1")
        self.ciev("callsetup", 0)
        self.hang_up()
        # Later call events stop it again (silent, stopped); no step of a ramp follows.
        after = [(c, a) for _, c, a, _ in self.player_events()[before + done:]]
        self.assertEqual(set(map(repr, after)), {repr(("setVolume", ["0", "0"])), repr(("stop", []))}, after)

    def assert_call_audio(self, far, mark, tracks_before, then=None):
        """One audio-on period: threads started, the far end played at full volume, the call
        gains set while it lasts, and at its end ("AT#TF", after `then`) both threads ended
        and the mixer restored."""
        self.play(far)
        self.assertEqual(self.mixer(), MIXER_IN_CALL)
        if then:
            then()
        self.audio_to_phone()
        self.assertEqual(self.mixer(), MIXER)
        log = self.rig.log_text()[mark:]
        for line in ("recordThread start", "playThread audioTrack start", "playThread start",
                     "playThread stoped", "recordThread stoped"):
            self.assertEqual(log.count(line), 1, (line, log[-3000:]))
        self.assertNotIn("pthread_join", log)
        self.assertNotIn("Already start", log)
        new = sorted(set(self.tracks()) - tracks_before)
        self.assertEqual(len(new), 1, new)
        _, wav = hfp.read_wav(self.audio_path(new[0]))
        left = list(wav[0::2])
        # Silent until the unmute, then the far end as it came, at full volume.
        loud = next(i for i, v in enumerate(left) if abs(v) > 1000)
        # A track that ran dry on a busy machine plays silence and then goes on where it
        # stopped: the gaps come out (before the far end is looked for, since one may start
        # anywhere), the samples must still be the far end's, in order.
        played = hfp.without_gaps(left[loud + 80:])
        at = next((j for j in range(len(far) - 8) if far[j:j + 8] == played[:8]), None)
        self.assertIsNotNone(at, (loud, played[:8]))
        n = min(4000, len(far) - at, len(played))
        self.assertGreater(n, 2000, (loud, at))
        self.assertEqual(played[:n], far[at:at + n])

    def test_2_one_service_life(self):
        self.stage()
        far = far_end(2)[:8000 * 3]
        self.connect_by_command()
        self.answer()
        for step in ("first audio", "moved back", "second call"):
            with self.subTest(step=step):
                mark = len(self.rig.log_text())
                tracks = set(self.tracks())
                if step == "first audio":
                    self.audio_from_phone()
                elif step == "moved back":
                    self.audio_to_car()
                else:
                    self.ended()
                    self.answer()
                    self.audio_from_phone()
                self.assertEqual(self.mixer(), MIXER)
                self.assert_call_audio(far, mark, tracks)
        # One track object for the whole service life.
        self.assertLessEqual(self.rig.log_text().count("new audioTrack"), 1)
        self.hang_up()

    def test_3_audio_while_ringing(self):
        """Audio opened by the phone while the call rings carries silence both ways and
        starts no device thread; once answered the call's audio flows."""
        self.stage()
        far = far_end(3)[:8000 * 3]
        self.connect_by_command()
        self.incoming()
        mark = len(self.rig.log_text())
        tracks = set(self.tracks())
        self.audio_from_phone()
        heard = os.path.join(self.rig.root, "ringing.raw")
        self.phone("SCO_RECORD %s" % heard, r"^SCO_RECORDING ")
        # Marked packets are muted like the rest and go back without their flags.
        self.rig.ctl("SCO_FLAGS at=10-19 flags=2")
        self.play(far[:8000])
        self.phone("SCO_RECORD -", r"^SCO_RECORDING ")
        with open(heard, "rb") as f:
            got = f.read()
        self.assertGreater(len(got), 4000)
        self.assertEqual(got, b"\xff" * len(got))
        self.assertEqual(self.rig.counters().get("sco_flags_from_hu", 0), 0)
        self.assertEqual(set(self.tracks()), tracks)
        self.assertNotIn("recordThread start", self.rig.log_text()[mark:])
        self.assertEqual(self.mixer(), MIXER)
        # Answered: the first far-end packet after it starts the threads.
        m = self.cmd.mark()
        self.cmd.write("AT#DE")
        self.a.wait(r"^HFP_ANSWER", TIMEOUT_S)
        self.ciev("call", 1)
        self.cmd_lines(m, "IG")
        self.ciev("callsetup", 0)
        heard = os.path.join(self.rig.root, "talking.raw")
        self.phone("SCO_RECORD %s" % heard, r"^SCO_RECORDING ")
        self.assert_call_audio(far, mark, tracks)
        self.phone("SCO_RECORD -", r"^SCO_RECORDING ")
        with open(heard, "rb") as f:
            got = f.read()
        size = hfp.SCO_BYTES
        self.assertTrue(any(got[i:i + size] != b"\xff" * size for i in range(0, len(got) - size + 1, size)))
        self.hang_up()

    def test_4_ringback_while_dialling(self):
        """Audio opened while the call is dialled plays the far end's ringback; the capture
        starts a second late."""
        self.stage()
        far = far_end(4)[:8000 * 3]
        self.connect_by_command()
        m = self.cmd.mark()
        self.cmd.write("AT#DW" + hfp.NUMBER)
        self.a.wait(r"^HFP_DIAL %s;$" % hfp.NUMBER, TIMEOUT_S)
        self.ciev("callsetup", 2)
        self.cmd_lines(m, "T1")
        self.ciev("callsetup", 3)
        mark = len(self.rig.log_text())
        tracks = set(self.tracks())
        self.audio_from_phone()

        def answered():
            m = self.cmd.mark()
            self.ciev("call", 1)
            self.cmd_lines(m, "IG")
            self.ciev("callsetup", 0)
        self.assert_call_audio(far, mark, tracks, then=answered)
        self.assertIn("recordThread ################################OUT CALLING wait 1s", self.rig.log_text()[mark:])
        self.hang_up()


class EchoRig(CallAudioRig):
    """Debug mode, microphone level 1: the stand-in recorder hears the loudspeaker only."""

    echo = True
    aec_off = False

    @classmethod
    def before_service(cls, rig):
        if cls.aec_off:
            with open(os.path.join(rig.root, "system", "build.prop"), "a") as f:
                f.write("persist.kv.noaec=1\n")

    def echo_call(self):
        """The dumps of a call with far-end speech only: (microphone, what was sent)."""
        self.stage()
        rnd = random.Random(7)
        # Speech-like: noise shaped by a slow syllable envelope.
        far = [int(6000 * (0.6 + 0.4 * math.sin(2 * math.pi * 3 * i / 8000)) * rnd.uniform(-1, 1))
               for i in range(8000 * FAR_SECONDS)]
        self.connect_by_command()
        self.answer()
        self.audio_from_phone()
        self.play(far)
        self.audio_to_phone()
        self.hang_up()
        dumps = os.path.join(self.rig.root, DEBUG_DIR)
        got = {}
        for name in ("dovra_record.pcm", "dovra_aec_record.pcm"):
            with open(os.path.join(dumps, name), "rb") as f:
                got[name] = array.array("h", f.read())
        mic, out = got["dovra_aec_record.pcm"], got["dovra_record.pcm"]
        self.assertEqual(len(mic), len(out))
        return mic, out


class CallEchoTest(EchoRig):
    """The echo canceller on (the default)."""

    def test_1_echo_removed(self):
        mic, out = self.echo_call()
        self.assertGreater(len(mic), 8000 * 3)
        # From 2 s after the capture began, up to the end of the far end.
        start, end = 8000 * 2, min(len(mic), 8000 * FAR_SECONDS) - 800
        erle = 20 * math.log10(rms(mic[start:end]) / max(1.0, rms(out[start:end])))
        self.assertGreater(rms(mic[start:end]), 500)
        self.assertGreaterEqual(erle, 10.0, erle)


class CallNoAecTest(EchoRig):
    """"persist.kv.noaec"=1: the microphone only scaled (by 1.0 at level 1), echo and all."""

    aec_off = True

    def test_1_microphone_only_scaled(self):
        mic, out = self.echo_call()
        self.assertGreater(rms(mic[8000 * 2:]), 500)
        self.assertEqual(out, mic)


if __name__ == "__main__":
    unittest.main()
