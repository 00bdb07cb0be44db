// The report room: how velsark-host tells its user what happens. A failure is one line on stderr
// and an exit status (HostError); warnings and notes are lines on stderr; a terminal shows a progress
// line that they never write into. Every other room reports through it.
#pragma once

#include "report/host_error.h"  // HostError, the exit statuses, withReason
#include "report/messages.h"    // warn, note, and the progress line they share stderr with
#include "report/progress.h"    // Progress: frames done and frames per second, on a terminal only
