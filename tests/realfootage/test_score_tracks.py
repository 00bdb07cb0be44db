"""The footage scoring script on a hand-made case whose figures are worked out by hand, its readings of
the goals on the vtest labels (a perfect tracker must meet every goal), its refusals of bad input, and
the label drawing script on a clip ffmpeg makes."""

import csv
import io
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "docs", "data")
SCRIPT = os.path.join(DATA, "score_tracks.py")
DRAW = os.path.join(DATA, "draw_labels.py")
VTEST_LABELS = os.path.join(DATA, "vtest-people.json")
LABELS = os.path.join(HERE, "fixture-labels.json")
BLOBS = os.path.join(HERE, "fixture-blobs.csv")
BLOBS_V2 = os.path.join(HERE, "fixture-blobs-v2.csv")

sys.path.insert(0, DATA)
import score_tracks  # noqa: E402


def run(*args):
    p = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def figures(*args):
    code, out, err = run(*args, "--json", "-")
    if code not in (0, 1):
        raise AssertionError(f"exit {code}: {err}")
    return code, json.loads(out)


class HandMadeCase(unittest.TestCase):
    """fixture-*.csv: a (walks right, one track), b (stands; track lost at frames 5-6, back as a new one),
    c (frames 3-7 at the bottom edge; its track jumps 64 px onto b at frame 7), a speck at (120, 10) on
    frames 0, 5, 10, a blob 5 px right of a's box at frame 10, a row not selected, a row without a track.
    Frame 200 x 100, so a jump is over hypot(200, 100) / 10 = 22.36 px."""

    def setUp(self):
        _, self.result = figures(BLOBS, "--labels", LABELS, "--lifetime-goal", "10")
        self.m = self.result["measures"]

    def test_each_measure(self):
        cases = [
            # (measure, key, expected, why)
            ("off_person", "value", 3 / 3, "the speck on each of the 3 labelled frames; the blob 5 px off a is within the margin"),
            ("off_person", "all_frames", 3 / 11, "the same 3 blobs over 11 frames; c's track on b at frame 7 is on a person"),
            ("found", "value", 6 / 7, "b's box at frame 5 holds no tracked blob (the untracked row does not count)"),
            ("found", "found", 6, ""),
            ("found", "boxes", 7, ""),
            ("found", "all_frames", 23 / 27, "a 11 of 11 frames, b 9 of 11 (not 5-6), c 3 of 5 (not 3 and 7)"),
            ("lifetime", "value", statistics.median([11, 5]), "walks of >= 10 frames: a 11, b 5 (track 2, frames 0-4)"),
            ("lifetime", "ceiling", 11, "a and b last 11 frames"),
            ("lifetime", "median_all_walks", 5, "a 11, b 5, c 3"),
            ("lifetime", "median_coverage", 3 / 5, "a 11/11, b 5/11, c 3/5"),
            ("jumps", "value", 1, "c's track, (109.5, 79.5) to (160, 40)"),
            ("jumps", "worst_px", ((160 - 109.5) ** 2 + (79.5 - 40) ** 2) ** 0.5, ""),
            ("jumps", "tracks", 6, "tracks 1, 2, 3, 5, 7, 8"),
            ("sessions", "value", 2, "b had tracks 2 and 3"),
            ("sessions", "mean", 4 / 3, "a 1, b 2, c 1 (track 7 has 3 frames in c's box, 1 in b's)"),
        ]
        for measure, key, expected, why in cases:
            with self.subTest(measure=measure, key=key, why=why):
                self.assertAlmostEqual(self.m[measure][key], expected, places=9)

    def test_kinds_of_boxes_apart(self):
        found = self.m["found"]
        self.assertEqual((found["clear"]["found"], found["clear"]["boxes"]), (4, 5))  # b at frame 5 missed
        self.assertEqual((found["occluded"]["found"], found["occluded"]["boxes"]), (1, 1))
        self.assertEqual((found["partial"]["found"], found["partial"]["boxes"]), (1, 1))

    def test_walks(self):
        got = [(w["person"], w["lifetime"], w["sessions"], w["tracks"]) for w in self.result["walks"]]
        self.assertEqual(got, [("a", 11, 1, ["1"]), ("b", 5, 2, ["2", "3"]), ("c", 3, 1, ["7"])])

    def test_goals(self):
        met = {name: m["met"] for name, m in self.m.items()}
        self.assertEqual(met, {"off_person": False, "found": False, "lifetime": False, "jumps": False,
                               "sessions": True})
        self.assertEqual(self.result["rows"], {"rows": 30, "selected": 29, "selected_without_track": 1, "used": 28})

    def test_options_change_the_readings(self):
        cases = [
            # (options, measure, key, expected)
            (["--margin", "0"], "off_person", "value", 4 / 3),        # the blob 5 px off a's box counts too
            (["--min-frames", "4"], "sessions", "mean", 3 / 3),       # track 7 (3 frames in c) belongs to no walk
            (["--min-frames", "4"], "lifetime", "median_all_walks", 5),
            (["--lifetime-goal", "12"], "lifetime", "walks", 0),      # no walk that long: no value, not met
        ]
        for options, measure, key, expected in cases:
            with self.subTest(options=options):
                _, result = figures(BLOBS, "--labels", LABELS, "--lifetime-goal", "10", *options)
                self.assertAlmostEqual(result["measures"][measure][key], expected, places=9)

    def test_check_exit_status(self):
        self.assertEqual(run(BLOBS, "--labels", LABELS)[0], 0)
        code, out, _ = run(BLOBS, "--labels", LABELS, "--check")
        self.assertEqual(code, 1)
        self.assertIn("goals missed: off_person, found, lifetime, jumps", out)

    def test_runs_without_a_tracker_score_their_ids(self):
        """The same blobs in a file without selected and track columns, the identity in ID."""
        _, v2 = figures(BLOBS_V2, "--labels", LABELS, "--lifetime-goal", "10", "--track-column", "ID", "--all-selected")
        self.assertEqual(v2["measures"], self.m)
        self.assertEqual(v2["walks"], self.result["walks"])
        code, _, err = run(BLOBS_V2, "--labels", LABELS)
        self.assertEqual(code, 2)
        self.assertIn("no column track, selected", err)
        self.assertIn("--track-column ID --all-selected", err)


