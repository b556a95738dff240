// SPDX-License-Identifier: MIT
#include "signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#include "progress.h"

namespace {

// The signal handler's copy of the target: filled in before it is armed,
// read only once armed.
OutputTarget signalTarget;
volatile std::sig_atomic_t signalTargetArmed = 0;

constexpr int TERMINATING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The option form's temporaries: a worker thread fills in the path before
// it arms the slot (release), the handler, on any thread, reads it only once
// armed (acquire). Lock-free atomics are safe in a signal handler.
//
// Between creating a temporary and arming its slot, the creating thread has
// the signals blocked and `creating` set: a handler on another thread waits
// for it, so that no temporary exists unarmed.
struct TemporarySlot {
    std::atomic<int> armed{0};
    std::atomic<int> creating{0};
    char path[PATH_MAX] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);
TemporarySlot* temporarySlots = nullptr;
std::size_t temporarySlotCount = 0;

// Discards the output, then ends the process as killed by the same signal,
// so that a shell, make or xargs sees 128 + the signal and stops.
void onTerminatingSignal(const int sig) {
    eraseProgressFromHandler();
    if (signalTargetArmed) discardOutput(signalTarget);
    for (std::size_t i = 0; i < temporarySlotCount; ++i) {
        while (temporarySlots[i].creating.load(std::memory_order_acquire) != 0) {
        }
        if (temporarySlots[i].armed.load(std::memory_order_acquire)) ::unlink(temporarySlots[i].path);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);  // pending: the signal is blocked while its handler runs
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(128 + sig);  // not reached
}

sigset_t terminatingSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : TERMINATING_SIGNALS) sigaddset(&set, sig);
    return set;
}

}  // namespace

// The calling thread's mask: the option form has several threads.
void blockTerminatingSignals() {
    const sigset_t set = terminatingSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblockTerminatingSignals() {
    const sigset_t set = terminatingSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : TERMINATING_SIGNALS) sigaddset(&action.sa_mask, sig);
    for (const int sig : TERMINATING_SIGNALS) {
        struct sigaction previous {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    std::signal(SIGXFSZ, SIG_IGN);
    // The output file is the product, the console is not: a reader of the
    // messages that has gone away (| head) loses the rest of them, and the
    // run goes on to its end and its true status.
    std::signal(SIGPIPE, SIG_IGN);
}

void discardOnSignal(const OutputTarget& target) {
    // Unarmed while it is copied: the handler never reads half a target.
    signalTargetArmed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    signalTarget = target;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    signalTargetArmed = 1;
}

void keepOutputOnSignal() {
    signalTargetArmed = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void reserveTemporarySlots(const std::size_t count) {
    temporarySlots = new TemporarySlot[count];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporarySlotCount = count;
}

int createArmedTemporary(const std::size_t slot, const std::string& final, TemporaryOutput& out) {
    TemporarySlot& s = temporarySlots[slot];
    blockTerminatingSignals();
    s.armed.store(0, std::memory_order_release);
    s.creating.store(1, std::memory_order_release);
    const int error = createTemporary(final, out);
    if (error == 0) {
        std::strncpy(s.path, out.temporary.c_str(), sizeof s.path - 1);
        s.armed.store(1, std::memory_order_release);
    }
    s.creating.store(0, std::memory_order_release);
    unblockTerminatingSignals();
    return error;
}

void disarmTemporary(const std::size_t slot) { temporarySlots[slot].armed.store(0, std::memory_order_release); }
