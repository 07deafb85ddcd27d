/*
 * Writes the library's log lines, either through the callback set by log_init or to stdout with a
 * UTC time of day, and keeps records that damp repeats. log_repeated counts the calls of one call
 * site that come within LOG_REPEAT_INTERVAL_MS of its last written line, and adds that count to
 * the next line it writes. log_failure_level lowers a failure to DEBUG when a subject fails again
 * with the cause already recorded for it, and log_failure_over forgets the subject. The level and
 * callback are atomics; the caller-owned repeat and failure records share one mutex.
 */
#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Starts at NONE, so nothing is written until log_init raises it; log_enabled reads it relaxed on
// every call.
std::atomic<int> log_level{RTC_LOG_NONE};
std::atomic<rtcLogCallbackFunc> log_callback{nullptr};
// Guards every LogRepeat and LogFailures record: they are statics shared
// by whichever threads reach their call sites.
std::mutex log_records_lock;

const char* log_level_name(int level) {
    switch (level) {
    case RTC_LOG_FATAL: return "FATAL";
    case RTC_LOG_ERROR: return "ERROR";
    case RTC_LOG_WARNING: return "WARNING";
    case RTC_LOG_INFO: return "INFO";
    case RTC_LOG_DEBUG: return "DEBUG";
    default: return "VERBOSE";
    }
}

// A callback set through log_init takes the bare message and its level; only without one is the
// line timed and formatted here.
void emit(int level, const char* message) {
    rtcLogCallbackFunc callback = log_callback.load();
    if (callback) {
        callback(static_cast<rtcLogLevel>(level), message);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char line[700];
    int length = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld rtc %-7s %s\n", parts.tm_hour,
                          parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, log_level_name(level), message);
    if (length < 0) return;
    // snprintf returns the length it wanted, so a line longer than the buffer is written only up
    // to the buffer's end and loses its newline.
    if (static_cast<size_t>(length) >= sizeof line) length = sizeof line - 1;
    // One write per line keeps lines from different threads whole.
    fwrite(line, 1, static_cast<size_t>(length), stdout);
    fflush(stdout);
}

// FNV-1a: the failure records keep hashes, not copies of the names.
uint64_t text_hash(const char* text) {
    uint64_t hash = 14695981039346656037ull;
    for (const char* c = text; *c != '\0'; c++) {
        hash = (hash ^ static_cast<uint8_t>(*c)) * 1099511628211ull;
    }
    // Zero marks a free slot in the failure records (log_failure_over clears subjects to 0), so a
    // hash that comes out as 0 is moved to 1.
    return hash == 0 ? 1 : hash;
}

int failure_entry(const LogFailures* failures, uint64_t subject) {
    for (int i = 0; i < LOG_FAILURE_SUBJECTS; i++) {
        if (failures->subject[i] == subject) return i;
    }
    return -1;
}

}  // namespace

void log_init(int level, rtcLogCallbackFunc callback) {
    if (level < RTC_LOG_NONE) level = RTC_LOG_NONE;
    if (level > RTC_LOG_VERBOSE) level = RTC_LOG_VERBOSE;
    log_callback.store(callback);
    log_level.store(level);
}

bool log_enabled(int level) {
    return level != RTC_LOG_NONE && level <= log_level.load(std::memory_order_relaxed);
}

void log_write(int level, const char* format, ...) {
    if (!log_enabled(level)) return;
    char message[512];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    emit(level, message);
}

uint64_t log_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void log_repeated(LogRepeat* repeat, uint64_t now_ms, int level, const char* format, ...) {
    if (!log_enabled(level)) return;
    uint64_t held = 0;
    uint64_t first_held_ms = 0;
    {
        std::lock_guard<std::mutex> guard(log_records_lock);
        // Within the interval the call is only counted, and first_held_ms marks the start of the
        // held run. Example: a line written at 1000 ms, then calls at 1200 and 1500 are held (held
        // 2, first held at 1200); the next call after the interval writes its own message plus
        // "(and 2 more like it since ...)".
        if (repeat->written && now_ms - repeat->written_ms < LOG_REPEAT_INTERVAL_MS) {
            if (repeat->held == 0) repeat->first_held_ms = now_ms;
            repeat->held++;
            return;
        }
        held = repeat->held;
        first_held_ms = repeat->first_held_ms;
        repeat->written = true;
        repeat->written_ms = now_ms;
        repeat->held = 0;
    }
    char message[600];
    va_list args;
    va_start(args, format);
    // The message is cut to 511 characters so that room remains in the 600-byte buffer for the
    // held-count note.
    int length = vsnprintf(message, 512, format, args);
    va_end(args);
    if (length < 0) return;
    if (length > 511) length = 511;
    if (held > 0) {
        uint64_t span_ms = now_ms - first_held_ms;
        snprintf(message + length, sizeof message - static_cast<size_t>(length),
                 " (and %llu more like it since %llu.%llu s ago)", static_cast<unsigned long long>(held),
                 static_cast<unsigned long long>(span_ms / 1000),
                 static_cast<unsigned long long>(span_ms % 1000 / 100));
    }
    emit(level, message);
}

// An unknown subject takes the slot with the lowest used counter, so a cleared slot (used 0) is
// taken before any live one, and otherwise the least recently used. Example: "dns" failing with
// "timeout" logs at level, again with "timeout" at DEBUG, then with "refused" at level.
int log_failure_level(LogFailures* failures, const char* subject, const char* cause, int level) {
    uint64_t subject_hash = text_hash(subject);
    uint64_t cause_hash = text_hash(cause);
    std::lock_guard<std::mutex> guard(log_records_lock);
    int entry = failure_entry(failures, subject_hash);
    bool news = entry < 0 || failures->cause[entry] != cause_hash;
    if (entry < 0) {
        entry = 0;
        for (int i = 1; i < LOG_FAILURE_SUBJECTS; i++) {
            if (failures->used[i] < failures->used[entry]) entry = i;
        }
    }
    failures->subject[entry] = subject_hash;
    failures->cause[entry] = cause_hash;
    failures->used[entry] = ++failures->uses;
    return news ? level : RTC_LOG_DEBUG;
}

// After this, the subject's next failure logs at full level even with the same cause.
void log_failure_over(LogFailures* failures, const char* subject) {
    uint64_t subject_hash = text_hash(subject);
    std::lock_guard<std::mutex> guard(log_records_lock);
    int entry = failure_entry(failures, subject_hash);
    if (entry >= 0) {
        failures->subject[entry] = 0;
        failures->used[entry] = 0;
    }
}
