// Time limits of the WebSocket code, shortened so that each case takes well
// under a second of waiting: connect, upgrade, keep-alive, and the bound on
// messages that wait for a callback.
#include "registry.h"
#include "rtc_test_support.h"
#include "tests/connect_from.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <fcntl.h>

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

// Whether the server has hung up on fd (it never sends a pending socket
// anything), waiting at most timeout_ms.
bool hung_up(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Waits until the server holds exactly `count` connections waiting for
// their upgrade; false on any other count at the time-out.
bool wait_for_pending(int server, size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        size_t pending = 0;
        {
            std::lock_guard<std::mutex> guard(rtc_lock);
            Object* object = registry_find_kind(server, OBJECT_WS_SERVER);
            if (object) pending = ws_server_pending_count(static_cast<WsServer*>(object->impl));
        }
        if (pending == count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// How many of the server's pending connections have begun their request.
size_t pending_heard(int server) {
    std::lock_guard<std::mutex> guard(rtc_lock);
    Object* object = registry_find_kind(server, OBJECT_WS_SERVER);
    return object ? ws_server_pending_heard(static_cast<WsServer*>(object->impl)) : 0;
}

// A loopback address of its own for the i-th of many hosts (127/8 is all
// loopback).
std::string host_address(int block, int i) {
    return "127.0." + std::to_string(block + i / 250) + "." + std::to_string(1 + i % 250);
}

void echo_and_record_on_client(int server, int ws, void* ptr) {
    echo_on_client(server, ws, ptr);
    recorder_on_client(server, ws, ptr);
}

// Every pending place held by one address that never sends its upgrade:
// a newcomer from that address is refused at once, one from another takes
// the place of the first of them and opens, and the rest stay.
// Every address holds one place (a flood from rotating addresses): the
// oldest that has sent nothing goes first, so a player far away, whose
// request has begun to come in, keeps its place however many newcomers
// arrive, while the others give way in the order they came.
TEST_F(WsTimeouts, APendingUpgradeThatHasBegunItsRequestKeepsItsPlace) {
    Recorder& server_side = recorders.make();
    uint16_t port = 0;
    int server = make_server(echo_and_record_on_client, &server_side, &port);
    ASSERT_GT(server, 0);
    int far = connect_from("127.0.1.1", port);
    ASSERT_GE(far, 0);
    ASSERT_TRUE(raw_send(far, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (pending_heard(server) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pending_heard(server), 1u);
    std::vector<int> silent;
    for (int i = 0; i + 1 < WS_MAX_PENDING_UPGRADES; i++) {
        silent.push_back(connect_from(host_address(2, i).c_str(), port));
        ASSERT_GE(silent.back(), 0);
        ASSERT_TRUE(wait_for_pending(server, static_cast<size_t>(i + 2)));
    }
    // As many newcomers again, each from an address of its own: each takes
    // the place of the oldest silent one.
    std::vector<int> newcomers;
    for (int i = 0; i < WS_MAX_PENDING_UPGRADES; i++) {
        newcomers.push_back(connect_from(host_address(10, i).c_str(), port));
        ASSERT_GE(newcomers.back(), 0);
        int victim = i < static_cast<int>(silent.size()) ? silent[static_cast<size_t>(i)] : newcomers.front();
        ASSERT_TRUE(hung_up(victim, 15000)) << i;
        if (i < static_cast<int>(silent.size())) close(victim);
    }
    EXPECT_FALSE(hung_up(far, 0));
    EXPECT_TRUE(wait_for_pending(server, WS_MAX_PENDING_UPGRADES));
    ASSERT_TRUE(raw_send(far,
                         "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
    ASSERT_TRUE(server_side.wait([&] { return server_side.clients.size() == 1; }));
    EXPECT_NE(raw_read_some(far).find("HTTP/1.1 101"), std::string::npos);
    for (int fd : newcomers) close(fd);
    close(far);
}

TEST_F(WsTimeouts, FullPendingTableMakesRoomFromTheAddressHoldingTheMost) {
    Recorder& server_side = recorders.make();
    uint16_t port = 0;
    int server = make_server(echo_and_record_on_client, &server_side, &port);
    ASSERT_GT(server, 0);
    std::vector<int> hoarders;
    for (int i = 0; i < WS_MAX_PENDING_UPGRADES; i++) {
        int fd = connect_from("127.0.0.2", port);
        ASSERT_GE(fd, 0);
        hoarders.push_back(fd);
        // Accepted in this order, so that the first is the oldest.
        ASSERT_TRUE(wait_for_pending(server, static_cast<size_t>(i + 1)));
    }

    int same = connect_from("127.0.0.2", port);
    ASSERT_GE(same, 0);
    EXPECT_EQ(raw_read_to_end(same), "") << "the newcomer from the same address is refused";
    close(same);
    EXPECT_TRUE(wait_for_pending(server, WS_MAX_PENDING_UPGRADES));
    EXPECT_FALSE(hung_up(hoarders[0], 0));

    Recorder& client = recorders.make();
    int ws = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(ws, &client);
    ASSERT_TRUE(client.wait([&] { return client.opens == 1 || client.closes > 0; }));
    EXPECT_EQ(client.opens, 1);
    EXPECT_TRUE(hung_up(hoarders[0], 15000)) << "the oldest made room";
    for (size_t i = 1; i < hoarders.size(); i++) EXPECT_FALSE(hung_up(hoarders[i], 0)) << i;
    EXPECT_TRUE(wait_for_pending(server, WS_MAX_PENDING_UPGRADES - 1));

    // Each end names the other's address.
    char address[64] = "";
    int length = rtcGetWebSocketRemoteAddress(ws, address, sizeof address);
    EXPECT_EQ(length, static_cast<int>(strlen(address)) + 1);
    EXPECT_EQ(std::string(address), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(server_side.wait([&] { return server_side.clients.size() == 1; }));
    int accepted = server_side.clients[0];
    ASSERT_GT(rtcGetWebSocketRemoteAddress(accepted, address, sizeof address), 0);
    EXPECT_EQ(std::string(address).rfind("127.0.0.1:", 0), 0u) << address;
    EXPECT_EQ(rtcGetWebSocketRemoteAddress(accepted, address, 10), RTC_ERR_TOO_SMALL);
    EXPECT_EQ(rtcGetWebSocketRemoteAddress(server, address, sizeof address), RTC_ERR_INVALID);
    for (int fd : hoarders) close(fd);
}

// The upgrade deadline runs from the accept: bytes trickling in do not put
// it off.
TEST_F(WsTimeouts, TrickledBytesDoNotPutOffTheUpgradeDeadline) {
    ws_timeouts.upgrade_ms = 300;
    uint16_t port = 0;
    ASSERT_GT(make_server(echo_on_client, nullptr, &port), 0);
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    const std::string request = RAW_UPGRADE_REQUEST;
    bool dropped = false;
    // One byte every 50 ms would take over 8 s for the whole request.
    for (size_t i = 0; i < request.size() - 1 && !dropped; i++) {
        send(fd, &request[i], 1, MSG_NOSIGNAL);
        dropped = hung_up(fd, 50);
    }
    EXPECT_TRUE(dropped);
    close(fd);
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

// A peer of the server that pings and never reads is dropped at the
// server's own, smaller output limit.
TEST_F(WsTimeouts, ServerConnectionThatNeverReadsEndsAtTheServerOutputLimit) {
    Recorder& server_side = recorders.make();
    uint16_t port = 0;
    ASSERT_GT(make_server(quiet_on_client, &server_side, &port), 0);
    int fd = raw_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(raw_send(fd, RAW_UPGRADE_REQUEST));
    // Masked pings with the largest control payload, sent without reading.
    std::string ping = std::string("\x89\xFD\x00\x00\x00\x00", 6) + std::string(125, 'p');
    std::string burst;
    for (int i = 0; i < 512; i++) burst += ping;
    ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t sent = 0;
    auto closed = [&] {
        std::lock_guard<std::mutex> guard(server_side.lock);
        return server_side.closes > 0;
    };
    while (!closed() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        size_t at = sent % burst.size();
        ssize_t n = send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    }
    ASSERT_TRUE(server_side.wait([&] { return server_side.closes == 1; }));
    std::lock_guard<std::mutex> guard(server_side.lock);
    EXPECT_NE(server_side.last_error.find("over " + std::to_string(WS_SERVER_MAX_PENDING_OUTPUT) + " bytes"),
              std::string::npos)
        << server_side.last_error;
    close(fd);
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
