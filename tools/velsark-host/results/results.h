// The results room: what a run leaves behind. The result files go into a temporary folder that is
// put in place as a whole (ResultsFolder); the manifest names them; the summary on stdout closes the
// run. The writers of the single files (spreads, blobs, frames, tracks) are the room's own.
#pragma once

#include "results/frame_writer.h"    // FramesOutput: the returned frames as a video, PNGs or none
#include "results/manifest.h"        // run.json, written last
#include "results/results_folder.h"  // ResultsFolder: one complete set, put in place at the end
#include "results/run_outputs.h"     // RunOutputs, RunStatistics: the files and the statistics, frame by frame
#include "results/summary.h"         // RunFacts, the summary and its warnings
#include "results/tracks.h"          // Tracks: identifier tracks and tracks.png
