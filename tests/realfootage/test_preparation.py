"""The real-footage recipe's preparation on vtest.avi: the preparation stage and the plugin file (the
prepare_footage program, PREPARE_FOOTAGE) on the clip, the blobs scored against the labels by
score_tracks.py with the plugin's own identifiers. The foreground alone must meet the goals that
concern it: at most 0.5 blobs a frame off the people, at least 90 % of the people found."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "docs", "data")
sys.path.insert(0, DATA)
import score_tracks  # noqa: E402

# The recipe for people on a floor (docs): the stage's options, then the plugin's parameters.
RECIPE = ["--background", "adaptive", "--model-scale", "0.2", "--learn", "1", "--learn-rate", "0.03", "--blur", "3",
          "--set", "Threshold=0.6", "--set", "Cleanse=0", "--set", "Max Countours=1000"]


class Recipe(unittest.TestCase):
    def test_a_clean_foreground_on_vtest(self):
        doc = score_tracks.load_labels(os.path.join(DATA, "vtest-people.json"))
        video = doc["video"]["path"]
        if not os.path.exists(video):
            self.skipTest("needs opencv-doc's vtest.avi")
        with tempfile.TemporaryDirectory() as tmp:
            blobs_csv = os.path.join(tmp, "blobs.csv")
            subprocess.run([os.environ["PREPARE_FOOTAGE"], "--input", video, "--out", blobs_csv] + RECIPE,
                           check=True, capture_output=True, text=True)
            blobs, _ = score_tracks.load_blobs(blobs_csv, "ID", True, doc["video"]["width"], doc["video"]["height"])
        m = score_tracks.score(doc, blobs)["measures"]
        self.assertLessEqual(m["off_person"]["value"], 0.5)
        self.assertGreaterEqual(m["found"]["value"], 0.90)


if __name__ == "__main__":
    unittest.main()
