// The counted warnings of repeat_log.h.
#include "net/repeat_log.h"

#include <stdio.h>
#include <time.h>

uint64_t net_monotonic_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

static void write_summary(RepeatLog* log, uint64_t now_ms) {
    fprintf(stderr, "net: %llu more of \"%s\" in the last %llu ms\n",
            static_cast<unsigned long long>(log->counted), log->what,
            static_cast<unsigned long long>(now_ms - log->since_ms));
    log->counted = 0;
    log->since_ms = now_ms;
}

// A clock that another thread read a moment earlier may stand behind the
// last line's: that is no time passed rather than a wrapped one.
static bool summary_due(const RepeatLog* log, uint64_t now_ms) {
    return log->counted > 0 && now_ms > log->since_ms && now_ms - log->since_ms >= REPEAT_SUMMARY_MS;
}

bool repeat_log_take(RepeatLog* log, uint64_t now_ms) {
    if (!log->written) {
        log->written = 1;
        log->since_ms = now_ms;
        return true;
    }
    log->counted += 1;
    if (summary_due(log, now_ms)) write_summary(log, now_ms);
    return false;
}

void repeat_log_flush(RepeatLog* log, uint64_t now_ms) {
    if (summary_due(log, now_ms)) write_summary(log, now_ms);
}
