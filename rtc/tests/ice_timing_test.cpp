// The ICE agent's timing rules on a clock the test drives: checks paced and
// ordered by pair priority, retransmissions and their limit, the wait for
// late remote candidates, consent checks, a silent peer and consent loss.
#include "ice_fake_net.h"

#include <gtest/gtest.h>

#include <functional>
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
// failed, and the agent fails once the remote has named no new candidate
// for the wait.
TEST(IceTiming, ChecksArePacedOrderedAndRetransmittedUntilThePairFails) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0));
    const uint16_t local_preferences[] = {100, 60000, 5, 40000, 20000};
    for (uint16_t i = 0; i < 5; i++) {
        IceAddress address;
        ASSERT_TRUE(ice_address_parse("192.0.2.1", uint16_t(5000 + i), &address));
        ASSERT_TRUE(ice_add_remote_address(&net.peers[0].agent, &address,
                                           candidate_host_priority(local_preferences[i]),
                                           CANDIDATE_TYPE_HOST));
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
    // The last pair failed when its seventh transmission went unanswered,
    // well before the remote's wait (counted from the start, since every
    // candidate came before it) ran out.
    ASSERT_LT(checks.back().back().time_ms + ICE_RTO_MS, start + ICE_REMOTE_CANDIDATE_WAIT_MS);
    EXPECT_EQ(net.peers[0].state_times.back(), start + ICE_REMOTE_CANDIDATE_WAIT_MS);
    EXPECT_EQ(ice_next_timeout_ms(&net.peers[0].agent), UINT64_MAX);
}

// A lone pair that is never answered fails the agent (after the wait for
// more candidates); one answered only at its fourth transmission still
// succeeds.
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
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_FAILED; }, start + 60000));
    EXPECT_EQ(net.peers[0].state_times.back(), start + ICE_REMOTE_CANDIDATE_WAIT_MS);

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

bool is_request(const FakeDatagram& datagram, StunMessage* msg) {
    return stun_decode(datagram.bytes.data(), datagram.bytes.size(), msg) == STUN_OK &&
           msg->msg_class == STUN_CLASS_REQUEST;
}

bool is_success(const FakeDatagram& datagram) {
    StunMessage msg;
    return stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK &&
           msg.msg_class == STUN_CLASS_SUCCESS;
}

// The time of the last datagram peer `from` sent that passed `which`, 0 if none.
uint64_t last_sent(const FakeNet& net, int from, const std::function<bool(const FakeDatagram&)>& which) {
    uint64_t last = 0;
    for (const FakeDatagram& datagram : net.sent) {
        if (ice_address_equal(&datagram.from, &net.peers[from].address) && which(datagram)) {
            last = datagram.time_ms;
        }
    }
    return last;
}

// Consent: a check on the selected pair every 400 to 600 ms keeps the pair,
// on an idle link (no data at all) as long as it runs.
TEST(IceTiming, ConsentChecksKeepAnIdleLink) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));

    uint64_t completed_at = net.now_ms;
    size_t sent_before = net.sent.size();
    EXPECT_FALSE(net.run([] { return false; }, completed_at + 120000));
    EXPECT_TRUE(net.both_completed()) << "answered consent checks keep the pair";

    std::vector<uint64_t> consent_times;
    for (size_t i = sent_before; i < net.sent.size(); i++) {
        StunMessage msg;
        if (ice_address_equal(&net.sent[i].from, &net.peers[0].address) && is_request(net.sent[i], &msg)) {
            consent_times.push_back(net.sent[i].time_ms);
        }
    }
    ASSERT_GE(consent_times.size(), 120000 / ICE_CONSENT_MAX_MS);
    for (size_t i = 1; i < consent_times.size(); i++) {
        uint64_t gap = consent_times[i] - consent_times[i - 1];
        EXPECT_GE(gap, ICE_CONSENT_MIN_MS);
        EXPECT_LE(gap, ICE_CONSENT_MAX_MS);
    }
}

