// The ICE agent's timing rules on a clock the test drives: checks paced and
// ordered by pair priority, retransmissions and their limit, the wait for
// late remote candidates, consent checks, a silent peer and consent loss.
#include "ice_fake_net.h"
#include "stun_request.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// While one lives, OpenSSL's random generator fails every call.
class FailingRandom {
public:
    FailingRandom() : saved_(RAND_get_rand_method()) { RAND_set_rand_method(&failing_); }
    ~FailingRandom() { RAND_set_rand_method(saved_); }

private:
    static int fail(unsigned char*, int) { return 0; }
    static int status() { return 0; }
    const RAND_METHOD* saved_;
    RAND_METHOD failing_ = {nullptr, fail, nullptr, nullptr, fail, status};
};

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

// The requests the agent at `from` sent from index `first` of net.sent on.
std::vector<uint64_t> request_times(const FakeNet& net, int from, size_t first = 0) {
    std::vector<uint64_t> times;
    for (size_t i = first; i < net.sent.size(); i++) {
        StunMessage msg;
        if (ice_address_equal(&net.sent[i].from, &net.peers[from].address) && is_request(net.sent[i], &msg)) {
            times.push_back(net.sent[i].time_ms);
        }
    }
    return times;
}

// A stand-in for a DTLS record: its first byte is in the DTLS range.
const uint8_t RECORD[] = {23, 0xfe, 0xfd, 0, 1};

// Moves the clock to until_ms while the peers flagged in `sending` each send
// a record every 33 ms (30 a second, as the game does both ways).
void run_with_traffic(FakeNet& net, const bool sending[2], uint64_t until_ms) {
    for (uint64_t t = net.now_ms + 33; t <= until_ms; t += 33) {
        net.run([] { return false; }, t);
        net.now_ms = t;
        for (int i = 0; i < 2; i++) {
            if (sending[i]) {
                ice_send(&net.peers[i].agent, RECORD, sizeof RECORD);
            }
        }
        net.deliver();
    }
    net.run([] { return false; }, until_ms);
}

