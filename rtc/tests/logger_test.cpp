// rtcInitLogger: the level filters lines, a callback receives them, and
// without one they go to the standard output.
#include "rtc_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>

namespace {

// The callback appends under this mutex and the test takes it to clear and read, so a line
// delivered from another thread never meets a half-cleared or half-read vector.
std::mutex lines_lock;
std::vector<std::pair<rtcLogLevel, std::string>> lines;

void keep_line(rtcLogLevel level, const char* message) {
    std::lock_guard<std::mutex> guard(lines_lock);
    lines.emplace_back(level, message);
}

// Makes one warning (a refused server configuration) and one info line (a
// server that starts listening).
void make_warning_and_info() {
    rtcWsServerConfiguration tls{};
    tls.enableTls = true;
    EXPECT_EQ(rtcCreateWebSocketServer(&tls, echo_on_client), RTC_ERR_INVALID);
    rtcWsServerConfiguration plain{};
    EXPECT_GT(rtcCreateWebSocketServer(&plain, echo_on_client), 0);
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(lines_lock);
        lines.clear();
    }
    void TearDown() override {
        // Cleanup runs while the test's logger is still in place; the logger is then reset to none
        // so no later test inherits this callback.
        rtcCleanup();
        rtcInitLogger(RTC_LOG_NONE, nullptr);
    }
};

TEST_F(Logger, LevelsFilterWhatTheCallbackGets) {
    struct Case {
        rtcLogLevel level;
        size_t warnings;
        size_t infos;
    };
    // The levels grow more verbose down the table: at RTC_LOG_WARNING the TLS warning arrives but
    // the info line does not, at RTC_LOG_ERROR neither does.
    const Case cases[] = {{RTC_LOG_NONE, 0, 0},
                          {RTC_LOG_ERROR, 0, 0},
                          {RTC_LOG_WARNING, 1, 0},
                          {RTC_LOG_INFO, 1, 1},
                          {RTC_LOG_VERBOSE, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        {
            std::lock_guard<std::mutex> guard(lines_lock);
            lines.clear();
        }
        rtcInitLogger(c.level, keep_line);
        make_warning_and_info();
        std::lock_guard<std::mutex> guard(lines_lock);
        size_t warnings = 0, infos = 0;
        for (const auto& line : lines) {
            // A smaller level value is more severe, so a line above the configured level must
            // never reach the callback.
            EXPECT_LE(line.first, c.level);
            if (line.first == RTC_LOG_WARNING && line.second.find("TLS") != std::string::npos) warnings++;
            if (line.first == RTC_LOG_INFO && line.second.find("listening") != std::string::npos) infos++;
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(infos, c.infos);
    }
}

TEST_F(Logger, WithoutACallbackLinesGoToStandardOutput) {
    int pipe_fds[2];
    // Non-blocking, so the read below fails at once instead of hanging when nothing was written.
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
    // Flushing before and after the redirect keeps earlier output out of the pipe and pushes the
    // warning into it before stdout is restored.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(pipe_fds[1], STDOUT_FILENO);
    rtcInitLogger(RTC_LOG_WARNING, nullptr);
    rtcWsServerConfiguration tls{};
    tls.enableTls = true;
    rtcCreateWebSocketServer(&tls, echo_on_client);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // The write end is closed before reading.
    close(pipe_fds[1]);
    char buffer[1024] = {};
    // One byte is kept back so the buffer stays zero-terminated.
    ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
    close(pipe_fds[0]);
    ASSERT_GT(n, 0);
    std::string text(buffer, static_cast<size_t>(n));
    EXPECT_NE(text.find("WARNING"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
