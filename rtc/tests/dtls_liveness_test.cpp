// The silence rule with the real DTLS layer on top of two ICE agents on the
// in-memory network and the test's clock: records the DTLS session accepts
// keep a link whose STUN is lost alive, while records from the peer's own
// address that fail DTLS's checks (forged with a garbage tag, or replayed)
// do not: the link is still reported disconnected 4 s after the peer fell
// silent.
#include "certificate.h"
#include "dtls.h"
#include "ice_fake_net.h"
#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Layer {
    DtlsSession* session = nullptr;
    IceAgent* agent = nullptr;
    std::vector<DtlsState> states;
    std::vector<std::string> received;
};

void layer_send(void* owner, const uint8_t* data, size_t size) {
    ice_send(static_cast<Layer*>(owner)->agent, data, size);
}

void layer_state(void* owner, DtlsState state) { static_cast<Layer*>(owner)->states.push_back(state); }

void layer_data(void* owner, const uint8_t* data, size_t size) {
    static_cast<Layer*>(owner)->received.emplace_back(reinterpret_cast<const char*>(data), size);
}

bool connected(const Layer& layer) {
    return !layer.states.empty() && layer.states.back() == DTLS_STATE_CONNECTED;
}

bool is_stun(const FakeDatagram& datagram) { return !datagram.bytes.empty() && datagram.bytes[0] < 4; }

enum class Source { GENUINE, FORGED, REPLAYED };

struct Case {
    const char* name;
    Source source;
};

// Two agents connected on the fake network with a DTLS session each on top
// (the controlling side is the DTLS server, as for an offerer); each agent
// hands what goes up to its session and notes what the session accepts.
class DtlsLiveness : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        log_init(getenv("LIVENESS_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_ERROR, nullptr);
        ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));
        static Certificate* certificates[2] = {certificate_generate(), certificate_generate()};
        ASSERT_NE(certificates[0], nullptr);
        ASSERT_NE(certificates[1], nullptr);
        for (int i = 0; i < 2; i++) {
            Layer& layer = layers[i];
            layer.agent = &net.peers[i].agent;
            DtlsConfig config{};
            config.role = i == 0 ? DTLS_ROLE_SERVER : DTLS_ROLE_CLIENT;
            config.certificate = certificates[i];
            config.remote_fingerprint = certificates[1 - i]->fingerprint;
            config.callbacks = {&layer, layer_send, layer_state, layer_data};
            layer.session = dtls_create(&config);
            ASSERT_NE(layer.session, nullptr);
            net.peers[i].accept = [this, i](const uint8_t* data, size_t size) {
                return dtls_feed(layers[i].session, data, size, net.now_ms);
            };
        }
        ASSERT_TRUE(dtls_start(layers[0].session, net.now_ms));
        ASSERT_TRUE(dtls_start(layers[1].session, net.now_ms));
        net.deliver();
        ASSERT_TRUE(connected(layers[0]) && connected(layers[1]));
    }

    void TearDown() override {
        dtls_destroy(layers[0].session);
        dtls_destroy(layers[1].session);
    }

    // The time of the last datagram peer 1 sent up to time_ms.
    uint64_t last_sent_before(uint64_t time_ms) const {
        uint64_t last = 0;
        for (const FakeDatagram& datagram : net.sent)
            if (ice_address_equal(&datagram.from, &net.peers[1].address) && datagram.time_ms <= time_ms)
                last = datagram.time_ms;
        return last;
    }

    FakeNet net;
    Layer layers[2];
};

