// The library's log: one level for the whole process, lines on the standard
// output unless the application gave a callback of its own.
#pragma once

#include <rtc/rtc.h>

#include <cstdint>

// Sets the level (clamped to 0..6) and the optional callback.
void log_init(int level, rtcLogCallbackFunc callback);

// True when lines of this level are written; lets callers skip formatting.
bool log_enabled(int level);

// printf-style; the line ends without a newline in format.
void log_write(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define LOG_ERROR(...) log_write(RTC_LOG_ERROR, __VA_ARGS__)
#define LOG_WARNING(...) log_write(RTC_LOG_WARNING, __VA_ARGS__)
#define LOG_INFO(...) log_write(RTC_LOG_INFO, __VA_ARGS__)
#define LOG_DEBUG(...) log_write(RTC_LOG_DEBUG, __VA_ARGS__)
#define LOG_VERBOSE(...) log_write(RTC_LOG_VERBOSE, __VA_ARGS__)

// The monotonic clock the counted lines below go by, in milliseconds.
uint64_t log_now_ms();

// A line a peer can cause as often as it likes (one per datagram, per
// connection, per channel it opens) would let it fill the disk. The first
// one is written; after that at most one line per LOG_REPEAT_INTERVAL_MS,
// and that line says how many were held back since the last one written
// and over how long. Occurrences that come while nothing else is due are
// only counted, so a flood costs a compare and an increment each. One
// record per call site (LOG_WARNING_COUNTED keeps it in a static); the
// records are guarded inside log.cpp, so any thread may use them.
constexpr uint64_t LOG_REPEAT_INTERVAL_MS = 5000;

struct LogRepeat {
    bool written;            // a line has gone out
    uint64_t written_ms;     // when the last one went out
    uint64_t held;           // occurrences since then that wrote nothing
    uint64_t first_held_ms;  // the first of those
};

// One occurrence at now_ms; formats only when a line goes out.
void log_repeated(LogRepeat* repeat, uint64_t now_ms, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define LOG_COUNTED(level, ...)                                                \
    do {                                                                       \
        if (log_enabled(level)) {                                              \
            static LogRepeat log_repeat_site_;                                 \
            log_repeated(&log_repeat_site_, log_now_ms(), level, __VA_ARGS__); \
        }                                                                      \
    } while (0)
#define LOG_WARNING_COUNTED(...) LOG_COUNTED(RTC_LOG_WARNING, __VA_ARGS__)
#define LOG_INFO_COUNTED(...) LOG_COUNTED(RTC_LOG_INFO, __VA_ARGS__)

// A failure that each retry meets again (a host name that does not
// resolve, a server that refuses): worth a warning when it starts or its
// cause changes, not on every attempt. The record remembers the last cause
// of a few subjects (host names, "host:port"); fixed-size, the least
// recently failed subject makes room.
constexpr int LOG_FAILURE_SUBJECTS = 8;

struct LogFailures {
    uint64_t subject[LOG_FAILURE_SUBJECTS];  // hashes; 0 = free entry
    uint64_t cause[LOG_FAILURE_SUBJECTS];
    uint64_t used[LOG_FAILURE_SUBJECTS];  // order of last use, for eviction
    uint64_t uses;
};

// The level to log this failure at: `level` when the subject had no
// failure remembered or a different cause, RTC_LOG_DEBUG when it is the
// same again. Remembers the cause either way.
int log_failure_level(LogFailures* failures, const char* subject, const char* cause, int level);
// The subject works again: its next failure is news.
void log_failure_over(LogFailures* failures, const char* subject);
