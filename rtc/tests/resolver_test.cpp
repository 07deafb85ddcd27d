// Host-name lookups against a DNS that never answers some names: the
// lookup the library uses is replaced by a stand-in whose names under
// .silent.test hang until the test lets them answer, so that every case
// is decided by what is looked up, not by how long a real resolver takes.
#include "rtc_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace {

// Names under this suffix hang until answer_silent is set; all others
// answer at once. Every name resolves to 127.0.0.1 with the port asked for.
constexpr const char* kSilentSuffix = ".silent.test";
constexpr int kWaitMs = 20000;

struct FakeDns {
    std::mutex lock;
    std::condition_variable changed;
    bool answer_silent = false;
    std::map<std::string, int> asked;  // lookups started, by name
    int running = 0;
    int most_running = 0;
};

// Never destroyed: a helper thread the library left to finish a lookup may
// still be on its way out of fake_lookup when a test ends.
FakeDns& dns = *new FakeDns;

bool is_silent(const std::string& host) {
    size_t suffix = strlen(kSilentSuffix);
    return host.size() > suffix && host.compare(host.size() - suffix, suffix, kSilentSuffix) == 0;
}

int fake_lookup(const char* host, uint16_t port, int, sockaddr_storage* addresses, int max) {
    std::unique_lock<std::mutex> guard(dns.lock);
    dns.asked[host]++;
    dns.running++;
    dns.most_running = std::max(dns.most_running, dns.running);
    dns.changed.notify_all();
    if (is_silent(host)) dns.changed.wait(guard, [] { return dns.answer_silent; });
    dns.running--;
    dns.changed.notify_all();
    if (max < 1) return 0;
    memset(&addresses[0], 0, sizeof addresses[0]);
    auto* four = reinterpret_cast<sockaddr_in*>(&addresses[0]);
    four->sin_family = AF_INET;
    four->sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &four->sin_addr);
    return 1;
}

template <typename Predicate>
bool dns_wait(Predicate predicate, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> guard(dns.lock);
    return dns.changed.wait_for(guard, std::chrono::milliseconds(timeout_ms), predicate);
}

// Lookups started for names that begin with prefix; needs dns.lock.
int asked_locked(const std::string& prefix) {
    int count = 0;
    for (const auto& [name, times] : dns.asked)
        if (name.compare(0, prefix.size(), prefix) == 0) count += times;
    return count;
}

int asked(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(dns.lock);
    return asked_locked(prefix);
}

// An offer from a remote whose candidates come later, one by one.
const char* const kRemoteOffer = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                                 "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                                 "a=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                                 "a=fingerprint:sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                                 "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
                                 "a=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

std::string host_candidate(int foundation, const std::string& host, uint16_t port) {
    return "a=candidate:" + std::to_string(foundation) + " 1 UDP " + std::to_string(2130706431 - foundation) +
           " " + host + " " + std::to_string(port) + " typ host";
}

class Resolver : public ::testing::Test {
protected:
    void SetUp() override {
        rtcInitLogger(RTC_LOG_WARNING, nullptr);
        {
            std::lock_guard<std::mutex> guard(dns.lock);
            dns.answer_silent = false;
            dns.asked.clear();
            dns.most_running = 0;
        }
        loop_set_lookup(fake_lookup);
    }

    void TearDown() override {
        answer_silent_names();
        rtcCleanup();
        // Helper threads left inside a lookup get out of it now.
        EXPECT_TRUE(dns_wait([] { return dns.running == 0; }));
        loop_set_lookup(nullptr);
        for (int fd : sockets) close(fd);
    }

    static void answer_silent_names() {
        std::lock_guard<std::mutex> guard(dns.lock);
        dns.answer_silent = true;
        dns.changed.notify_all();
    }

    // A peer connection that has taken a remote offer, so that it accepts
    // the remote's candidates.
    int answering_pc() {
        rtcConfiguration config{};
        int pc = rtcCreatePeerConnection(&config);
        EXPECT_GE(pc, 0);
        EXPECT_EQ(rtcSetRemoteDescription(pc, kRemoteOffer, "offer"), 0);
        return pc;
    }

