// ICE agents over real UDP sockets on 127.0.0.1: one socket per client
// agent, and one shared server socket that routes by source address and,
// for new sources, by the ufrag of a verified check.
#include "ice.h"
#include "stun_request.h"
#include "udpmux.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SocketPeer {
    IceAgent agent;
    UdpMux* mux = nullptr;
    std::vector<IceState> states;
    std::vector<std::string> data;

    IceState last_state() const { return states.empty() ? ICE_STATE_NEW : states.back(); }
    bool has_pair() const {
        return last_state() == ICE_STATE_CONNECTED || last_state() == ICE_STATE_COMPLETED;
    }
};

void peer_send(void* owner, const IceAddress* destination, const uint8_t* data, size_t size) {
    SocketPeer* peer = static_cast<SocketPeer*>(owner);
    EXPECT_TRUE(udpmux_send(peer->mux, destination, data, size));
}
void peer_state(void* owner, IceState state) { static_cast<SocketPeer*>(owner)->states.push_back(state); }
void peer_data(void* owner, const uint8_t* data, size_t size) {
    static_cast<SocketPeer*>(owner)->data.emplace_back(reinterpret_cast<const char*>(data), size);
}

IceAddress loopback(uint16_t port) {
    IceAddress address;
    EXPECT_TRUE(ice_address_parse("127.0.0.1", port, &address));
    return address;
}

std::unique_ptr<UdpMux> open_mux(bool shared) {
    std::unique_ptr<UdpMux> mux(new UdpMux);
    IceAddress bind_address = loopback(0);
    EXPECT_TRUE(udpmux_open(mux.get(), &bind_address, 0, shared));
    return mux;
}

// Sets up an agent on a mux with the mux's address as its host candidate.
void attach(SocketPeer* peer, UdpMux* mux, bool controlling) {
    ASSERT_TRUE(ice_create(&peer->agent, controlling));
    peer->mux = mux;
    peer->agent.owner = peer;
    peer->agent.send = peer_send;
    peer->agent.on_state = peer_state;
    peer->agent.on_data = peer_data;
    IceAddress local = loopback(mux->port);
    ASSERT_TRUE(ice_add_local_candidate(&peer->agent, &local, 0));
    ASSERT_TRUE(udpmux_add_agent(mux, &peer->agent));
}

// The client learns everything about the server; the server learns only
// the client's credentials and finds its address through the checks.
void introduce(SocketPeer* client, SocketPeer* server) {
    ASSERT_TRUE(
        ice_set_remote_credentials(&client->agent, server->agent.local_ufrag, server->agent.local_pwd));
    ASSERT_TRUE(
        ice_set_remote_credentials(&server->agent, client->agent.local_ufrag, client->agent.local_pwd));
    IceAddress server_address = loopback(server->mux->port);
    ASSERT_TRUE(ice_add_remote_address(&client->agent, &server_address, candidate_host_priority(0),
                                       CANDIDATE_TYPE_HOST));
    ice_start(&client->agent, loop_now_ms());
    ice_start(&server->agent, loop_now_ms());
}

// Reads every socket and ticks every agent that is due until done() holds
// or five seconds have passed (a generous bound: it takes milliseconds).
bool pump(const std::vector<UdpMux*>& muxes, const std::vector<SocketPeer*>& peers,
          const std::function<bool()>& done) {
    uint64_t deadline = loop_now_ms() + 5000;
    while (!done()) {
        if (loop_now_ms() > deadline) {
            return false;
        }
        for (UdpMux* mux : muxes) {
            udpmux_pump(mux, 1);
        }
        for (SocketPeer* peer : peers) {
            if (ice_next_timeout_ms(&peer->agent) <= loop_now_ms()) {
                ice_tick(&peer->agent, loop_now_ms());
            }
        }
    }
    return true;
}