class Pieces(unittest.TestCase):
    def test_longest_run(self):
        seen = [0, 1, 2, 3, 6, 7, 8, 9, 10]  # missing at frames 4 and 5
        cases = [(seen, 5, 11), (seen, 2, 11), (seen, 1, 5), ([], 5, 0), ([4], 0, 1), ([1, 2, 9], 5, 2)]
        for frames, max_gap, expected in cases:
            with self.subTest(frames=frames, max_gap=max_gap):
                self.assertEqual(score_tracks.longest_run(frames, max_gap), expected)

    def test_box_at(self):
        boxes = [{"frame": 10, "box": [0, 0, 10, 20]}, {"frame": 20, "box": [20, 10, 30, 30]},
                 {"frame": 30, "box": [40, 10, 50, 30]}]
        cases = [
            # (walk, splices, frame, expected)
            ((10, 30), [], 15, (10, 5, 20, 25)),       # halfway
            ((10, 30), [], 20, (20, 10, 30, 30)),      # a labelled frame
            ((5, 35), [], 7, (0, 0, 10, 20)),          # before the first box: held
            ((5, 35), [], 34, (40, 10, 50, 30)),       # after the last: held
            ((10, 30), [25], 24, (20, 10, 30, 30)),    # a splice between 20 and 30: each side holds its box
            ((10, 30), [25], 25, (40, 10, 50, 30)),
            ((10, 30), [], 31, None),                  # outside the walk
        ]
        for (first, last), splices, frame, expected in cases:
            with self.subTest(frame=frame, splices=splices):
                got = score_tracks.Walk("p", first, last, boxes, splices).box_at(frame)
                self.assertEqual(got if got is None else tuple(round(v, 9) for v in got), expected)


    def test_a_walk_without_a_labelled_frame_is_left_out(self):
        with open(LABELS, encoding="utf-8") as f:
            doc = json.load(f)
        doc["people"].append({"id": "d", "description": "", "walks": [{"first": 6, "last": 9}], "boxes": []})
        score_tracks.check_labels(doc, "labels")
        self.assertEqual([w.person for w in score_tracks.walks_of(doc)], ["a", "b", "c"])