// An application-data record of the current epoch (1) with a plausible
// sequence number and a body of random bytes: its tag cannot verify.
std::vector<uint8_t> forged_record(std::mt19937& random, uint64_t sequence) {
    std::vector<uint8_t> record(13 + 8 + 40 + 16);
    for (uint8_t& byte : record) byte = static_cast<uint8_t>(random());
    record[0] = 23;
    record[1] = 0xfe;
    record[2] = 0xfd;
    record[3] = 0;
    record[4] = 1;
    for (int i = 0; i < 6; i++)
        record[5 + static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
    size_t length = record.size() - 13;
    record[11] = static_cast<uint8_t>(length >> 8);
    record[12] = static_cast<uint8_t>(length);
    return record;
}

// Peer 1 stops being heard: its STUN is lost from now on, while peer 0
// keeps sending its records. At 30 records a second from peer 1's address,
// either its own (genuine), forged ones or a genuine one captured earlier
// and sent again: only genuine ones keep peer 0's link past the silence
// rule.
TEST_P(DtlsLiveness, OnlyRecordsThatPassDtlsKeepASilentLinkAlive) {
    const Case& c = GetParam();
    // A record of peer 1's, delivered once, to be replayed.
    const std::string greeting = "snapshot";
    ASSERT_TRUE(
        dtls_send(layers[1].session, reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()));
    std::vector<uint8_t> captured = net.sent.back().bytes;
    net.deliver();
    ASSERT_EQ(layers[0].received.size(), 1u);

    net.run([] { return false; }, net.now_ms + 2000);
    uint64_t silent_from = net.now_ms;
    bool genuine = c.source == Source::GENUINE;
    net.drop = [&](const FakeDatagram& datagram) {
        return ice_address_equal(&datagram.from, &net.peers[1].address) && (!genuine || is_stun(datagram));
    };
    uint64_t last_heard = last_sent_before(silent_from);
    std::mt19937 random(5);
    uint64_t sequence = 100;
    size_t received_before = layers[0].received.size();
    for (uint64_t t = silent_from + 33; t <= silent_from + 20000; t += 33) {
        net.run([] { return false; }, t);
        net.now_ms = t;
        if (net.peers[0].last_state() == ICE_STATE_DISCONNECTED) break;
        // Peer 0's own records keep peer 1 hearing it, as in a game.
        ASSERT_TRUE(
            dtls_send(layers[0].session, reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size()));
        switch (c.source) {
        case Source::GENUINE:
            ASSERT_TRUE(dtls_send(layers[1].session, reinterpret_cast<const uint8_t*>(greeting.data()),
                                  greeting.size()));
            break;
        case Source::FORGED: {
            std::vector<uint8_t> record = forged_record(random, sequence++);
            ice_on_datagram(&net.peers[0].agent, &net.peers[1].address, record.data(), record.size(), t);
            break;
        }
        case Source::REPLAYED:
            ice_on_datagram(&net.peers[0].agent, &net.peers[1].address, captured.data(), captured.size(), t);
            break;
        }
        net.deliver();
    }
    if (genuine) {
        EXPECT_NE(net.peers[0].last_state(), ICE_STATE_DISCONNECTED);
        EXPECT_GT(layers[0].received.size(), received_before + 500);
    } else {
        ASSERT_EQ(net.peers[0].last_state(), ICE_STATE_DISCONNECTED);
        EXPECT_EQ(net.peers[0].state_times.back(), last_heard + ICE_SILENCE_TIMEOUT_MS);
        EXPECT_EQ(layers[0].received.size(), received_before) << "nothing forged came up";
        EXPECT_TRUE(connected(layers[0])) << "the session itself shrugs them off";
    }
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case CASES[] = {
    {"genuine", Source::GENUINE},
    {"forged", Source::FORGED},
    {"replayed", Source::REPLAYED},
};

INSTANTIATE_TEST_SUITE_P(Records, DtlsLiveness, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// ---- Statistics on the simulated clock ---------------------------------------
//
// Whole links (two ICE agents with a DTLS session each, started as the peer
// connection starts them, and the game's records at 30 a second both ways
// once DTLS is up) on the fake network, on the test's clock: loss rates,
// outages, replays and lost nominations over many seeds and long spans,
// where an hour of a link takes about a second and no load can make them
// flake. OpenSSL times its handshake retransmissions on the wall clock, so
// a lost handshake flight costs its real retransmission time; nothing else
// does.

namespace {

class SimLink;

struct SimSide {
    SimLink* link = nullptr;
    int index = 0;
    DtlsSession* session = nullptr;
    bool started = false;
    std::vector<std::vector<uint8_t>> early;  // what came before the session started
    uint64_t next_send_ms = 0;
    uint64_t records_sent = 0;
    uint64_t records_received = 0;
    uint64_t last_record_ms = 0;  // when the last record came up
    uint64_t longest_gap_ms = 0;  // between two records that came up, once the first did
    std::vector<DtlsState> states;
};

bool is_nomination_request(const FakeDatagram& datagram) {
    StunMessage msg;
    return is_stun(datagram) && stun_decode(datagram.bytes.data(), datagram.bytes.size(), &msg) == STUN_OK &&
           msg.msg_class == STUN_CLASS_REQUEST && msg.use_candidate;
}

class SimLink {
public:
    FakeNet net;
    SimSide sides[2];
    unsigned loss_percent = 0;
    bool drop_nominations = false;
    bool cut = false;
    bool sending = true;  // the game's records, once DTLS is up
    // Datagrams sent and lost since the start.
    uint64_t datagrams = 0;
    uint64_t lost = 0;

    ~SimLink() {
        for (SimSide& side : sides) dtls_destroy(side.session);
    }

    // Both agents introduced and started, with sessions waiting for ICE.
    void start(uint32_t seed) {
        random_ = seed * 2654435761u + 1;
        ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
        static Certificate* certificates[2] = {certificate_generate(), certificate_generate()};
        ASSERT_NE(certificates[0], nullptr);
        ASSERT_NE(certificates[1], nullptr);
        for (int i = 0; i < 2; i++) {
            DtlsConfig config{};
            config.role = i == 0 ? DTLS_ROLE_SERVER : DTLS_ROLE_CLIENT;
            config.certificate = certificates[i];
            config.remote_fingerprint = certificates[1 - i]->fingerprint;
            SimSide& side = sides[i];
            side.link = this;
            side.index = i;
            config.callbacks = {&side, sim_send, sim_state, sim_data};
            side.session = dtls_create(&config);
            ASSERT_NE(side.session, nullptr);
            net.peers[i].accept = [this, i](const uint8_t* data, size_t size) {
                SimSide& s = sides[i];
                if (!s.started) {
                    if (s.early.size() < 16) s.early.emplace_back(data, data + size);
                    return false;
                }
                return dtls_feed(s.session, data, size, net.now_ms);
            };
        }
        net.drop = [this](const FakeDatagram& datagram) {
            datagrams++;
            bool drop =
                cut || in_outage(datagram.time_ms) || (drop_nominations && is_nomination_request(datagram));
            if (!drop && loss_percent > 0) drop = next_random() % 100 < loss_percent;
            lost += drop ? 1 : 0;
            return drop;
        };
        net.start();
    }

    // Full outages of the path, both ways: [from, to) on the test's clock.
    void add_outage(uint64_t from_ms, uint64_t to_ms) { outages_.push_back({from_ms, to_ms}); }

    bool dtls_connected(int i) const {
        return !sides[i].states.empty() && sides[i].states.back() == DTLS_STATE_CONNECTED;
    }
    bool carried_data() const { return sides[0].records_received > 0 && sides[1].records_received > 0; }
    bool ended(int i) const {
        IceState ice = net.peers[i].last_state();
        bool dtls_over = !sides[i].states.empty() && (sides[i].states.back() == DTLS_STATE_FAILED ||
                                                      sides[i].states.back() == DTLS_STATE_CLOSED);
        return ice == ICE_STATE_DISCONNECTED || ice == ICE_STATE_FAILED || dtls_over;
    }
    bool either_ended() const { return ended(0) || ended(1); }
    // When side i's agent reported the link lost; 0 if it has not.
    uint64_t ended_at(int i) const {
        const FakePeer& peer = net.peers[i];
        for (size_t k = 0; k < peer.states.size(); k++)
            if (peer.states[k] == ICE_STATE_DISCONNECTED || peer.states[k] == ICE_STATE_FAILED)
                return peer.state_times[k];
        return 0;
    }

    // Runs everything due up to until_ms (or until stop() holds).
    void run_until(uint64_t until_ms, const std::function<bool()>& stop = nullptr) {
        for (;;) {
            for (int i = 0; i < 2; i++) start_dtls_if_due(i);
            if (dtls_connected(0) && dtls_connected(1)) net.grid_ms = 100;  // as the peer connection does
            if (stop && stop()) return;
            uint64_t next = UINT64_MAX;
            for (int i = 0; i < 2; i++) {
                next = std::min(next, net.wake_time(net.peers[i]));
                if (sides[i].started) next = std::min(next, dtls_next_timeout_ms(sides[i].session));
                if (sending && dtls_connected(i)) next = std::min(next, sides[i].next_send_ms);
            }
            if (next > until_ms) {
                net.now_ms = std::max(net.now_ms, until_ms);
                return;
            }
            net.now_ms = std::max(net.now_ms, next);
            for (int i = 0; i < 2; i++) {
                SimSide& side = sides[i];
                if (ice_next_timeout_ms(&net.peers[i].agent) <= net.now_ms)
                    ice_tick(&net.peers[i].agent, net.now_ms);
                if (side.started && dtls_next_timeout_ms(side.session) <= net.now_ms) {
                    wait_for_openssl_timer(side.session);
                    dtls_tick(side.session, net.now_ms);
                }
                if (sending && dtls_connected(i) && side.next_send_ms <= net.now_ms) {
                    static const uint8_t input[30] = {'i'};
                    if (dtls_send(side.session, input, sizeof input)) side.records_sent++;
                    side.next_send_ms += 33;
                }
            }
            net.deliver();
            // Only the last seconds are ever looked at (replays).
            if (net.sent.size() > 20000) net.sent.erase(net.sent.begin(), net.sent.begin() + 10000);
        }
    }

private:
    static void sim_send(void* owner, const uint8_t* data, size_t size) {
        auto* side = static_cast<SimSide*>(owner);
        ice_send(&side->link->net.peers[side->index].agent, data, size);
    }
    static void sim_state(void* owner, DtlsState state) {
        static_cast<SimSide*>(owner)->states.push_back(state);
    }
    static void sim_data(void* owner, const uint8_t*, size_t) {
        auto& side = *static_cast<SimSide*>(owner);
        uint64_t now = side.link->net.now_ms;
        if (side.records_received > 0)
            side.longest_gap_ms = std::max(side.longest_gap_ms, now - side.last_record_ms);
        side.records_received++;
        side.last_record_ms = now;
    }
    void start_dtls_if_due(int i) {
        SimSide& side = sides[i];
        IceState state = net.peers[i].last_state();
        if (side.started || (state != ICE_STATE_CONNECTED && state != ICE_STATE_COMPLETED)) return;
        side.started = true;
        ASSERT_TRUE(dtls_start(side.session, net.now_ms));
        side.next_send_ms = net.now_ms;
        std::vector<std::vector<uint8_t>> early;
        early.swap(side.early);
        for (const std::vector<uint8_t>& datagram : early) {
            if (dtls_feed(side.session, datagram.data(), datagram.size(), net.now_ms))
                ice_note_authentic_data(&net.peers[i].agent, net.now_ms);
        }
    }

    // OpenSSL retransmits only once its own timer has run out on the wall
    // clock.
    static void wait_for_openssl_timer(DtlsSession* session) {
        timeval remaining{};
        if (session->state == DTLS_STATE_CONNECTING && DTLSv1_get_timeout(session->ssl, &remaining) == 1)
            std::this_thread::sleep_for(std::chrono::seconds(remaining.tv_sec) +
                                        std::chrono::microseconds(remaining.tv_usec));
    }

    bool in_outage(uint64_t time_ms) const {
        for (const auto& outage : outages_)
            if (time_ms >= outage.first && time_ms < outage.second) return true;
        return false;
    }

    uint32_t next_random() {
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        return random_;
    }

    uint32_t random_ = 1;
    std::vector<std::pair<uint64_t, uint64_t>> outages_;
};

}  // namespace

namespace {

// A link started on the test's clock, run until its records flow both ways
// (or until_ms).
std::unique_ptr<SimLink> connect_sim_link(uint32_t seed, unsigned loss_percent, uint64_t within_ms) {
    auto link = std::make_unique<SimLink>();
    link->loss_percent = loss_percent;
    link->start(seed);
    uint64_t start = link->net.now_ms;
    link->run_until(start + within_ms, [&] { return link->carried_data() || link->either_ended(); });
    return link;
}

struct LossRun {
    const char* name;
    unsigned loss_percent;
    uint32_t seeds;
    uint64_t minutes;
};

void PrintTo(const LossRun& run, std::ostream* out) { *out << run.name; }

class SimulatedLoss : public ::testing::TestWithParam<LossRun> {
protected:
    void SetUp() override { log_init(getenv("LIVENESS_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_ERROR, nullptr); }
};

// The game's records both ways through a path that loses loss_percent of
// the datagrams each way from the first one on (checks and handshake
// included), for `minutes` on each of `seeds` links: none ever ends, and
// the records come through at the rate the loss leaves.
TEST_P(SimulatedLoss, ABusyLinkNeverDrops) {
    const LossRun& run = GetParam();
    double expected = 1.0 - run.loss_percent / 100.0;
    for (uint32_t seed = 1; seed <= run.seeds; seed++) {
        SCOPED_TRACE(seed);
        std::unique_ptr<SimLink> link = connect_sim_link(seed, run.loss_percent, 30000);
        ASSERT_TRUE(link->carried_data()) << "not up in 30 s";
        uint64_t start = link->net.now_ms;
        link->run_until(start + run.minutes * 60000, [&] { return link->either_ended(); });
        ASSERT_FALSE(link->either_ended()) << "ended after " << (link->net.now_ms - start) / 1000.0 << " s";
        for (int i = 0; i < 2; i++) {
            double through =
                double(link->sides[i].records_received) / double(link->sides[1 - i].records_sent);
            EXPECT_NEAR(through, expected, 0.02) << "side " << i;
            EXPECT_LT(link->sides[i].longest_gap_ms, ICE_SILENCE_TIMEOUT_MS) << "side " << i;
        }
        EXPECT_NEAR(double(link->lost) / double(link->datagrams), run.loss_percent / 100.0, 0.02);
        printf("%u %% loss, seed %u: %.0f min, %llu of %llu datagrams lost, longest gaps %.2f s and %.2f s\n",
               run.loss_percent, seed, run.minutes * 1.0, static_cast<unsigned long long>(link->lost),
               static_cast<unsigned long long>(link->datagrams), link->sides[0].longest_gap_ms / 1000.0,
               link->sides[1].longest_gap_ms / 1000.0);
    }
}

const LossRun LOSS_RUNS[] = {
    {"ten_percent", 10, 3, 20},
    {"twenty_percent", 20, 3, 20},
    {"thirty_percent", 30, 3, 20},
};

INSTANTIATE_TEST_SUITE_P(Rates, SimulatedLoss, ::testing::ValuesIn(LOSS_RUNS),
                         [](const auto& info) { return std::string(info.param.name); });

class SimulatedLink : public ::testing::Test {
protected:
    void SetUp() override { log_init(getenv("LIVENESS_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_ERROR, nullptr); }
};

// 40 % loss each way from the first datagram on, 20 connects: every link
// that came up far enough to carry records both ways stays up for the
// minute, however its checks and nominations fare. The links run side by
// side, each on its own clock, so that their handshakes' waits for
// OpenSSL's timers overlap.
TEST_F(SimulatedLink, AtFortyPercentLossNoLinkThatCarriedDataEndsWithinAMinute) {
    struct Outcome {
        uint64_t carried_after_ms = 0;  // 0: never carried data
        uint64_t ended_after_ms = 0;    // 0: still up after the minute
    };
    const uint32_t LINKS = 20;
    std::vector<Outcome> outcomes(LINKS);
    std::vector<std::thread> threads;
    for (uint32_t seed = 1; seed <= LINKS; seed++) {
        threads.emplace_back([seed, &outcomes] {
            auto link = std::make_unique<SimLink>();
            link->loss_percent = 40;
            link->start(seed);
            uint64_t start = link->net.now_ms;
            Outcome& outcome = outcomes[seed - 1];
            link->run_until(start + 60000, [&] {
                if (outcome.carried_after_ms == 0 && link->carried_data())
                    outcome.carried_after_ms = link->net.now_ms - start;
                return outcome.carried_after_ms != 0 && link->either_ended();
            });
            if (link->either_ended()) outcome.ended_after_ms = link->net.now_ms - start;
        });
    }
    for (std::thread& thread : threads) thread.join();
    int carried = 0;
    for (uint32_t seed = 1; seed <= LINKS; seed++) {
        const Outcome& outcome = outcomes[seed - 1];
        if (outcome.carried_after_ms == 0) continue;
        carried++;
        EXPECT_EQ(outcome.ended_after_ms, 0u)
            << "seed " << seed << ": carried data from " << outcome.carried_after_ms / 1000.0
            << " s and ended at " << outcome.ended_after_ms / 1000.0 << " s";
    }
    EXPECT_GT(carried, 0);
    printf("40 %% loss: %d of %u links carried data, none of them ended within 60 s\n", carried, LINKS);
}

// Ten full outages of 3.5 s, 2 to 8 s apart, with the game's records going
// on throughout, on ten links: each link carries on after each outage, and
// the records come up on both sides at once when the path is back.
TEST_F(SimulatedLink, TheSameLinkCarriesOnAfterTenOutagesOfThreeAndAHalfSeconds) {
    std::vector<uint64_t> resumed;
    for (uint32_t seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE(seed);
        std::unique_ptr<SimLink> link = connect_sim_link(seed, 0, 10000);
        ASSERT_TRUE(link->carried_data());
        std::mt19937 random(seed);
        uint64_t at = link->net.now_ms;
        std::vector<uint64_t> ends;
        for (int outage = 0; outage < 10; outage++) {
            at += 2000 + random() % 6000;
            link->add_outage(at, at + 3500);
            at += 3500;
            ends.push_back(at);
        }
        for (uint64_t end : ends) {
            link->run_until(end, [&] { return link->either_ended(); });
            ASSERT_FALSE(link->either_ended()) << "ended in the outage up to " << end;
            uint64_t before[2] = {link->sides[0].records_received, link->sides[1].records_received};
            link->run_until(end + 2000, [&] {
                return link->sides[0].records_received > before[0] &&
                       link->sides[1].records_received > before[1];
            });
            for (int i = 0; i < 2; i++) ASSERT_GT(link->sides[i].records_received, before[i]) << "side " << i;
            resumed.push_back(link->net.now_ms - end);
        }
        link->run_until(link->net.now_ms + 10000);
        EXPECT_FALSE(link->either_ended());
    }
    std::sort(resumed.begin(), resumed.end());
    printf("100 outages of 3.5 s: the link carried on after each; records back on both sides %llu to %llu ms "
           "after the path\n",
           static_cast<unsigned long long>(resumed.front()), static_cast<unsigned long long>(resumed.back()));
}

// A path cut for good on ten links while someone on it sends each side, at
// 30 a second from the other's address, everything the other sent in its
// last 2 s (records, checks, answers): both sides still report the link
// lost 4 s after the last thing they heard (plus at most the 100 ms grid).
TEST_F(SimulatedLink, APathCutForGoodIsReportedOnBothSidesWhateverIsReplayed) {
    std::vector<uint64_t> times;
    for (uint32_t seed = 1; seed <= 10; seed++) {
        SCOPED_TRACE(seed);
        std::unique_ptr<SimLink> link = connect_sim_link(seed, 0, 10000);
        ASSERT_TRUE(link->carried_data());
        link->run_until(link->net.now_ms + 5000 + seed * 37);
        uint64_t cut_at = link->net.now_ms;
        std::vector<FakeDatagram> recorded[2];
        for (const FakeDatagram& datagram : link->net.sent)
            for (int i = 0; i < 2; i++)
                if (ice_address_equal(&datagram.from, &link->net.peers[1 - i].address) &&
                    datagram.time_ms + 2000 >= cut_at)
                    recorded[i].push_back(datagram);
        ASSERT_FALSE(recorded[0].empty() || recorded[1].empty());
        link->cut = true;
        size_t next = 0;
        for (uint64_t t = cut_at + 33; !(link->ended(0) && link->ended(1)); t += 33) {
            ASSERT_LT(t, cut_at + 20000) << "not reported";
            link->run_until(t);
            for (int i = 0; i < 2; i++) {
                if (link->ended(i)) continue;
                const FakeDatagram& replay = recorded[i][next % recorded[i].size()];
                ice_on_datagram(&link->net.peers[i].agent, &replay.from, replay.bytes.data(),
                                replay.bytes.size(), t);
            }
            next++;
            link->net.deliver();
        }
        for (int i = 0; i < 2; i++) {
            uint64_t after = link->ended_at(i) - cut_at;
            EXPECT_GE(after, ICE_SILENCE_TIMEOUT_MS - 33) << "side " << i;
            EXPECT_LE(after, ICE_SILENCE_TIMEOUT_MS + 100) << "side " << i;
            times.push_back(after);
        }
    }
    std::sort(times.begin(), times.end());
    printf("a path cut for good, with replays: reported %llu to %llu ms after the cut (20 sides)\n",
           static_cast<unsigned long long>(times.front()), static_cast<unsigned long long>(times.back()));
}

// Every nomination lost for a minute on five links: each carries the game's
// records both ways all the while (never a gap near the silence rule), and
// completes its nomination as soon as one gets through.
TEST_F(SimulatedLink, EveryNominationLostForAMinuteLeavesTheLinkCarryingData) {
    for (uint32_t seed = 1; seed <= 5; seed++) {
        SCOPED_TRACE(seed);
        auto link = std::make_unique<SimLink>();
        link->drop_nominations = true;
        link->start(seed);
        uint64_t start = link->net.now_ms;
        link->run_until(start + 10000, [&] { return link->carried_data(); });
        ASSERT_TRUE(link->carried_data());
        link->run_until(start + 60000, [&] { return link->either_ended(); });
        ASSERT_FALSE(link->either_ended()) << "ended at " << (link->net.now_ms - start) / 1000.0 << " s";
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(link->net.peers[i].last_state(), ICE_STATE_CONNECTED) << "side " << i;
            EXPECT_LT(link->sides[i].longest_gap_ms, 100u) << "side " << i;
            EXPECT_GT(link->sides[i].records_received, 1500u) << "side " << i;
        }
        link->drop_nominations = false;
        link->run_until(link->net.now_ms + 5000, [&] { return link->net.both_completed(); });
        EXPECT_TRUE(link->net.both_completed());
    }
}

}  // namespace