TEST(UdpMux, TwoAgentsOnTheirOwnSocketsConnectAndExchangeData) {
    std::unique_ptr<UdpMux> mux_a = open_mux(false);
    std::unique_ptr<UdpMux> mux_b = open_mux(false);
    ASSERT_NE(mux_a->port, 0);
    ASSERT_NE(mux_a->port, mux_b->port);
    SocketPeer a, b;
    attach(&a, mux_a.get(), true);
    attach(&b, mux_b.get(), false);
    introduce(&a, &b);
    std::vector<UdpMux*> muxes = {mux_a.get(), mux_b.get()};
    std::vector<SocketPeer*> peers = {&a, &b};
    ASSERT_TRUE(pump(muxes, peers, [&] { return a.has_pair() && b.has_pair(); }));

    // b never got a's candidate: it learned a's socket from the checks.
    ASSERT_EQ(b.agent.remote_count, 1u);
    EXPECT_EQ(b.agent.remote[0].type, CANDIDATE_TYPE_PRFLX);
    EXPECT_EQ(b.agent.remote[0].address.port, mux_a->port);

    const std::string to_b = "\x17 from a";
    const std::string to_a = "\x16 from b, somewhat longer";
    ASSERT_TRUE(ice_send(&a.agent, reinterpret_cast<const uint8_t*>(to_b.data()), to_b.size()));
    ASSERT_TRUE(ice_send(&b.agent, reinterpret_cast<const uint8_t*>(to_a.data()), to_a.size()));
    ASSERT_TRUE(pump(muxes, peers, [&] { return a.data.size() == 1 && b.data.size() == 1; }));
    EXPECT_EQ(b.data[0], to_b);
    EXPECT_EQ(a.data[0], to_a);
    udpmux_close(mux_a.get());
    udpmux_close(mux_b.get());
}

// Writes a Binding request for `agent` (as if from its peer) keyed with key.
std::vector<uint8_t> request_for(const IceAgent& agent, const char* key) {
    std::string username = std::string(agent.local_ufrag) + ":" + agent.remote_ufrag;
    return controlling_binding_request(username, 0x6E0000FF, key);
}

// Sends bytes from one socket to another on loopback and lets the
// receiving mux read them. A loopback datagram is queued by the time sendto
// returns, so one read finds it; a late retransmission of a check may come
// with it on a loaded machine, hence at least one.
void deliver_from(UdpMux* from, UdpMux* to, const std::vector<uint8_t>& bytes) {
    IceAddress destination = loopback(to->port);
    ASSERT_TRUE(udpmux_send(from, &destination, bytes.data(), bytes.size()));
    EXPECT_GE(udpmux_pump(to, 1000), 1);
}

class SharedSocket : public ::testing::Test {
protected:
    static constexpr int AGENTS = 3;
    std::unique_ptr<UdpMux> server_mux;
    std::unique_ptr<UdpMux> client_muxes[AGENTS];
    SocketPeer servers[AGENTS];
    SocketPeer clients[AGENTS];
    std::vector<UdpMux*> muxes;
    std::vector<SocketPeer*> peers;

    void SetUp() override {
        server_mux = open_mux(true);
        muxes.push_back(server_mux.get());
        for (int i = 0; i < AGENTS; i++) {
            client_muxes[i] = open_mux(false);
            muxes.push_back(client_muxes[i].get());
            attach(&servers[i], server_mux.get(), false);
            attach(&clients[i], client_muxes[i].get(), true);
            peers.push_back(&servers[i]);
            peers.push_back(&clients[i]);
        }
        for (int i = 0; i < AGENTS; i++) {
            introduce(&clients[i], &servers[i]);
        }
        ASSERT_TRUE(pump(muxes, peers, [&] {
            for (int i = 0; i < AGENTS; i++) {
                if (!servers[i].has_pair() || !clients[i].has_pair()) {
                    return false;
                }
            }
            return true;
        }));
    }

    void TearDown() override {
        for (UdpMux* mux : muxes) {
            udpmux_close(mux);
        }
    }
};

