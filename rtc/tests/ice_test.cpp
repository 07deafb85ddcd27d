// The ICE agent against another agent over an in-memory network: reaching
// a selected and nominated pair, peer-reflexive discovery, early checks,
// role conflicts, and checks that must have no effect.
#include "ice_fake_net.h"
#include "stun_request.h"

#include "crypto.h"
#include "tests/case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Only a datagram that decodes as STUN counts, so data bytes such as DTLS records are never
// counted as requests.
bool decode(const std::vector<uint8_t>& bytes, StunMessage* msg) {
    return stun_decode(bytes.data(), bytes.size(), msg) == STUN_OK;
}

// Requests peer `from` sent so far, optionally only those with USE-CANDIDATE.
int count_requests(const FakeNet& net, int from, bool use_candidate_only) {
    // Counts over net.sent, which records each datagram when it is sent, so requests that drop
    // later removed are counted too.
    int count = 0;
    for (const FakeDatagram& datagram : net.sent) {
        StunMessage msg;
        if (ice_address_equal(&datagram.from, &net.peers[from].address) && decode(datagram.bytes, &msg) &&
            msg.msg_class == STUN_CLASS_REQUEST && (!use_candidate_only || msg.use_candidate)) {
            count++;
        }
    }
    return count;
}

TEST(IceConnect, BothSidesCompleteAndCarryDataBothWays) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));

    // The first state reported after ice_start is checking.
    EXPECT_EQ(net.peers[0].states.front(), ICE_STATE_CHECKING);
    EXPECT_GE(count_requests(net, 0, true), 1);
    EXPECT_EQ(count_requests(net, 1, true), 0) << "the controlled side never nominates";
    for (int i = 0; i < 2; i++) {
        IceAddress selected;
        ASSERT_TRUE(ice_selected_remote(&net.peers[i].agent, &selected));
        EXPECT_TRUE(ice_address_equal(&selected, &net.peers[1 - i].address));
    }

    // Both first bytes, 23 and 22, fall in the 20–63 range that the agent passes up as DTLS.
    const uint8_t to_b[] = {23, 'h', 'i'};
    const uint8_t to_a[] = {22, 1, 2, 3};
    ASSERT_TRUE(ice_send(&net.peers[0].agent, to_b, sizeof to_b));
    ASSERT_TRUE(ice_send(&net.peers[1].agent, to_a, sizeof to_a));
    net.deliver();
    ASSERT_EQ(net.peers[1].data.size(), 1u);
    EXPECT_EQ(net.peers[1].data[0], std::string(reinterpret_cast<const char*>(to_b), sizeof to_b));
    ASSERT_EQ(net.peers[0].data.size(), 1u);
    EXPECT_EQ(net.peers[0].data[0], std::string(reinterpret_cast<const char*>(to_a), sizeof to_a));
}

// Without remote credentials or a candidate there is no pair, so ice_send refuses and nothing is
// queued.
TEST(IceConnect, DataIsRefusedBeforeAPairIsSelected) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    const uint8_t bytes[] = {23, 0};
    EXPECT_FALSE(ice_send(&net.peers[0].agent, bytes, sizeof bytes));
    EXPECT_TRUE(net.queue.empty());
}

// Survives a network that loses, duplicates and reorders datagrams.
TEST(IceConnect, CompletesOverALossyNetwork) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
    int counter = 0;
    // drop runs once for each datagram taken from the queue, and again for each copy pushed back.
    // Counter 15 is re-queued at the back and skipped now, so it arrives late. Counter 12 is
    // copied to the front and this copy is lost, so it arrives once. Counter 20 is both copied and
    // delayed, so it arrives twice. Counter 9 is simply lost.
    net.drop = [&](const FakeDatagram& datagram) {
        counter++;
        if (counter % 4 == 0) {
            net.queue.push_front(datagram);  // arrives twice
        }
        // With nothing else queued, moving the datagram to the back would not reorder anything, so
        // the case falls through to the loss rule instead.
        if (counter % 5 == 0 && !net.queue.empty()) {
            net.queue.push_back(datagram);  // and late, after what was sent after it
            return true;
        }
        return counter % 3 == 0;
    };
    net.start();
    EXPECT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 10000));
}

