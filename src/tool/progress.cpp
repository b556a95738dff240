// SPDX-License-Identifier: MIT
#include "progress.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

// Wide enough to cover the longest line drawProgress writes.
constexpr int PROGRESS_WIDTH = 48;
// The same erasure as a ready string, for the signal handler.
constexpr char ERASE[] = "\r                                                \r";
static_assert(sizeof ERASE - 1 == PROGRESS_WIDTH + 2);

// Set before a line is first written, so that a signal in the middle of the
// write still erases what got out.
volatile std::sig_atomic_t lineOnScreen = 0;

}  // namespace

void drawProgress(ProgressLine& line, const std::int64_t done, const char* const tail) {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - line.start).count();
    // Runs that end within a second never show it; after that a few redraws a
    // second are enough for the eye and cost nothing.
    if (elapsed < 1.0) return;
    if (line.shown && now - line.lastDraw < std::chrono::milliseconds(250)) return;
    const double rate = static_cast<double>(done) / elapsed;
    const double left = rate > 0 ? static_cast<double>(line.total - done) / rate : 0;
    const auto percent = static_cast<unsigned>(line.total > 0 ? done * 100 / line.total : 100);
    const auto secondsLeft = static_cast<unsigned>(left + 0.5);
    lineOnScreen = 1;
    std::fprintf(stderr, "\r%3u%%  %8.1f MB/s  %u:%02u left%.10s", percent, rate / 1e6, secondsLeft / 60,
                 secondsLeft % 60, tail);
    line.shown = true;
    line.lastDraw = now;
}

void eraseProgress(const ProgressLine& line) {
    if (line.shown) std::fprintf(stderr, "\r%*s\r", PROGRESS_WIDTH, "");
    lineOnScreen = 0;
}

void eraseProgressFromHandler() {
    if (lineOnScreen) (void)!::write(STDERR_FILENO, ERASE, sizeof ERASE - 1);
}
