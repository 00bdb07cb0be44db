#!/usr/bin/env bash
# Installs the Debian packages of the named groups (default: plugin host), each package once; prints
# the command instead when not root. An unknown group exits with status 2.
#
# One group per phase, so that building never installs what only the tests or the benchmarks use:
#   plugin       velsark_fill.so itself (cmake -DVELSARK_BUILD_TOOLS=OFF ... needs nothing else)
#   host         velsark-host, its live outputs and console, the host kit (make, make demo)
#   test         the suite: GoogleTest, the real peers the tests drive, the real footage (make test)
#   bench        the benchmarks (make bench, make bench-smoke); bench-video adds opencv-doc's vtest.avi
#   sanitize     the clang builds under ASan + UBSan and TSan (make test-sanitize)
#   gstreamer    the GStreamer element, its tests and example (make test, make bench, make bench-smoke)
#   frei0r       the frei0r filter and the hosts its tests run it in (make test, make bench, make bench-smoke)
set -eu

declare -A groups=(
  [plugin]="cmake ninja-build g++ make libopencv-core-dev libopencv-imgproc-dev"
  [host]="pkg-config libopencv-videoio-dev libopencv-imgcodecs-dev libopencv-video-dev libcli11-dev nlohmann-json3-dev libmicrohttpd-dev
          libavformat-dev libavcodec-dev libavutil-dev libswscale-dev liblo-dev"
  # GoogleTest; a comma locale for the display texts; ffmpeg for streams and clips; oscdump, oscsend
  # and Pd vanilla for OSC and TUIO; Pd + Gem under Xvfb; headless chromium driven by Selenium;
  # opencv-doc's vtest.avi, the real footage the labels and the exactness checks are made on;
  # cpp-httplib's client for the console; valgrind, which sees reads inside liblo that ASan cannot.
  [test]="libgtest-dev libgmock-dev locales ffmpeg python3 liblo-tools puredata-core gem xvfb xauth libgl1-mesa-dri
          chromium chromium-driver python3-selenium opencv-doc libcpp-httplib-dev valgrind"
  [bench]="libbenchmark-dev python3 ffmpeg libcpp-httplib-dev"
  [bench-video]="opencv-doc"
  [sanitize]="clang-14 libclang-rt-14-dev"
  # The media hosts (VELSARK_BUILD_GSTREAMER, VELSARK_BUILD_FREI0R; make test and the benchmarks): to
  # build the GStreamer element, and gst-launch-1.0, gst-inspect-1.0, the decoders, the colour
  # conversion and python3-gst-1.0 that its tests and example run; to build the frei0r filter, and
  # frei0r's GStreamer elements and melt that its tests run it in.
  [gstreamer]="libgstreamer-plugins-base1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
               gstreamer1.0-plugins-bad gstreamer1.0-libav python3-gst-1.0"
  [frei0r]="frei0r-plugins-dev frei0r-plugins melt"
)

wanted=()
for g in "${@:-plugin host}"; do
  for name in $g; do
    [ -n "${groups[$name]+x}" ] || { echo "install-deps: unknown group '$name' (known: ${!groups[*]})" >&2; exit 2; }
    for p in ${groups[$name]}; do
      [[ " ${wanted[*]-} " == *" $p "* ]] || wanted+=("$p")
    done
  done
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
