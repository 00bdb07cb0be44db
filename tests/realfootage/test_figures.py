"""The real-footage figures script driving the built velsark-host (VELSARK_HOST) on opencv-doc's clips:
the tree clip's labels agree with the clip as ffprobe reads it, and its recipe meets the goals it can
meet there; vtest's recipe keeps what it met when its figures were written (docs/real-footage.md)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "docs", "data")
SCRIPT = os.path.join(DATA, "real_footage_figures.py")
sys.path.insert(0, DATA)
import score_tracks  # noqa: E402


def figures(clip):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "figures.json")
        p = subprocess.run([sys.executable, SCRIPT, "--host", os.environ["VELSARK_HOST"], "--clip", clip, "--json", out],
                           capture_output=True, text=True)
        if p.returncode != 0:
            raise AssertionError(f"status {p.returncode}: {p.stderr}")
        with open(out, encoding="utf-8") as f:
            return json.load(f)[0]["measures"]


def needs(labels):
    doc = score_tracks.load_labels(os.path.join(DATA, labels))
    if not os.path.exists(doc["video"]["path"]):
        raise unittest.SkipTest(f"needs opencv-doc's {doc['video']['file']}")
    return doc


class Figures(unittest.TestCase):
    def test_tree_labels_match_the_clip(self):
        doc = needs("tree-hand.json")
        if not shutil.which("ffprobe"):
            self.skipTest("needs ffprobe")
        p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=nb_read_frames,width,height", "-of", "json", doc["video"]["path"]],
                           capture_output=True, text=True, check=True)
        stream = json.loads(p.stdout)["streams"][0]
        self.assertEqual((int(stream["nb_read_frames"]), stream["width"], stream["height"]),
                         (doc["video"]["frames"], doc["video"]["width"], doc["video"]["height"]))

    def test_the_hand_is_found_with_one_session_and_the_leaves_are_not(self):
        needs("tree-hand.json")
        m = figures("tree")
        self.assertLessEqual(m["off_person"]["value"], 0.5)
        self.assertGreaterEqual(m["found"]["value"], 0.9)
        self.assertLessEqual(m["sessions"]["value"], 2)

    def test_vtest_keeps_the_goals_it_met(self):
        needs("vtest-people.json")
        m = figures("vtest")
        self.assertLessEqual(m["off_person"]["value"], 0.5)
        self.assertLessEqual(m["sessions"]["value"], 2)


if __name__ == "__main__":
    unittest.main()
