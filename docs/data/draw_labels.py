#!/usr/bin/env python3
"""Draws the labelled boxes of a footage label file onto the labelled frames, one PNG per frame.

Used to check labels by eye: every box with its person's identifier, "o" for an occluded box and
"p" for one cut by the picture's edge, and the frame number. ffmpeg decodes, selects and draws
(drawtext, select, drawbox); the frame number on a picture is ffmpeg's own decode-order count, the
numbering velsark-host writes to blobs.csv, so a picture whose number differs from its file name
shows a numbering fault. Python only writes the filter script.

    docs/data/draw_labels.py docs/data/vtest-people.json /tmp/vtest-check
    docs/data/draw_labels.py docs/data/vtest-people.json /tmp/check --frames 400 410
    docs/data/draw_labels.py LABELS OUT --blobs RUN/blobs.csv   # also the run's selected blob centres

Writes OUT/frame-NNN.png. Exit status 0 on success, 1 when ffmpeg fails, 2 for a bad command line
or label file.
"""

import argparse
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile

# Distinct colours, one a person, in ffmpeg's colour syntax.
PALETTE = ["red", "yellow", "cyan", "magenta", "orange", "lime", "deepskyblue", "white",
           "hotpink", "gold", "springgreen", "violet", "coral", "aquamarine", "khaki"]


def load_labels(path):
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    if doc.get("format") != "velsark-footage-labels":
        raise ValueError(f"{path}: not a footage label file (format key)")
    return doc


def boxes_by_frame(doc):
    frames = {}
    for i, person in enumerate(doc["people"]):
        colour = PALETTE[i % len(PALETTE)]
        for b in person["boxes"]:
            frames.setdefault(b["frame"], []).append((person["id"], colour, b))
    return frames


def blob_centres(path, width, height):
    """Frame -> [(x, y, text)] of the selected blobs, in pixels; every row when there is no selected column."""
    centres = {}
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            if row.get("selected", "1") not in ("1", ""):
                continue
            try:
                x = float(row["screen_x"]) * width
                y = float(row["screen_y"]) * height
            except (KeyError, ValueError):
                continue
            text = row.get("track") or row.get("ID") or ""
            centres.setdefault(int(row["frame"]), []).append((x, y, text))
    return centres


def escape_text(text):
    # drawtext's own level, then the filter graph's.
    return text.replace("\\", "\\\\").replace(":", "\\:").replace("'", "\\'").replace(",", "\\,")


def filter_script(frames, wanted, centres):
    # The frame number is ffmpeg's own (drawn before the selection, on every decoded frame); after the
    # selection only the wanted frames are left, the i-th being wanted[i], so each box is drawn on
    # that one frame without every filter running over the whole clip.
    parts = ["drawtext=text='frame %{n}':x=w-110:y=h-22:fontsize=16:fontcolor=white:box=1:boxcolor=black@0.6"]
    parts.append("select='" + "+".join(f"eq(n\\,{k})" for k in wanted) + "'")
    for i, k in enumerate(wanted):
        on = f"enable='eq(n\\,{i})'"
        for pid, colour, b in frames.get(k, []):
            x0, y0, x1, y1 = b["box"]
            flags = ("o" if b.get("occluded") else "") + ("p" if b.get("partial") else "")
            parts.append(f"drawbox=x={x0}:y={y0}:w={x1 - x0 + 1}:h={y1 - y0 + 1}:color={colour}:t=2:{on}")
            label = escape_text(pid + (" " + flags if flags else ""))
            ty = y0 - 13 if y0 >= 13 else y1 + 2
            parts.append(f"drawtext=text='{label}':x={x0}:y={ty}:fontsize=12:fontcolor=black:"
                         f"box=1:boxcolor={colour}:{on}")
        for x, y, text in centres.get(k, []):
            parts.append(f"drawbox=x={int(x) - 2}:y={int(y) - 2}:w=5:h=5:color=white:t=fill:{on}")
            if text:
                parts.append(f"drawtext=text='{escape_text(text)}':x={int(x) + 4}:y={int(y) - 4}:"
                             f"fontsize=10:fontcolor=white:{on}")
    return ",\n".join(parts)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("labels")
    ap.add_argument("out", help="folder for frame-NNN.png (created)")
    ap.add_argument("--video", help="the clip (default: the label file's video path)")
    ap.add_argument("--frames", type=int, nargs="+", help="only these frames (default: every labelled frame)")
    ap.add_argument("--blobs", help="a run's blobs.csv: draw its selected blob centres and track identities")
    args = ap.parse_args(argv)
    try:
        doc = load_labels(args.labels)
    except (OSError, ValueError, KeyError) as e:
        print(f"draw_labels: {e}", file=sys.stderr)
        return 2
    video = args.video or doc["video"]["path"]
    if not os.path.exists(video):
        print(f"draw_labels: {video}: no such file", file=sys.stderr)
        return 2
    frames = boxes_by_frame(doc)
    every = doc["box_every"]
    wanted = sorted(args.frames) if args.frames else list(range(0, doc["video"]["frames"], every))
    centres = blob_centres(args.blobs, doc["video"]["width"], doc["video"]["height"]) if args.blobs else {}
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "filter.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write(filter_script(frames, wanted, centres))
        cmd = ["ffmpeg", "-loglevel", "error", "-nostdin", "-i", video, "-filter_script:v", script,
               "-fps_mode", "passthrough", os.path.join(tmp, "%06d.png")]
        if subprocess.run(cmd).returncode != 0:
            print("draw_labels: ffmpeg failed", file=sys.stderr)
            return 1
        written = sorted(n for n in os.listdir(tmp) if n.endswith(".png"))
        if len(written) != len(wanted):
            print(f"draw_labels: ffmpeg wrote {len(written)} frames for {len(wanted)} asked", file=sys.stderr)
            return 1
        for name, k in zip(written, wanted):
            shutil.move(os.path.join(tmp, name), os.path.join(args.out, f"frame-{k:03d}.png"))
    print(f"draw_labels: {len(wanted)} frames in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
