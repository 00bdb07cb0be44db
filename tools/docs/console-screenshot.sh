#!/usr/bin/env bash
# Makes docs/console.png: velsark-host on its built-in scene serving the console, pictured by the
# browser test's own machinery (headless chromium; install group test).
set -eu
cd "$(dirname "$0")/../.."
build=${BUILD:-build}
bash scripts/install-deps.sh plugin host test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target velsark-host
mkdir -p docs
/usr/bin/python3 tests/console/console_browser.py --host "$build/velsark-host" --size 1280x1000 --settle 6.5 docs/console.png -- \
  --set "Show Contours=1" --set "Max Countours=1000" --osc 127.0.0.1:9000 --tuio 127.0.0.1
echo "wrote docs/console.png"
