#!/usr/bin/env bash
# Installs the Debian packages a build needs, for the named groups; prints the command instead when not root.
set -eu

declare -A groups=(
  [build]="cmake ninja-build g++ make pkg-config python3 libopencv-core-dev libopencv-imgproc-dev libgtest-dev libgmock-dev libbenchmark-dev locales"
  [host]="libopencv-videoio-dev libopencv-imgcodecs-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg"
  [sanitize]="clang-14 libclang-rt-14-dev"
  [gem]="puredata-core gem xvfb xauth libgl1-mesa-dri"
  [bench]="python3"
  [bench-video]="opencv-doc"
  [browser]="chromium chromium-driver python3-selenium"
  [live]="liblo-dev liblo-tools puredata-core"
)

wanted=()
for g in "${@:-build}"; do
  [ -n "${groups[$g]+x}" ] || { echo "install-deps: unknown group '$g' (known: ${!groups[*]})" >&2; exit 2; }
  wanted+=(${groups[$g]})
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