    // Gives pc count candidates named <prefix><n>.silent.test.
    static void add_silent_candidates(int pc, const std::string& prefix, int count) {
        for (int n = 0; n < count; n++) {
            std::string name = prefix + std::to_string(n) + kSilentSuffix;
            EXPECT_EQ(rtcAddRemoteCandidate(pc, host_candidate(n, name, 9).c_str(), "0"), 0) << name;
        }
    }

    // A peer connection whose candidate names hang, left with as many
    // lookups under way as the library starts for one owner, then deleted
    // as a client does when its link is lost.
    void strand_lookups_of_deleted_pc(const std::string& prefix) {
        int pc = answering_pc();
        add_silent_candidates(pc, prefix, 8);
        EXPECT_TRUE(dns_wait([&] { return asked_locked(prefix) == LOOP_LOOKUPS_PER_OWNER; })) << prefix;
        EXPECT_EQ(rtcDeletePeerConnection(pc), 0);
    }

    // A server of ours and a client WebSocket that reaches it through the
    // host name server.test; true once the client is open.
    bool connect_by_name() {
        uint16_t port = 0;
        if (make_server(echo_on_client, nullptr, &port) < 0) return false;
        Recorder& client = recorders.make();
        std::string url = "ws://server.test:" + std::to_string(port) + "/";
        int ws = rtcCreateWebSocket(url.c_str());
        if (ws < 0) return false;
        recorder_attach(ws, &client);
        return client.wait([&] { return client.opens == 1; }, kWaitMs);
    }

    int udp_listener(uint16_t* port) {
        int fd = loopback_socket(SOCK_DGRAM);
        if (fd >= 0) sockets.push_back(fd);
        *port = fd >= 0 ? bound_port(fd) : 0;
        return fd;
    }

    RecorderPool recorders;
    std::vector<int> sockets;
};

// A STUN binding request arrived on fd within the wait.
bool binding_request_arrives(int fd) {
    pollfd watch{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&watch, 1, 100) <= 0) continue;
        uint8_t datagram[1500];
        ssize_t size = recv(fd, datagram, sizeof datagram, 0);
        if (size >= 20 && datagram[0] == 0x00 && datagram[1] == 0x01) return true;
    }
    return false;
}

TEST_F(Resolver, NextAttemptConnectsAtOnceWhileCandidateNamesNeverAnswer) {
    // The link before: torn down with its lookups hanging.
    strand_lookups_of_deleted_pc("old");
    // The new attempt's peer connection gets names that hang as well.
    int pc = answering_pc();
    add_silent_candidates(pc, "new", 8);
    ASSERT_TRUE(dns_wait([] { return asked_locked("new") == LOOP_LOOKUPS_PER_OWNER; }));

    EXPECT_TRUE(connect_by_name()) << "the WebSocket's host waited behind candidate names";
    EXPECT_EQ(asked("server.test"), 1);

    // Once the DNS answers, the live connection gets every name looked up;
    // the deleted one's queued names are never asked for, and its late
    // answers are dropped without touching it.
    answer_silent_names();
    EXPECT_TRUE(dns_wait([] { return asked_locked("new") == 8 && dns.running == 0; }));
    EXPECT_EQ(asked("old"), LOOP_LOOKUPS_PER_OWNER);
    EXPECT_TRUE(connect_by_name()) << "the library works on after late answers for a deleted connection";
}

TEST_F(Resolver, StrandedLookupsNeverDelayAnotherPeerConnection) {
    for (int i = 0; i < 4; i++) strand_lookups_of_deleted_pc("gone" + std::to_string(i) + "-");
    int slow = answering_pc();
    add_silent_candidates(slow, "slow", 8);
    ASSERT_TRUE(dns_wait([] { return asked_locked("slow") == LOOP_LOOKUPS_PER_OWNER; }));

    // A name that answers, on another connection: looked up at once, and
    // its address gets connectivity checks.
    uint16_t port = 0;
    int fd = udp_listener(&port);
    ASSERT_GE(fd, 0);
    int pc = answering_pc();
    ASSERT_EQ(rtcAddRemoteCandidate(pc, host_candidate(1, "peer.test", port).c_str(), "0"), 0);
    EXPECT_TRUE(dns_wait([] { return asked_locked("peer.test") == 1; }));
    EXPECT_TRUE(binding_request_arrives(fd)) << "the resolved candidate got no checks";
    std::lock_guard<std::mutex> guard(dns.lock);
    EXPECT_LE(dns.most_running, LOOP_MAX_RESOLVERS);
}

