// Helpers for the peer-connection tests: one lock and condition that every
// callback's records share, the records of a data channel, and one side of
// ours whose signaling texts travel on a WebSocket the way the game sends
// them ("offer\n<sdp>", "answer\n<sdp>", "candidate <mid>\n<line>").
#pragma once

#include <rtc/rtc.h>

#include "rtc_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// How long wait_for waits unless told; each test file defines it.
extern const int kDefaultWaitMs;

inline std::mutex g_lock;
inline std::condition_variable g_changed;

template <typename Predicate>
bool wait_for(Predicate predicate, int timeout_ms = kDefaultWaitMs) {
    std::unique_lock<std::mutex> guard(g_lock);
    return g_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), predicate);
}

// One data channel as one side sees it.
struct ChannelRecord {
    int dc = -1;
    std::string label;
    bool echo = false;
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<bool, std::string>> messages;  // (text, bytes)
};

// A new record of one side of a link, kept in sides until the test's end.
template <typename Side>
Side* add_side_record(std::deque<Side>& sides, bool server) {
    std::lock_guard<std::mutex> guard(g_lock);
    sides.emplace_back();
    sides.back().server = server;
    return &sides.back();
}

// A new record of side's channel dc, kept in channels until the test's end;
// the server's channels echo. finish fills in the rest under the lock.
template <typename Channel, typename Side, typename Finish>
Channel* add_channel_record(std::deque<Channel>& channels, Side* side, int dc, const char* label,
                            Finish finish) {
    std::lock_guard<std::mutex> guard(g_lock);
    channels.emplace_back();
    Channel* channel = &channels.back();
    channel->side = side;
    channel->dc = dc;
    channel->label = label;
    channel->echo = side->server;
    finish(channel);
    g_changed.notify_all();
    return channel;
}

// Forgets a test's side and channel records once the library has stopped.
template <typename Side, typename Channel>
void clear_records(std::deque<Side>& sides, std::deque<Channel>& channels) {
    std::lock_guard<std::mutex> guard(g_lock);
    sides.clear();
    channels.clear();
}

// A server's configuration with every connection on one UDP port.
inline rtcConfiguration shared_port_config(uint16_t port) {
    rtcConfiguration config{};
    config.enableIceUdpMux = true;
    config.portRangeBegin = port;
    config.portRangeEnd = port;
    return config;
}

// The game's "fast" channel: unordered, never sent again.
inline int create_fast_channel(int pc) {
    rtcDataChannelInit init{};
    init.reliability.unordered = true;
    init.reliability.unreliable = true;
    return rtcCreateDataChannelEx(pc, "fast", &init);
}

// The bytes both ends of an echo test send and expect back.
inline std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131 + seed + (i >> 8)) & 0xff);
    return bytes;
}

// ---- One side of ours on a signaling WebSocket -----------------------------

// A signaling WebSocket and the peer connection it drives; the server side
// echoes every message on its channels.
struct SignalingLink {
    int ws = -1;
    int pc = -1;
    bool server = false;
    rtcConfiguration config{};
    std::vector<int> states;
    std::deque<ChannelRecord> channels;
};

inline void link_on_channel_open(int, void* ptr) {
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<ChannelRecord*>(ptr)->opens++;
    g_changed.notify_all();
}

inline void link_on_channel_closed(int, void* ptr) {
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<ChannelRecord*>(ptr)->closes++;
    g_changed.notify_all();
}

inline void link_on_channel_message(int dc, const char* message, int size, void* ptr) {
    auto* channel = static_cast<ChannelRecord*>(ptr);
    bool text = size < 0;
    size_t length = text ? static_cast<size_t>(-size - 1) : static_cast<size_t>(size);
    bool echo;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        channel->messages.emplace_back(text, std::string(message, length));
        echo = channel->echo;
        g_changed.notify_all();
    }
    if (echo) {
        EXPECT_EQ(rtcSendMessage(dc, message, size), 0);
    }
}

inline ChannelRecord* link_add_channel(SignalingLink* link, int dc, const char* label) {
    ChannelRecord* channel;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        link->channels.emplace_back();
        channel = &link->channels.back();
        channel->dc = dc;
        channel->label = label;
        channel->echo = link->server;
    }
    rtcSetUserPointer(dc, channel);
    EXPECT_EQ(rtcSetOpenCallback(dc, link_on_channel_open), 0);
    EXPECT_EQ(rtcSetClosedCallback(dc, link_on_channel_closed), 0);
    EXPECT_EQ(rtcSetMessageCallback(dc, link_on_channel_message), 0);
    return channel;
}

