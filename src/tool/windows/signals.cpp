// SPDX-License-Identifier: MIT
// The signals that end a process, on Windows: Ctrl+C, Ctrl+Break and
// closing the console window arrive as console control events, each on a
// thread of its own that Windows starts (SetConsoleCtrlHandler). The
// handler discards the partial output by the same rule as every failure,
// then ends the process with Windows' own status for it,
// STATUS_CONTROL_C_EXIT (0xC000013A, -1073741510), which cmd and
// PowerShell know as an interrupted program; there is no 128 + signal.
//
// Blocking the signals is a lock the handler waits for: a run finishing its
// output, or the failure path discarding it, holds the handler off, and a
// handler that waits for a failure path never runs (the process ends with
// the run's own status, its output already gone). It is a count, since the
// option form's threads block it each for itself.
//
// The option form's temporaries need nothing here: each is marked for
// deletion from the moment it exists, and ending the process closes its
// handle (files.cpp).
#include "../signals.h"

#include "../progress.h"
#include "wide.h"

namespace {

constexpr UINT INTERRUPTED_STATUS = 0xC000013A;

SRWLOCK lock = SRWLOCK_INIT;
CONDITION_VARIABLE unblocked = CONDITION_VARIABLE_INIT;
unsigned blocked = 0;
OutputTarget target;
bool armed = false;

BOOL WINAPI onControl(const DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT: break;
        default: return FALSE;  // logoff and shutdown reach services only
    }
    AcquireSRWLockExclusive(&lock);
    while (blocked != 0) SleepConditionVariableSRW(&unblocked, &lock, INFINITE, 0);
    eraseProgressFromHandler();
    if (armed) discardOutput(target);
    ExitProcess(INTERRUPTED_STATUS);
}

}  // namespace

void installSignalHandlers() { SetConsoleCtrlHandler(onControl, TRUE); }

void discardOnSignal(const OutputTarget& t) {
    AcquireSRWLockExclusive(&lock);
    target = t;
    armed = true;
    ReleaseSRWLockExclusive(&lock);
}

void keepOutputOnSignal() {
    AcquireSRWLockExclusive(&lock);
    armed = false;
    ReleaseSRWLockExclusive(&lock);
}

void blockTerminatingSignals() {
    AcquireSRWLockExclusive(&lock);
    ++blocked;
    ReleaseSRWLockExclusive(&lock);
}

void unblockTerminatingSignals() {
    AcquireSRWLockExclusive(&lock);
    if (blocked > 0) --blocked;
    ReleaseSRWLockExclusive(&lock);
    WakeAllConditionVariable(&unblocked);
}

void reserveTemporarySlots(std::size_t) {}

int createArmedTemporary(std::size_t, const std::string& final, TemporaryOutput& out) {
    return createTemporary(final, out);
}

void disarmTemporary(std::size_t) {}
