// The client's whole online path over loopback: the frame loop connects
// through the real networking layer and data-channel library to a server
// side of the same layer in this process, says hello, joins when the server
// answers, sends its inputs on the fast channel and takes what the server
// sends back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "net/tests/net_test_support.h"

namespace {

const double T0 = 1000.0;  // the client's own clock at start-up

struct ServerMessage {
    int32_t channel;
    std::string bytes;
};

class OnlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        client.start_time = client.frame.now = client.frame.prev_time = T0;
        client.screen_time = client.last_input_time = T0;
        SDL_strlcpy(client.player_name, "Tester", sizeof(client.player_name));
        int ws_port = 0;
        ASSERT_NO_FATAL_FAILURE(start_test_host(&ws_port));
        SDL_snprintf(client.server_url, sizeof(client.server_url), "ws://127.0.0.1:%d/", ws_port);
        // As start-up does: the first attempt is under way.
        ASSERT_TRUE(net_connect(client.server_url));
        client.conn.state = CONN_CONNECTING;
        client.conn.time = T0;
    }
    void TearDown() override {
        net_disconnect();
        net_host_stop();
        NetEvent event;
        while (net_poll(&event)) {}
        while (net_host_poll(&event)) {}
        client = ClientState{};
    }

    // Runs client frames and drains the server's events until `done` holds;
    // the client's clock moves by `step` a frame, the network in real time.
    template <typename Done>
    bool run_until(double step, Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            frame_update(frame_begin(client.frame.now + step));
            NetEvent event;
            while (net_host_poll(&event)) {
                if (event.kind == NET_EVENT_CONNECTED) host_connected = true;
                if (event.kind == NET_EVENT_MESSAGE) {
                    received.push_back({event.channel, std::string(reinterpret_cast<const char*>(event.data),
                                                                   static_cast<size_t>(event.length))});
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    const ServerMessage* first_of_type(uint8_t type) const {
        for (const ServerMessage& m : received) {
            if (!m.bytes.empty() && static_cast<uint8_t>(m.bytes[0]) == type) return &m;
        }
        return nullptr;
    }
    int count_of_type(uint8_t type) const {
        int n = 0;
        for (const ServerMessage& m : received) {
            n += !m.bytes.empty() && static_cast<uint8_t>(m.bytes[0]) == type;
        }
        return n;
    }
    void server_sends(int32_t channel, const std::string& bytes) {
        ASSERT_TRUE(net_host_send(0, channel, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<int32_t>(bytes.size())));
    }

    bool host_connected = false;
    std::vector<ServerMessage> received;
};

TEST_F(OnlineTest, ClientSaysHelloJoinsSendsInputsAndTakesTheServersAnswers) {
    // The client's clock creeps while the link comes up, so that no local
    // match starts meanwhile however slow the handshakes are here.
    ASSERT_TRUE(run_until(0.001, [&] { return first_of_type(0x01) != nullptr; }))
        << "no hello reached the server";
    EXPECT_TRUE(host_connected);
    const ServerMessage* hello = first_of_type(0x01);
    EXPECT_EQ(hello->channel, CHANNEL_RELIABLE);
    ASSERT_EQ(hello->bytes.size(), 18u);
    EXPECT_EQ(hello->bytes[1], 3);
    EXPECT_EQ(hello->bytes.substr(2), std::string("Tester\0\0\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(client.local_running, 0);

    // Not in the match yet: the client is online and, under autoplay, asks to join.
    client.opt_autoplay = 1;
    server_sends(CHANNEL_RELIABLE, std::string("\x40\xff", 2));
    ASSERT_TRUE(run_until(0.001, [&] { return first_of_type(0x03) != nullptr; }))
        << "no join reached the server";
    EXPECT_EQ(client.conn.state, CONN_ONLINE);
    EXPECT_EQ(first_of_type(0x03)->bytes, std::string("\x03", 1));
    EXPECT_EQ(first_of_type(0x03)->channel, CHANNEL_RELIABLE);

    // The server gives it slot 5 and a name; inputs follow on the fast channel.
    server_sends(CHANNEL_RELIABLE, std::string("\x40\x05", 2));
    std::string names("\x43\x01\x05", 3);
    names += std::string("Nanny\0\0\0\0\0\0\0\0\0\0\0", 16);
    server_sends(CHANNEL_FAST, names);
    ASSERT_TRUE(run_until(1.0 / 30.0,
                          [&] {
                              return client.play.own_slot == 5 &&
                                     SDL_strcmp(client.goat_names[5], "Nanny") == 0 &&
                                     count_of_type(0x02) >= 8;
                          }))
        << "own slot " << client.play.own_slot << ", " << count_of_type(0x02) << " inputs";
    for (const ServerMessage& m : received) {
        if (static_cast<uint8_t>(m.bytes[0]) != 0x02) continue;
        EXPECT_EQ(m.channel, CHANNEL_FAST);
        ASSERT_GE(m.bytes.size(), 2u);
        int n = static_cast<uint8_t>(m.bytes[1]);
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 4);
        EXPECT_EQ(m.bytes.size(), 2u + 6u * static_cast<size_t>(n));
    }
}

TEST_F(OnlineTest, ServerClosingTheLinkTakesTheClientOffline) {
    ASSERT_TRUE(run_until(0.001, [&] { return first_of_type(0x01) != nullptr; }));
    server_sends(CHANNEL_RELIABLE, std::string("\x40\x02", 2));
    ASSERT_TRUE(run_until(0.001, [&] { return client.play.own_slot == 2; }));
    net_host_kick(0);
    ASSERT_TRUE(run_until(0.001, [&] { return client.conn.state == CONN_OFFLINE; }));
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_STREQ(client.banner_text, "Connection lost");
}

}  // namespace
