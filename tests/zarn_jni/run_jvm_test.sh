#!/bin/sh
# Runs the JVM test of libzarn in a fresh root: java CLASSPATH LIBZARN [PRELOAD]
set -e
JAVA=$1
JAR=$2
LIB=$3
TESTGL_DIR=$4
PRELOAD=$5
ROOT=$(mktemp -d /tmp/zarn-jvm.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/files/common/plate" "$ROOT/sdcard/zarn" "$ROOT/assets/common"
# A snapshot for picture mode and one common picture, made with the JDK's own encoder.
export HU_ROOT="$ROOT"
export OPENCV_LOG_LEVEL=ERROR
if [ -n "$PRELOAD" ]; then
    export LD_PRELOAD="$PRELOAD"
    export ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1:abort_on_error=1
fi
"$JAVA" -cp "$JAR" -Djava.library.path="$TESTGL_DIR" com.vondrel.zarn.MakePictures "$ROOT" 2>&1
"$JAVA" -Xcheck:jni -cp "$JAR" -Djava.library.path="$TESTGL_DIR" com.vondrel.zarn.ZarnJniTest \
    "$LIB" "$ROOT/files/" "$ROOT" "$ROOT/assets" > "$ROOT/out.txt" 2>&1 || { cat "$ROOT/out.txt"; exit 1; }
cat "$ROOT/out.txt"
grep -q -- "---------zarn.so,version 2.63" "$ROOT/out.txt" || { echo "FAIL: no version line"; exit 1; }
grep -q -- "---------ZARN_Init time:" "$ROOT/out.txt" || { echo "FAIL: no Init time line"; exit 1; }