// Chromium hides its host addresses behind mDNS names we can't resolve: the
// answering side then only ever learns the offerer from its checks.
TEST(IceConnect, UnsignalledPeerIsLearnedAsPeerReflexive) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0) && net.give_credentials(1));
    ASSERT_TRUE(net.give_candidate(0));  // peer 1 gets no candidate at all
    net.start();
    ASSERT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 5000));

    // Peer 1 was given no candidate, so its one remote entry must have come from peer 0's checks.
    const IceAgent& b = net.peers[1].agent;
    ASSERT_EQ(b.remote_count, 1u);
    EXPECT_EQ(b.remote[0].type, CANDIDATE_TYPE_PRFLX);
    EXPECT_TRUE(ice_address_equal(&b.remote[0].address, &net.peers[0].address));
    // The peer-reflexive priority the check announced, not a host one.
    EXPECT_EQ(b.remote[0].priority >> 24, ICE_TYPE_PREFERENCE_PRFLX);

    // Sending works from peer 1, so the peer-reflexive pair is the selected one.
    const uint8_t bytes[] = {23, 9};
    ASSERT_TRUE(ice_send(&net.peers[1].agent, bytes, sizeof bytes));
    net.deliver();
    EXPECT_EQ(net.peers[0].data.size(), 1u);
}

// The server's checks can beat its answer to the client: they are answered
// at once, and our own checks follow once the credentials arrive.
TEST(IceConnect, ChecksBeforeTheRemoteCredentialsAreAnsweredThenTriggered) {
    // Peer 1 lacks peer 0's credentials. It can still answer checks signed with its own password,
    // but it can't sign checks of its own until give_credentials(1).
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0));
    ASSERT_TRUE(net.give_candidate(0));
    net.start();
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_COMPLETED; }, net.now_ms + 2000));
    EXPECT_EQ(count_requests(net, 1, false), 0) << "no checks without the peer's password";
    EXPECT_EQ(net.peers[1].last_state(), ICE_STATE_CHECKING);
    // The remote entry is the one learned from peer 0's checks.
    EXPECT_EQ(net.peers[1].agent.remote_count, 1u);

    ASSERT_TRUE(net.give_credentials(1));
    ASSERT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 2000));
    EXPECT_GE(count_requests(net, 1, false), 1);
}

// The controlled side selects its first valid pair before any nomination,
// so that its handshake can start.
TEST(IceConnect, ControlledSideConnectsBeforeNomination) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(introduce_fake_pair(net));
    // Every STUN message that carries USE-CANDIDATE is lost, so the controlled side never sees a
    // nomination; datagrams that don't decode as STUN pass.
    net.drop = [](const FakeDatagram& datagram) {
        StunMessage msg;
        return decode(datagram.bytes, &msg) && msg.use_candidate;
    };
    net.start();
    ASSERT_TRUE(net.run([&] { return net.peers[1].last_state() == ICE_STATE_CONNECTED; }, net.now_ms + 2000));
    IceAddress selected;
    ASSERT_TRUE(ice_selected_remote(&net.peers[1].agent, &selected));
    EXPECT_TRUE(ice_address_equal(&selected, &net.peers[0].address));
    const uint8_t bytes[] = {22, 0};
    EXPECT_TRUE(ice_send(&net.peers[1].agent, bytes, sizeof bytes));
}

// Without the remote's description nothing can be checked; the agent
// gives up at the connect timeout.
TEST(IceConnect, NoDescriptionFailsAfterTheConnectTimeout) {
    // Peer 0 gets a candidate but no credentials, and peer 1 is never started.
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_candidate(0));
    uint64_t start = net.now_ms;
    ice_start(&net.peers[0].agent, start);
    ASSERT_TRUE(net.run([&] { return net.peers[0].last_state() == ICE_STATE_FAILED; }, start + 60000));
    // With grid_ms 0 and no wake latency, run wakes the agent exactly when it asked, so the
    // failure is stamped at start plus the timeout.
    EXPECT_EQ(net.peers[0].state_times.back(), start + ICE_CONNECT_TIMEOUT_MS);
}

struct RoleCase {
    const char* name;
    bool a_controlling;
    bool b_controlling;
    bool a_has_larger_tie_breaker;
};

class IceRoleConflict : public ::testing::TestWithParam<RoleCase> {};

