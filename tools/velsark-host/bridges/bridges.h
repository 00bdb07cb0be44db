// The bridges room: the run loop joined to the libraries that reach outside the process. The live
// side sends TUIO and OSC (live/) and takes changes over its control port; the console (console/)
// shows the run in a browser and takes changes from it. Changes go into the run's one queue.
#pragma once

#include "bridges/live_outputs.h"  // LiveOutputs, ControlPort: --tuio, --osc, --control
#include "bridges/run_console.h"   // RunConsole: --serve