class BadInput(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def write(self, name, text):
        path = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def blobs_with(self, column, line, value):
        with open(BLOBS, newline="") as f:
            rows = list(csv.reader(f))
        rows[line][rows[0].index(column)] = value
        out = io.StringIO()
        csv.writer(out, lineterminator="\n").writerows(rows)
        return self.write("blobs.csv", out.getvalue())

    def labels_with(self, edit):
        with open(LABELS, encoding="utf-8") as f:
            doc = json.load(f)
        edit(doc)
        return self.write("labels.json", json.dumps(doc))

    def test_refused_with_exit_2(self):
        drop_box = lambda d: d["people"][0]["boxes"].pop(1)
        box_out = lambda d: d["people"][1]["boxes"][0].update(box=[150, 20, 200, 59])
        off_grid = lambda d: d["people"][2]["boxes"][0].update(frame=6)
        twice = lambda d: d["people"][1].update(id="a")
        cases = [
            ("selected not 0 or 1", [self.blobs_with("selected", 3, "yes"), "--labels", LABELS], "not 0 or 1"),
            ("a centre not a number", [self.blobs_with("screen_x", 2, "x"), "--labels", LABELS], "not a number"),
            ("no such run", [os.path.join(self.tmp, "none"), "--labels", LABELS], "no such file"),
            ("labels miss a box", [BLOBS, "--labels", self.labels_with(drop_box)], "no box at frame 5"),
            ("a box out of the frame", [BLOBS, "--labels", self.labels_with(box_out)], "not inside"),
            ("a box off the grid", [BLOBS, "--labels", self.labels_with(off_grid)], "not on the grid"),
            ("a person twice", [BLOBS, "--labels", self.labels_with(twice)], "twice"),
            ("a key missing", [BLOBS, "--labels", self.labels_with(lambda d: d.pop("box_every"))], "box_every"),
            ("not labels", [BLOBS, "--labels", BLOBS], "fixture-blobs.csv"),
            ("a negative margin", [BLOBS, "--labels", LABELS, "--margin", "-1"], "--margin"),
        ]
        for why, args, message in cases:
            with self.subTest(why):
                code, out, err = run(*args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn(message, err)
                self.assertEqual(len(err.strip().splitlines()), 1, err)

    def test_a_run_of_another_length(self):
        folder = os.path.join(self.tmp, "run")
        os.mkdir(folder)
        shutil.copy(BLOBS, os.path.join(folder, "blobs.csv"))
        with open(os.path.join(folder, "run.json"), "w") as f:
            json.dump({"frames": {"read": 10}}, f)
        code, _, err = run(folder, "--labels", LABELS)
        self.assertEqual(code, 2)
        self.assertIn("the run has 10 frames, the labels 11", err)


class VtestLabels(unittest.TestCase):
    def test_a_perfect_tracker_meets_every_goal(self):
        """One track a walk at its box's centre in every frame: the goals, as read, can all be met."""
        doc = score_tracks.load_labels(VTEST_LABELS)  # also refuses labels that contradict themselves
        walks = score_tracks.walks_of(doc)
        blobs = {}
        for i, w in enumerate(walks):
            for f in range(w.first, w.last + 1):
                x0, y0, x1, y1 = w.box_at(f)
                blobs.setdefault(f, []).append(((x0 + x1) / 2, (y0 + y1) / 2, f"t{i}"))
        result = score_tracks.score(doc, blobs)
        m = result["measures"]
        long_walks = [w.last - w.first + 1 for w in walks if w.last - w.first + 1 >= 200]
        self.assertEqual(m["off_person"]["value"], 0)
        self.assertEqual(m["found"]["value"], 1)
        self.assertEqual(m["lifetime"]["value"], statistics.median(long_walks))
        self.assertEqual(m["jumps"]["value"], 0)
        self.assertEqual(m["sessions"]["value"], 1)
        self.assertTrue(result["goals_met"])

    def test_labels_match_the_clip(self):
        doc = score_tracks.load_labels(VTEST_LABELS)
        video = doc["video"]["path"]
        if not (shutil.which("ffprobe") and os.path.exists(video)):
            self.skipTest("needs ffprobe and opencv-doc's vtest.avi")
        p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames,width,height", "-of", "json", video],
                           capture_output=True, text=True, check=True)
        stream = json.loads(p.stdout)["streams"][0]
        self.assertEqual((int(stream["nb_read_frames"]), stream["width"], stream["height"]),
                         (doc["video"]["frames"], doc["video"]["width"], doc["video"]["height"]))


class DrawLabels(unittest.TestCase):
    def test_draws_the_labelled_frames(self):
        if not shutil.which("ffmpeg"):
            self.skipTest("needs ffmpeg")
        with tempfile.TemporaryDirectory() as tmp:
            clip = os.path.join(tmp, "clip.avi")
            subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=200x100:rate=10",
                            "-frames:v", "11", "-c:v", "mpeg4", clip], check=True)
            out = os.path.join(tmp, "out")
            p = subprocess.run([sys.executable, DRAW, LABELS, out, "--video", clip, "--blobs", BLOBS],
                               capture_output=True, text=True)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertEqual(sorted(os.listdir(out)), ["frame-000.png", "frame-005.png", "frame-010.png"])
            with open(os.path.join(out, "frame-005.png"), "rb") as f:
                head = f.read(24)
            self.assertEqual(struct.unpack(">II", head[16:24]), (200, 100))


if __name__ == "__main__":
    unittest.main()
