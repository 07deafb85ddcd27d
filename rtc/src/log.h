// The library's log: one level for the whole process, lines on the standard
// output unless the application gave a callback of its own.
#pragma once

#include <rtc/rtc.h>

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