// Each client's data reaches only its own server agent, and back.
TEST_F(SharedSocket, EachAgentGetsOnlyItsOwnTraffic) {
    for (int i = 0; i < AGENTS; i++) {
        EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[i].agent), 1u);
        std::string text = "\x17 client " + std::to_string(i);
        ASSERT_TRUE(ice_send(&clients[i].agent, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        std::string reply = "\x17 server " + std::to_string(i);
        ASSERT_TRUE(
            ice_send(&servers[i].agent, reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    }
    ASSERT_TRUE(pump(muxes, peers, [&] {
        for (int i = 0; i < AGENTS; i++) {
            if (servers[i].data.empty() || clients[i].data.empty()) {
                return false;
            }
        }
        return true;
    }));
    for (int i = 0; i < AGENTS; i++) {
        ASSERT_EQ(servers[i].data.size(), 1u);
        EXPECT_EQ(servers[i].data[0], "\x17 client " + std::to_string(i));
        ASSERT_EQ(clients[i].data.size(), 1u);
        EXPECT_EQ(clients[i].data[0], "\x17 server " + std::to_string(i));
    }
}

// A stranger that names an agent's ufrag is mapped to it only when its
// check verifies with that agent's password; no agent takes more than the
// address limit.
TEST_F(SharedSocket, NewSourcesAreMappedOnlyAfterAVerifiedCheck) {
    SocketPeer& target = servers[1];
    std::unique_ptr<UdpMux> strangers[UDPMUX_MAX_ADDRESSES_PER_AGENT + 1];
    for (auto& stranger : strangers) {
        stranger = open_mux(false);
    }
    auto deliver = [&](UdpMux* from, const std::vector<uint8_t>& bytes) {
        deliver_from(from, server_mux.get(), bytes);
    };

    // Another agent's password: not mapped, not even answered.
    deliver(strangers[0].get(), request_for(target.agent, servers[0].agent.local_pwd));
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &target.agent), 1u);
    EXPECT_EQ(udpmux_pump(strangers[0].get(), 50), 0);

    // DTLS from a source that passed no check reaches nobody.
    deliver(strangers[0].get(), {23, 1, 2, 3});
    for (const SocketPeer& server : servers) {
        EXPECT_TRUE(server.data.empty());
    }

    // Verified checks map their sources, up to the limit.
    size_t expected = 1;
    for (auto& stranger : strangers) {
        deliver(stranger.get(), request_for(target.agent, target.agent.local_pwd));
        expected = std::min(expected + 1, UDPMUX_MAX_ADDRESSES_PER_AGENT);
        EXPECT_EQ(udpmux_address_count(server_mux.get(), &target.agent), expected);
    }
    for (int i = 0; i < AGENTS; i++) {
        if (i != 1) {
            EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[i].agent), 1u);
        }
    }
    for (auto& stranger : strangers) {
        udpmux_close(stranger.get());
    }
}

// A verified check for another agent from a mapped address moves the
// address there: the system may reuse a port for a new connection.
TEST_F(SharedSocket, AVerifiedCheckForAnotherAgentMovesTheAddress) {
    const IceAgent& other = servers[2].agent;
    deliver_from(client_muxes[0].get(), server_mux.get(), request_for(other, other.local_pwd));
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[0].agent), 0u);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[2].agent), 2u);

    deliver_from(client_muxes[0].get(), server_mux.get(), {23, 5});
    EXPECT_TRUE(servers[0].data.empty());
    EXPECT_EQ(servers[2].data.size(), 1u);
}

// Once an address has moved on, a check that does not verify with its old
// agent's password can't move it back, although that agent checked the
// address before; one that verifies can.
TEST_F(SharedSocket, OnlyAVerifiedCheckTakesAnAddressBack) {
    auto deliver = [&](const std::vector<uint8_t>& bytes) {
        deliver_from(client_muxes[0].get(), server_mux.get(), bytes);
    };
    deliver(request_for(servers[2].agent, servers[2].agent.local_pwd));
    ASSERT_EQ(udpmux_address_count(server_mux.get(), &servers[0].agent), 0u);
    ASSERT_TRUE(ice_address_checked(&servers[0].agent, &clients[0].agent.local[0].address));

    deliver(request_for(servers[0].agent, servers[1].agent.local_pwd));
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[0].agent), 0u);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[2].agent), 2u);

    deliver(request_for(servers[0].agent, servers[0].agent.local_pwd));
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[0].agent), 1u);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[2].agent), 1u);
}