// Deleted connections that want more lookups than there are threads: the
// pool stays bounded, and a connection's host still finds a thread.
TEST_F(Resolver, ConnectionHostFindsAThreadWhenStrandedLookupsFillThePool) {
    constexpr int candidate_threads = LOOP_MAX_RESOLVERS - LOOP_CONNECT_RESERVE;
    for (int i = 0; i < 10; i++) {
        int pc = answering_pc();
        std::string prefix = "gone" + std::to_string(i) + "-";
        add_silent_candidates(pc, prefix, 8);
        int expected = std::min(LOOP_LOOKUPS_PER_OWNER * (i + 1), candidate_threads);
        ASSERT_TRUE(dns_wait([&] { return asked_locked("gone") == expected; })) << i;
        EXPECT_EQ(rtcDeletePeerConnection(pc), 0);
    }
    EXPECT_TRUE(connect_by_name()) << "candidate lookups took the threads kept for connections";
    std::lock_guard<std::mutex> guard(dns.lock);
    EXPECT_EQ(asked_locked("gone"), candidate_threads);
    EXPECT_LE(dns.most_running, LOOP_MAX_RESOLVERS);
}

// Lookups finish in any order, and each address reaches the candidate it
// was looked up for: a quick name is used while an earlier one still hangs.
TEST_F(Resolver, EachAnswerReachesItsOwnCandidateInWhateverOrderTheyCome) {
    uint16_t slow_port = 0;
    uint16_t quick_port = 0;
    int slow_fd = udp_listener(&slow_port);
    int quick_fd = udp_listener(&quick_port);
    ASSERT_GE(slow_fd, 0);
    ASSERT_GE(quick_fd, 0);
    int pc = answering_pc();
    std::string slow_name = std::string("first") + kSilentSuffix;
    ASSERT_EQ(rtcAddRemoteCandidate(pc, host_candidate(1, slow_name, slow_port).c_str(), "0"), 0);
    ASSERT_EQ(rtcAddRemoteCandidate(pc, host_candidate(2, "second.test", quick_port).c_str(), "0"), 0);

    EXPECT_TRUE(binding_request_arrives(quick_fd)) << "the quick name waited behind the one that hangs";
    answer_silent_names();
    EXPECT_TRUE(binding_request_arrives(slow_fd)) << "the late answer did not reach its candidate";
}

// rtcCleanup while lookups hang (a WebSocket's and a peer connection's):
// it must not wait for them, and the library must work right after it.
TEST_F(Resolver, CleanupLeavesHangingLookupsBehindAndTheLibraryWorksOn) {
    Recorder& hanging = recorders.make();
    int ws = rtcCreateWebSocket((std::string("ws://server") + kSilentSuffix + ":9/").c_str());
    ASSERT_GE(ws, 0);
    recorder_attach(ws, &hanging);
    int pc = answering_pc();
    add_silent_candidates(pc, "cand", 8);
    ASSERT_TRUE(dns_wait([] { return dns.running == 1 + LOOP_LOOKUPS_PER_OWNER; }));

    rtcCleanup();
    {
        std::lock_guard<std::mutex> guard(dns.lock);
        EXPECT_EQ(dns.running, 1 + LOOP_LOOKUPS_PER_OWNER) << "the lookups were expected to hang still";
    }
    EXPECT_TRUE(connect_by_name()) << "the library could not start again after rtcCleanup";
    // Their answers come after the run they belonged to has ended.
    answer_silent_names();
    EXPECT_TRUE(dns_wait([] { return dns.running == 0; }));
    EXPECT_TRUE(connect_by_name());
    EXPECT_EQ(asked("cand"), LOOP_LOOKUPS_PER_OWNER);
}

}  // namespace
