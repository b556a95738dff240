// SPDX-License-Identifier: MIT
// The progress line, on standard error and only when that is a terminal:
// scripts and pipes see exactly the console output they always did.
#pragma once

#include <chrono>
#include <cstdint>

using Clock = std::chrono::steady_clock;

struct ProgressLine {
    Clock::time_point start;
    Clock::time_point lastDraw;
    std::int64_t total = 0;
    bool shown = false;
};

// Draws the line for done of line.total bytes, when it is due; tail (a
// count of files, for many) goes at its end.
void drawProgress(ProgressLine& line, std::int64_t done, const char* tail = "");
void eraseProgress(const ProgressLine& line);

// For a signal handler, which ends the process in the middle of a run: erases
// the line if one may be on the terminal, with nothing but write(2).
void eraseProgressFromHandler();
