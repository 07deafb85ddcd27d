// A stand-in game server for the client's online tests, built from the
// networking layer's server side and the match simulation: it greets a
// client with "not in the match", lets it join, applies its inputs one per
// step in sequence order, and sends the match back as snapshots that
// acknowledge the last input applied. The test drives it step by step, so a
// run is the same on a fast machine and on a loaded one. A test fixture only:
// no game server ships with the project.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "net/tests/net_test_support.h"

struct MatchServer {
    MatchState match = {};
    int32_t peer = -1;
    int32_t player_slot = -1;
    // Inputs received, by sequence number AND 127; `received` marks the
    // entries whose sequence number is the one stored.
    PlayerInput inputs[INPUT_HISTORY_SIZE] = {};
    bool received[INPUT_HISTORY_SIZE] = {};
    bool inputs_started = false;
    uint16_t next_to_apply = 0;  // the sequence number the next step applies
    uint16_t acknowledged = 0;
    int ws_port = 0;
};

inline void match_server_send(MatchServer* server, const std::vector<uint8_t>& bytes) {
    EXPECT_TRUE(
        net_host_send(server->peer, CHANNEL_RELIABLE, bytes.data(), static_cast<int32_t>(bytes.size())));
}

inline bool match_server_start(MatchServer* server, uint32_t seed) {
    match_init(&server->match, seed);
    uint16_t ice_port = free_udp_port();
    if (ice_port == 0) return false;
    HostConfig config = {0, ice_port, nullptr, nullptr};
    if (!net_host_start(&config)) return false;
    server->ws_port = rtcGetWebSocketServerPort(net_host_context.ws_server);
    return server->ws_port > 0;
}

inline void match_server_stop() {
    net_host_stop();
    NetEvent event;
    while (net_host_poll(&event)) {}
}

inline void match_server_take_inputs(MatchServer* server, const uint8_t* bytes, int32_t length) {
    if (length < 2) return;
    int n = bytes[1];
    if (length < 2 + 6 * n || n == 0) return;
    for (int k = 0; k < n; ++k) {
        const uint8_t* at = bytes + 2 + 6 * k;
        PlayerInput input;
        input.sequence = static_cast<uint16_t>(at[0] | (at[1] << 8));
        input.move_x = static_cast<int8_t>(at[2]);
        input.move_y = static_cast<int8_t>(at[3]);
        input.aim = at[4];
        input.buttons = at[5];
        int entry = input.sequence & INPUT_HISTORY_MASK;
        server->inputs[entry] = input;
        server->received[entry] = true;
    }
    // The newest input of the first message after joining starts the count.
    if (!server->inputs_started) {
        server->inputs_started = true;
        server->next_to_apply = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    }
}

// Answers hello, join and inputs; returns the number of events taken.
inline int match_server_poll(MatchServer* server) {
    int taken = 0;
    NetEvent event;
    while (net_host_poll(&event)) {
        ++taken;
        if (event.kind == NET_EVENT_CONNECTED) server->peer = event.peer;
        if (event.kind != NET_EVENT_MESSAGE || event.length < 1) continue;
        switch (event.data[0]) {
        case MSG_HELLO: match_server_send(server, {MSG_SLOT, NO_SLOT}); break;
        case MSG_JOIN:
            if (server->player_slot < 0) server->player_slot = add_goat(&server->match, "Tester", 0);
            match_server_send(server, {MSG_SLOT, static_cast<uint8_t>(server->player_slot)});
            break;
        case MSG_INPUT: match_server_take_inputs(server, event.data, event.length); break;
        default: break;
        }
    }
    return taken;
}

// True once the input that the next step applies has arrived.
inline bool match_server_input_ready(const MatchServer* server) {
    int entry = server->next_to_apply & INPUT_HISTORY_MASK;
    return server->inputs_started && server->received[entry] &&
           server->inputs[entry].sequence == server->next_to_apply;
}

// Waits (in real time, generously) for the next input; false when none came.
inline bool match_server_wait_input(MatchServer* server) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!match_server_input_ready(server)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (match_server_poll(server) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// One match step with the player's next input; that input is acknowledged.
inline void match_server_step(MatchServer* server) {
    PlayerInput all[GOAT_SLOTS] = {};
    int entry = server->next_to_apply & INPUT_HISTORY_MASK;
    all[server->player_slot] = server->inputs[entry];
    server->received[entry] = false;
    match_step(&server->match, all, nullptr);
    server->acknowledged = server->next_to_apply;
    server->next_to_apply = static_cast<uint16_t>(server->next_to_apply + 1);
}

inline void match_server_put_u16(std::vector<uint8_t>& m, uint16_t v) {
    m.push_back(static_cast<uint8_t>(v & 0xFF));
    m.push_back(static_cast<uint8_t>(v >> 8));
}
inline void match_server_put_u32(std::vector<uint8_t>& m, uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}
inline void match_server_put_f32(std::vector<uint8_t>& m, float f) {
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    match_server_put_u32(m, bits);
}

// The match as MSG_SNAPSHOT, with the last applied input acknowledged.
inline std::vector<uint8_t> match_server_snapshot(const MatchServer* server) {
    const MatchState& match = server->match;
    std::vector<uint8_t> m;
    m.push_back(MSG_SNAPSHOT);
    match_server_put_u32(m, match.tick);
    match_server_put_u16(m, server->acknowledged);
    match_server_put_f32(m, match.clock);
    match_server_put_f32(m, match.cheese_radius);
    match_server_put_u16(m, match.fallen_pegs);
    match_server_put_u16(m, match.crumbling_pegs);
    m.push_back(match.bell_slot);
    match_server_put_f32(m, match.clover_x);
    match_server_put_f32(m, match.clover_y);
    size_t count_at = m.size();
    m.push_back(0);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        const Goat& g = match.slots[s];
        if (!g.active) continue;
        m[count_at] += 1;
        m.push_back(static_cast<uint8_t>(s));
        m.push_back(static_cast<uint8_t>((g.alive & 1) | ((g.is_bot & 1) << 1) | ((g.hook_button & 1) << 2) |
                                         ((g.hook_state & 3) << 3)));
        for (float f :
             {g.x, g.y, g.vx, g.vy, g.facing, g.stun_time, g.fling_time, g.yank_time, g.off_cheese_time}) {
            match_server_put_f32(m, f);
        }
        m.push_back(g.yanked_by);
        m.push_back(g.hook_peg);
        for (float f : {g.hook_x, g.hook_y, g.hook_vx, g.hook_vy, g.hook_cooldown, g.rope_length}) {
            match_server_put_f32(m, f);
        }
        match_server_put_u16(m, static_cast<uint16_t>(g.score));
    }
    return m;
}
