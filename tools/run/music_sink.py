#!/usr/bin/python3
"""The music client of `make run`: reads the service's control socket ("open..." lines
with rate, channels and bits; "play", "pause") and its data socket (little-endian PCM), and
writes each stream to a WAV file in the given folder (music-1.wav, music-2.wav, ...)."""

import argparse
import os
import select
import signal
import socket
import time
import wave

RETRY_S = 0.5


def connect(path, stopping):
    while not stopping:
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            return s
        except OSError:
            s.close()
            time.sleep(RETRY_S)
    return None


def parse_open(line):
    """"open" + rate, channels and bits as 8 hex digits each: (rate, channels, bits) or None."""
    body = line[4:]
    if len(body) < 24:
        return None
    try:
        return int(body[0:8], 16), int(body[8:16], 16), int(body[16:24], 16)
    except ValueError:
        return None


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--root", required=True, help="the service's root (HU_ROOT)")
    ap.add_argument("--out", required=True, help="folder for the WAV files")
    a = ap.parse_args()
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    os.makedirs(a.out, exist_ok=True)
    sock_dir = os.path.join(a.root, "dev", "socket")
    state = {"fmt": None, "out": None, "name": "", "count": 0}
    try:
        # A restarted service makes its sockets anew: connect again.
        while not stopping:
            control = connect(os.path.join(sock_dir, "hux_control"), stopping)
            data = connect(os.path.join(sock_dir, "hux_data"), stopping)
            if control and data:
                serve(control, data, a.out, state, stopping)
            for s in (control, data):
                if s:
                    s.close()
    finally:
        end_file(state)


def end_file(state):
    if state["out"]:
        state["out"].close()
        state["out"] = None
        print("music: %s written" % state["name"], flush=True)


def serve(control, data, folder, state, stopping):
    pending = b""
    while not stopping:
        try:
            ready, _, _ = select.select([control, data], [], [], 0.5)
        except OSError:
            return
        if control in ready:
            try:
                chunk = control.recv(4096)
            except OSError:
                return
            if not chunk:
                return
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                text = line.decode("latin-1").strip()
                if text.startswith("open"):
                    new = parse_open(text)
                    if new and new != state["fmt"]:
                        end_file(state)
                        state["fmt"] = new
                        state["count"] += 1
                        state["name"] = os.path.join(folder, "music-%d.wav" % state["count"])
                        out = wave.open(state["name"], "wb")
                        out.setframerate(new[0])
                        out.setnchannels(new[1])
                        out.setsampwidth(max(1, new[2] // 8))
                        state["out"] = out
                        print("music: %d Hz, %d channels, %d bits into %s" % (new + (state["name"],)), flush=True)
                elif text:
                    print("music: %s" % text, flush=True)
        if data in ready:
            try:
                chunk = data.recv(65536)
            except OSError:
                return
            if not chunk:
                return
            if state["out"]:
                state["out"].writeframes(chunk)


if __name__ == "__main__":
    main()
