#!/usr/bin/env bash
# Makes docs/conventions.png from a frame of velsark-host's built-in scene, run through the built plugin.
set -eu
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target conventions-figure velsark_fill
mkdir -p docs
"$build/tools/docs/conventions-figure" "$build/velsark_fill.so" docs/conventions.png
echo "wrote docs/conventions.png"
