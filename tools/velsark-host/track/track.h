// The track room: what happens to the plugin's blobs before the host hands them on live. Selection
// by area and holes, a tracker that gives each object one identity while it stays in view (gated
// optimal assignment, constant-velocity prediction, persistence, confirmation, One Euro smoothing),
// and the calibration from camera to screen. Standard library and OpenCV's core alone.
#pragma once

#include "track/assignment.h"     // assignWithinGate, GatedAssignment: optimal matching within a gate
#include "track/one_euro.h"       // OneEuroFilter: speed-adaptive smoothing of a point
#include "track/screen_map.h"     // ScreenCorners, ScreenMap: frame pixels to screen coordinates
#include "track/selection.h"      // SelectionSettings, isSelected: the per-blob verdict
#include "track/track_options.h"  // the options' table, their parsing, the run.json settings
#include "track/track_stage.h"    // TrackStage: selection, tracker and screen for one run
#include "track/tracker.h"        // Tracker: identities across frames