// A peer that dies or freezes sends nothing and answers nothing: each side
// reports disconnected exactly ICE_SILENCE_TIMEOUT_MS after the last thing
// it heard, whichever side fell silent, and sends nothing more.
TEST(IceTiming, APeerThatFallsSilentIsReportedDisconnectedAfterTheSilenceTimeout) {
    for (int silent = 0; silent < 2; silent++) {
        SCOPED_TRACE(silent == 0 ? "the controlling side falls silent" : "the controlled side falls silent");
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        net.run([] { return false; }, net.now_ms + 7000);
        ASSERT_TRUE(net.both_completed());
        // From now on nothing reaches the survivor from the silent peer; the
        // silent one still runs (it would be frozen), but its sends are lost.
        uint64_t silent_from = net.now_ms;
        net.drop = [&](const FakeDatagram& datagram) {
            return ice_address_equal(&datagram.from, &net.peers[silent].address);
        };
        int survivor = 1 - silent;
        ASSERT_TRUE(net.run([&] { return net.peers[survivor].last_state() == ICE_STATE_DISCONNECTED; },
                            silent_from + 60000));
        uint64_t last_heard = last_sent(
            net, silent, [&](const FakeDatagram& datagram) { return datagram.time_ms <= silent_from; });
        EXPECT_EQ(net.peers[survivor].state_times.back(), last_heard + ICE_SILENCE_TIMEOUT_MS);
        EXPECT_LE(net.peers[survivor].state_times.back() - silent_from, ICE_SILENCE_TIMEOUT_MS);
        const uint8_t bytes[] = {23, 0};
        EXPECT_FALSE(ice_send(&net.peers[survivor].agent, bytes, sizeof bytes));
        size_t sent_at_loss = net.sent.size();
        ice_tick(&net.peers[survivor].agent, net.now_ms + 10000);
        EXPECT_EQ(net.sent.size(), sent_at_loss) << "nothing is sent once disconnected";
    }
}

// Consent proper (RFC 7675): the peer's own checks still arrive, but its
// answers to ours are lost; the pair is dropped 30 s after the last answer.
TEST(IceTiming, ConsentIsLostThirtySecondsAfterTheLastAnswerWhileThePeerStillChecks) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
    uint64_t lost_from = net.now_ms;
    net.drop = [&](const FakeDatagram& datagram) {
        return ice_address_equal(&datagram.from, &net.peers[1].address) && is_success(datagram);
    };
    ASSERT_TRUE(
        net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; }, lost_from + 60000));
    uint64_t last_answer = last_sent(net, 1, [&](const FakeDatagram& datagram) {
        return datagram.time_ms <= lost_from && is_success(datagram);
    });
    EXPECT_EQ(net.peers[0].state_times.back(), last_answer + ICE_CONSENT_TIMEOUT_MS);
    const uint8_t bytes[] = {23, 0};
    EXPECT_FALSE(ice_send(&net.peers[0].agent, bytes, sizeof bytes));
}

// No false alarms on a bad but living path: 10 % of all datagrams lost at
// random, both ways, for ten minutes of an idle link (consent checks only).
TEST(IceTiming, TenPercentLossNeverDisconnectsAnIdleLink) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
    uint32_t random = 0x12345678;
    unsigned lost = 0;
    net.drop = [&](const FakeDatagram&) {
        random ^= random << 13;
        random ^= random >> 17;
        random ^= random << 5;
        bool drop = random % 10 == 0;
        lost += drop ? 1 : 0;
        return drop;
    };
    EXPECT_FALSE(net.run([&] { return !net.both_completed(); }, net.now_ms + 600000));
    EXPECT_TRUE(net.both_completed());
    EXPECT_GT(lost, 100u) << "the loss was applied";
}

// ---- Late remote candidates ----------------------------------------------

// Moves the clock to `time_ms`, running whatever falls due on the way.
void advance_to(FakeNet& net, uint64_t time_ms) {
    net.run([] { return false; }, time_ms);
    net.now_ms = time_ms > net.now_ms ? time_ms : net.now_ms;
}

// A remote candidate on 192.0.2.1 (no peer there: nothing answers).
bool give_unreachable(FakeNet& net, uint16_t port) {
    IceAddress address;
    return ice_address_parse("192.0.2.1", port, &address) &&
           ice_add_remote_address(&net.peers[0].agent, &address, candidate_host_priority(60000),
                                  CANDIDATE_TYPE_HOST);
}

// The controlling side learns three unreachable candidates first and the
// only reachable one seconds later, after every pair it had has failed: it
// waits for it and connects. (The controlled side knows no candidate of the
// controlling one, as behind a NAT: it can only answer.)
TEST(IceTiming, AReachableCandidateThatComesSecondsAfterUnreachableOnesStillConnects) {
    for (uint64_t delay_ms : {4000u, 7000u}) {
        SCOPED_TRACE(delay_ms);
        FakeNet net;
        ASSERT_TRUE(net.init(true, false));
        ASSERT_TRUE(net.give_credentials(0) && net.give_credentials(1));
        for (uint16_t port = 7000; port < 7003; port++) ASSERT_TRUE(give_unreachable(net, port));
        uint64_t start = net.now_ms;
        net.start();
        advance_to(net, start + delay_ms);
        for (size_t i = 0; i < net.peers[0].agent.pair_count; i++) {
            EXPECT_EQ(net.peers[0].agent.pairs[i].state, ICE_PAIR_FAILED) << "pair " << i;
        }
        EXPECT_EQ(net.peers[0].last_state(), ICE_STATE_CHECKING);
        ASSERT_TRUE(net.give_candidate(0));
        EXPECT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 5000));
    }
}

