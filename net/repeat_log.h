// Warnings that a peer can cause again and again (a late or displaced link,
// a refused newcomer): the first is written, the later ones are counted and
// summed up in one line at most every REPEAT_SUMMARY_MS, so that no peer can
// fill the disk through the log.
#pragma once

#include <stdint.h>

// A few seconds: a flood of any rate shows as one line per period, and a
// reader still sees within seconds that it goes on.
constexpr uint64_t REPEAT_SUMMARY_MS = 5000;

// One kind of warning; zero-initialised. Used under its owner's lock.
struct RepeatLog {
    const char* what;   // the summary's name for the warning
    uint8_t written;    // the first one has been written
    uint64_t counted;   // occurrences not written since the last line
    uint64_t since_ms;  // the clock at the last line
};

// The layer's monotonic clock in milliseconds: what the counted warnings
// of callers without a clock of their own go by, and the server side's
// clock unless a test puts in its own.
uint64_t net_monotonic_ms();
// True when this occurrence is to be written in full (the first one);
// otherwise it is counted, and a summary line is written when one is due.
bool repeat_log_take(RepeatLog* log, uint64_t now_ms);
// Writes the summary of what was counted when one is due; for a periodic
// caller, so that the last counts of a flood that stopped are not lost.
void repeat_log_flush(RepeatLog* log, uint64_t now_ms);