// A flood of checks that can never verify must cost no integrity check:
// what names no agent here, and what is not a request and comes from a
// source no agent knows, is refused before any agent sees it, from a
// stranger as from a client the socket knows. A check that names an agent
// with the wrong password still reaches that agent, which alone can tell.
TEST_F(SharedSocket, WhatCanNeverVerifyIsRefusedBeforeAnyAgentSeesIt) {
    enum Outcome { DELIVERED, UNNAMED, UNKNOWN_SOURCE };
    struct Case {
        const char* name;
        bool from_stranger;
        std::function<std::vector<uint8_t>()> bytes;
        Outcome outcome;
    };
    const IceAgent& target = servers[1].agent;
    auto unnamed_request = [] { return controlling_binding_request("nobody:here", 0x6E0000FF, "password"); };
    auto stun_of_class = [](StunClass msg_class) {
        StunMessage msg;
        stun_init(&msg, msg_class, STUN_METHOD_BINDING);
        EXPECT_TRUE(stun_new_transaction_id(msg.transaction_id));
        std::vector<uint8_t> bytes(256);
        size_t size = 0;
        EXPECT_EQ(stun_encode(&msg, "password", 8, true, bytes.data(), bytes.size(), &size), STUN_OK);
        bytes.resize(size);
        return bytes;
    };
    const Case cases[] = {
        {"request naming no agent, stranger", true, unnamed_request, UNNAMED},
        {"request naming no agent, known client", false, unnamed_request, UNNAMED},
        {"request with an empty USERNAME", true,
         [] { return controlling_binding_request("", 0x6E0000FF, nullptr); }, UNNAMED},
        {"success response, stranger", true, [&] { return stun_of_class(STUN_CLASS_SUCCESS); },
         UNKNOWN_SOURCE},
        {"error response, stranger", true, [&] { return stun_of_class(STUN_CLASS_ERROR); }, UNKNOWN_SOURCE},
        {"indication, stranger", true, [&] { return stun_of_class(STUN_CLASS_INDICATION); }, UNKNOWN_SOURCE},
        {"DTLS, stranger", true,
         [] {
             return std::vector<uint8_t>{23, 254, 253, 0};
         },
         UNKNOWN_SOURCE},
        {"the agent's ufrag with another remote ufrag", true,
         [&] {
             return controlling_binding_request(std::string(target.local_ufrag) + ":someone", 0x6E0000FF,
                                                target.local_pwd);
         },
         UNNAMED},
        {"wrong password for a real agent, stranger", true, [&] { return request_for(target, "wrong"); },
         DELIVERED},
        {"wrong password for a real agent, known client", false, [&] { return request_for(target, "wrong"); },
         DELIVERED},
    };
    std::unique_ptr<UdpMux> stranger = open_mux(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UdpMuxCounts before = server_mux->counts;
        std::vector<uint8_t> bytes = c.bytes();
        IceAddress destination = loopback(server_mux->port);
        UdpMux* from = c.from_stranger ? stranger.get() : client_muxes[0].get();
        ASSERT_TRUE(udpmux_send(from, &destination, bytes.data(), bytes.size()));
        // Each datagram read is either handed to an agent or refused; a late
        // check of the clients may be read along with this one.
        uint64_t read = uint64_t(udpmux_pump(server_mux.get(), 1000));
        ASSERT_GE(read, 1u);
        const UdpMuxCounts& after = server_mux->counts;
        uint64_t unnamed = after.unnamed - before.unnamed;
        uint64_t unknown = after.unknown_source - before.unknown_source;
        uint64_t delivered = after.delivered - before.delivered;
        EXPECT_EQ(unnamed, c.outcome == UNNAMED ? 1u : 0u);
        EXPECT_EQ(unknown, c.outcome == UNKNOWN_SOURCE ? 1u : 0u);
        EXPECT_EQ(delivered, c.outcome == DELIVERED ? read : read - 1);
        EXPECT_EQ(udpmux_address_count(server_mux.get(), &target), 1u);
    }
    EXPECT_EQ(udpmux_pump(stranger.get(), 50), 0) << "nothing of it is answered";
    udpmux_close(stranger.get());
}

