// The prepare room: each camera frame turned into the picture the plugin thresholds (a background
// subtracted, a blur, a mask, a high-pass and a gain), with its options and their checks.
#pragma once

#include "prepare/background_models.h"     // MedianLearner, AdaptiveModel, largestChannelDifference
#include "prepare/foreground_upsampler.h"  // ForegroundUpsampler: the model's foreground at the frame's size
#include "prepare/preparation.h"           // Preparation: the stage, its state, relearn, its warnings
#include "prepare/prepare_options.h"       // PrepareOptions, the option table, checks, run.json's settings
