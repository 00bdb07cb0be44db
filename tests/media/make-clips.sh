#!/usr/bin/env bash
# The media tests' shared inputs, made once per test run into the build folder (never committed):
# the first 40 frames of opencv-doc's vtest decoded by ffmpeg into lossless PNGs, a few frames of it
# cropped to 760 and 752 pixels wide, the video itself, and velsark-host's results on exactly those files. Both sides of
# every comparison then read the same pixels.
#   make-clips.sh VTEST VELSARK_HOST OUT
set -euo pipefail
vtest=$1 host=$2 out=$3
work="$out.tmp"
rm -rf "$work"
mkdir -p "$work"
# The video itself too, for the pipelines that decode it.
if [[ "$vtest" == *.gz ]]; then zcat "$vtest" > "$work/vtest.avi"; else ln -s "$vtest" "$work/vtest.avi"; fi
vtest="$work/vtest.avi"

pngs() {  # pngs INPUT FRAMES FOLDER [FILTER]: lossless RGB PNGs numbered from 000000
  mkdir -p "$3"
  ffmpeg -nostdin -loglevel error -i "$1" -frames:v "$2" ${4:+-vf "$4"} -start_number 0 -pix_fmt rgb24 "$3/%06d.png"
}
pngs "$vtest" 40 "$work/clip"
pngs "$work/clip/%06d.png" 3 "$work/clip760" crop=760:ih:0:0
pngs "$work/clip760/%06d.png" 3 "$work/clip752" crop=752:ih:0:0

# The settings of every comparison: the media hosts' "Max Countours", outlines drawn so that the
# pictures show the contour order too.
common=(--set "Max Countours=100000" --set "Show Contours=1" --fps 10)
reference() {  # reference CLIP OUT ARGS...: velsark-host's results on the clip's files
  local clip=$1 folder=$2
  shift 2
  "$host" run --input "$work/$clip/*.png" "${common[@]}" "$@" --out "$work/$folder" >"$work/$folder.log" 2>&1 ||
    { cat "$work/$folder.log" >&2; exit 1; }
}
runs=()
reference clip ref24 --bits 24 --frames png & runs+=($!)
reference clip ref32 --bits 32 --frames png & runs+=($!)
# A second set of settings, for changes made while a pipeline plays.
reference clip refB --bits 24 --frames none --set "Threshold=0.4" --set "Scaled Values=0" & runs+=($!)
reference clip760 ref760 --bits 32 --frames png & runs+=($!)
reference clip752 ref752 --bits 32 --frames png & runs+=($!)
for run in "${runs[@]}"; do wait "$run"; done

rm -rf "$out"
mv "$work" "$out"