uint64_t fake_now_ms;
uint64_t fake_clock() { return fake_now_ms; }

// Checks that name an agent but fail its MESSAGE-INTEGRITY each cost an
// HMAC: an agent spends at most UDPMUX_UNVERIFIED_PER_SECOND of them a
// second, then requests naming it wait for the next second unread, even
// good ones; its own peer's checks, from the address it has, and other
// agents are not touched.
TEST_F(SharedSocket, AnAgentSpendsABoundedNumberOfIntegrityChecksOnFailuresEachSecond) {
    fake_now_ms = loop_now_ms();
    server_mux->now_ms = fake_clock;
    const IceAgent& target = servers[1].agent;
    std::unique_ptr<UdpMux> strangers[3];
    for (auto& stranger : strangers) {
        stranger = open_mux(false);
    }
    auto send = [&](UdpMux* from, const std::vector<uint8_t>& bytes) {
        IceAddress destination = loopback(server_mux->port);
        ASSERT_TRUE(udpmux_send(from, &destination, bytes.data(), bytes.size()));
        ASSERT_GE(udpmux_pump(server_mux.get(), 1000), 1);
    };
    for (uint32_t i = 0; i < UDPMUX_UNVERIFIED_PER_SECOND; i++) {
        send(strangers[0].get(), request_for(target, "wrong"));
    }
    EXPECT_EQ(server_mux->counts.over_budget, 0u);
    send(strangers[0].get(), request_for(target, "wrong"));
    EXPECT_EQ(server_mux->counts.over_budget, 1u);
    send(strangers[1].get(), request_for(target, target.local_pwd));
    EXPECT_EQ(server_mux->counts.over_budget, 2u);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &target), 1u) << "not even a good check this second";
    uint64_t delivered = server_mux->counts.delivered;
    send(client_muxes[1].get(), request_for(target, target.local_pwd));
    EXPECT_EQ(server_mux->counts.over_budget, 2u) << "its peer's check, from the address it has";
    EXPECT_EQ(server_mux->counts.delivered, delivered + 1);

    send(strangers[2].get(), request_for(servers[0].agent, servers[0].agent.local_pwd));
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[0].agent), 2u) << "another agent's check";

    fake_now_ms += 1000;
    send(strangers[1].get(), request_for(target, target.local_pwd));
    EXPECT_EQ(server_mux->counts.over_budget, 2u);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &target), 2u) << "the next second";
    for (auto& stranger : strangers) {
        udpmux_close(stranger.get());
    }
}

// A removed agent's addresses are forgotten: its client's datagrams reach
// no other agent.
TEST_F(SharedSocket, RemovedAgentsTrafficIsDropped) {
    udpmux_remove_agent(server_mux.get(), &servers[2].agent);
    EXPECT_EQ(udpmux_address_count(server_mux.get(), &servers[2].agent), 0u);
    const uint8_t bytes[] = {23, 7};
    ASSERT_TRUE(ice_send(&clients[2].agent, bytes, sizeof bytes));
    ASSERT_TRUE(ice_send(&clients[0].agent, bytes, sizeof bytes));
    std::vector<SocketPeer*> remaining = {&servers[0], &servers[1], &clients[0], &clients[1], &clients[2]};
    ASSERT_TRUE(pump(muxes, remaining, [&] { return servers[0].data.size() == 1; }));
    // Client 2's datagram was queued before client 0's, so it has been read
    // by now; read whatever else is left before looking.
    udpmux_pump(server_mux.get(), 0);
    EXPECT_EQ(servers[0].data.size(), 1u);
    EXPECT_TRUE(servers[1].data.empty());
    EXPECT_TRUE(servers[2].data.empty());
}

