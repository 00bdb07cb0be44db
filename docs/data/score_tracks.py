#!/usr/bin/env python3
"""Scores a velsark-host run's tracks against footage labelled by hand (standard library only).

    docs/data/score_tracks.py RUN                    # RUN: a results folder or its blobs.csv
    docs/data/score_tracks.py RUN --json out.json    # also the figures as JSON ('-': JSON on stdout)
    docs/data/score_tracks.py RUN --check            # exit 1 when a goal is missed
    docs/data/score_tracks.py RUN --track-column ID --all-selected   # runs without a tracker

Labels (--labels, default vtest-people.json beside this script): people, each with walks (first and
last frame in which any part of them is in the picture) and a box [x0, y0, x1, y1] every box_every
frames of a walk, in pixels, corners included, origin top left, y down. See README.md beside it.

Blobs: the rows of blobs.csv, read by header name. A blob takes part when it was selected (column
"selected" is 1, or every row with --all-selected) and has a track identity (the --track-column
cell, default "track", is not empty). Its centre in pixels is (screen_x * width, screen_y * height)
with the labels' frame size. Nothing else of a row is used.

Boxes between the labelled frames: linear interpolation, per corner, between a walk's two nearest
boxes; before a walk's first box and after its last one the nearest box is held; a splice (a frame
where the footage jumps, "splices" in the labels) is never interpolated across: each side holds its
own box. A blob lies in a box when x0 <= x <= x1 and y0 <= y <= y1. A walk too short to hold a
labelled frame has no box and is left out of every measure.

The measures (one line each in the table and a key under "measures" in the JSON):

off_person      Selected tracked blobs per frame whose centre lies in no person's box grown by
                --margin pixels (default 8) on every side. Judged on the labelled frames only
                (frame % box_every == 0), where the boxes are truth rather than interpolation: the
                count over those frames divided by their number. Goal: at most 0.5.
                Also given over every frame with interpolated boxes ("all_frames").
found           Labelled boxes (person, labelled frame) holding the centre of at least one selected
                tracked blob, as a fraction of all labelled boxes, occluded and partial ones included
                (each kind is also given apart). Goal: at least 90 %.
lifetime        Tracks are shared out among the walks: each track belongs to the walk whose
                (interpolated) boxes hold its centre in the most frames, when that is at least
                --min-frames frames (default 3); otherwise to none. A walk's lifetime is the longest
                run of one of its own tracks: from a frame where the track lies in the walk's box to
                the last such frame, a gap of more than --max-gap frames (default 5, the tracker's
                default half second of persistence) without it in the box ending the run. Goal: the
                median over the walks that last at least --lifetime-goal frames (default 200, 20 s)
                is at least that many frames; shorter walks cannot reach it even when tracked
                perfectly. Also given: the median over all walks, and the median coverage (lifetime
                divided by the walk's length).
jumps           Per track, each pair of consecutive appearances (by frame; a frame without it in
                between is allowed) whose centres are farther apart than a tenth of the frame's
                diagonal (96 px at 768 x 576). Counted whoever the track belongs to; the ones that
                span a splice are also counted apart. Goal: none.
sessions        Per walk, the number of tracks that belong to it (see lifetime): the TUIO sessions a
                client saw for that walk. Goal: no walk with more than 2.

Exit status: 0 the figures were computed (with --check: and every goal is met), 1 with --check when
a goal is missed, 2 for a bad command line or input (one line on stderr says why).
"""

import argparse
import csv
import json
import math
import os
import statistics
import sys
from bisect import bisect_right


def goals(lifetime_goal=200):
    """Measure -> (comparison, value): what a run must reach on the labelled clip."""
    return {
        "off_person": ("<=", 0.5),
        "found": (">=", 0.90),
        "lifetime": (">=", lifetime_goal),
        "jumps": ("<=", 0),
        "sessions": ("<=", 2),
    }


DEFAULT_LABELS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vtest-people.json")


class InputError(Exception):
    pass


# ---- labels ----

def load_labels(path):
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        raise InputError(f"{path}: {e}")
    if not isinstance(doc, dict) or doc.get("format") != "velsark-footage-labels" or doc.get("version") != 1:
        raise InputError(f"{path}: not a footage label file of version 1")
    try:
        check_labels(doc, path)
    except (KeyError, TypeError, ValueError) as e:
        raise InputError(f"{path}: a key is missing or of the wrong kind ({e!r})")
    return doc