// An agent with no working pair fails ICE_REMOTE_CANDIDATE_WAIT_MS after
// the last thing the remote told it (candidate or description), or when its
// last pair fails if that is later, and never after the connect timeout.
TEST(IceTiming, WithoutAWorkingPairTheAgentFailsAFixedTimeAfterTheRemotesLastWord) {
    struct Case {
        const char* name;
        uint64_t description_at;              // after the start
        std::vector<uint64_t> candidates_at;  // unreachable ones, after the start
        uint64_t failed_at;                   // after the start
    };
    const uint64_t WAIT = ICE_REMOTE_CANDIDATE_WAIT_MS;
    const uint64_t PAIR = (ICE_MAX_TRANSMISSIONS - 1) * ICE_RTO_MS + ICE_RTO_MS;
    const Case cases[] = {
        {"candidates before the start", 0, {0, 0}, WAIT},
        {"one more 6 s later", 0, {0, 6000}, 6000 + WAIT},
        {"a description without candidates", 2000, {}, 2000 + WAIT},
        {"a candidate after the description", 1000, {3000}, 3000 + WAIT},
        {"candidates every 5 s", 0, {0, 5000, 10000, 15000, 20000, 25000}, ICE_CONNECT_TIMEOUT_MS},
    };
    ASSERT_GT(WAIT, PAIR) << "the bound below assumes the wait outlasts a pair's checks";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNet net;
        ASSERT_TRUE(net.init(true, false));
        uint64_t start = net.now_ms;
        bool described = false;
        size_t given = 0;
        if (c.description_at == 0) {
            ASSERT_TRUE(net.give_credentials(0));
            described = true;
        }
        while (given < c.candidates_at.size() && c.candidates_at[given] == 0) {
            ASSERT_TRUE(give_unreachable(net, uint16_t(7000 + given++)));
        }
        ice_start(&net.peers[0].agent, start);
        for (;;) {
            uint64_t next = UINT64_MAX;
            if (!described) next = c.description_at;
            if (given < c.candidates_at.size() && c.candidates_at[given] < next)
                next = c.candidates_at[given];
            if (next == UINT64_MAX) break;
            advance_to(net, start + next);
            ASSERT_NE(net.peers[0].last_state(), ICE_STATE_FAILED) << "failed before " << next;
            if (!described && c.description_at == next) {
                ASSERT_TRUE(net.give_credentials(0));
                described = true;
            }
            while (given < c.candidates_at.size() && c.candidates_at[given] == next) {
                ASSERT_TRUE(give_unreachable(net, uint16_t(7000 + given++)));
            }
        }
        ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_FAILED; }, start + 60000));
        EXPECT_EQ(net.peers[0].state_times.back() - start, c.failed_at);
    }
}

// When every nomination is lost, the controlling side's selected pair fails
// after its retransmissions and, with no other pair, the agent reports
// disconnected.
TEST(IceTiming, LostNominationFailsTheSelectedPair) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
    net.drop = [](const FakeDatagram& datagram) {
        StunMessage msg;
        return stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK &&
               msg.use_candidate;
    };
    net.start();
    ASSERT_TRUE(
        net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; }, net.now_ms + 20000));
    // One ordinary check, then the nomination; the single transmissions
    // after it are the consent checks of the selected pair.
    std::vector<std::vector<Transmission>> checks = checks_by_transaction(net, 0);
    ASSERT_GE(checks.size(), 2u);
    EXPECT_FALSE(checks[0][0].use_candidate);
    ASSERT_TRUE(checks[1][0].use_candidate);
    ASSERT_EQ(checks[1].size(), size_t(ICE_MAX_TRANSMISSIONS));
    for (size_t i = 2; i < checks.size(); i++) {
        EXPECT_FALSE(checks[i][0].use_candidate);
        EXPECT_EQ(checks[i].size(), 1u);
    }
    ASSERT_GE(net.peers[0].states.size(), 2u);
    EXPECT_EQ(net.peers[0].states[net.peers[0].states.size() - 2], ICE_STATE_CONNECTED);
    EXPECT_EQ(net.peers[0].state_times.back(), checks[1].back().time_ms + ICE_RTO_MS);
}

}  // namespace