// The loop thread reads the sockets once they are watched.
TEST(UdpMuxLoop, WatchedSocketsAreReadByTheLoopThread) {
    std::unique_ptr<UdpMux> mux_a;
    std::unique_ptr<UdpMux> mux_b;
    SocketPeer a, b;
    {
        std::unique_lock<std::mutex> lock(rtc_lock);
        ASSERT_TRUE(loop_start(lock, nullptr));
        mux_a = open_mux(false);
        mux_b = open_mux(false);
        attach(&a, mux_a.get(), true);
        attach(&b, mux_b.get(), false);
        introduce(&a, &b);
        ASSERT_TRUE(udpmux_watch(mux_a.get()));
        ASSERT_TRUE(udpmux_watch(mux_b.get()));
    }
    bool connected = false;
    uint64_t deadline = loop_now_ms() + 5000;
    while (!connected && loop_now_ms() < deadline) {
        {
            std::lock_guard<std::mutex> guard(rtc_lock);
            for (SocketPeer* peer : {&a, &b}) {
                if (ice_next_timeout_ms(&peer->agent) <= loop_now_ms()) {
                    ice_tick(&peer->agent, loop_now_ms());
                }
            }
            connected = a.last_state() == ICE_STATE_COMPLETED && b.last_state() == ICE_STATE_COMPLETED;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
        std::lock_guard<std::mutex> guard(rtc_lock);
        udpmux_close(mux_a.get());
        udpmux_close(mux_b.get());
        loop_request_stop();
    }
    loop_stop(loop_now_ms() + 5000);
    EXPECT_TRUE(connected);
}

TEST(IceAddress, SocketAddressesConvertAndMappedOnesBecomeIpv4) {
    struct Row {
        const char* text;
        int socket_family;
        uint8_t family;
    };
    const Row rows[] = {
        {"127.0.0.1", AF_INET, 4},
        {"127.0.0.1", AF_INET6, 4},  // sent as ::ffff:127.0.0.1, read back as IPv4
        {"::ffff:10.1.2.3", AF_INET6, 4},
        {"2001:db8::1", AF_INET6, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        IceAddress address;
        ASSERT_TRUE(ice_address_parse(row.text, 4321, &address));
        EXPECT_EQ(address.family, row.family);
        sockaddr_storage storage;
        socklen_t size = ice_address_to_sockaddr(&address, row.socket_family, &storage);
        ASSERT_NE(size, 0u);
        EXPECT_EQ(storage.ss_family, row.socket_family);
        IceAddress back;
        ASSERT_TRUE(ice_address_from_sockaddr(reinterpret_cast<sockaddr*>(&storage), size, &back));
        EXPECT_TRUE(ice_address_equal(&back, &address));
    }
    IceAddress v6;
    ASSERT_TRUE(ice_address_parse("2001:db8::1", 1, &v6));
    sockaddr_storage storage;
    EXPECT_EQ(ice_address_to_sockaddr(&v6, AF_INET, &storage), 0u) << "no IPv6 on an IPv4 socket";
    EXPECT_FALSE(ice_address_parse("not an address", 1, &v6));
}

TEST(IceAddress, HostAddressesPutLoopbackLast) {
    IceAddress addresses[ICE_MAX_LOCAL_CANDIDATES];
    uint16_t preferences[ICE_MAX_LOCAL_CANDIDATES];
    int count = ice_host_addresses(7777, addresses, preferences, int(ICE_MAX_LOCAL_CANDIDATES));
    ASSERT_GE(count, 1) << "loopback is always up";
    bool loopback_seen = false;
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(addresses[i].family, 4);
        EXPECT_EQ(addresses[i].port, 7777);
        bool loopback = addresses[i].address[0] == 127;
        EXPECT_EQ(preferences[i] == 0, loopback);
        EXPECT_FALSE(loopback_seen && !loopback) << "a real interface after loopback";
        loopback_seen = loopback_seen || loopback;
        if (i > 0 && !loopback) {
            EXPECT_LT(preferences[i], preferences[i - 1]);
        }
    }
    EXPECT_TRUE(loopback_seen);
}

}  // namespace