// The steady rate of consent checks, on a link that stays up for two
// minutes: an idle one (checks only) costs about one exchange a second (a
// check, the check it brings in return, and their answers), since only
// answers to its own checks keep each side's silence rule at bay; a busy
// one (records accepted both ways) only RFC 7675's one check every 4 to 6 s
// per side.
TEST(IceTiming, ConsentChecksKeepTheLinkAtTheirSteadyRate) {
    const uint64_t RUN_MS = 120000;
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        for (FakePeer& peer : net.peers) {
            peer.accept = [](const uint8_t*, size_t) { return true; };
        }
        size_t sent_before = net.sent.size();
        uint64_t start = net.now_ms;
        const bool sending[2] = {busy, busy};
        run_with_traffic(net, sending, start + RUN_MS);
        EXPECT_TRUE(net.both_completed()) << "the link stays";

        size_t total = 0;
        for (int side = 0; side < 2; side++) {
            std::vector<uint64_t> times = request_times(net, side, sent_before);
            total += times.size();
            times.insert(times.begin(), start);
            for (size_t i = 1; i < times.size(); i++) {
                uint64_t gap = times[i] - times[i - 1];
                // Consent is checked at RFC 7675's pace at least.
                EXPECT_LE(gap, ICE_CONSENT_MAX_MS) << "side " << side << ", check " << i;
                if (busy) {
                    EXPECT_GE(gap, ICE_CONSENT_MIN_MS) << "side " << side << ", check " << i;
                }
            }
        }
        if (busy) {
            EXPECT_LE(total, 2 * (RUN_MS / ICE_CONSENT_MIN_MS));
            EXPECT_GE(total, 2 * (RUN_MS / ICE_CONSENT_MAX_MS) - 2);
        } else {
            // Two checks per quiet draw for the link: never more than
            // each side checking on its own every shortest draw, never
            // fewer than both sides on the longest.
            EXPECT_LE(total, 2 * (RUN_MS / ICE_QUIET_MIN_MS));
            EXPECT_GE(total, 2 * (RUN_MS / ICE_QUIET_MAX_MS));
        }
        printf("%s link: %zu checks in %llu s (both sides)\n", busy ? "busy" : "idle", total,
               static_cast<unsigned long long>(RUN_MS / 1000));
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

// Once the peer has been silent for about a second, checks go out every
// ICE_QUIET_CHECK_MS until the verdict, which still falls exactly
// ICE_SILENCE_TIMEOUT_MS after the last thing heard.
TEST(IceTiming, ASilenceBringsQuickerChecksUntilTheVerdict) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
    net.run([] { return false; }, net.now_ms + 7000);
    uint64_t silent_from = net.now_ms;
    size_t sent_before = net.sent.size();
    net.drop = [&](const FakeDatagram& datagram) {
        return ice_address_equal(&datagram.from, &net.peers[1].address);
    };
    ASSERT_TRUE(
        net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; }, silent_from + 60000));
    uint64_t last_heard =
        last_sent(net, 1, [&](const FakeDatagram& datagram) { return datagram.time_ms <= silent_from; });
    uint64_t verdict = net.peers[0].state_times.back();
    EXPECT_EQ(verdict, last_heard + ICE_SILENCE_TIMEOUT_MS);

    std::vector<uint64_t> checks = request_times(net, 0, sent_before);
    // A check falls within the first ICE_QUIET_MAX_MS of the silence (a
    // consent-paced one may come earlier); from there on, one every
    // ICE_QUIET_CHECK_MS until the verdict.
    size_t first = 0;
    while (first < checks.size() && checks[first] < last_heard + ICE_QUIET_MIN_MS) first++;
    ASSERT_LT(first, checks.size());
    EXPECT_LE(first, 1u);
    EXPECT_LE(checks[first], last_heard + ICE_QUIET_MAX_MS);
    size_t quick = 0;
    for (size_t i = first + 1; i < checks.size(); i++) {
        if (checks[i] <= last_heard + ICE_QUIET_MAX_MS) continue;
        EXPECT_EQ(checks[i] - checks[i - 1], ICE_QUIET_CHECK_MS) << "check " << i;
        quick++;
    }
    EXPECT_GE(checks.back() + ICE_QUIET_CHECK_MS, verdict) << "checks ran until the verdict";
    EXPECT_GE(quick, (ICE_SILENCE_TIMEOUT_MS - ICE_QUIET_MAX_MS) / ICE_QUIET_CHECK_MS - 1);
}