inline void link_on_data_channel(int, int dc, void* ptr) {
    char label[16] = {};
    EXPECT_GT(rtcGetDataChannelLabel(dc, label, sizeof label), 0);
    link_add_channel(static_cast<SignalingLink*>(ptr), dc, label);
}

inline void link_on_state(int, rtcState state, void* ptr) {
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<SignalingLink*>(ptr)->states.push_back(state);
    g_changed.notify_all();
}

// Links whose peer went away (under g_lock), for a server that runs many
// clients one after another to delete before they fill its shared port.
inline std::vector<SignalingLink*> g_finished_links;

// link_on_state, and a link that ends is kept for link_reap_finished.
inline void link_on_state_keep_finished(int pc, rtcState state, void* ptr) {
    link_on_state(pc, state, ptr);
    if (state == RTC_DISCONNECTED || state == RTC_FAILED || state == RTC_CLOSED) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_finished_links.push_back(static_cast<SignalingLink*>(ptr));
    }
}

// Deletes the peer connection and WebSocket of every link that ended.
inline void link_reap_finished() {
    std::vector<SignalingLink*> done;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        done.swap(g_finished_links);
    }
    for (SignalingLink* link : done) {
        if (link->pc > 0) rtcDeletePeerConnection(link->pc);
        if (link->ws > 0) rtcDeleteWebSocket(link->ws);
        link->pc = -1;
        link->ws = -1;
    }
}

inline void link_on_description(int, const char* sdp, const char* type, void* ptr) {
    std::string text = std::string(type) + "\n" + sdp;
    EXPECT_EQ(rtcSendMessage(static_cast<SignalingLink*>(ptr)->ws, text.c_str(), -1), 0);
}

// Only loopback candidates are passed on, so that the tests stay on
// 127.0.0.1.
inline void link_on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    if (!strstr(candidate, " 127.0.0.1 ")) return;
    std::string text = std::string("candidate ") + mid + "\n" + candidate;
    EXPECT_EQ(rtcSendMessage(static_cast<SignalingLink*>(ptr)->ws, text.c_str(), -1), 0);
}

// The link's peer connection, made from its configuration.
inline void link_make_pc(SignalingLink* link) {
    link->pc = rtcCreatePeerConnection(&link->config);
    ASSERT_GT(link->pc, 0);
    rtcSetUserPointer(link->pc, link);
    rtcSetLocalDescriptionCallback(link->pc, link_on_description);
    rtcSetLocalCandidateCallback(link->pc, link_on_candidate);
    rtcSetStateChangeCallback(link->pc, link_on_state);
    rtcSetDataChannelCallback(link->pc, link_on_data_channel);
}

// Applies one signaling text: the server's connection is made when the offer
// arrives. A remote candidate is added only when accept (if any) takes it.
inline void link_apply_signal(SignalingLink* link, const std::string& text,
                              bool (*accept)(const std::string& candidate) = nullptr) {
    size_t newline = text.find('\n');
    if (newline == std::string::npos) return;
    std::string body = text.substr(newline + 1);
    if (text.rfind("offer\n", 0) == 0 && link->server && link->pc < 0) {
        link_make_pc(link);
        EXPECT_EQ(rtcSetRemoteDescription(link->pc, body.c_str(), "offer"), 0);
    } else if (text.rfind("answer\n", 0) == 0 && !link->server) {
        EXPECT_EQ(rtcSetRemoteDescription(link->pc, body.c_str(), "answer"), 0);
    } else if (text.rfind("candidate ", 0) == 0 && link->pc > 0) {
        char mid[32] = "0";
        sscanf(text.c_str() + 10, "%31s", mid);
        if (accept && !accept(body)) return;
        EXPECT_EQ(rtcAddRemoteCandidate(link->pc, body.c_str(), mid), 0) << body;
    }
}

