#!/usr/bin/env python3
"""Runs velsark-host's real-footage recipes on the labelled clips and scores them (standard library only).

    docs/data/real_footage_figures.py                       # every clip: run, score, print the figures
    docs/data/real_footage_figures.py --clip vtest --check  # one clip; exit 1 when one of its goals is missed
    docs/data/real_footage_figures.py --json figs.json --picture docs/real-footage-vtest.png

Each clip (CLIPS below) is a video from a Debian package, its labels beside this script (see
README.md) and the recipe of docs/real-footage.md for that kind of scene. The host runs with
--no-realtime, so that every frame is analysed whatever the machine's load, and writes its results
into --out (default: a temporary folder, removed afterwards). score_tracks.py then computes every
goal from the labels and the run's blobs.csv.

Exit status: 0 the figures were computed (with --check: every goal of the clips run was met), 1 with
--check when a goal was missed, 2 for a bad command line, a missing clip or a run that failed, with
one line saying why.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import score_tracks  # noqa: E402

# The recipes, as docs/real-footage.md gives them. lifetime_goal: the track lifetime judged, in frames
# (walks shorter than it are left out of the lifetime's median).
CLIPS = [
    {"name": "vtest", "labels": "vtest-people.json", "lifetime_goal": 200,
     "what": "people on a path and a lawn, a fixed camera above (opencv-doc's vtest.avi)",
     "recipe": ["--background", "adaptive", "--model-scale", "0.25", "--blur", "3",
                "--min-area", "300", "--max-jump", "0.1", "--keep", "2", "--confirm", "4"]},
    {"name": "tree", "labels": "tree-hand.json", "lifetime_goal": 10,
     "what": "a hand in front of a window with a tree in the wind (opencv-doc's tree.avi)",
     "recipe": ["--background", "learn", "--blur", "2", "--set", "Threshold=0.2",
                "--min-area", "1000", "--confirm", "2"]},
]


class Failure(Exception):
    pass


def run_host(host, clip, doc, out):
    video = doc["video"]["path"]
    if not os.path.exists(video):
        raise Failure(f"{video}: no such file (Debian package {doc['video']['package']})")
    args = [host, "run", "--input", video, "--no-realtime", "--frames", "none", "--out", out, "--force"] + clip["recipe"]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no message"])[-1]
        raise Failure(f"velsark-host failed on {clip['name']} (status {done.returncode}): {last}")
    return args, done.stdout


def costs(out):
    """The run's own cost figures, from run.json: seconds per frame of each stage."""
    with open(os.path.join(out, "run.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    frames = manifest["frames"]["read"] or 1
    seconds = manifest["seconds"]
    return {stage: 1000.0 * seconds[stage] / frames for stage in ("decode", "prepare", "plugin", "track") if stage in seconds}


def figures(host, clip, out):
    doc = score_tracks.load_labels(os.path.join(HERE, clip["labels"]))
    args, summary = run_host(host, clip, doc, out)
    video = doc["video"]
    blobs, counts = score_tracks.load_blobs(os.path.join(out, "blobs.csv"), "track", False, video["width"], video["height"])
    result = score_tracks.score(doc, blobs, lifetime_goal=clip["lifetime_goal"])
    result.update({"clip": clip["name"], "what": clip["what"], "command": ["velsark-host"] + args[1:],
                   "rows": counts, "ms_per_frame": costs(out)})
    return result


def command_text(result, out):
    shown = [a if a != out else "RESULTS" for a in result["command"]]
    return " ".join(("'" + a + "'") if " " in a else a for a in shown)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--host", default=os.path.join(ROOT, "build", "velsark-host"), help="velsark-host (default: %(default)s)")
    ap.add_argument("--clip", choices=[c["name"] for c in CLIPS], action="append", help="only this clip (repeatable)")
    ap.add_argument("--out", help="keep each clip's results in OUT/CLIP (default: a temporary folder)")
    ap.add_argument("--json", metavar="FILE", help="write the figures of every clip as JSON")
    ap.add_argument("--picture", metavar="FILE", help="copy the first clip's tracks.png there")
    ap.add_argument("--check", action="store_true", help="exit 1 when a goal is missed")
    args = ap.parse_args(argv)
    if not os.access(args.host, os.X_OK):
        print(f"real_footage_figures: {args.host}: no velsark-host there (build it, or give --host)", file=sys.stderr)
        return 2
    clips = [c for c in CLIPS if not args.clip or c["name"] in args.clip]
    scratch = None if args.out else tempfile.mkdtemp(prefix="velsark-figures-")
    base = args.out or scratch
    results = []
    try:
        for clip in clips:
            out = os.path.join(base, clip["name"])
            results.append(figures(args.host, clip, out))
            print(score_tracks.table(results[-1], f"{clip['name']}: {clip['what']}\n  {command_text(results[-1], out)}"))
            cost = ", ".join(f"{k} {v:.3f} ms" for k, v in results[-1]["ms_per_frame"].items())
            print(f"time per frame (mean, --no-realtime): {cost}\n")
            if args.picture and len(results) == 1:
                shutil.copyfile(os.path.join(out, "tracks.png"), args.picture)
    except (Failure, score_tracks.InputError) as e:
        print(f"real_footage_figures: {e}", file=sys.stderr)
        return 2
    finally:
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)
            f.write("\n")
    missed = [f"{r['clip']}: {n}" for r in results for n, m in r["measures"].items() if not m["met"]]
    if missed:
        print("goals missed: " + "; ".join(missed))
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
