// A client that retries a server it can't reach: the first failure, and the
// first after the server was reached again, are warnings; the same failure
// on the next attempts is a debug line.
#include "rtc_test_support.h"

#include <gtest/gtest.h>

namespace {

std::mutex lines_lock;
std::vector<std::pair<int, std::string>> lines;

void keep_line(rtcLogLevel level, const char* message) {
    std::lock_guard<std::mutex> guard(lines_lock);
    lines.emplace_back(int(level), message);
}

class WsFailureLog : public ::testing::Test {
protected:
    RecorderPool pool;
    void SetUp() override { rtcInitLogger(RTC_LOG_DEBUG, keep_line); }
    void TearDown() override {
        rtcCleanup();
        rtcInitLogger(RTC_LOG_NONE, nullptr);
    }

    // One attempt at the URL until it opens or fails; closes it if it opened.
    // Returns the levels of the lines that tell of its failure (with `marker`).
    std::vector<int> attempt(const std::string& url, const std::string& marker, bool* opened) {
        {
            std::lock_guard<std::mutex> guard(lines_lock);
            lines.clear();
        }
        Recorder& recorder = pool.make();
        int ws = rtcCreateWebSocket(url.c_str());
        EXPECT_GT(ws, 0);
        recorder_attach(ws, &recorder);
        EXPECT_TRUE(recorder.wait([&] { return recorder.opens + recorder.errors + recorder.closes > 0; }));
        {
            std::lock_guard<std::mutex> guard(recorder.lock);
            *opened = recorder.opens > 0;
        }
        rtcDeleteWebSocket(ws);
        std::vector<int> levels;
        std::lock_guard<std::mutex> guard(lines_lock);
        for (const auto& line : lines) {
            if (line.second.find(marker) != std::string::npos) levels.push_back(line.first);
        }
        return levels;
    }
};

TEST_F(WsFailureLog, ARetryThatFailsTheSameWayIsADebugLineUntilTheServerIsReachedAgain) {
    uint16_t port = 0;
    int server = make_server(echo_on_client, nullptr, &port);
    ASSERT_GT(server, 0);
    std::string url = local_url(port);
    std::string refused = "cannot connect to 127.0.0.1 port " + std::to_string(port);
    using Levels = std::vector<int>;
    bool opened = false;
    EXPECT_EQ(attempt(url, refused, &opened), Levels{});
    EXPECT_TRUE(opened);
    ASSERT_EQ(rtcDeleteWebSocketServer(server), 0);

    EXPECT_EQ(attempt(url, refused, &opened), Levels{RTC_LOG_WARNING});
    EXPECT_EQ(attempt(url, refused, &opened), Levels{RTC_LOG_DEBUG});
    EXPECT_EQ(attempt(url, refused, &opened), Levels{RTC_LOG_DEBUG});
    EXPECT_FALSE(opened);

    // The server comes back on its port: the next failure is news again.
    rtcWsServerConfiguration config{};
    config.port = port;
    server = rtcCreateWebSocketServer(&config, echo_on_client);
    ASSERT_GT(server, 0) << "port " << port << " was taken meanwhile";
    EXPECT_EQ(attempt(url, refused, &opened), Levels{});
    EXPECT_TRUE(opened);
    ASSERT_EQ(rtcDeleteWebSocketServer(server), 0);
    EXPECT_EQ(attempt(url, refused, &opened), Levels{RTC_LOG_WARNING});
}

}  // namespace