// The game client's two channels, "reliable" and "fast", on the link's
// connection.
inline void link_open_game_channels(SignalingLink* link) {
    int reliable = rtcCreateDataChannel(link->pc, "reliable");
    ASSERT_GT(reliable, 0);
    int fast = create_fast_channel(link->pc);
    ASSERT_GT(fast, 0);
    link_add_channel(link, reliable, "reliable");
    link_add_channel(link, fast, "fast");
}

// The game's signaling callbacks on a WebSocket whose user pointer is its
// link, as both its client and its server side read them: "ping" is answered
// with "pong", every other text applied to the link.
inline void link_on_game_signaling(int ws, const char* message, int size, void* ptr) {
    if (size >= 0) return;
    std::string text(message);
    if (text == "ping") {
        rtcSendMessage(ws, "pong", -1);
        return;
    }
    link_apply_signal(static_cast<SignalingLink*>(ptr), text);
}

// The server side's record of a client whose WebSocket just upgraded: a
// link whose peer connection will share the ICE port, with on_message as
// the socket's signaling callback.
inline SignalingLink* link_accept_client(std::deque<SignalingLink>& links, int ws, uint16_t shared_port,
                                         rtcMessageCallbackFunc on_message = link_on_game_signaling) {
    SignalingLink* link;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        links.emplace_back();
        link = &links.back();
        link->ws = ws;
        link->server = true;
        link->config = shared_port_config(shared_port);
        g_changed.notify_all();
    }
    rtcSetUserPointer(ws, link);
    rtcSetMessageCallback(ws, on_message);
    return link;
}

// A measuring tool's server: a held shared ICE port in *shared_port and a
// WebSocket server on a port of the kernel's choice, whose clients go to
// on_client, with its URL in *url. The server's id, or -1 (said on stderr)
// when either can't be had.
inline int link_start_tool_server(rtcWebSocketClientCallbackFunc on_client, uint16_t* shared_port,
                                  std::string* url) {
    *shared_port = free_port_shared_ice();
    if (*shared_port == 0) {
        fprintf(stderr, "no shared ICE port could be bound\n");
        return -1;
    }
    rtcWsServerConfiguration config{};
    int server = rtcCreateWebSocketServer(&config, on_client);
    if (server < 0) {
        fprintf(stderr, "cannot start the WebSocket server\n");
        return -1;
    }
    *url = "ws://127.0.0.1:" + std::to_string(rtcGetWebSocketServerPort(server)) + "/";
    return server;
}

// The game client's: its channels once the signaling socket is open.
inline void link_on_game_signaling_open(int, void* ptr) {
    link_open_game_channels(static_cast<SignalingLink*>(ptr));
}

// ---- Echoes from a peer that sends every message back ----------------------

// Binary messages of every size up to the largest, then "hello" as text, on
// reliable: every echo comes back whole, in order and of its kind.
inline void expect_echoes_of_every_size(ChannelRecord& reliable) {
    const size_t sizes[] = {0, 1, 1172, 65536, 262144};
    std::vector<std::pair<bool, std::string>> sent;
    for (size_t i = 0; i < 5; i++) {
        std::string data = pattern(sizes[i], static_cast<int>(i));
        ASSERT_EQ(rtcSendMessage(reliable.dc, data.data(), static_cast<int>(data.size())), 0);
        sent.emplace_back(false, data);
    }
    ASSERT_EQ(rtcSendMessage(reliable.dc, "hello", -1), 0);
    sent.emplace_back(true, "hello");
    ASSERT_TRUE(wait_for([&] { return reliable.messages.size() == sent.size(); })) << "echoes missing";
    std::lock_guard<std::mutex> guard(g_lock);
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(reliable.messages[i].first, sent[i].first) << i;
        EXPECT_TRUE(reliable.messages[i].second == sent[i].second) << "echo " << i << " changed";
    }
}

// "fast" may lose a message: it is sent on a quiet link, and again until an
// echo comes back; every echo is the message.
inline void expect_fast_echo(ChannelRecord& fast, const std::string& message) {
    for (int attempt = 0; attempt < 50; attempt++) {
        ASSERT_EQ(rtcSendMessage(fast.dc, message.data(), static_cast<int>(message.size())), 0);
        if (wait_for([&] { return !fast.messages.empty(); }, 200)) break;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_FALSE(fast.messages.empty()) << "no fast echo";
    for (const auto& echo : fast.messages) EXPECT_TRUE(echo.second == message);
}
