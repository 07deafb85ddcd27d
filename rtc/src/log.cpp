#include "log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

std::atomic<int> log_level{RTC_LOG_NONE};
std::atomic<rtcLogCallbackFunc> log_callback{nullptr};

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

    rtcLogCallbackFunc callback = log_callback.load();
    if (callback) {
        callback(static_cast<rtcLogLevel>(level), message);
        return;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char line[600];
    int length = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld rtc %-7s %s\n", parts.tm_hour,
                          parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000, log_level_name(level), message);
    if (length < 0) return;
    if (static_cast<size_t>(length) >= sizeof line) length = sizeof line - 1;
    // One write per line keeps lines from different threads whole.
    fwrite(line, 1, static_cast<size_t>(length), stdout);
    fflush(stdout);
}
