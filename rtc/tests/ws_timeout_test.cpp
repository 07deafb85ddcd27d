// Time limits of the WebSocket code, shortened so that each case takes well
// under a second of waiting: connect, upgrade, keep-alive, and the bound on
// messages that wait for a callback.
#include "registry.h"
#include "rtc_test_support.h"
#include "ws.h"

#include <gtest/gtest.h>

namespace {

class WsTimeouts : public ::testing::Test {
protected:
    void SetUp() override {
        rtcInitLogger(RTC_LOG_WARNING, nullptr);
        // The library thread is not running between tests, so these plain
        // writes happen before anything reads them.
        saved = ws_timeouts;
        // Connect and upgrade limits stay long unless a test is about them,
        // so that a loaded machine does not end connections the test needs.
        ws_timeouts.ping_interval_ms = 100;
        ws_timeouts.dead_after_ms = 1000;
        ws_timeouts.close_linger_ms = 300;
    }
    void TearDown() override {
        rtcCleanup();
        ws_timeouts = saved;
    }
    RecorderPool recorders;
    ::WsTimeouts saved{};
};

TEST_F(WsTimeouts, ConnectGivesUpWhenTheUpgradeNeverComes) {
    ws_timeouts.connect_ms = 300;
    uint16_t port = 0;
    int listener = listen_local(&port);  // never accepted
    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(client.order, (std::vector<std::string>{"error", "closed"}));
    EXPECT_NE(client.last_error.find("timed out"), std::string::npos) << client.last_error;
    close(listener);
}

TEST_F(WsTimeouts, ServerDropsAClientThatNeverUpgrades) {
    ws_timeouts.upgrade_ms = 300;
    uint16_t port = 0;
    ASSERT_GT(make_server(echo_on_client, nullptr, &port), 0);
    int silent = raw_connect(port);
    int partial = raw_connect(port);
    ASSERT_TRUE(raw_send(partial, "GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(raw_read_to_end(silent), "");
    EXPECT_EQ(raw_read_to_end(partial), "");
    close(silent);
    close(partial);
}

void quiet_on_client(int, int ws, void* ptr) {
    auto* recorder = static_cast<Recorder*>(ptr);
    recorder_attach(ws, recorder);
}

TEST_F(WsTimeouts, IdleConnectionsStayOpenOnPings) {
    Recorder& server_side = recorders.make();
    uint16_t port = 0;
    ASSERT_GT(make_server(quiet_on_client, &server_side, &port), 0);
    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.opens == 1; }));
    // Twice the dead-peer limit without a single message.
    EXPECT_FALSE(client.wait([&] { return client.closes > 0; }, 2100));
    EXPECT_EQ(server_side.closes, 0);
    ASSERT_EQ(rtcSendMessage(ws, "still open", -1), 0);
    ASSERT_TRUE(server_side.wait([&] { return server_side.messages.size() == 1; }));
}

TEST_F(WsTimeouts, PeerThatNeverAnswersPingsIsDropped) {
    Recorder& server_side = recorders.make();
    uint16_t port = 0;
    ASSERT_GT(make_server(quiet_on_client, &server_side, &port), 0);
    int fd = raw_connect(port);
    ASSERT_TRUE(raw_send(fd, RAW_UPGRADE_REQUEST));
    std::string received = raw_read_to_end(fd);
    close(fd);
    size_t head_end = received.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << received;
    // At least one empty ping before the server gave up.
    EXPECT_EQ(received.compare(head_end + 4, 2, std::string("\x89\x00", 2)), 0);
    ASSERT_TRUE(server_side.wait([&] { return server_side.closes == 1; }));
    EXPECT_NE(server_side.last_error.find("ping"), std::string::npos) << server_side.last_error;
}

void flood_on_client(int, int ws, void*) {
    for (size_t i = 0; i <= REGISTRY_MAX_QUEUED_MESSAGES; i++) rtcSendMessage(ws, "flood", -1);
}

TEST_F(WsTimeouts, MessagesWaitingForACallbackAreBounded) {
    uint16_t port = 0;
    ASSERT_GT(make_server(flood_on_client, nullptr, &port), 0);
    // No message callback: the messages pile up until the bound ends the
    // connection, which is reported all the same.
    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    rtcSetUserPointer(ws, &client);
    rtcSetErrorCallback(ws, recorder_on_error);
    rtcSetClosedCallback(ws, recorder_on_closed);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(client.errors, 1);
    // What was kept is still handed over once asked for, and no more.
    rtcSetMessageCallback(ws, recorder_on_message);
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == REGISTRY_MAX_QUEUED_MESSAGES; }));
    EXPECT_FALSE(client.wait([&] { return client.messages.size() > REGISTRY_MAX_QUEUED_MESSAGES; }, 200));
}

}  // namespace
