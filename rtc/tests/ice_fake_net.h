// An in-memory network for ICE agents: every datagram an agent sends is
// queued with its source and destination, and the test decides when (and
// whether) it arrives. Time is the test's own clock, moved to the next
// moment an agent asked to be called.
#pragma once

#include "ice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct FakeDatagram {
    IceAddress from;
    IceAddress to;
    std::vector<uint8_t> bytes;
    uint64_t time_ms;
};

struct FakeNet;

struct FakePeer {
    IceAgent agent;
    IceAddress address;
    FakeNet* net;
    std::vector<IceState> states;
    std::vector<uint64_t> state_times;
    std::vector<std::string> data;
    bool deaf;  // drops everything sent to it
    // Stands for the DTLS layer above: when set, each datagram that goes up
    // is handed to it, and one it calls authentic is noted as a sign of life.
    std::function<bool(const uint8_t* data, size_t size)> accept;

    IceState last_state() const { return states.empty() ? ICE_STATE_NEW : states.back(); }
};

struct FakeNet {
    FakePeer peers[2];
    std::deque<FakeDatagram> queue;
    std::vector<FakeDatagram> sent;  // everything ever sent, in order
    uint64_t now_ms = 1000;
    // Returns true to lose a datagram on its way.
    std::function<bool(const FakeDatagram&)> drop;
    // As the peer connection does once a link is up: when set, agents are
    // woken at ice_next_timeout_on_grid_ms for this grid, and ticked if
    // they have work due then.
    uint64_t grid_ms = 0;
    // When set, how late each wake-up comes (a busy loop's latency).
    std::function<uint64_t()> wake_latency;

    uint64_t wake_time(const FakePeer& peer) const {
        return grid_ms != 0 ? ice_next_timeout_on_grid_ms(&peer.agent, grid_ms)
                            : ice_next_timeout_ms(&peer.agent);
    }

    static void on_send(void* owner, const IceAddress* destination, const uint8_t* data, size_t size) {
        FakePeer* peer = static_cast<FakePeer*>(owner);
        FakeDatagram datagram{peer->address, *destination, std::vector<uint8_t>(data, data + size),
                              peer->net->now_ms};
        peer->net->queue.push_back(datagram);
        peer->net->sent.push_back(datagram);
    }
    static void on_state(void* owner, IceState state) {
        FakePeer* peer = static_cast<FakePeer*>(owner);
        peer->states.push_back(state);
        peer->state_times.push_back(peer->net->now_ms);
    }
    static void on_data(void* owner, const uint8_t* data, size_t size) {
        FakePeer* peer = static_cast<FakePeer*>(owner);
        peer->data.emplace_back(reinterpret_cast<const char*>(data), size);
        if (peer->accept && peer->accept(data, size)) {
            ice_note_authentic_data(&peer->agent, peer->net->now_ms);
        }
    }

    // Sets up both agents: peer 0 at 10.0.0.1:1000, peer 1 at 10.0.0.2:2000,
    // each with its address as its one host candidate.
    bool init(bool controlling0, bool controlling1) {
        const char* texts[2] = {"10.0.0.1", "10.0.0.2"};
        bool controlling[2] = {controlling0, controlling1};
        for (int i = 0; i < 2; i++) {
            FakePeer& peer = peers[i];
            if (!ice_create(&peer.agent, controlling[i]) ||
                !ice_address_parse(texts[i], uint16_t(1000 * (i + 1)), &peer.address) ||
                !ice_add_local_candidate(&peer.agent, &peer.address, 65535)) {
                return false;
            }
            peer.net = this;
            peer.deaf = false;
            peer.agent.owner = &peer;
            peer.agent.send = on_send;
            peer.agent.on_state = on_state;
            peer.agent.on_data = on_data;
        }
        return true;
    }

    bool give_credentials(int to) {
        const IceAgent& other = peers[1 - to].agent;
        return ice_set_remote_credentials(&peers[to].agent, other.local_ufrag, other.local_pwd);
    }
    bool give_candidate(int to) {
        return ice_add_remote_address(&peers[to].agent, &peers[1 - to].address,
                                      candidate_host_priority(65535), CANDIDATE_TYPE_HOST);
    }
    void start() {
        ice_start(&peers[0].agent, now_ms);
        ice_start(&peers[1].agent, now_ms);
    }

    FakePeer* peer_at(const IceAddress* address) {
        for (FakePeer& peer : peers) {
            if (ice_address_equal(&peer.address, address)) {
                return &peer;
            }
        }
        return nullptr;
    }

    // Delivers everything queued, including what the deliveries cause.
    void deliver() {
        while (!queue.empty()) {
            FakeDatagram datagram = queue.front();
            queue.pop_front();
            if (drop && drop(datagram)) {
                continue;
            }
            FakePeer* peer = peer_at(&datagram.to);
            if (peer != nullptr && !peer->deaf) {
                ice_on_datagram(&peer->agent, &datagram.from, datagram.bytes.data(), datagram.bytes.size(),
                                now_ms);
            }
        }
    }

    // Delivers, then moves the clock to the next time an agent is due and
    // ticks it, until done() holds or the clock passes until_ms. Returns
    // done()'s last value.
    bool run(const std::function<bool()>& done, uint64_t until_ms) {
        deliver();
        // An agent that keeps asking for the same moment without progress
        // would spin here forever; no real run needs this many rounds.
        for (int rounds = 0; !done(); rounds++) {
            if (rounds > 1000000) {
                ADD_FAILURE() << "the agents never settle at " << now_ms;
                return false;
            }
            uint64_t next = UINT64_MAX;
            for (FakePeer& peer : peers) {
                uint64_t due = wake_time(peer);
                next = due < next ? due : next;
            }
            if (next == UINT64_MAX || next > until_ms) {
                return false;
            }
            if (wake_latency) next += wake_latency();
            now_ms = next > now_ms ? next : now_ms;
            for (FakePeer& peer : peers) {
                if (ice_next_timeout_ms(&peer.agent) <= now_ms) {
                    ice_tick(&peer.agent, now_ms);
                }
            }
            deliver();
        }
        return true;
    }

    bool both_completed() const {
        return peers[0].last_state() == ICE_STATE_COMPLETED && peers[1].last_state() == ICE_STATE_COMPLETED;
    }
};

// Both agents, peer 0 controlling, given each other's credentials and host
// candidate; a test may still set drop before it starts them.
inline void introduce_fake_pair(FakeNet& net) {
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0) && net.give_credentials(1));
    ASSERT_TRUE(net.give_candidate(0) && net.give_candidate(1));
}

// The pair introduced, started and run until both agents have completed.
inline void connect_fake_pair(FakeNet& net) {
    introduce_fake_pair(net);
    if (::testing::Test::HasFatalFailure()) return;
    net.start();
    ASSERT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 5000));
}
