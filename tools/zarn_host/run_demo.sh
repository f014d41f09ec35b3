#!/bin/sh
# Loads libzarn in a JVM as the camera application does and draws frames
# offscreen on Mesa's surfaceless EGL: run_demo.sh BUILD_DIR OUT_DIR
set -e
BUILD=$1
OUT=$2
mkdir -p "$OUT/files"
OPENCV_LOG_LEVEL=ERROR HU_ROOT="$OUT" java -cp "$BUILD/tools/zarn_host/zarn_host.jar" \
    -Djava.library.path="$BUILD/tools/zarn_host" com.vondrel.zarn.Demo \
    "$(cd "$BUILD" && pwd)/surround/libzarn.so" "$OUT/files/" "$OUT/zarn_frame.png" 2> "$OUT/zarn.log"
