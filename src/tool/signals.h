// SPDX-License-Identifier: MIT
// What the tool does on the signals that end a process: discard the partly
// written output by the rule every failure follows, then end as killed by the
// signal, so that a shell, make or xargs sees 128 + the signal and stops.
#pragma once

#include <cstddef>
#include <string>

#include "files.h"

// A signal that was ignored when the tool started (nohup, a background job
// of a non-interactive shell) stays ignored, as the user asked. SIGQUIT keeps
// its default and its core dump: it is asked for to debug. SIGXFSZ is
// ignored, so that a file-size limit makes the write fail and the run take
// its own failure path. SIGPIPE is ignored: a message that cannot be written
// is lost, and the run still ends with its own status. A progress line on
// the terminal is erased before a terminating signal ends the process.
void installSignalHandlers();

// From now on SIGINT, SIGTERM and SIGHUP discard this output (called again
// when what must be discarded changes).
void discardOnSignal(const OutputTarget& target);

// The output is complete: from now on a signal ends the run and leaves it.
void keepOutputOnSignal();

// For the failure path, which discards the output itself: a signal that
// arrives after this stays pending and is dropped at exit, with the output
// already gone. Also around the last steps of finishing an output, so that
// a signal there either finds it still to discard or finds it complete.
void blockTerminatingSignals();
// A signal that came while they were blocked is taken now.
void unblockTerminatingSignals();

// The option form's temporaries being written, one slot for each worker
// thread: a terminating signal removes every one that is armed. Reserved
// once, before any thread starts.
void reserveTemporarySlots(std::size_t count);
// createTemporary (files.h), armed from the moment the file exists: a
// signal never finds it unarmed. 0, or the errno.
int createArmedTemporary(std::size_t slot, const std::string& final, TemporaryOutput& out);
void disarmTemporary(std::size_t slot);