// Both sides claim the same role: the larger tie-breaker ends controlling,
// the other controlled, and the pair is still nominated.
TEST_P(IceRoleConflict, ResolvesToOneControllingSide) {
    const RoleCase& c = GetParam();
    FakeNet net;
    ASSERT_TRUE(net.init(c.a_controlling, c.b_controlling));
    // The tie-breakers are set before any check is sent; as unsigned 64-bit values
    // 0x9000000000000000 is the larger.
    net.peers[0].agent.tie_breaker = c.a_has_larger_tie_breaker ? 0x9000000000000000ull : 0x1000;
    net.peers[1].agent.tie_breaker = c.a_has_larger_tie_breaker ? 0x1000 : 0x9000000000000000ull;
    ASSERT_TRUE(net.give_credentials(0) && net.give_credentials(1));
    ASSERT_TRUE(net.give_candidate(0) && net.give_candidate(1));
    net.start();
    ASSERT_TRUE(net.run([&] { return net.both_completed(); }, net.now_ms + 10000));
    EXPECT_EQ(net.peers[0].agent.controlling, c.a_has_larger_tie_breaker);
    EXPECT_EQ(net.peers[1].agent.controlling, !c.a_has_larger_tie_breaker);
}

// Lets googletest print a case by its name.
void PrintTo(const RoleCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, IceRoleConflict,
                         ::testing::Values(RoleCase{"BothControllingAWins", true, true, true},
                                           RoleCase{"BothControllingBWins", true, true, false},
                                           RoleCase{"BothControlledAWins", false, false, true},
                                           RoleCase{"BothControlledBWins", false, false, false}),
                         CaseName());

// Two checks sent in the old role both come back with 487: the agent
// switches once, not back again.
TEST(IceRoleConflictResponses, TwoConflictsForTheSameRoleSwitchOnce) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0) && net.give_candidate(0));
    IceAddress second;
    ASSERT_TRUE(ice_address_parse("10.0.0.3", 3000, &second));
    ASSERT_TRUE(ice_add_remote_address(&net.peers[0].agent, &second, candidate_host_priority(100),
                                       CANDIDATE_TYPE_HOST));
    ice_start(&net.peers[0].agent, net.now_ms);
    // One tick at start and one a pacing interval later send one check each.
    ice_tick(&net.peers[0].agent, net.now_ms);
    ice_tick(&net.peers[0].agent, net.now_ms + ICE_PACING_MS);
    ASSERT_EQ(net.queue.size(), 2u);

    // The checks are taken off the queue so that peer 1 never sees them; the 487 responses are fed
    // to peer 0 by hand.
    std::vector<FakeDatagram> checks(net.queue.begin(), net.queue.end());
    net.queue.clear();
    for (const FakeDatagram& check : checks) {
        StunMessage request;
        ASSERT_TRUE(decode(check.bytes, &request));
        ASSERT_TRUE(request.ice_controlling);
        StunMessage msg;
        stun_init(&msg, STUN_CLASS_ERROR, STUN_METHOD_BINDING);
        memcpy(msg.transaction_id, request.transaction_id, STUN_TRANSACTION_ID_SIZE);
        msg.has_error_code = true;
        msg.error_code = STUN_ERROR_ROLE_CONFLICT;
        std::vector<uint8_t> bytes(256);
        size_t size = 0;
        const char* key = net.peers[1].agent.local_pwd;
        ASSERT_EQ(stun_encode(&msg, key, strlen(key), true, bytes.data(), bytes.size(), &size), STUN_OK);
        // Each response comes from the address its check went to and carries that check's
        // transaction id, so each matches its check. The second one arrives after the role has
        // already flipped.
        ice_on_datagram(&net.peers[0].agent, &check.to, bytes.data(), size, net.now_ms + ICE_PACING_MS);
    }
    EXPECT_FALSE(net.peers[0].agent.controlling);
    // Both pairs are checked again, now as the controlled side.
    net.peers[1].deaf = true;
    size_t mark = net.sent.size();
    ASSERT_TRUE(net.run([&] { return net.sent.size() >= mark + 2; }, net.now_ms + 1000));
    for (size_t i = mark; i < net.sent.size(); i++) {
        StunMessage msg;
        ASSERT_TRUE(decode(net.sent[i].bytes, &msg));
        EXPECT_TRUE(msg.ice_controlled);
    }
}

// ---------------------------------------------------------------------------
// Checks that must have no effect

