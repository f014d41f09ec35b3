#!/usr/bin/python3
"""The phone of `make run`: one Bumble device on a phone port of the emulated controller,
playing an audio gateway that rings once the head unit is connected hands-free (answer it
with "AT#DE"), a phone-book server with a small book, an A2DP source that streams a tone
once hands-free is up, and an SPP server ("BumbleSerial"). It prints what happens until it
is ended."""

import argparse
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "integration"))

from phones import Phone, PhoneError, PhoneSpec  # noqa: E402

GATEWAY_CHANNEL = 3
PBAP_CHANNEL = 5
SERIAL_CHANNEL = 12
NUMBER = "5551234"
RING_EVERY_S = 4.0
CALL_AFTER_S = 5.0
TONE_SECONDS = 20
# 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bit pool 53: the A2DP_FILE bytes.
SBC_BYTES = ("0x21", "0x15", 53)

BOOK = (b"BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nFN:Jane Doe\r\nTEL;CELL:+15550001\r\nEND:VCARD\r\n"
        b"BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roe;Rick\r\nFN:Rick Roe\r\nTEL;HOME:+15550002\r\nEND:VCARD\r\n")


def make_media(folder):
    au, sbc = os.path.join(folder, "tone.au"), os.path.join(folder, "tone.sbc")
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "-e", "signed-integer", au,
                    "synth", str(TONE_SECONDS), "sine", "440", "vol", "0.5"], check=True, timeout=60)
    with open(sbc, "wb") as f:
        subprocess.run(["sbcenc", "-s", "8", "-b", str(SBC_BYTES[2]), "-j", "-B", "16", au], stdout=f,
                       check=True, timeout=60)
    return sbc


def say(text):
    print("phone: %s" % text, flush=True)


class RunPhone:
    def __init__(self, phone, folder):
        self.p = phone
        self.folder = folder
        self.ring_at = None
        self.ringing = False
        self.in_call = False

    def ask(self, line, answer, timeout=20):
        self.p.send(line)
        return self.p.wait(answer, timeout)

    def setup(self):
        self.ask("HFP_AG_RECORD %d" % GATEWAY_CHANNEL, r"^HFP_AG_RECORD ")
        self.ask("HFP_AG_LISTEN %d" % GATEWAY_CHANNEL, r"^HFP_AG_LISTENING ")
        book = os.path.join(self.folder, "pb.vcf")
        with open(book, "wb") as f:
            f.write(BOOK)
        self.ask("PBAP_BOOK telecom/pb.vcf %s" % book, r"^PBAP_BOOK ")
        self.ask("PBAP_SERVE %d" % PBAP_CHANNEL, r"^PBAP_SERVING ")
        try:
            sbc = make_media(self.folder)
            self.ask("A2DP_FILE %s %s %s %d" % ((sbc,) + SBC_BYTES), r"^A2DP_FILE ")
            self.ask("A2DP_LISTEN", r"^A2DP_LISTENING")
            self.music = True
        except (OSError, subprocess.SubprocessError) as e:
            say("no music (%s)" % e)
            self.music = False
        self.ask("RFC_PUBLISH_NAMED %d 1101 BumbleSerial" % SERIAL_CHANNEL, r"^RFC_PUBLISHED")
        self.ask("RFC_LISTEN %d 1012" % SERIAL_CHANNEL, r"^RFC_LISTENING")

    def stream(self):
        """The phone starts its music as phones do once hands-free is up."""
        try:
            self.ask("A2DP_CONNECT", r"^A2DP_CONNECTED", 30)
            self.ask("A2DP_DISCOVER", r"^A2DP_DISCOVERED", 30)
            self.ask("A2DP_CONFIGURE", r"^A2DP_CONFIGURED", 30)
            self.ask("A2DP_OPEN", r"^A2DP_OPENED", 30)
            self.ask("A2DP_START", r"^A2DP_STARTED", 30)
            say("streaming a %d s tone" % TONE_SECONDS)
        except PhoneError as e:
            say("music did not start: %s" % str(e).split(";")[0])

    def on_line(self, ln):
        word = ln.split(" ", 1)[0]
        if word == "HFP_SLC":
            say("hands-free connected; a call comes in %.0f s" % CALL_AFTER_S)
            self.ring_at = time.monotonic() + CALL_AFTER_S
            if self.music:
                self.stream()
        elif word == "HFP_ANSWER":
            self.ringing = False
            self.in_call = True
            self.p.send("HFP_CIEV call 1")
            self.p.send("HFP_CIEV callsetup 0")
            say("call answered (end it with AT#DF)")
        elif word in ("HFP_HANG_UP",):
            self.ringing = False
            if self.in_call:
                self.p.send("HFP_CIEV call 0")
            else:
                self.p.send("HFP_CIEV callsetup 0")
            self.in_call = False
            say("call ended")
        elif word == "HFP_AG_CLOSED":
            self.ringing = False
            self.in_call = False
            self.ring_at = None
            say("hands-free disconnected")
        elif word in ("CONNECTED", "DISCONNECTED", "PBAP_DLC_OPEN", "RFC_DLC_OPEN", "RFC_DATA", "HFP_DIAL",
                      "A2DP_SIGNALLING"):
            say(ln)

    def tick(self):
        now = time.monotonic()
        if self.ring_at is not None and now >= self.ring_at:
            self.ring_at = None
            self.ringing = True
            self.p.send("HFP_CIEV callsetup 1")
            self.next_ring = now
            say("ringing from %s (answer with AT#DE)" % NUMBER)
        if self.ringing and now >= self.next_ring:
            self.next_ring = now + RING_EVERY_S
            self.p.send("HFP_RING")
            self.p.send("HFP_CLIP %s" % NUMBER)

    def run(self, stop):
        while not stop():
            try:
                m = self.p.wait(r".", 0.5)
                self.on_line(m.string)
            except PhoneError as e:
                if "no line matching" not in str(e):
                    raise
            self.tick()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--port", required=True, help="the emulated controller's phone port (UNIX socket)")
    ap.add_argument("--folder", required=True, help="folder for the key store, media and log")
    ap.add_argument("--name", default="Bumble Phone")
    a = ap.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    os.makedirs(a.folder, exist_ok=True)
    phone = Phone(PhoneSpec(name=a.name, io="display_yes_no"), a.port, os.path.join(a.folder, "keys.json"),
                  os.path.join(a.folder, "phone.log"))
    try:
        rp = RunPhone(phone, a.folder)
        rp.setup()
        say("%s ready at %s: search with AT#PR, pair, connect hands-free with AT#SC%s"
            % (a.name, phone.addr, phone.addr.replace(":", "").upper()[:12]))
        rp.run(lambda: bool(stopping))
    finally:
        phone.close()


if __name__ == "__main__":
    main()
