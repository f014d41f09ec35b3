#!/bin/sh
# Loads libzarn in a JVM as the camera application does and draws the
# synthetic scene offscreen on Mesa's surfaceless EGL, with a synthetic car
# installed from its package: run_demo.sh BUILD_DIR OUT_DIR [VIEW...]
# Writes OUT_DIR/zarn_frame.png (view 0), OUT_DIR/zarn_frame_3d.png (view 5)
# and OUT_DIR/zarn_view_VIEW.png for each further view given.
set -e
BUILD=$1
OUT=$2
shift 2
EXTRA=""
for v in "$@"; do
    case $v in *[!0-9]*|"") echo "run_demo: not a view mode: $v" >&2; exit 2;; esac
    EXTRA="$EXTRA $v=$OUT/zarn_view_$v.png"
done
HERE=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$OUT/files"
/usr/bin/python3 "$HERE/scene/synthetic_scene.py" "$OUT" "$OUT/files/"
# The car the demo installs from its package and selects.
mkdir -p "$OUT/car/sedan"
/usr/bin/python3 "$HERE/scene/synthetic_car.py" "$OUT/car/sedan" --demo --package "$OUT/files/common/sedan.tlp"
OPENCV_LOG_LEVEL=ERROR HU_ROOT="$OUT" java -cp "$BUILD/tools/zarn_host/zarn_host.jar" \
    -Djava.library.path="$BUILD/tools/zarn_host" com.vondrel.zarn.Demo \
    "$(cd "$BUILD" && pwd)/surround/libzarn.so" "$OUT/files/" "$OUT/scene_mosaic.png" \
    "$OUT/zarn_frame.png" "$OUT/zarn_frame_3d.png" $EXTRA 2> "$OUT/zarn.log"