// After a silence of 2.5 s, what the silent peer sends next decides: a
// record the DTLS layer accepted ends the silence and gets a check of ours
// at once; a verified check of its own (which a replay could be) does not
// count, nor does a check with the wrong key or a record that failed DTLS's
// integrity check: the verdict still falls 4 s after the silence began.
TEST(IceTiming, APeerHeardAgainAfterASilenceGetsACheckAtOnce) {
    enum Kind { VERIFIED_CHECK, WRONG_KEY_CHECK, ACCEPTED_RECORD, REFUSED_RECORD };
    struct Case {
        const char* name;
        Kind kind;
        bool heard;
    };
    const Case cases[] = {
        {"verified check", VERIFIED_CHECK, false},
        {"check with the wrong key", WRONG_KEY_CHECK, false},
        {"accepted record", ACCEPTED_RECORD, true},
        {"refused record", REFUSED_RECORD, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        // Peer 1 (controlled) listens; peer 0 falls silent.
        FakePeer& listener = net.peers[1];
        FakePeer& silent = net.peers[0];
        listener.accept = [&](const uint8_t*, size_t) { return c.kind == ACCEPTED_RECORD; };
        net.run([] { return false; }, net.now_ms + 3000);
        net.drop = [&](const FakeDatagram& datagram) {
            return ice_address_equal(&datagram.from, &silent.address);
        };
        uint64_t silent_from = net.now_ms;
        uint64_t last_heard = last_sent(
            net, 0, [&](const FakeDatagram& d) { return d.time_ms <= silent_from && is_success(d); });
        net.run([] { return false; }, last_heard + 2500);
        // Between two quick checks, so that any check now is the answer to
        // what comes.
        uint64_t due = ice_next_timeout_ms(&listener.agent);
        ASSERT_GT(due, net.now_ms);
        uint64_t now = net.now_ms + (due - net.now_ms) / 2;
        net.now_ms = now;
        size_t sent_before = net.sent.size();
        if (c.kind == VERIFIED_CHECK || c.kind == WRONG_KEY_CHECK) {
            std::string username = std::string(listener.agent.local_ufrag) + ":" + silent.agent.local_ufrag;
            const char* key = c.kind == VERIFIED_CHECK ? listener.agent.local_pwd : "not the password";
            std::vector<uint8_t> request = controlling_binding_request(username, 1000, key);
            ice_on_datagram(&listener.agent, &silent.address, request.data(), request.size(), now);
        } else {
            ice_on_datagram(&listener.agent, &silent.address, RECORD, sizeof RECORD, now);
        }
        std::vector<uint64_t> checks = request_times(net, 1, sent_before);
        EXPECT_EQ(checks.size(), c.heard ? 1u : 0u);
        if (!checks.empty()) {
            EXPECT_EQ(checks[0], now);
        }
        ASSERT_TRUE(net.run([&] { return listener.last_state() == ICE_STATE_DISCONNECTED; }, now + 60000));
        EXPECT_EQ(listener.state_times.back(), (c.heard ? now : last_heard) + ICE_SILENCE_TIMEOUT_MS);
    }
}

// On a link that carries nothing, a verified check from the peer brings a
// check of ours in return once ICE_QUIET_ANSWER_MS have passed without an
// answer to ours (so that one exchange ends both sides' silence), and none
// sooner (so that a check crossing the answer to one of ours brings no
// ping-pong). Either way the check itself does not count as life.
TEST(IceTiming, APeersCheckBringsOneOfOursOnlyAfterAQuietWhile) {
    struct Case {
        const char* name;
        uint64_t after_ms;  // since the last answer the listener heard
        bool brings_check;
    };
    const Case cases[] = {
        {"sooner than the quiet while", ICE_QUIET_ANSWER_MS - 100, false},
        {"after the quiet while", ICE_QUIET_ANSWER_MS + 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        net.run([] { return false; }, net.now_ms + 3000);
        FakePeer& listener = net.peers[1];
        FakePeer& peer = net.peers[0];
        uint64_t heard = listener.agent.heard_ms;
        uint64_t now = heard + c.after_ms;
        ASSERT_GT(ice_next_timeout_ms(&listener.agent), now) << "nothing of the listener's own is due";
        ASSERT_GT(ice_next_timeout_ms(&peer.agent), now);
        net.now_ms = now;
        size_t sent_before = net.sent.size();
        std::string username = std::string(listener.agent.local_ufrag) + ":" + peer.agent.local_ufrag;
        std::vector<uint8_t> request = controlling_binding_request(username, 1000, listener.agent.local_pwd);
        ice_on_datagram(&listener.agent, &peer.address, request.data(), request.size(), now);
        EXPECT_EQ(listener.agent.heard_ms, heard) << "a check is no sign of life";
        std::vector<uint64_t> checks = request_times(net, 1, sent_before);
        ASSERT_EQ(checks.size(), c.brings_check ? 1u : 0u);
        if (c.brings_check) {
            EXPECT_EQ(checks[0], now);
            net.deliver();
            EXPECT_EQ(listener.agent.heard_ms, now) << "the answer to ours is";
        }
    }
}

// Everything peer `from` sent from since_ms to until_ms, in order.
std::vector<FakeDatagram> sent_by(const FakeNet& net, int from, uint64_t since_ms, uint64_t until_ms) {
    std::vector<FakeDatagram> out;
    for (const FakeDatagram& datagram : net.sent)
        if (ice_address_equal(&datagram.from, &net.peers[from].address) && datagram.time_ms >= since_ms &&
            datagram.time_ms <= until_ms)
            out.push_back(datagram);
    return out;
}

struct ReplayCase {
    const char* name;
    int silent;           // the peer that falls silent
    uint64_t replay_ms;   // what it sent in its last replay_ms is replayed
    bool only_a_request;  // only the last verified request of those
};

// A peer falls silent for good, and someone on the path sends the
// survivor, from the peer's own address at 30 a second, what it recorded of
// the peer before: one of its checks, or everything it sent in its last 2 s
// (checks, answers to checks long answered). None of it is fresh: the
// survivor still reports the link disconnected 4 s after the last answer
// to one of its own checks, and the replay costs it no more checks than a
// silence does.
TEST(IceTiming, ARecordedCheckReplayedAt30HzDoesNotKeepASilentPeerAlive) {
    const ReplayCase cases[] = {
        {"one check of the controlling side", 0, 5000, true},
        {"one check of the controlled side", 1, 5000, true},
        {"the controlling side's last 2 s", 0, 2000, false},
        {"the controlled side's last 2 s", 1, 2000, false},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        net.run([] { return false; }, net.now_ms + 7000);
        uint64_t silent_from = net.now_ms;
        std::vector<FakeDatagram> recorded = sent_by(net, c.silent, silent_from - c.replay_ms, silent_from);
        if (c.only_a_request) {
            std::vector<FakeDatagram> requests;
            StunMessage msg;
            for (const FakeDatagram& datagram : recorded)
                if (is_request(datagram, &msg)) requests = {datagram};
            recorded = requests;
        }
        ASSERT_FALSE(recorded.empty());
        net.drop = [&](const FakeDatagram& datagram) {
            return ice_address_equal(&datagram.from, &net.peers[c.silent].address);
        };
        int survivor = 1 - c.silent;
        FakePeer& peer = net.peers[survivor];
        uint64_t last_answer = last_sent(net, c.silent, [&](const FakeDatagram& datagram) {
            return datagram.time_ms <= silent_from && is_success(datagram);
        });
        size_t sent_before = net.sent.size();
        size_t next = 0;
        for (uint64_t t = silent_from + 33; peer.last_state() != ICE_STATE_DISCONNECTED; t += 33) {
            ASSERT_LT(t, silent_from + 60000) << "never reported";
            net.run([] { return false; }, t);
            net.now_ms = t;
            const FakeDatagram& replay = recorded[next++ % recorded.size()];
            ice_on_datagram(&peer.agent, &replay.from, replay.bytes.data(), replay.bytes.size(), t);
            net.deliver();
        }
        EXPECT_EQ(peer.state_times.back(), last_answer + ICE_SILENCE_TIMEOUT_MS);
        std::vector<uint64_t> checks = request_times(net, survivor, sent_before);
        EXPECT_LE(checks.size(), (ICE_SILENCE_TIMEOUT_MS - ICE_QUIET_ANSWER_MS) / ICE_QUIET_CHECK_MS + 2);
        for (size_t i = 1; i < checks.size(); i++)
            EXPECT_GE(checks[i] - checks[i - 1], ICE_QUIET_CHECK_MS) << "check " << i;
    }
}

// A failed draw of random numbers leaves a consent check unsent; the agent
// tries again a pace later, not at once (which would spin its caller), and
// sends its checks again once the generator is back.
TEST(IceTiming, AConsentCheckThatCannotGetATransactionIdIsTriedAgainLater) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
    net.run([] { return false; }, net.now_ms + 3000);
    size_t sent_before = net.sent.size();
    // Short enough for the link to survive: the last answer came at most a
    // quiet draw before.
    const uint64_t FAILING_MS = 2000;
    uint64_t from = net.now_ms;
    {
        FailingRandom failing;
        int wakes = 0;
        while (net.now_ms < from + FAILING_MS) {
            uint64_t due =
                std::min(ice_next_timeout_ms(&net.peers[0].agent), ice_next_timeout_ms(&net.peers[1].agent));
            ASSERT_NE(due, UINT64_MAX);
            ASSERT_GT(due, net.now_ms) << "due again at once after " << wakes << " wake-ups";
            net.now_ms = due;
            for (FakePeer& peer : net.peers)
                if (ice_next_timeout_ms(&peer.agent) <= net.now_ms) ice_tick(&peer.agent, net.now_ms);
            net.deliver();
            wakes++;
        }
        EXPECT_EQ(request_times(net, 0, sent_before).size(), 0u) << "nothing could go out";
        EXPECT_LE(wakes, int(2 * FAILING_MS / ICE_QUIET_CHECK_MS) + 4);
    }
    ASSERT_TRUE(net.run([&] { return request_times(net, 0, sent_before).size() > 0; }, net.now_ms + 1000));
    net.run([] { return false; }, net.now_ms + 10000);
    EXPECT_TRUE(net.both_completed()) << "the link outlives two seconds without random numbers";
}

// Consent proper (RFC 7675) is STUN's alone: the peer's records still come
// and are accepted, but its answers to our checks are lost; the link
// outlives the 4 s silence rule (unanswered checks are repeated every
// second meanwhile) and is dropped 30 s after the last answer.
TEST(IceTiming, ConsentIsLostThirtySecondsAfterTheLastAnswerWhileThePeerStillSendsData) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
    net.peers[0].accept = [](const uint8_t*, size_t) { return true; };
    uint64_t lost_from = net.now_ms;
    size_t sent_before = net.sent.size();
    net.drop = [&](const FakeDatagram& datagram) {
        return ice_address_equal(&datagram.from, &net.peers[1].address) && is_success(datagram);
    };
    const bool sending[2] = {false, true};
    run_with_traffic(net, sending, lost_from + 2 * ICE_CONSENT_TIMEOUT_MS);
    ASSERT_EQ(net.peers[0].last_state(), ICE_STATE_DISCONNECTED);
    uint64_t last_answer = last_sent(net, 1, [&](const FakeDatagram& datagram) {
        return datagram.time_ms <= lost_from && is_success(datagram);
    });
    EXPECT_EQ(net.peers[0].state_times.back(), last_answer + ICE_CONSENT_TIMEOUT_MS);
    std::vector<uint64_t> checks = request_times(net, 0, sent_before);
    ASSERT_GE(checks.size(), 3u);
    EXPECT_EQ(checks.back() - checks[checks.size() - 2], ICE_CONSENT_RETRY_MS)
        << "unanswered checks are repeated every second";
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

bool is_nomination(const FakeDatagram& datagram) {
    StunMessage msg;
    return stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK &&
           msg.msg_class == STUN_CLASS_REQUEST && msg.use_candidate;
}

// Every nomination lost for a minute: the selected pair carries the link
// all the while (its checks without USE-CANDIDATE are answered, records go
// both ways), the controlling side keeps nominating, and the first
// nomination that gets through completes both sides.
TEST(IceTiming, ALostNominationIsTriedAgainWhileTheSelectedPairCarriesTheLink) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
    for (FakePeer& peer : net.peers) peer.accept = [](const uint8_t*, size_t) { return true; };
    bool lose = true;
    net.drop = [&](const FakeDatagram& datagram) { return lose && is_nomination(datagram); };
    uint64_t start = net.now_ms;
    net.start();
    ASSERT_TRUE(net.run(
        [&] {
            return net.peers[0].last_state() == ICE_STATE_CONNECTED &&
                   net.peers[1].last_state() == ICE_STATE_CONNECTED;
        },
        start + 5000));
    size_t received[2] = {net.peers[0].data.size(), net.peers[1].data.size()};
    const bool sending[2] = {true, true};
    run_with_traffic(net, sending, start + 60000);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(net.peers[i].last_state(), ICE_STATE_CONNECTED) << "nothing but connected all along";
        EXPECT_EQ(net.peers[i].states.size(), 2u) << testing::PrintToString(net.peers[i].states);
        EXPECT_GT(net.peers[i].data.size(), received[i] + 1500) << "records came all the while";
    }
    std::vector<std::vector<Transmission>> checks = checks_by_transaction(net, 0);
    std::vector<size_t> nomination_sizes;
    uint64_t last_nomination = 0;
    for (const std::vector<Transmission>& check : checks) {
        if (!check[0].use_candidate) continue;
        nomination_sizes.push_back(check.size());
        last_nomination = check.back().time_ms;
    }
    size_t nominations = nomination_sizes.size();
    ASSERT_GT(nominations, 1u);
    // Each one ran its full course before the next; the last is still running.
    for (size_t i = 0; i + 1 < nominations; i++)
        EXPECT_EQ(nomination_sizes[i], size_t(ICE_MAX_TRANSMISSIONS)) << "nomination " << i;
    uint64_t nomination_span = ICE_MAX_TRANSMISSIONS * ICE_RTO_MS;
    EXPECT_GE(nominations, 60000 / nomination_span - 1) << "nominated again after each one was lost";
    EXPECT_GT(last_nomination, start + 60000 - nomination_span);

    lose = false;
    EXPECT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + nomination_span + 100));
}