// Appends MESSAGE-INTEGRITY (keyed with key) and FINGERPRINT to a message
// written without them, fixing the length field for each.
void finish_message(std::vector<uint8_t>* m, const std::string& key) {
    // STUN's length field excludes the 20-byte header but covers every attribute after it. For
    // MESSAGE-INTEGRITY the field must already include its own 24 bytes (4 header and a 20-byte
    // HMAC-SHA1) while the HMAC is taken over the bytes before it. The field then grows by 8 for
    // FINGERPRINT before the CRC is taken over everything ahead of that attribute.
    auto set_length = [m](size_t extra) {
        size_t length = m->size() - STUN_HEADER_SIZE + extra;
        (*m)[2] = uint8_t(length >> 8);
        (*m)[3] = uint8_t(length);
    };
    set_length(24);
    CryptoSlice slice = {m->data(), m->size()};
    uint8_t mac[CRYPTO_SHA1_SIZE];
    ASSERT_TRUE(crypto_hmac_sha1(key.data(), key.size(), &slice, 1, mac));
    // Attribute type 0x0008 is MESSAGE-INTEGRITY with a 20-byte value; 0x8028 below is FINGERPRINT
    // with a 4-byte value.
    m->insert(m->end(), {0x00, 0x08, 0x00, 0x14});
    m->insert(m->end(), mac, mac + sizeof mac);
    set_length(8);
    uint32_t crc = crypto_crc32(m->data(), m->size()) ^ STUN_FINGERPRINT_XOR;
    m->insert(m->end(), {0x80, 0x28, 0x00, 0x04, uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8),
                         uint8_t(crc)});
}

// A Binding request as the agent at peer 0 would send it to peer 1, with
// one attribute of the given type and a 4-byte value added before
// MESSAGE-INTEGRITY (0 adds none).
std::vector<uint8_t> build_request(const std::string& username, const std::string& key, uint16_t extra_type) {
    std::vector<uint8_t> bytes = controlling_binding_request(username, 0x6E7FFFFF, nullptr);
    if (extra_type != 0) {
        // Type, a length of 4, then the value bytes 1 2 3 4. It is placed before
        // MESSAGE-INTEGRITY, so the HMAC covers it.
        bytes.insert(bytes.end(), {uint8_t(extra_type >> 8), uint8_t(extra_type), 0, 4, 1, 2, 3, 4});
    }
    finish_message(&bytes, key);
    return bytes;
}

struct BadCheckCase {
    const char* name;
    // Builds the datagram from the two agents' credentials.
    std::vector<uint8_t> (*build)(const IceAgent& a, const IceAgent& b);
    bool has_effect;  // the control row: a valid check
};

// The receiver's ufrag comes first, then the sender's: the order the Valid row shows b accepts.
std::string username_for(const IceAgent& a, const IceAgent& b) {
    return std::string(b.local_ufrag) + ":" + a.local_ufrag;
}

const BadCheckCase BAD_CHECKS[] = {
    {"Valid",
     [](const IceAgent& a, const IceAgent& b) { return build_request(username_for(a, b), b.local_pwd, 0); },
     true},
    {"WrongPassword",
     [](const IceAgent& a, const IceAgent& b) { return build_request(username_for(a, b), a.local_pwd, 0); },
     false},
    {"OtherLocalUfrag",
     [](const IceAgent& a, const IceAgent&) {
         // The part before the colon is not b's ufrag, and the message is signed with a's
         // password.
         return build_request(std::string("zzzzzzzz:") + a.local_ufrag, a.local_pwd, 0);
     },
     false},
    {"WrongRemoteUfrag",
     [](const IceAgent&, const IceAgent& b) {
         return build_request(std::string(b.local_ufrag) + ":intruder", b.local_pwd, 0);
     },
     false},
    {"UfragPrefixOnly",
     [](const IceAgent& a, const IceAgent& b) {
         // Only the first four characters of b's ufrag: a prefix alone must not match.
         return build_request(std::string(b.local_ufrag).substr(0, 4) + ":" + a.local_ufrag, b.local_pwd, 0);
     },
     false},
    {"BrokenFingerprint",
     [](const IceAgent& a, const IceAgent& b) {
         std::vector<uint8_t> m = build_request(username_for(a, b), b.local_pwd, 0);
         // Flips one bit of the CRC, the message's last byte.
         m.back() ^= 1;
         return m;
     },
     false},
    {"NoFingerprint",
     [](const IceAgent& a, const IceAgent& b) {
         std::vector<uint8_t> m = build_request(username_for(a, b), b.local_pwd, 0);
         // The integrity stays valid, so only the missing FINGERPRINT can cause the refusal.
         m.resize(m.size() - 8);
         size_t length = m.size() - STUN_HEADER_SIZE;
         m[2] = uint8_t(length >> 8);
         m[3] = uint8_t(length);
         return m;
     },
     false},
    {"AlteredAfterSigning",
     [](const IceAgent& a, const IceAgent& b) {
         std::vector<uint8_t> m = build_request(username_for(a, b), b.local_pwd, 0);
         // Flipping bit 0x20 changes the letter case of the first ufrag character. The CRC is
         // rewritten below, so only MESSAGE-INTEGRITY can catch the change.
         m[STUN_HEADER_SIZE + 4] ^= 0x20;  // first USERNAME byte; FINGERPRINT recomputed
         // FINGERPRINT is the last 8 bytes: a 4-byte header and then the CRC at offsets fp + 4 to
         // fp + 7.
         size_t fp = m.size() - 8;
         uint32_t crc = crypto_crc32(m.data(), fp) ^ STUN_FINGERPRINT_XOR;
         m[fp + 4] = uint8_t(crc >> 24);
         m[fp + 5] = uint8_t(crc >> 16);
         m[fp + 6] = uint8_t(crc >> 8);
         m[fp + 7] = uint8_t(crc);
         return m;
     },
     false},
};

