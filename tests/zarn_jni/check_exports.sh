#!/bin/sh
# libzarn.so defines the chessboard finder under OpenCV's two names: check_exports.sh LIBZARN
set -e
SYMS=$(nm -D --defined-only "$1")
echo "$SYMS" | grep -qw cvFindChessboardCorners || { echo "FAIL: cvFindChessboardCorners not defined"; exit 1; }
echo "$SYMS" | grep -q "_ZN2cv21findChessboardCornersERKNS_11_InputArrayENS_5Size_IiEERKNS_12_OutputArrayEi" ||
    { echo "FAIL: cv::findChessboardCorners not defined"; exit 1; }
echo "both finder names defined"