def check_labels(doc, path):
    """Refuses labels that contradict themselves, so that no figure rests on a typing slip."""
    video = doc["video"]
    width, height, frames, every = video["width"], video["height"], video["frames"], doc["box_every"]
    seen = set()
    for person in doc["people"]:
        pid = person["id"]
        if pid in seen:
            raise InputError(f"{path}: person {pid} twice")
        seen.add(pid)
        walks = [(w["first"], w["last"]) for w in person["walks"]]
        for i, (a, b) in enumerate(walks):
            if not 0 <= a <= b < frames:
                raise InputError(f"{path}: {pid}: walk {a}-{b} outside frames 0-{frames - 1}")
            if i and a <= walks[i - 1][1]:
                raise InputError(f"{path}: {pid}: walks overlap or are out of order")
        frames_with_box = set()
        for box in person["boxes"]:
            k, (x0, y0, x1, y1) = box["frame"], box["box"]
            if k % every or k in frames_with_box:
                raise InputError(f"{path}: {pid}: box at frame {k} is not on the grid or repeated")
            frames_with_box.add(k)
            if not any(a <= k <= b for a, b in walks):
                raise InputError(f"{path}: {pid}: box at frame {k} outside every walk")
            if not (0 <= x0 <= x1 < width and 0 <= y0 <= y1 < height):
                raise InputError(f"{path}: {pid}: box at frame {k} not inside the {width}x{height} frame")
        for a, b in walks:
            for k in range(-(-a // every) * every, b + 1, every):
                if k not in frames_with_box:
                    raise InputError(f"{path}: {pid}: no box at frame {k} of walk {a}-{b}")


class Walk:
    """One person's walk with its labelled boxes; box_at interpolates between them."""

    def __init__(self, person, first, last, boxes, splices):
        self.person, self.first, self.last = person, first, last
        self.boxes = sorted((b["frame"], tuple(b["box"]), b) for b in boxes if first <= b["frame"] <= last)
        self.frames = [k for k, _, _ in self.boxes]
        self.splices = splices

    @property
    def length(self):
        return self.last - self.first + 1

    def box_at(self, f):
        if not self.first <= f <= self.last or not self.boxes:
            return None
        i = bisect_right(self.frames, f)
        before = self.boxes[i - 1] if i else None
        after = self.boxes[i] if i < len(self.boxes) else None
        if before and before[0] == f:
            return before[1]
        if before is None:
            return after[1]
        if after is None:
            return before[1]
        (ka, ba, _), (kb, bb, _) = before, after
        cut = next((s for s in self.splices if ka < s <= kb), None)
        if cut is not None:
            return ba if f < cut else bb
        t = (f - ka) / (kb - ka)
        return tuple(p + (q - p) * t for p, q in zip(ba, bb))


def walks_of(doc):
    """Every walk that holds a labelled frame; one too short for that cannot be judged."""
    splices = sorted(doc.get("splices", []))
    walks = [Walk(p["id"], w["first"], w["last"], p["boxes"], splices) for p in doc["people"] for w in p["walks"]]
    return [w for w in walks if w.boxes]


def inside(box, x, y, margin=0.0):
    x0, y0, x1, y1 = box
    return x0 - margin <= x <= x1 + margin and y0 - margin <= y <= y1 + margin


# ---- blobs ----

def blobs_path(run):
    path = os.path.join(run, "blobs.csv") if os.path.isdir(run) else run
    if not os.path.isfile(path):
        raise InputError(f"{path}: no such file")
    return path


def run_frames(path):
    """Frames the run read, from run.json beside blobs.csv; None when there is none."""
    meta = os.path.join(os.path.dirname(path), "run.json")
    try:
        with open(meta, encoding="utf-8") as f:
            return int(json.load(f)["frames"]["read"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def load_blobs(path, track_column, all_selected, width, height):
    """Frame -> [(x, y, track)] of the selected blobs with a track; and the counts of what was read."""
    by_frame = {}
    counts = {"rows": 0, "selected": 0, "selected_without_track": 0, "used": 0}
    with open(path, newline="", encoding="utf-8") as f:
        reader = csv.DictReader(f)
        header = reader.fieldnames or []
        needed = ["frame", "screen_x", "screen_y", track_column] + ([] if all_selected else ["selected"])
        missing = [c for c in needed if c not in header]
        if missing:
            hint = " (a run without a tracker: --track-column ID --all-selected)" if "selected" in missing else ""
            raise InputError(f"{path}: no column {', '.join(missing)}{hint}")
        for row in reader:
            counts["rows"] += 1
            line = reader.line_num
            if not all_selected:
                if row["selected"] not in ("0", "1"):
                    raise InputError(f"{path}:{line}: selected is {row['selected']!r}, not 0 or 1")
                if row["selected"] == "0":
                    continue
            counts["selected"] += 1
            track = row[track_column]
            if track is None or track == "":
                counts["selected_without_track"] += 1
                continue
            try:
                frame = int(row["frame"])
                x = float(row["screen_x"]) * width
                y = float(row["screen_y"]) * height
            except (TypeError, ValueError):
                raise InputError(f"{path}:{line}: frame, screen_x or screen_y is not a number")
            if frame < 0 or not (math.isfinite(x) and math.isfinite(y)):
                raise InputError(f"{path}:{line}: frame or centre out of range")
            counts["used"] += 1
            by_frame.setdefault(frame, []).append((x, y, track))
    return by_frame, counts


# ---- measures ----

def off_person(doc, walks, blobs, margin):
    every, frames = doc["box_every"], doc["video"]["frames"]

    def off_in(f):
        boxes = [b for b in (w.box_at(f) for w in walks) if b is not None]
        return sum(1 for x, y, _ in blobs.get(f, []) if not any(inside(b, x, y, margin) for b in boxes))

    labelled = range(0, frames, every)
    on_labelled = sum(off_in(f) for f in labelled)
    on_all = sum(off_in(f) for f in range(frames))
    return {"value": on_labelled / len(labelled), "labelled_frames": len(labelled),
            "blobs": on_labelled, "all_frames": on_all / frames, "margin_px": margin}


def found(doc, walks, blobs):
    kinds = {"clear": [0, 0], "occluded": [0, 0], "partial": [0, 0]}
    total = [0, 0]
    for person in doc["people"]:
        for b in person["boxes"]:
            hit = any(inside(b["box"], x, y) for x, y, _ in blobs.get(b["frame"], []))
            total[0] += hit
            total[1] += 1
            for kind, flagged in (("occluded", b.get("occluded")), ("partial", b.get("partial")),
                                  ("clear", not b.get("occluded") and not b.get("partial"))):
                if flagged:
                    kinds[kind][0] += hit
                    kinds[kind][1] += 1
    every_frame = [0, 0]
    for w in walks:
        for f in range(w.first, w.last + 1):
            box = w.box_at(f)
            every_frame[0] += any(inside(box, x, y) for x, y, _ in blobs.get(f, []))
            every_frame[1] += 1
    share = lambda hn: hn[0] / hn[1] if hn[1] else None
    return {"value": share(total), "found": total[0], "boxes": total[1],
            **{kind: {"found": h, "boxes": n, "share": share((h, n))} for kind, (h, n) in kinds.items()},
            "all_frames": share(every_frame)}


def presence(walks, blobs):
    """For each walk, track -> sorted frames in which the track's centre lies in the walk's box."""
    result = []
    for w in walks:
        frames_of = {}
        for f in range(w.first, w.last + 1):
            box = w.box_at(f)
            for x, y, track in blobs.get(f, []):
                if inside(box, x, y):
                    frames_of.setdefault(track, set()).add(f)
        result.append({t: sorted(fs) for t, fs in frames_of.items()})
    return result


def owners(walks, present, min_frames):
    """Track -> index of the walk it belongs to (most frames in its box, ties to the earlier walk)."""
    best = {}
    for i, frames_of in enumerate(present):
        for track, frames in frames_of.items():
            if len(frames) >= min_frames and (track not in best or len(frames) > best[track][0]):
                best[track] = (len(frames), i)
    return {t: i for t, (_, i) in best.items()}


def longest_run(frames, max_gap):
    best, start, last = 0, None, None
    for f in frames:
        if start is None or f - last > max_gap + 1:
            if start is not None:
                best = max(best, last - start + 1)
            start = f
        last = f
    return max(best, last - start + 1) if start is not None else 0


def per_walk(walks, present, owner, max_gap):
    rows = []
    for i, w in enumerate(walks):
        own = sorted((t for t, o in owner.items() if o == i), key=lambda t: present[i][t][0])
        runs = {t: longest_run(present[i][t], max_gap) for t in own}
        main = max(own, key=lambda t: runs[t]) if own else None
        life = runs[main] if main is not None else 0
        rows.append({"person": w.person, "first": w.first, "last": w.last, "frames": w.length,
                     "track": main, "lifetime": life, "coverage": life / w.length,
                     "sessions": len(own), "tracks": own})
    return rows


def lifetime(rows, goal_frames):
    long_walks = [r for r in rows if r["frames"] >= goal_frames]
    median = lambda xs: statistics.median(xs) if xs else None
    return {"value": median([r["lifetime"] for r in long_walks]), "walks": len(long_walks),
            "ceiling": median([r["frames"] for r in long_walks]),
            "median_all_walks": median([r["lifetime"] for r in rows]),
            "median_coverage": median([r["coverage"] for r in rows]), "walks_all": len(rows)}


def jumps(doc, blobs):
    width, height = doc["video"]["width"], doc["video"]["height"]
    limit = math.hypot(width, height) / 10
    splices = doc.get("splices", [])
    last_seen, count, at_splice, worst, tracks = {}, 0, 0, 0.0, set()
    for f in sorted(blobs):
        for x, y, track in blobs[f]:
            if track in last_seen:
                pf, px, py = last_seen[track]
                d = math.hypot(x - px, y - py)
                if pf < f and d > limit:
                    count += 1
                    tracks.add(track)
                    at_splice += any(pf < s <= f for s in splices)
                    worst = max(worst, d)
            last_seen[track] = (f, x, y)
    return {"value": count, "limit_px": limit, "tracks_with_jumps": len(tracks),
            "at_splice": at_splice, "worst_px": worst, "tracks": len(last_seen)}


def sessions(rows, goal):
    counts = [r["sessions"] for r in rows]
    return {"value": max(counts) if counts else 0, "mean": statistics.mean(counts) if counts else None,
            "walks_over_goal": sum(1 for c in counts if c > goal), "walks": len(counts)}


def met(goal, value):
    op, target = goal
    return value is not None and (value <= target if op == "<=" else value >= target)


def score(doc, blobs, margin=8.0, min_frames=3, max_gap=5, lifetime_goal=200):
    goal = goals(lifetime_goal)
    walks = walks_of(doc)
    present = presence(walks, blobs)
    owner = owners(walks, present, min_frames)
    rows = per_walk(walks, present, owner, max_gap)
    measures = {
        "off_person": off_person(doc, walks, blobs, margin),
        "found": found(doc, walks, blobs),
        "lifetime": lifetime(rows, lifetime_goal),
        "jumps": jumps(doc, blobs),
        "sessions": sessions(rows, goal["sessions"][1]),
    }
    for name, m in measures.items():
        m["goal"] = {"op": goal[name][0], "value": goal[name][1]}
        m["met"] = met(goal[name], m["value"])
    return {"measures": measures, "walks": rows,
            "goals_met": all(m["met"] for m in measures.values()),
            "settings": {"margin_px": margin, "min_frames": min_frames, "max_gap": max_gap,
                         "lifetime_goal": lifetime_goal}}


# ---- report ----

def fmt(value, kind):
    if value is None:
        return "-"
    if kind == "rate":
        return f"{value:.2f}"
    if kind == "share":
        return f"{100 * value:.1f} %"
    if kind == "frames":
        return f"{value:g} f"
    return f"{value:d}"


def table(result, header):
    m = result["measures"]
    lines = [header, "", f"{'goal':46} {'value':>10} {'goal':>9}  met"]
    row = lambda label, name, kind: lines.append(
        f"{label:46} {fmt(m[name]['value'], kind):>10} "
        f"{m[name]['goal']['op'].replace('<=', '≤').replace('>=', '≥')} {fmt(m[name]['goal']['value'], kind):>7}"
        f"  {'yes' if m[name]['met'] else 'NO'}")
    row("blobs a frame off the people (labelled frames)", "off_person", "rate")
    row("people found (labelled boxes)", "found", "share")
    row(f"track lifetime, median of walks ≥ {m['lifetime']['goal']['value']} frames", "lifetime", "frames")
    row(f"track jumps over {m['jumps']['limit_px']:.0f} px", "jumps", "count")
    row("TUIO sessions in a walk, most", "sessions", "count")
    op, fo, lf, ju, se = m["off_person"], m["found"], m["lifetime"], m["jumps"], m["sessions"]
    lines += ["",
              f"off the people: {op['blobs']} blobs on {op['labelled_frames']} labelled frames "
              f"(margin {op['margin_px']:g} px); every frame, interpolated boxes: {fmt(op['all_frames'], 'rate')} a frame",
              f"found: {fo['found']} of {fo['boxes']} boxes; clear {fmt(fo['clear']['share'], 'share')}, "
              f"occluded {fmt(fo['occluded']['share'], 'share')}, partial {fmt(fo['partial']['share'], 'share')}; "
              f"every frame of every walk: {fmt(fo['all_frames'], 'share')}",
              f"lifetime: {lf['walks']} walks of ≥ {lf['goal']['value']} frames (a perfect tracker: median "
              f"{fmt(lf['ceiling'], 'frames')}); median of all {lf['walks_all']} walks "
              f"{fmt(lf['median_all_walks'], 'frames')}, median coverage {fmt(lf['median_coverage'], 'share')}",
              f"jumps: {ju['value']} on {ju['tracks_with_jumps']} of {ju['tracks']} tracks, "
              f"{ju['at_splice']} across a splice, longest {ju['worst_px']:.0f} px",
              f"sessions: mean {se['mean']:.2f} a walk, {se['walks_over_goal']} of {se['walks']} walks over "
              f"{se['goal']['value']}" if se["mean"] is not None else "sessions: no walks",
              "", f"{'walk':16} {'frames':>6} {'lifetime':>8} {'cover':>6} {'sessions':>8}  main track"]
    for r in result["walks"]:
        lines.append(f"{r['person']} {r['first']:>4}-{r['last']:<4}    {r['frames']:>6} {r['lifetime']:>8} "
                     f"{100 * r['coverage']:>5.0f}% {r['sessions']:>8}  {r['track'] if r['track'] is not None else '-'}")
    lines += ["", "all goals met" if result["goals_met"] else "goals missed: " + ", ".join(
        n for n, x in m.items() if not x["met"])]
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("run", help="a velsark-host results folder, or its blobs.csv")
    ap.add_argument("--labels", default=DEFAULT_LABELS, help="footage label file (default: %(default)s)")
    ap.add_argument("--track-column", default="track", help="column with the track identity (default: track)")
    ap.add_argument("--all-selected", action="store_true", help="every row counts as selected (no selected column)")
    ap.add_argument("--margin", type=float, default=8.0, help="pixels around a box still on the person, for off_person")
    ap.add_argument("--min-frames", type=int, default=3, help="frames in a walk's box before a track belongs to it")
    ap.add_argument("--max-gap", type=int, default=5, help="frames a track may be missing inside a lifetime run")
    ap.add_argument("--lifetime-goal", type=int, default=200, help="frames; also the shortest walk judged")
    ap.add_argument("--json", metavar="FILE", help="write the figures as JSON ('-': to stdout, the table to stderr)")
    ap.add_argument("--check", action="store_true", help="exit 1 when a goal is missed")
    args = ap.parse_args(argv)
    if args.margin < 0 or args.min_frames < 1 or args.max_gap < 0 or args.lifetime_goal < 1:
        print("score_tracks: --margin, --max-gap must be ≥ 0, --min-frames, --lifetime-goal ≥ 1", file=sys.stderr)
        return 2
    try:
        doc = load_labels(args.labels)
        path = blobs_path(args.run)
        video = doc["video"]
        blobs, counts = load_blobs(path, args.track_column, args.all_selected, video["width"], video["height"])
    except InputError as e:
        print(f"score_tracks: {e}", file=sys.stderr)
        return 2
    read = run_frames(path)
    last = max(blobs) + 1 if blobs else 0
    if last > video["frames"] or (read is not None and read != video["frames"]):
        print(f"score_tracks: {path}: the run has {read if read is not None else last} frames, the labels "
              f"{video['frames']}: not a run of {video['file']}", file=sys.stderr)
        return 2
    result = score(doc, blobs, args.margin, args.min_frames, args.max_gap, args.lifetime_goal)
    result.update({"labels": os.path.abspath(args.labels), "blobs": os.path.abspath(path),
                   "track_column": args.track_column, "all_selected": args.all_selected, "rows": counts})
    selection = "every row selected" if args.all_selected else "selected rows"
    header = (f"{os.path.basename(args.labels)} against {path} "
              f"(track column {args.track_column}, {selection}: {counts['used']} of {counts['rows']} rows used)")
    text = table(result, header)
    if args.json == "-":
        print(text, file=sys.stderr)
        json.dump(result, sys.stdout, indent=1)
        print()
    else:
        print(text)
        if args.json:
            with open(args.json, "w", encoding="utf-8") as f:
                json.dump(result, f, indent=1)
                f.write("\n")
    return 1 if args.check and not result["goals_met"] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