// The silence rule's checks keep their 200 ms pace when the loop rounds the
// times paced in seconds to its 100 ms instants and wakes up late by up to
// 30 ms (a busy machine): with silences that start at 50 phases against those instants,
// 14 to 16 checks go out before each verdict, which falls 4 s (plus at most
// one instant and the wake-up's lateness) after the last record heard.
TEST(IceTiming, ChecksOfASilenceKeepTheirPaceWhateverItsPhase) {
    const uint64_t GRID_MS = 100;
    const uint64_t LATENESS_MS = 30;
    std::vector<size_t> counts;
    for (uint64_t phase = 0; phase < 50; phase++) {
        SCOPED_TRACE(phase);
        FakeNet net;
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        for (FakePeer& peer : net.peers) peer.accept = [](const uint8_t*, size_t) { return true; };
        net.grid_ms = GRID_MS;
        uint32_t random = 0x2545f491u + uint32_t(phase);
        net.wake_latency = [&] {
            random ^= random << 13;
            random ^= random >> 17;
            random ^= random << 5;
            return uint64_t(random % (LATENESS_MS + 1));
        };
        // Records both ways until the silence begins at the phase's offset.
        const bool sending[2] = {true, true};
        run_with_traffic(net, sending, net.now_ms + 3000 + phase * 7);
        uint64_t last_record = net.now_ms;
        ice_send(&net.peers[1].agent, RECORD, sizeof RECORD);
        net.deliver();
        size_t sent_before = net.sent.size();
        net.drop = [&](const FakeDatagram& datagram) {
            return ice_address_equal(&datagram.from, &net.peers[1].address);
        };
        ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_DISCONNECTED; },
                            last_record + 10000));
        uint64_t verdict = net.peers[0].state_times.back();
        EXPECT_GE(verdict, last_record + ICE_SILENCE_TIMEOUT_MS);
        EXPECT_LE(verdict, last_record + ICE_SILENCE_TIMEOUT_MS + GRID_MS + LATENESS_MS);
        std::vector<uint64_t> checks = request_times(net, 0, sent_before);
        size_t first = 0;
        while (first < checks.size() && checks[first] < last_record + ICE_QUIET_MIN_MS) first++;
        ASSERT_LT(first, checks.size());
        // The first check of the silence is paced in seconds; from the next
        // on, each goes out on the silence's pace, give or take the
        // wake-up's lateness, which does not add up.
        for (size_t i = first + 1; i < checks.size(); i++) {
            if (checks[i - 1] < last_record + ICE_QUIET_MAX_MS) continue;
            EXPECT_GE(checks[i] - checks[i - 1], ICE_QUIET_CHECK_MS - LATENESS_MS) << "check " << i;
            EXPECT_LE(checks[i] - checks[i - 1], ICE_QUIET_CHECK_MS + LATENESS_MS) << "check " << i;
        }
        size_t count = checks.size() - first;
        EXPECT_GE(count, 14u);
        EXPECT_LE(count, 16u);
        counts.push_back(count);
    }
    std::sort(counts.begin(), counts.end());
    printf("checks before the verdict in 50 silences: %zu to %zu, median %zu\n", counts.front(),
           counts.back(), counts[counts.size() / 2]);
}

}  // namespace
