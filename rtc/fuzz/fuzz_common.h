// Shared by the fuzz targets: every log line is formatted (so that the
// parsers' messages, which quote parts of the input, are exercised too)
// and then dropped.
#pragma once

#include "log.h"

#include <cstdlib>

inline void fuzz_discard_log(rtcLogLevel, const char*) {}

inline void fuzz_init_logging() {
    static bool done = false;
    if (!done) {
        log_init(RTC_LOG_VERBOSE, fuzz_discard_log);
        done = true;
    }
}

// A property the codec must keep; a violation is a finding like a crash.
#define FUZZ_REQUIRE(condition) \
    do {                        \
        if (!(condition)) {     \
            abort();            \
        }                       \
    } while (0)
