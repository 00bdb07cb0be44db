// The loop room: the run loop, whose analysis thread makes every call into the plugin, and what it
// works with: the run's clock, the one queue of parameter changes, the interrupts that stop it, and
// the record of each processed frame that it hands to its consumers (the result files, the live
// side, the console).
#pragma once

#include "loop/blob_geometry.h"      // a published blob's centre in pixels, and whether it is a hole
#include "loop/frame_record.h"       // FrameRecord, BlobColumns: what one frame published
#include "loop/host_stages.h"        // HostStages: preparation, selection, tracker, screen; their live settings
#include "loop/interrupts.h"         // InterruptWatch: Ctrl-C and termination requests
#include "loop/parameter_changes.h"  // ParameterChanges: the one queue of changes while running
#include "loop/run_clock.h"          // RunClock: every frame's time on the run's one clock
#include "loop/run_loop.h"           // RunLoop, FrameConsumer, ProcessedFrame
