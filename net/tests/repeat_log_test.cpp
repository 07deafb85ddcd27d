// Warnings a peer can cause again and again: written once, then counted,
// with one summary line at most every REPEAT_SUMMARY_MS.
#include <gtest/gtest.h>

#include <string>

#include "net/repeat_log.h"

namespace {

int lines(const std::string& text) {
    int count = 0;
    for (char c : text) count += c == '\n';
    return count;
}

TEST(RepeatLog, TheFirstIsWrittenTheRestCountedAndSummedUpEveryPeriod) {
    RepeatLog log = {"peer too slow", 0, 0, 0};
    const uint64_t start = 1000000;
    EXPECT_TRUE(repeat_log_take(&log, start));
    testing::internal::CaptureStderr();
    // A flood of 1000 a second for 12 s: no single line, and one summary
    // for each full period.
    int taken = 0;
    for (uint64_t now = start + 1; now < start + 12000; ++now) taken += repeat_log_take(&log, now) ? 1 : 0;
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(lines(written), 2) << written;
    EXPECT_NE(written.find("net: " + std::to_string(REPEAT_SUMMARY_MS) +
                           " more of \"peer too slow\" in the last " + std::to_string(REPEAT_SUMMARY_MS) +
                           " ms\n"),
              std::string::npos)
        << written;

    // The flood stops: the periodic flush writes what is left once its
    // period is over, and nothing while there is nothing to tell.
    testing::internal::CaptureStderr();
    repeat_log_flush(&log, start + 12000);
    repeat_log_flush(&log, start + 2 * REPEAT_SUMMARY_MS - 1);
    std::string early = testing::internal::GetCapturedStderr();
    EXPECT_EQ(early, "");
    testing::internal::CaptureStderr();
    repeat_log_flush(&log, start + 3 * REPEAT_SUMMARY_MS);
    repeat_log_flush(&log, start + 9 * REPEAT_SUMMARY_MS);
    std::string late = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(late), 1) << late;
    EXPECT_NE(late.find("net: 1999 more of \"peer too slow\" in the last 5000 ms\n"), std::string::npos)
        << late;
}

// Another thread's clock reading may stand a little behind the last line's:
// no summary comes of it, and no wrapped span is printed.
TEST(RepeatLog, AnEarlierClockReadingIsNoTimePassed) {
    RepeatLog log = {"x", 0, 0, 0};
    EXPECT_TRUE(repeat_log_take(&log, 5000));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(repeat_log_take(&log, 4999));
    repeat_log_flush(&log, 4000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
