// Lines a peer can cause again and again are written once and then counted,
// and a failure that every retry meets again is a warning only when it is
// news: both on a fake clock.
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Line {
    int level;
    std::string text;
};
std::vector<Line> lines;

void keep_line(rtcLogLevel level, const char* message) { lines.push_back({int(level), message}); }

class LogRepeatTest : public ::testing::Test {
protected:
    void SetUp() override {
        lines.clear();
        log_init(RTC_LOG_WARNING, keep_line);
    }
    void TearDown() override { log_init(RTC_LOG_NONE, nullptr); }
};

// How many occurrences a written line stands for: itself and the ones it
// says were held back.
uint64_t occurrences_in(const std::string& text) {
    size_t at = text.find("(and ");
    unsigned long long held = 0;
    if (at != std::string::npos) {
        EXPECT_EQ(sscanf(text.c_str() + at, "(and %llu more", &held), 1) << text;
    }
    return 1 + held;
}

TEST_F(LogRepeatTest, TheFirstIsWrittenThenOneLineAnIntervalSaysHowManyAndSinceWhen) {
    struct Step {
        uint64_t at_ms;
        const char* written;  // null: only counted
    };
    const uint64_t start = 1000000;
    const Step steps[] = {
        {start, "peer 1 did it"},
        {start + 100, nullptr},
        {start + 2600, nullptr},
        {start + LOG_REPEAT_INTERVAL_MS - 1, nullptr},
        {start + LOG_REPEAT_INTERVAL_MS, "peer 5 did it (and 3 more like it since 4.9 s ago)"},
        {start + LOG_REPEAT_INTERVAL_MS + 1, nullptr},
        // After a quiet spell the count still comes with the next line.
        {start + 60000, "peer 7 did it (and 1 more like it since 54.9 s ago)"},
        {start + 60000 + LOG_REPEAT_INTERVAL_MS, "peer 8 did it"},
    };
    LogRepeat repeat = {};
    int peer = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at_ms - start);
        size_t before = lines.size();
        log_repeated(&repeat, step.at_ms, RTC_LOG_WARNING, "peer %d did it", peer++);
        if (step.written == nullptr) {
            EXPECT_EQ(lines.size(), before);
        } else {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_EQ(lines.back().text, step.written);
            EXPECT_EQ(lines.back().level, RTC_LOG_WARNING);
        }
    }
}

TEST_F(LogRepeatTest, BelowTheLevelNothingIsWrittenOrCounted) {
    LogRepeat repeat = {};
    log_repeated(&repeat, 0, RTC_LOG_INFO, "not at this level");
    EXPECT_TRUE(lines.empty());
    EXPECT_FALSE(repeat.written);
    EXPECT_EQ(repeat.held, 0u);
}

// A peer that causes the line 10 000 times a second for a minute leaves a
// dozen lines, and every occurrence is accounted for.
TEST_F(LogRepeatTest, AMinuteOfTenThousandASecondLeavesADozenLines) {
    LogRepeat repeat = {};
    const uint64_t per_second = 10000;
    const uint64_t total = 60 * per_second;
    for (uint64_t i = 0; i < total; i++) {
        log_repeated(&repeat, 5000 + i * 1000 / per_second, RTC_LOG_WARNING,
                     "UDP: 127.0.0.%d:%d not mapped: the agent already has 8 addresses", int(i % 200),
                     int(1024 + i % 60000));
    }
    // The one still held goes out with the next line.
    log_repeated(&repeat, 5000 + 60000 + LOG_REPEAT_INTERVAL_MS, RTC_LOG_WARNING, "the next one");
    size_t bytes = 0;
    uint64_t accounted = 0;
    for (const Line& line : lines) {
        bytes += line.text.size() + 25;  // and the time and level the default output adds
        accounted += occurrences_in(line.text);
    }
    EXPECT_LE(lines.size(), 60 / (LOG_REPEAT_INTERVAL_MS / 1000) + 2);
    EXPECT_LT(bytes, 100u * 1024);
    EXPECT_EQ(accounted, total + 1);
}

TEST_F(LogRepeatTest, AFailureIsAWarningWhenItStartsOrItsCauseChanges) {
    struct Step {
        const char* subject;
        const char* cause;  // null: the subject works again
        int level;
    };
    const Step steps[] = {
        {"game.example", "Name or service not known", RTC_LOG_WARNING},
        {"game.example", "Name or service not known", RTC_LOG_DEBUG},
        {"game.example", "Name or service not known", RTC_LOG_DEBUG},
        {"other.example", "Name or service not known", RTC_LOG_WARNING},
        {"game.example", "Temporary failure in name resolution", RTC_LOG_WARNING},
        {"game.example", "Temporary failure in name resolution", RTC_LOG_DEBUG},
        {"other.example", "Name or service not known", RTC_LOG_DEBUG},
        {"game.example", nullptr, 0},
        {"game.example", "Temporary failure in name resolution", RTC_LOG_WARNING},
        {"other.example", "Name or service not known", RTC_LOG_DEBUG},
    };
    LogFailures failures = {};
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        if (step.cause == nullptr) {
            log_failure_over(&failures, step.subject);
        } else {
            EXPECT_EQ(log_failure_level(&failures, step.subject, step.cause, RTC_LOG_WARNING), step.level);
        }
    }
}

// More failing subjects than the record holds: the one that failed longest
// ago makes room, so its next failure is news again; the others are not.
TEST_F(LogRepeatTest, TheFailureRecordForgetsTheLeastRecentSubjectFirst) {
    LogFailures failures = {};
    char subject[32];
    for (int i = 0; i < LOG_FAILURE_SUBJECTS; i++) {
        snprintf(subject, sizeof subject, "host%d", i);
        EXPECT_EQ(log_failure_level(&failures, subject, "refused", RTC_LOG_WARNING), RTC_LOG_WARNING);
    }
    EXPECT_EQ(log_failure_level(&failures, "host0", "refused", RTC_LOG_WARNING), RTC_LOG_DEBUG);
    EXPECT_EQ(log_failure_level(&failures, "one more", "refused", RTC_LOG_WARNING), RTC_LOG_WARNING);
    // host1 was the least recent (host0 was just used again).
    EXPECT_EQ(log_failure_level(&failures, "host0", "refused", RTC_LOG_WARNING), RTC_LOG_DEBUG);
    EXPECT_EQ(log_failure_level(&failures, "host2", "refused", RTC_LOG_WARNING), RTC_LOG_DEBUG);
    EXPECT_EQ(log_failure_level(&failures, "host1", "refused", RTC_LOG_WARNING), RTC_LOG_WARNING);
}

}  // namespace
