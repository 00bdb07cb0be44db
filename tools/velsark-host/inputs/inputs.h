// The inputs room: where a run's frames come from and how the analysis thread gets them. A source
// reads a video file, images, a camera, a stream or the built-in scene; the feed hands its frames to
// the run loop in line or in real time; the decoders' own messages are kept off the terminal.
#pragma once

#include "inputs/decoder_messages.h"  // DecoderMessages: FFmpeg's and the image decoders' lines, counted
#include "inputs/frame_feed.h"        // FrameFeed: frames in line, or the newest in real time; --loop
#include "inputs/frame_source.h"      // FrameSource, openFrameSource: what --input names
#include "inputs/scene.h"             // the built-in scene
#include "inputs/walkers_scene.h"     // the walkers scene: a camera view with known truth
