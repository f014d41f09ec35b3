#!/bin/sh
# Calibration from a synthetic cloth snapshot in a JVM:
# run_cloth_test.sh JAVA CLASSPATH LIBZARN HOSTGL_DIR GENERATOR READ_PARAMS CHECK [PRELOAD]
set -e
JAVA=$1
JAR=$2
LIB=$3
TESTGL_DIR=$4
GEN=$5
READ_PARAMS=$6
CHECK=$7
PRELOAD=$8
ROOT=$(mktemp -d /tmp/zarn-cloth.XXXXXX)
JVM=
cleanup() {
    [ -n "$JVM" ] && kill "$JVM" 2>/dev/null || true
    rm -rf "$ROOT"
}
trap cleanup EXIT
mkdir -p "$ROOT/files/common" "$ROOT/sdcard/zarn"
"$GEN" "$ROOT"
export HU_ROOT="$ROOT"
export OPENCV_LOG_LEVEL=ERROR
if [ -n "$PRELOAD" ]; then
    export LD_PRELOAD="$PRELOAD"
    export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1
fi
"$JAVA" -cp "$JAR" -Djava.library.path="$TESTGL_DIR" com.vondrel.zarn.ZarnClothTest \
    "$LIB" "$ROOT/files/" "$ROOT" > "$ROOT/out.txt" 2>&1 &
JVM=$!
STATUS=0
wait "$JVM" || STATUS=$?
JVM=
grep -v "^[0-9-]* [0-9:.]* [IE]/VONDREL" "$ROOT/out.txt" || true
grep -e "create file" -e "MinRms" -e "loadParams" "$ROOT/out.txt" || true
[ "$STATUS" = 0 ] || { echo "FAIL: the JVM test ended with $STATUS"; exit 1; }
# With OpenCV's own finder loaded in the same process, the library's runs.
N=$(grep -c -- "------cvFindChessboardCorners in" "$ROOT/out.txt" || true)
echo "finder entries: $N"
# Three flag settings at most per camera; at least one per camera.
[ "$N" -ge 4 ] || { echo "FAIL: the library's chessboard finder did not run"; exit 1; }
unset LD_PRELOAD
/usr/bin/python3 "$READ_PARAMS" "$ROOT/sdcard/zarn/params.bin" > "$ROOT/params.txt"
/usr/bin/python3 "$CHECK" "$ROOT/params.txt" "$ROOT/truth.txt"
