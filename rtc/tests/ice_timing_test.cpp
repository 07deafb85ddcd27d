// The ICE agent's timing rules on a clock the test drives: checks paced and
// ordered by pair priority, retransmissions and their limit, consent
// checks and consent loss.
#include "ice_fake_net.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

struct Transmission {
    uint64_t time_ms;
    IceAddress to;
    bool use_candidate;
};

// Every request the agent at `from` sent, grouped by transaction id in the
// order of their first transmission.
std::vector<std::vector<Transmission>> checks_by_transaction(const FakeNet& net, int from) {
    std::vector<std::vector<Transmission>> checks;
    std::map<std::vector<uint8_t>, size_t> index;
    for (const FakeDatagram& datagram : net.sent) {
        StunMessage msg;
        if (!ice_address_equal(&datagram.from, &net.peers[from].address) ||
            stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) != STUN_OK ||
            msg.msg_class != STUN_CLASS_REQUEST) {
            continue;
        }
        std::vector<uint8_t> id(msg.transaction_id, msg.transaction_id + STUN_TRANSACTION_ID_SIZE);
        auto found = index.find(id);
        if (found == index.end()) {
            found = index.emplace(id, checks.size()).first;
            checks.emplace_back();
        }
        checks[found->second].push_back({datagram.time_ms, datagram.to, msg.use_candidate});
    }
    return checks;
}

// Five remote candidates that never answer: one new check every 50 ms, in
// order of priority; each sent 7 times 500 ms apart; then every pair has
// failed and so has the agent.
TEST(IceTiming, ChecksArePacedOrderedAndRetransmittedUntilThePairFails) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0));
    const uint16_t local_preferences[] = {100, 60000, 5, 40000, 20000};
    for (uint16_t i = 0; i < 5; i++) {
        IceAddress address;
        ASSERT_TRUE(ice_address_parse("192.0.2.1", uint16_t(5000 + i), &address));
        ASSERT_TRUE(ice_add_remote_address(&net.peers[0].agent, &address,
                                           candidate_host_priority(local_preferences[i]), CANDIDATE_TYPE_HOST));
    }
    uint64_t start = net.now_ms;
    ice_start(&net.peers[0].agent, start);
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_FAILED; }, start + 20000));

    std::vector<std::vector<Transmission>> checks = checks_by_transaction(net, 0);
    ASSERT_EQ(checks.size(), 5u);
    const uint16_t expected_ports[] = {5001, 5003, 5004, 5000, 5002};  // by falling priority
    for (size_t i = 0; i < checks.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(checks[i][0].to.port, expected_ports[i]);
        EXPECT_EQ(checks[i][0].time_ms, start + i * ICE_PACING_MS);
        ASSERT_EQ(checks[i].size(), size_t(ICE_MAX_TRANSMISSIONS));
        for (size_t k = 1; k < checks[i].size(); k++) {
            EXPECT_EQ(checks[i][k].time_ms - checks[i][k - 1].time_ms, ICE_RTO_MS);
            EXPECT_TRUE(ice_address_equal(&checks[i][k].to, &checks[i][0].to));
        }
    }
    for (size_t i = 0; i < net.peers[0].agent.pair_count; i++) {
        EXPECT_EQ(net.peers[0].agent.pairs[i].state, ICE_PAIR_FAILED);
    }
    // Failed once the last pair's seventh transmission went unanswered.
    EXPECT_EQ(net.peers[0].state_times.back(), checks.back().back().time_ms + ICE_RTO_MS);
    EXPECT_EQ(ice_next_timeout_ms(&net.peers[0].agent), UINT64_MAX);
}

