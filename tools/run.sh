#!/bin/sh
# `make run`: btvirt, the emulated controller and dovrad under a temporary
# root, with a console on the command pseudo-terminal until interrupted.
# Without a terminal on stdin the lines of stdin are sent once the start-up
# lines are out, and the run ends after RUN_SECONDS (default 70), failing
# when the service ended or restarted meanwhile.
set -u
BUILD=${1:-build}
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
ROOT=$(mktemp -d /tmp/hux-run.XXXXXX)
EMU_PID=""
SVC_PID=""
PHONE_PID=""
SINK_PID=""

cleanup() {
    trap - EXIT INT TERM
    # The supervisor ends its service; the emulator ends its btvirt.
    [ -n "$PHONE_PID" ] && kill "$PHONE_PID" 2>/dev/null
    [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null
    [ -n "$SVC_PID" ] && kill "$SVC_PID" 2>/dev/null
    [ -n "$EMU_PID" ] && kill "$EMU_PID" 2>/dev/null
    [ -n "$PHONE_PID" ] && wait "$PHONE_PID" 2>/dev/null
    [ -n "$SINK_PID" ] && wait "$SINK_PID" 2>/dev/null
    [ -n "$SVC_PID" ] && wait "$SVC_PID" 2>/dev/null
    [ -n "$EMU_PID" ] && wait "$EMU_PID" 2>/dev/null
    rm -rf "$ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ! -x "$BUILD/dovrad" ]; then
    echo "run: $BUILD/dovrad is missing (make build first)" >&2
    exit 1
fi

echo "HU_ROOT=$ROOT"

# The surround-view library first: a JVM loads it as the camera application
# does, installs the synthetic car and draws the synthetic scene offscreen;
# the bird's-eye view (view 0) and the 3D view (view 5) are kept beside the
# build.
if [ -f "$BUILD/surround/libzarn.so" ]; then
    sh "$HERE/zarn_host/run_demo.sh" "$BUILD" "$ROOT/zarn" || echo "run: the libzarn demo failed (log $ROOT/zarn/zarn.log)" >&2
    cp "$ROOT/zarn/zarn_frame.png" "$BUILD/zarn_frame.png" 2>/dev/null &&
        cp "$ROOT/zarn/zarn_frame_3d.png" "$BUILD/zarn_frame_3d.png" 2>/dev/null &&
        echo "libzarn: frames in $BUILD/zarn_frame.png (view 0) and $BUILD/zarn_frame_3d.png (view 5)"
fi
mkdir -p "$ROOT/system" "$ROOT/data/hux"
# The platform's device address value: 8 bytes, LAP C3B2A1 (first 4 bytes), UAP 5E, NAP 1A2B.
BDADDR_SRC=00C3B2A15E002B1A
echo "persist.hux.bdaddr_src=$BDADDR_SRC" > "$ROOT/system/build.prop"
$PY "$HERE/emuctl/gen_firmware.py" --root "$ROOT" >/dev/null || exit 1

$PY "$HERE/emuctl/emuctl.py" --hu-root "$ROOT" --log "$ROOT/emuctl.log" --expect-baud 500000 \
    --bdaddr-src "$BDADDR_SRC" --phones 1 \
    > "$ROOT/emuctl.out" 2>&1 &
EMU_PID=$!
i=0
until grep -q '^READY' "$ROOT/emuctl.out" 2>/dev/null; do
    i=$((i + 1))
    if [ $i -gt 100 ] || ! kill -0 "$EMU_PID" 2>/dev/null; then
        echo "run: the emulated controller did not start:" >&2
        cat "$ROOT/emuctl.out" >&2
        exit 1
    fi
    sleep 0.1
done
echo "emulated controller: $(head -n 1 "$ROOT/emuctl.out")"

HU_ROOT="$ROOT" "$BUILD/dovrad" 2> "$ROOT/dovrad.log" &
SVC_PID=$!
echo "dovrad started (log $ROOT/dovrad.log); the supervisor waits 4 s before the service starts"

# One Bumble phone on the emulator's phone port, and the music client writing what the
# service decodes to WAV files beside the build.
$PY "$HERE/run/phone.py" --port "$ROOT/phone0.sock" --folder "$ROOT/phone" &
PHONE_PID=$!
$PY "$HERE/run/music_sink.py" --root "$ROOT" --out "$BUILD/music" &
SINK_PID=$!

# Show the bring-up as it happens (tail ends with this script).
tail --pid=$$ -n +1 -f "$ROOT/dovrad.log" 2>/dev/null | grep --line-buffered -E \
    'send_next_cmd|onHciEvt|download fw start|Download firmware Over|ExitProcess|restarting|error' | grep --line-buffered -v -e dovra_config_read -e 'ptmx succeed' &

wait_done() {
    n=0
    while [ $n -lt "$1" ]; do
        grep -q 'write name OK' "$ROOT/dovrad.log" 2>/dev/null && return 0
        kill -0 "$SVC_PID" 2>/dev/null || return 1
        sleep 0.2
        n=$((n + 1))
    done
    return 1
}

if [ -t 0 ]; then
    ( wait_done 150 && echo "bring-up complete: H5 link active, g_patchState 2" ) &
    $PY "$HERE/run/console.py" "$ROOT/dev/hux"
    exit 0
fi

RUN_SECONDS=${RUN_SECONDS:-70}
# A background job's stdin would be /dev/null: hand the console ours on fd 3.
exec 3<&0
$PY "$HERE/run/console.py" "$ROOT/dev/hux" --seconds "$RUN_SECONDS" --wait-line QC <&3 &
CON_PID=$!
if wait_done 150; then
    echo "bring-up complete: H5 link active, g_patchState 2"
    printf 'STATUS\n' | $PY -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b"STATUS\n")
buf = b""
while not buf.endswith(b"OK\n") and b"ERR" not in buf:
    d = s.recv(4096)
    if not d: break
    buf += d
for ln in buf.decode().splitlines():
    if ln.split("=")[0] in ("link", "download", "chip_baud", "patched"): print("emulator:", ln)
' "$ROOT/emuctl.sock"
    # The console runs its time; the service must stay up all of it.
    wait "$CON_PID"
    CON_PID=""
    restarts=$(grep -c 'ExitProcess\|exit,restarting' "$ROOT/dovrad.log")
    if [ "$restarts" -eq 0 ] && kill -0 "$SVC_PID" 2>/dev/null; then
        echo "service up for ${RUN_SECONDS} s without a restart"
        rc=0
    else
        echo "run: the service ended or restarted ($restarts times) within ${RUN_SECONDS} s" >&2
        rc=1
    fi
else
    echo "run: the bring-up did not complete" >&2
    rc=1
fi
[ -n "$CON_PID" ] && kill "$CON_PID" 2>/dev/null && wait "$CON_PID" 2>/dev/null
exit $rc