class IceBadCheck : public ::testing::TestWithParam<BadCheckCase> {};

// A request that fails any check gets no answer, teaches no address and
// lets no data through from its source. A valid one is answered, and the
// check it triggers follows at once (the pacing allows it).
TEST_P(IceBadCheck, HasNoEffect) {
    // Peer 1 gets peer 0's credentials but no candidate. The request comes from an address neither
    // peer knows, so any reply, remote entry or delivered data can only come from the request
    // itself.
    const BadCheckCase& c = GetParam();
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(1));
    net.start();
    net.deliver();
    std::vector<uint8_t> request = c.build(net.peers[0].agent, net.peers[1].agent);
    IceAddress stranger;
    ASSERT_TRUE(ice_address_parse("192.0.2.7", 4000, &stranger));
    ice_on_datagram(&net.peers[1].agent, &stranger, request.data(), request.size(), net.now_ms);
    const uint8_t dtls[] = {22, 254, 253};
    // A DTLS-looking datagram from the same source. It goes up only if the check before it made
    // that address checked.
    ice_on_datagram(&net.peers[1].agent, &stranger, dtls, sizeof dtls, net.now_ms);

    const IceAgent& b = net.peers[1].agent;
    EXPECT_EQ(net.queue.size(), c.has_effect ? 2u : 0u);
    EXPECT_EQ(b.remote_count, c.has_effect ? 1u : 0u);
    // The source counts as checked only when the request passed.
    EXPECT_EQ(ice_address_checked(&b, &stranger), c.has_effect);
    EXPECT_EQ(net.peers[1].data.size(), c.has_effect ? 1u : 0u);
    if (c.has_effect) {
        StunMessage response;
        ASSERT_TRUE(decode(net.queue.front().bytes, &response));
        EXPECT_EQ(response.msg_class, STUN_CLASS_SUCCESS);
        // XOR-MAPPED-ADDRESS reflects the source the request came from.
        EXPECT_TRUE(ice_address_equal(&response.xor_mapped_address, &stranger));
        EXPECT_TRUE(stun_check_integrity(net.queue.front().bytes.data(), net.queue.front().bytes.size(),
                                         &response, b.local_pwd, strlen(b.local_pwd)));
        StunMessage triggered;
        ASSERT_TRUE(decode(net.queue.back().bytes, &triggered));
        EXPECT_EQ(triggered.msg_class, STUN_CLASS_REQUEST);
        EXPECT_TRUE(ice_address_equal(&net.queue.back().to, &stranger));
    }
}

void PrintTo(const BadCheckCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, IceBadCheck, ::testing::ValuesIn(BAD_CHECKS), CaseName());