// A lone pair that is never answered fails the agent; one answered only at
// its fourth transmission still succeeds.
TEST(IceTiming, UnansweredPairFailsAndALateAnswerStillSucceeds) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0) && net.give_credentials(1));
    ASSERT_TRUE(net.give_candidate(0));
    net.peers[1].deaf = true;
    uint64_t start = net.now_ms;
    ice_start(&net.peers[0].agent, start);
    ice_start(&net.peers[1].agent, start);
    ASSERT_TRUE(net.run([&] { return net.peers[0].agent.pairs[0].state == ICE_PAIR_FAILED; }, start + 10000));
    EXPECT_EQ(net.peers[0].last_state(), ICE_STATE_FAILED);

    // A second run where the answers start after three transmissions.
    FakeNet late;
    ASSERT_TRUE(late.init(true, false));
    ASSERT_TRUE(late.give_credentials(0) && late.give_credentials(1));
    ASSERT_TRUE(late.give_candidate(0));
    int requests_seen = 0;
    late.drop = [&](const FakeDatagram& datagram) {
        return ice_address_equal(&datagram.to, &late.peers[1].address) && ++requests_seen <= 3;
    };
    late.start();
    ASSERT_TRUE(late.run([&] { return late.both_completed(); }, late.now_ms + 10000));
    std::vector<std::vector<Transmission>> checks = checks_by_transaction(late, 0);
    ASSERT_FALSE(checks.empty());
    EXPECT_EQ(checks[0].size(), 4u) << "the fourth transmission was answered";
}

// Consent: a check on the selected pair every 4 to 6 s keeps the pair; when
// the peer goes silent the agent reports disconnected 30 s after the last
// answer and sends nothing more.
TEST(IceTiming, ConsentIsRefreshedAndItsLossDisconnects) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));

    uint64_t completed_at = net.now_ms;
    size_t sent_before = net.sent.size();
    EXPECT_FALSE(net.run([] { return false; }, completed_at + 120000));
    EXPECT_TRUE(net.both_completed()) << "answered consent checks keep the pair";

    std::vector<uint64_t> consent_times;
    for (size_t i = sent_before; i < net.sent.size(); i++) {
        if (ice_address_equal(&net.sent[i].from, &net.peers[0].address)) {
            StunMessage msg;
            ASSERT_EQ(stun_decode(net.sent[i].bytes.data(), net.sent[i].bytes.size(), &msg), STUN_OK);
            if (msg.msg_class == STUN_CLASS_REQUEST) {
                consent_times.push_back(net.sent[i].time_ms);
            }
        }
    }
    ASSERT_GE(consent_times.size(), 120000 / ICE_CONSENT_MAX_MS);
    for (size_t i = 1; i < consent_times.size(); i++) {
        uint64_t gap = consent_times[i] - consent_times[i - 1];
        EXPECT_GE(gap, ICE_CONSENT_MIN_MS);
        EXPECT_LE(gap, ICE_CONSENT_MAX_MS);
    }

    // Peer 1 stops answering (its own checks still go out).
    net.peers[1].deaf = true;
    uint64_t last_answer = 0;
    for (const FakeDatagram& datagram : net.sent) {
        StunMessage msg;
        if (ice_address_equal(&datagram.from, &net.peers[1].address) &&
            stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK &&
            msg.msg_class == STUN_CLASS_SUCCESS) {
            last_answer = datagram.time_ms;
        }
    }
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; }, net.now_ms + 60000));
    EXPECT_EQ(net.peers[0].state_times.back(), last_answer + ICE_CONSENT_TIMEOUT_MS);
    const uint8_t bytes[] = {23, 0};
    EXPECT_FALSE(ice_send(&net.peers[0].agent, bytes, sizeof bytes));
    size_t sent_at_loss = net.sent.size();
    ice_tick(&net.peers[0].agent, net.now_ms + 10000);
    EXPECT_EQ(net.sent.size(), sent_at_loss) << "nothing is sent without consent";
}


// When every nomination is lost, the controlling side's selected pair fails
// after its retransmissions and, with no other pair, the agent reports
// disconnected.
TEST(IceTiming, LostNominationFailsTheSelectedPair) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
    net.drop = [](const FakeDatagram& datagram) {
        StunMessage msg;
        return stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK && msg.use_candidate;
    };
    net.start();
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; }, net.now_ms + 20000));
    std::vector<std::vector<Transmission>> checks = checks_by_transaction(net, 0);
    ASSERT_EQ(checks.size(), 2u) << "one ordinary check, one nomination";
    ASSERT_TRUE(checks[1][0].use_candidate);
    ASSERT_EQ(checks[1].size(), size_t(ICE_MAX_TRANSMISSIONS));
    ASSERT_GE(net.peers[0].states.size(), 2u);
    EXPECT_EQ(net.peers[0].states[net.peers[0].states.size() - 2], ICE_STATE_CONNECTED);
    EXPECT_EQ(net.peers[0].state_times.back(), checks[1].back().time_ms + ICE_RTO_MS);
}

}  // namespace
