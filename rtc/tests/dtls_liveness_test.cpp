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

#include <random>
#include <string>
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

const Case CASES[] = {
    {"genuine", Source::GENUINE},
    {"forged", Source::FORGED},
    {"replayed", Source::REPLAYED},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Records, DtlsLiveness, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