// A request that claims our role with a tie-breaker that makes us give way
// switches our role, but only once it has passed every check: a forged one
// changes neither the role nor anything else.
TEST(IceForgedRoleClaim, CountsOnlyWhenVerified) {
    struct Row {
        const char* name;
        bool right_password;
        bool break_fingerprint;
        bool b_controlling;
    };
    const Row rows[] = {
        {"valid, both controlled", true, false, false},
        {"valid, both controlling", true, false, true},
        {"wrong password, both controlled", false, false, false},
        {"wrong password, both controlling", false, false, true},
        {"broken fingerprint, both controlled", true, true, false},
        {"broken fingerprint, both controlling", true, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeNet net;
        // Both peers start with the same role. The request then claims that role too, so the
        // tie-breakers decide whether b switches.
        ASSERT_TRUE(net.init(row.b_controlling, row.b_controlling));
        IceAgent& b = net.peers[1].agent;
        // With b at 0x8000, a controlling claim of 0xFFFF wins over b and a controlled claim of 1
        // loses to it. Either way a verified claim flips b's role, which is why b_controlling !=
        // verified is expected below.
        b.tie_breaker = 0x8000;
        StunMessage msg;
        stun_init(&msg, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
        ASSERT_TRUE(stun_new_transaction_id(msg.transaction_id));
        std::string username = username_for(net.peers[0].agent, b);
        msg.has_username = true;
        msg.username_size = username.size();
        memcpy(msg.username, username.data(), username.size());
        msg.has_priority = true;
        msg.priority = 0x6E7FFFFF;
        // Controlled claims lose to our larger tie-breaker, controlling
        // claims win against it: either way the role would flip.
        msg.ice_controlling = row.b_controlling;
        msg.ice_controlled = !row.b_controlling;
        msg.tie_breaker = row.b_controlling ? 0xFFFF : 1;
        const char* key = row.right_password ? b.local_pwd : net.peers[0].agent.local_pwd;
        std::vector<uint8_t> bytes(512);
        size_t size = 0;
        ASSERT_EQ(stun_encode(&msg, key, strlen(key), true, bytes.data(), bytes.size(), &size), STUN_OK);
        if (row.break_fingerprint) {
            // Flips the last byte of the encoded message, which is in the FINGERPRINT's CRC.
            bytes[size - 1] ^= 1;
        }
        // b has no remote credentials, yet a verified check is still answered and teaches the
        // sender's address.
        ice_on_datagram(&b, &net.peers[0].address, bytes.data(), size, net.now_ms);
        bool verified = row.right_password && !row.break_fingerprint;
        EXPECT_EQ(b.controlling, row.b_controlling != verified);
        ASSERT_EQ(net.queue.size(), verified ? 1u : 0u);
        EXPECT_EQ(b.remote_count, verified ? 1u : 0u);
        if (verified) {
            StunMessage response;
            ASSERT_TRUE(decode(net.queue.front().bytes, &response));
            EXPECT_EQ(response.msg_class, STUN_CLASS_SUCCESS) << "the switched role takes the check";
        }
    }
}

// Unknown attributes below 0x8000 must be understood: 420 listing them.
// Those above may be ignored (Chromium sends some).
TEST(IceUnknownAttribute, RequiredOnesGet420OptionalOnesAreIgnored) {
    struct Row {
        uint16_t type;
        uint8_t expected_class;
    };
    // 0x7FFF is the largest comprehension-required type; 0xC057 is in the optional range.
    const Row rows[] = {{0x0033, STUN_CLASS_ERROR}, {0x7FFF, STUN_CLASS_ERROR}, {0xC057, STUN_CLASS_SUCCESS}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        FakeNet net;
        ASSERT_TRUE(net.init(true, false));
        const IceAgent& b = net.peers[1].agent;
        std::vector<uint8_t> request =
            build_request(username_for(net.peers[0].agent, b), b.local_pwd, row.type);
        ice_on_datagram(&net.peers[1].agent, &net.peers[0].address, request.data(), request.size(),
                        net.now_ms);
        ASSERT_EQ(net.queue.size(), 1u);
        StunMessage response;
        ASSERT_TRUE(decode(net.queue.front().bytes, &response));
        EXPECT_EQ(response.msg_class, row.expected_class);
        if (row.expected_class == STUN_CLASS_ERROR) {
            EXPECT_EQ(response.error_code, STUN_ERROR_UNKNOWN_ATTRIBUTE);
            ASSERT_EQ(response.unknown_attribute_count, 1u);
            EXPECT_EQ(response.unknown_attributes[0], row.type);
            EXPECT_EQ(b.remote_count, 0u) << "a refused check teaches no address";
        }
    }
}

// Responses count only from the address the check went to, and only with
// the check's transaction id and the peer's password.
TEST(IceResponses, ForgedOrMisdirectedResponsesHaveNoEffect) {
    FakeNet net;
    ASSERT_TRUE(net.init(true, false));
    ASSERT_TRUE(net.give_credentials(0) && net.give_candidate(0));
    ice_start(&net.peers[0].agent, net.now_ms);
    // The one tick sends exactly one check, to peer 1; its transaction id is reused for the forged
    // responses.
    ice_tick(&net.peers[0].agent, net.now_ms);
    ASSERT_EQ(net.queue.size(), 1u);
    StunMessage request;
    ASSERT_TRUE(decode(net.queue.front().bytes, &request));
    net.queue.clear();

    const IceAgent& a = net.peers[0].agent;
    const IceAgent& b = net.peers[1].agent;
    // Uses EXPECT rather than ASSERT because the lambda returns a value, and googletest's ASSERT
    // needs a void function.
    auto response = [&](const uint8_t* transaction_id, const char* key) {
        StunMessage msg;
        stun_init(&msg, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
        memcpy(msg.transaction_id, transaction_id, STUN_TRANSACTION_ID_SIZE);
        msg.has_xor_mapped_address = true;
        msg.xor_mapped_address = net.peers[0].address;
        std::vector<uint8_t> bytes(256);
        size_t size = 0;
        EXPECT_EQ(stun_encode(&msg, key, strlen(key), true, bytes.data(), bytes.size(), &size), STUN_OK);
        bytes.resize(size);
        return bytes;
    };
    uint8_t other_id[STUN_TRANSACTION_ID_SIZE];
    ASSERT_TRUE(stun_new_transaction_id(other_id));
    IceAddress elsewhere;
    // Same IP as peer 1, different port, so only the port makes this the wrong source.
    ASSERT_TRUE(ice_address_parse("10.0.0.2", 2001, &elsewhere));

    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
        IceAddress from;
    };
    const Row bad[] = {
        {"from another port", response(request.transaction_id, b.local_pwd), elsewhere},
        {"unknown transaction", response(other_id, b.local_pwd), net.peers[1].address},
        {"our own password", response(request.transaction_id, a.local_pwd), net.peers[1].address},
    };
    for (const Row& row : bad) {
        ice_on_datagram(&net.peers[0].agent, &row.from, row.bytes.data(), row.bytes.size(), net.now_ms);
        // selected stays -1: no pair was chosen.
        EXPECT_EQ(net.peers[0].agent.selected, -1) << row.name;
        EXPECT_FALSE(ice_address_checked(&a, &row.from)) << row.name;
    }
    // The only state so far is the checking state from ice_start.
    EXPECT_TRUE(net.peers[0].states.size() == 1 && net.peers[0].states[0] == ICE_STATE_CHECKING);

    // The same response from the right address is taken.
    std::vector<uint8_t> good = response(request.transaction_id, b.local_pwd);
    ice_on_datagram(&net.peers[0].agent, &net.peers[1].address, good.data(), good.size(), net.now_ms);
    EXPECT_EQ(net.peers[0].last_state(), ICE_STATE_CONNECTED);
}

// Only DTLS-range datagrams from checked addresses go up.
TEST(IceData, OnlyDtlsFromCheckedAddressesGoesUp) {
    FakeNet net;
    ASSERT_NO_FATAL_FAILURE(connect_fake_pair(net));

    IceAddress stranger;
    // Peer 0's IP with another port: an address that was never checked.
    ASSERT_TRUE(ice_address_parse("10.0.0.1", 1001, &stranger));
    struct Row {
        const IceAddress* from;
        uint8_t first_byte;
        bool goes_up;
    };
    // 20 and 63 are the first and last accepted first bytes; 19, 64 and 128 lie outside that
    // range. A DTLS byte from an unchecked source is refused.
    const Row rows[] = {
        {&net.peers[0].address, 20, true},   {&net.peers[0].address, 63, true},
        {&net.peers[0].address, 19, false},  {&net.peers[0].address, 64, false},
        {&net.peers[0].address, 128, false}, {&stranger, 23, false},
    };
    for (const Row& row : rows) {
        net.peers[1].data.clear();
        const uint8_t bytes[] = {row.first_byte, 0, 0, 0};
        ice_on_datagram(&net.peers[1].agent, row.from, bytes, sizeof bytes, net.now_ms);
        EXPECT_EQ(net.peers[1].data.size(), row.goes_up ? 1u : 0u) << int(row.first_byte);
    }
}

// Signalled candidates: addresses are taken, names (which need resolving,
// or mDNS) are not, and a known address is not added twice.
TEST(IceCandidates, SignalledLinesBecomeRemoteCandidates) {
    struct Row {
        const char* line;
        bool added;
    };
    const Row rows[] = {
        {"candidate:1 1 UDP 2130706431 192.0.2.10 5000 typ host", true},
        {"candidate:2 1 udp 1686052607 198.51.100.4 6000 typ srflx raddr 0.0.0.0 rport 0", true},
        {"candidate:3 1 UDP 2130706431 2001:db8::7 5000 typ host", true},
        {"candidate:4 1 UDP 2130706431 1b5e2a6c-0d3f-4c1e-9f7a-2b1c3d4e5f60.local 5000 typ host", false},
        {"candidate:5 1 UDP 2130706431 server.example 5000 typ host", false},
        {"candidate:6 1 UDP 2130706431 0.0.0.0 5000 typ host", false},
        {"candidate:8 1 UDP 2130706431 192.0.2.10 5000 typ host", true},  // again: no new entry
    };
    IceAgent agent;
    ASSERT_TRUE(ice_create(&agent, true));
    for (const Row& row : rows) {
        Candidate candidate;
        ASSERT_EQ(candidate_parse(row.line, strlen(row.line), &candidate), CANDIDATE_OK) << row.line;
        EXPECT_EQ(ice_add_remote_candidate(&agent, &candidate), row.added) << row.line;
    }
    // The two IPv4 addresses and the one IPv6 address; the repeated line returned true without
    // adding an entry.
    EXPECT_EQ(agent.remote_count, 3u);
    EXPECT_EQ(agent.pair_count, 0u) << "no local candidate yet";
    IceAddress local;
    ASSERT_TRUE(ice_address_parse("192.0.2.1", 9, &local));
    ASSERT_TRUE(ice_add_local_candidate(&agent, &local, 65535));
    // The IPv4 local address pairs only with the two IPv4 remote candidates.
    EXPECT_EQ(agent.pair_count, 2u) << "pairs only within an address family";
}

TEST(IceCredentials, RemoteCredentialsAreCheckedAndFixedOnceSet) {
    // One character over ICE_MAX_UFRAG. The same text also serves as the too-long password, and
    // substr(1) gives a ufrag of exactly ICE_MAX_UFRAG.
    const std::string long_text(ICE_MAX_UFRAG + 1, 'a');
    struct Row {
        const char* name;
        std::string ufrag;
        std::string pwd;
        bool accepted;
    };
    const Row rows[] = {
        {"empty ufrag", "", "p4ssw0rdp4ssw0rdp4ssw0rd", false},
        {"empty pwd", "abcd", "", false},
        {"colon in ufrag", "ab:cd", "p4ssw0rdp4ssw0rdp4ssw0rd", false},
        {"ufrag too long", long_text, "p4ssw0rdp4ssw0rdp4ssw0rd", false},
        {"pwd too long", "abcd", long_text, false},
        {"longest ufrag", long_text.substr(1), "p4ssw0rdp4ssw0rdp4ssw0rd", true},
    };
    for (const Row& row : rows) {
        IceAgent agent;
        ASSERT_TRUE(ice_create(&agent, true));
        EXPECT_EQ(ice_set_remote_credentials(&agent, row.ufrag.c_str(), row.pwd.c_str()), row.accepted)
            << row.name;
        EXPECT_EQ(agent.has_remote_credentials, row.accepted) << row.name;
    }
    IceAgent agent;
    ASSERT_TRUE(ice_create(&agent, true));
    ASSERT_TRUE(ice_set_remote_credentials(&agent, "abcd", "p4ssw0rdp4ssw0rdp4ssw0rd"));
    // Setting the same credentials again is accepted, but a different password is refused and the
    // first one is kept.
    EXPECT_TRUE(ice_set_remote_credentials(&agent, "abcd", "p4ssw0rdp4ssw0rdp4ssw0rd"));
    EXPECT_FALSE(ice_set_remote_credentials(&agent, "abcd", "another-password-entirely"));
    EXPECT_STREQ(agent.remote_pwd, "p4ssw0rdp4ssw0rdp4ssw0rd");
}

TEST(IceCredentials, LocalCredentialsAreFreshAndFromTheIceAlphabet) {
    IceAgent a, b;
    ASSERT_TRUE(ice_create(&a, true));
    ASSERT_TRUE(ice_create(&b, true));
    EXPECT_EQ(strlen(a.local_ufrag), ICE_LOCAL_UFRAG_SIZE);
    EXPECT_EQ(strlen(a.local_pwd), ICE_LOCAL_PWD_SIZE);
    EXPECT_STRNE(a.local_pwd, b.local_pwd);
    // Two agents get different tie-breakers.
    EXPECT_NE(a.tie_breaker, b.tie_breaker);
    for (const char* text : {a.local_ufrag, a.local_pwd}) {
        for (const char* c = text; *c != '\0'; c++) {
            // Only letters, digits, '+' and '/' may appear.
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(*c)) || *c == '+' || *c == '/') << text;
        }
    }
}

}  // namespace
