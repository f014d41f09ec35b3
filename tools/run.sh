#!/bin/sh
# `make run`: starts the service on an embedded default under a temporary root.
set -e
BUILD=${1:-build}
ROOT=$(mktemp -d /tmp/hux-run.XXXXXX)
trap 'rm -rf "$ROOT"' EXIT INT TERM
echo "HU_ROOT=$ROOT"
HU_ROOT="$ROOT" "$BUILD/dovrad" --demo
