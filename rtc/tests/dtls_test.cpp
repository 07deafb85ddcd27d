// DTLS sessions: a client and a server in one process, joined by in-memory
// datagram queues that can drop, duplicate and reorder, with the clock
// driven by the test. Also the process certificate and its fingerprint.
#include "certificate.h"
#include "dtls.h"
#include "crypto.h"
#include "exact_copy.h"
#include "log.h"
#include "sdp.h"
#include "tests/case_name.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

// OpenSSL times DTLS retransmissions with gettimeofday. While a test runs,
// this process's gettimeofday follows the test's clock instead, so that
// timers run out exactly when the test moves its clock and never while it
// doesn't.
namespace {
// Points at the running test's `Link::now_ms` while a fixture is alive and is null otherwise;
// `SetUp` stores it and `TearDown` clears it first, before the sessions are destroyed.
std::atomic<const uint64_t*> test_clock_ms{nullptr};
// A fixed count of seconds added to the test clock, so that `now_ms` 0 maps to this second and not
// to zero.
constexpr int64_t TEST_CLOCK_BASE_S = 1700000000;
}  // namespace

// Defined with C linkage in the test executable, so calls to `gettimeofday` within this process
// reach this definition instead of the C library's, which the file's opening comment relies on.
extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    // One atomic load, so a call races with neither `SetUp` nor `TearDown`; the clock itself is
    // only read here.
    const uint64_t* clock = test_clock_ms.load();
    if (clock) {
        // Splits milliseconds into seconds and microseconds: `now_ms` 2500 gives `tv_sec` = base +
        // 2 and `tv_usec` = 500000.
        tv->tv_sec = static_cast<time_t>(TEST_CLOCK_BASE_S + static_cast<int64_t>(*clock / 1000));
        tv->tv_usec = static_cast<suseconds_t>((*clock % 1000) * 1000);
        return 0;
    }
    // Outside a test, real wall-clock time is read through `clock_gettime`, since calling
    // `gettimeofday` here would only reach this function again.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tv->tv_sec = now.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a terminating zero: "hi" becomes two bytes.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// How the wire treats each datagram, in percent.
struct Impairment {
    // Each field is tested with `Link::chance`, so 0 never happens and 100 always does.
    int drop;
    int duplicate;
    int reorder;  // put somewhere in the queue instead of at its end
};

struct Side;

// One direction of the wire: what is in flight towards `to`.
struct Wire {
    // Datagrams are delivered from the front; `Link::put` appends at the back or, when reordering,
    // inserts before a queued datagram.
    std::deque<Bytes> queue;
};

// Everything a test observes of one session: its callbacks receive a `Side*` as owner and record
// into these fields.
struct Side {
    const char* name = "";
    DtlsSession* session = nullptr;
    // Every state report in the order it came, so tests compare whole sequences such as CONNECTING
    // then CONNECTED.
    std::vector<DtlsState> states;
    // Payloads handed to `on_data`, in arrival order, one entry per record.
    std::vector<Bytes> received;
    std::vector<uint64_t> send_times;  // when each datagram left
    // Measured before any planned loss or client filter, so it is the size the session itself
    // produced.
    size_t largest_datagram = 0;
    // The wire this side sends into: the client's is `to_server`, the server's `to_client`.
    Wire* outgoing = nullptr;
    struct Link* link = nullptr;
    // Destroys the session from inside the callback that reports this.
    enum class DestroyOn { NEVER, CONNECTING, CONNECTED, DATA, CLOSED } destroy_on = DestroyOn::NEVER;
    // Counts callbacks that still arrive after the session was destroyed from a callback; the
    // destroy tests expect zero.
    size_t events_after_destroy = 0;
    bool destroyed = false;
    // Sent from inside the CONNECTED report, as a protocol above would.
    Bytes greeting;
    // Number of state reports already seen when the first record arrived; 2 means CONNECTING and
    // CONNECTED came before it.
    size_t states_before_first_data = 0;
};

// Both sessions, both wires and the clock of one test; the fixture owns one `Link` and the sides
// point back to it.
struct Link {
    // Starts at 1000 ms; the lost-flight bound adds its timer expiries to this same 1000.
    uint64_t now_ms = 1000;
    Impairment impairment{};
    // Seeded with 1 by default; parameterised tests reseed it so each case replays one fixed
    // sequence of drops, copies and positions.
    std::mt19937 random{1};
    Wire to_client, to_server;
    Side client, server;
    // Rewrites a datagram on its way out of the client, when set.
    std::vector<Bytes> (*client_filter)(Link&, const Bytes&) = nullptr;
    // Counts client datagrams that got past planned loss, counted before the filter runs; the
    // fragmenting filter treats count 1 as the ClientHello.
    size_t client_datagrams = 0;
    // Datagrams lost on purpose, counted from 0 in each side's sending order.
    std::vector<size_t> lose_from_client, lose_from_server;

    // Draws a number from 0 to 99 even when percent is 0, so every call uses the generator and a
    // seed fixes the whole run.
    bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; }

    // Takes the datagram by value because it may queue it twice.
    void put(Wire& wire, Bytes datagram) {
        // A dropped datagram is not duplicated or reordered: the drop is decided first.
        if (chance(impairment.drop)) return;
        // Duplication yields at most two copies.
        int copies = chance(impairment.duplicate) ? 2 : 1;
        for (int i = 0; i < copies; i++) {
            // Each copy decides on its own; an empty queue has nowhere to reorder to, so the copy
            // goes to the end.
            if (!wire.queue.empty() && chance(impairment.reorder)) {
                // `at` is drawn from 0 to size-1 and insert places the copy before the datagram at
                // `at`, so a reordered copy always jumps ahead of at least one queued datagram.
                size_t at = std::uniform_int_distribution<size_t>(0, wire.queue.size() - 1)(random);
                wire.queue.insert(wire.queue.begin() + static_cast<long>(at), datagram);
            } else {
                wire.queue.push_back(datagram);
            }
        }
    }
};

// Send callback for both sides: it records the send, applies the planned loss, then the client
// filter, then the wire's impairment.
void on_send(void* owner, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    // A send after destruction is counted, not refused, so the test can report it.
    if (side->destroyed) side->events_after_destroy++;
    side->largest_datagram = std::max(side->largest_datagram, size);
    // Recorded before the loss check, so the index `send_times.size() - 1` numbers every datagram
    // the side sent, lost or not.
    side->send_times.push_back(side->link->now_ms);
    Bytes datagram(data, data + size);
    Link& link = *side->link;
    // Picks the planned losses for whichever side is sending, by comparing the owner with the
    // link's two sides.
    const std::vector<size_t>& lose = side == &link.client ? link.lose_from_client : link.lose_from_server;
    // Example: `lose_from_client` {1, 2} drops the client's second and third datagrams, whatever
    // they hold.
    if (std::find(lose.begin(), lose.end(), side->send_times.size() - 1) != lose.end()) return;
    if (side == &link.client) {
        link.client_datagrams++;
        if (link.client_filter) {
            // The filter may turn one datagram into several; each piece then meets the wire's
            // impairment on its own.
            for (Bytes& piece : link.client_filter(link, datagram)) link.put(*side->outgoing, piece);
            return;
        }
    }
    link.put(*side->outgoing, datagram);
}

// Clears the pointer at once, so later code in the same callback, `step` and `TearDown` see no
// session.
void destroy_from_callback(Side* side) {
    dtls_destroy(side->session);
    side->session = nullptr;
    side->destroyed = true;
}

// State callback: records the report, may send the greeting, then may destroy the session.
void on_state(void* owner, DtlsState state) {
    auto* side = static_cast<Side*>(owner);
    if (side->destroyed) side->events_after_destroy++;
    side->states.push_back(state);
    // The greeting is sent before any destroy check below.
    if (state == DTLS_STATE_CONNECTED && !side->greeting.empty()) {
        EXPECT_TRUE(dtls_send(side->session, side->greeting.data(), side->greeting.size()));
    }
    using D = Side::DestroyOn;
    // DATA is handled in `on_data`, and NEVER matches no state.
    if ((side->destroy_on == D::CONNECTING && state == DTLS_STATE_CONNECTING) ||
        (side->destroy_on == D::CONNECTED && state == DTLS_STATE_CONNECTED) ||
        (side->destroy_on == D::CLOSED && state == DTLS_STATE_CLOSED))
        destroy_from_callback(side);
}

// Data callback: keeps a copy of the payload, since the pointer is only read during the call.
void on_data(void* owner, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    if (side->destroyed) side->events_after_destroy++;
    // Taken before the record is appended, so only the first record sets it.
    if (side->received.empty()) side->states_before_first_data = side->states.size();
    side->received.emplace_back(data, data + size);
    // Destroys after the copy is stored, so the record that triggered it counts as received.
    if (side->destroy_on == Side::DestroyOn::DATA) destroy_from_callback(side);
}

// Three generated certificates shared by every test in the process.
struct Certificates {
    Certificate* client = nullptr;
    Certificate* server = nullptr;
    // `stranger` is never checked for null in `SetUp`, only `client` and `server`.
    Certificate* stranger = nullptr;  // nobody's: for fingerprints that must not match
};

// A function-local static, so the three certificates are generated once, on first use, and kept
// for the whole run.
Certificates& certificates() {
    static Certificates made = [] {
        Certificates c;
        c.client = certificate_generate();
        c.server = certificate_generate();
        c.stranger = certificate_generate();
        return c;
    }();
    return made;
}

// Digest of a certificate under any supported hash; used to build expected fingerprints in hashes
// other than the stored one.
SdpFingerprint fingerprint_of(const Certificate* certificate, SdpHash hash) {
    SdpFingerprint fingerprint{};
    // An EXPECT, not an ASSERT: on failure the test continues and the zero-initialised fingerprint
    // is returned.
    EXPECT_TRUE(certificate_digest(certificate->x509, hash, &fingerprint));
    return fingerprint;
}

// Builds a configuration whose callbacks all carry `side` as owner, so each callback knows which
// side it serves.
DtlsConfig config_for(Side& side, DtlsRole role, const Certificate* ours, SdpFingerprint remote) {
    DtlsConfig config{};
    config.role = role;
    config.certificate = ours;
    config.remote_fingerprint = remote;
    // Order: owner, then the send, state and data callbacks.
    config.callbacks = {&side, on_send, on_state, on_data};
    return config;
}

// Each test gets a fresh `Link`, so wires, clock and recordings never carry over; the certificates
// are shared.
class DtlsTest : public ::testing::Test {
protected:
    // `now_ms` here is the clock `gettimeofday` reports while the test runs.
    Link link;

    void SetUp() override {
        // Setting DTLS_TEST_VERBOSE in the environment turns on verbose logging; otherwise only
        // errors are logged.
        log_init(getenv("DTLS_TEST_VERBOSE") ? RTC_LOG_VERBOSE : RTC_LOG_ERROR, nullptr);
        // A failed certificate generation stops every test here instead of inside the session
        // code.
        ASSERT_NE(certificates().client, nullptr);
        ASSERT_NE(certificates().server, nullptr);
        link.client.name = "client";
        link.server.name = "server";
        // Crosses the wires: what the client sends lands in the server's incoming queue and the
        // other way round.
        link.client.outgoing = &link.to_server;
        link.server.outgoing = &link.to_client;
        link.client.link = &link;
        link.server.link = &link;
        // From here on, OpenSSL's retransmission timers read this test's clock.
        test_clock_ms.store(&link.now_ms);
    }

    void TearDown() override {
        // Restores the real clock before the sessions go away.
        test_clock_ms.store(nullptr);
        dtls_destroy(link.client.session);
        dtls_destroy(link.server.session);
    }

    // Each side expects the other's SHA-256 fingerprint unless told otherwise.
    void create(SdpFingerprint client_expects, SdpFingerprint server_expects) {
        // Each side presents its own certificate and expects the fingerprint given for the other
        // side.
        DtlsConfig client = config_for(link.client, DTLS_ROLE_CLIENT, certificates().client, client_expects);
        DtlsConfig server = config_for(link.server, DTLS_ROLE_SERVER, certificates().server, server_expects);
        link.client.session = dtls_create(&client);
        link.server.session = dtls_create(&server);
        ASSERT_NE(link.client.session, nullptr);
        ASSERT_NE(link.server.session, nullptr);
    }

    // The stored fingerprints are SHA-256 digests, so the default setup is two matching peers.
    void create() { create(certificates().server->fingerprint, certificates().client->fingerprint); }

    // Both must start for the handshake to run; a start that fails ends the test.
    void start() {
        ASSERT_TRUE(dtls_start(link.server.session, link.now_ms));
        ASSERT_TRUE(dtls_start(link.client.session, link.now_ms));
    }

    // A destroyed side has no timer, so `step` only waits on the other side's.
    static uint64_t next_timeout(const Side& side) {
        return side.session ? dtls_next_timeout_ms(side.session) : DTLS_NO_TIMEOUT;
    }

    // Delivers one queued datagram (alternating directions); when both
    // queues are empty, moves the clock to the earliest timer and ticks.
    // False when there is nothing left to do or the clock passed limit.
    bool step(uint64_t limit_ms) {
        // Two tries cover both directions, so an empty queue hands the turn to the other one.
        for (int attempt = 0; attempt < 2; attempt++) {
            // `turn` advances on every try, including empty ones, which alternates deliveries when
            // both queues hold datagrams.
            bool to_server = (turn++ % 2) == 0;
            Wire& wire = to_server ? link.to_server : link.to_client;
            Side& side = to_server ? link.server : link.client;
            // Nothing was delivered from this queue yet, so the other direction gets its try.
            if (wire.queue.empty()) continue;
            Bytes datagram = std::move(wire.queue.front());
            wire.queue.pop_front();
            // A datagram for a destroyed side is still removed from its queue, so queues always
            // drain.
            if (side.session) dtls_feed(side.session, datagram.data(), datagram.size(), link.now_ms);
            return true;
        }
        // With both queues empty, only a timer can make progress.
        uint64_t next = std::min(next_timeout(link.client), next_timeout(link.server));
        // Returns false when no timer is armed, or when the earliest one falls after the limit,
        // leaving the clock where it is.
        if (next == DTLS_NO_TIMEOUT || next > limit_ms) return false;
        // A timer already overdue fires at the current time; the clock never moves back.
        link.now_ms = std::max(link.now_ms, next);
        // Both sides are ticked with the same time; a side whose timer is not due is expected to
        // do nothing.
        if (link.client.session) dtls_tick(link.client.session, link.now_ms);
        if (link.server.session) dtls_tick(link.server.session, link.now_ms);
        return true;
    }

    template <typename Done>
    bool run_until(Done done, uint64_t duration_ms = 2 * DTLS_HANDSHAKE_TIMEOUT_MS) {
        // The limit is relative to the start of the call: by default twice the handshake time-out
        // from now.
        uint64_t limit = link.now_ms + duration_ms;
        while (!done()) {
            // When `step` can do nothing more, the condition is checked one last time, so a
            // condition met by the final step still counts.
            if (!step(limit)) return done();
        }
        return true;
    }

    // True when the side reported the state at any point, not only as its latest report.
    static bool has_state(const Side& side, DtlsState state) {
        return std::find(side.states.begin(), side.states.end(), state) != side.states.end();
    }

    // Reads only the recorded reports; a side destroyed after connecting still counts as
    // connected.
    bool both_connected() const {
        return has_state(link.client, DTLS_STATE_CONNECTED) && has_state(link.server, DTLS_STATE_CONNECTED);
    }

    // Runs the queues dry without moving the clock.
    void drain() {
        while (!link.to_client.queue.empty() || !link.to_server.queue.empty()) step(link.now_ms);
    }

    // Shared start of most tests: matching fingerprints, both started, both connected within the
    // default time.
    void connect() {
        create();
        start();
        ASSERT_TRUE(run_until([&] { return both_connected(); }));
    }

    // Advanced by every try in `step` and never reset within a test.
    size_t turn = 0;
};

// The sequence a session reports through a clean handshake, and while it then stays open.
const std::vector<DtlsState> CONNECTED_STATES = {DTLS_STATE_CONNECTING, DTLS_STATE_CONNECTED};

// ---- handshake and records --------------------------------------------------------

TEST_F(DtlsTest, HandshakeConnectsBothSidesAndCarriesRecordsEachWay) {
    // The default `turn` 0 makes the first try server-bound, and the wire here is unimpaired.
    connect();
    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.server.states, CONNECTED_STATES);
    // A clean wire needs no retransmission, and nothing stays armed.
    EXPECT_EQ(dtls_next_timeout_ms(link.client.session), DTLS_NO_TIMEOUT);
    EXPECT_EQ(dtls_next_timeout_ms(link.server.session), DTLS_NO_TIMEOUT);
    // One datagram for each of the four flights: a retransmission or a
    // flight spread over several datagrams would show here.
    EXPECT_EQ(link.client.send_times.size() + link.server.send_times.size(), 4u);

    // Payloads of one byte, a short text and the largest size allowed, to show lengths at both
    // ends.
    std::vector<Bytes> payloads = {Bytes{0x42}, bytes_of("hello goat"), Bytes(DTLS_MAX_PAYLOAD, 0x5a)};
    // Marks the first and last byte of the large payload, so a shift or a cut at either end would
    // fail the comparison.
    payloads.back()[0] = 1;
    payloads.back()[DTLS_MAX_PAYLOAD - 1] = 2;
    for (const Bytes& payload : payloads) {
        EXPECT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
        EXPECT_TRUE(dtls_send(link.server.session, payload.data(), payload.size()));
    }
    // `drain` delivers without moving the clock, so these records arrive without any timer firing.
    drain();
    EXPECT_EQ(link.server.received, payloads);
    EXPECT_EQ(link.client.received, payloads);
    // A full-size payload must still fit, with the record header and protection added, within one
    // datagram.
    EXPECT_LE(link.client.largest_datagram, DTLS_MTU);
    EXPECT_LE(link.server.largest_datagram, DTLS_MTU);
}

TEST_F(DtlsTest, SendRefusesRecordsOutsideOneDatagramAndBeforeConnecting) {
    create();
    // One byte over the limit; its first 10 and 0 bytes serve the earlier and zero-length calls.
    Bytes payload(DTLS_MAX_PAYLOAD + 1, 7);
    EXPECT_FALSE(dtls_send(link.client.session, payload.data(), 10));  // not started
    start();
    EXPECT_FALSE(dtls_send(link.client.session, payload.data(), 10));  // handshaking
    ASSERT_TRUE(run_until([&] { return both_connected(); }));
    size_t sent = link.client.send_times.size();
    // A zero-length record is refused even when connected.
    EXPECT_FALSE(dtls_send(link.client.session, payload.data(), 0));
    EXPECT_FALSE(dtls_send(link.client.session, payload.data(), payload.size()));
    // No refused send produced a datagram.
    EXPECT_EQ(link.client.send_times.size(), sent);
}

TEST_F(DtlsTest, DatagramsBeforeStartAreDroppedAndTheServerStillAnswersLater) {
    create();
    // Only the client is started, so its hello waits in `to_server` with nobody yet able to
    // answer.
    ASSERT_TRUE(dtls_start(link.client.session, link.now_ms));
    // Starting the client sends exactly one datagram, the hello.
    ASSERT_EQ(link.to_server.queue.size(), 1u);
    Bytes hello = link.to_server.queue.front();
    link.to_server.queue.clear();
    // Fed by hand to the unstarted server after being taken off the wire, so the hello cannot
    // arrive again later by delivery.
    dtls_feed(link.server.session, hello.data(), hello.size(), link.now_ms);
    // An unstarted server reports nothing and answers nothing.
    EXPECT_TRUE(link.server.states.empty());
    EXPECT_TRUE(link.to_client.queue.empty());
    // A second start on the same session is refused.
    EXPECT_FALSE(dtls_start(link.client.session, link.now_ms));  // only once
    // Starting the server now gives no hello to answer; only the client's retransmission timer,
    // fired through `step`, brings one.
    ASSERT_TRUE(dtls_start(link.server.session, link.now_ms));
    // The client's retransmission brings the hello again.
    ASSERT_TRUE(run_until([&] { return both_connected(); }));
}

// The server may send as soon as it is connected, before the client has its
// last flight; when that record overtakes the flight, the client must keep
// it until the handshake is over, and report it only after CONNECTED.
TEST_F(DtlsTest, RecordThatOvertakesTheLastFlightArrivesAfterConnected) {
    // Set before `create`, so the server's CONNECTED report sends these words at once.
    link.server.greeting = bytes_of("first words");
    create();
    start();
    // Stops when the server connects, before its last flight has reached the client.
    ASSERT_TRUE(run_until([&] { return has_state(link.server, DTLS_STATE_CONNECTED); }));
    // The server's last flight went out before the greeting, which was sent from inside the
    // CONNECTED report.
    ASSERT_EQ(link.to_client.queue.size(), 2u) << "the last flight, then the record";
    // Puts the greeting first, so the client meets an application record before the handshake can
    // end.
    std::swap(link.to_client.queue[0], link.to_client.queue[1]);
    ASSERT_TRUE(run_until([&] { return both_connected(); }));
    drain();
    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.client.received, std::vector<Bytes>{link.server.greeting});
    // Two reports, CONNECTING and CONNECTED, came before the first record.
    EXPECT_EQ(link.client.states_before_first_data, 2u);
}

// ---- an impaired wire ---------------------------------------------------------------

struct ImpairedCase {
    // Used as the printed case name by `PrintTo` and as the test name through `CaseName`.
    const char* name;
    Impairment impairment;
    uint32_t seed;
};

// The fixture with an `ImpairedCase` as parameter.
class DtlsImpairedTest : public DtlsTest, public ::testing::WithParamInterface<ImpairedCase> {};

// Both directions carry 40 records over an impaired wire after the handshake.
TEST_P(DtlsImpairedTest, HandshakeCompletesAndRecordsArriveIntactAtMostOnce) {
    const ImpairedCase& c = GetParam();
    link.impairment = c.impairment;
    // Seeded before `connect`, so the handshake and the records meet the same fixed chain of drops
    // and copies on each run.
    link.random.seed(c.seed);
    connect();

    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.server.states, CONNECTED_STATES);

    // Kept to check that whatever arrives was really sent.
    std::vector<Bytes> sent;
    for (int i = 0; i < 40; i++) {
        // Sizes grow with `i`: record 39 is "record 39" plus 975 'x', 984 bytes in all.
        Bytes payload =
            bytes_of("record " + std::to_string(i) + std::string(static_cast<size_t>(i) * 25, 'x'));
        sent.push_back(payload);
        ASSERT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
        ASSERT_TRUE(dtls_send(link.server.session, payload.data(), payload.size()));
    }
    drain();
    // The same checks run for each side, labelled with its name in failures.
    for (const Side* side : {&link.client, &link.server}) {
        SCOPED_TRACE(side->name);
        // A copy, since sorting it must not disturb the recorded order.
        std::vector<Bytes> received = side->received;
        for (const Bytes& record : received)
            EXPECT_NE(std::find(sent.begin(), sent.end(), record), sent.end());
        // After sorting, equal records sit side by side, so `adjacent_find` finds any record
        // delivered twice.
        std::sort(received.begin(), received.end());
        EXPECT_EQ(std::adjacent_find(received.begin(), received.end()), received.end())
            << "a record came twice";
        // With drops, records may be missing, so the count is only checked on a wire that never
        // drops.
        if (c.impairment.drop == 0) {
            EXPECT_EQ(received.size(), sent.size());
        }
        // The limit holds for every datagram, retransmissions included.
        EXPECT_LE(side->largest_datagram, DTLS_MTU);
    }
}

// Fixed seeds: each case is one reproducible run. Heavier loss than this
// can outlast the handshake time-out by plain bad luck.
const ImpairedCase IMPAIRED_CASES[] = {
    {"drop_20", {20, 0, 0}, 1},
    {"drop_30", {30, 0, 0}, 2},
    {"duplicate_50", {0, 50, 0}, 4},
    {"reorder_60", {0, 0, 60}, 5},
    {"everything", {20, 25, 40}, 6},
    {"everything_again", {20, 25, 40}, 7},
    {"everything_heavy", {30, 30, 60}, 8},
};

// Gives failure messages the case name instead of the raw bytes of the struct.
void PrintTo(const ImpairedCase& c, std::ostream* out) { *out << c.name; }

// One test instance for each entry of `IMPAIRED_CASES`.
INSTANTIATE_TEST_SUITE_P(Wire, DtlsImpairedTest, ::testing::ValuesIn(IMPAIRED_CASES), CaseName());

// Each flight lost once, the last one included: only the sender's timer
// can bring back its flight, except the server's last flight, which it
// sends again when the client's Finished comes again.
struct LostFlightCase {
    // Used as the printed case name by `PrintTo` and as the test name through `CaseName`.
    const char* name;
    // Indices into each side's sending order, as `on_send` counts them; listed datagrams never
    // reach the wire.
    std::vector<size_t> from_client, from_server;
};

// The fixture with a `LostFlightCase` as parameter.
class DtlsLostFlightTest : public DtlsTest, public ::testing::WithParamInterface<LostFlightCase> {};

TEST_P(DtlsLostFlightTest, HandshakeRecoversFromTheLoss) {
    // Set before `connect`, so the very first datagram can already be lost.
    link.lose_from_client = GetParam().from_client;
    link.lose_from_server = GetParam().from_server;
    connect();
    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.server.states, CONNECTED_STATES);
    // Each loss costs one expiry of a timer that doubles.
    size_t losses = GetParam().from_client.size() + GetParam().from_server.size();
    // With an initial interval I, one loss allows now up to 1000 + I, and two losses up to 1000 +
    // 3I: first I, then 2I after it.
    EXPECT_LE(link.now_ms, 1000 + ((uint64_t{1} << losses) - 1) * DTLS_INITIAL_RETRANSMIT_MS);
}

// Client index 0 is its hello and 1 its next flight; 2 is that flight's first resend, so {1, 2}
// loses it twice.
const LostFlightCase LOST_FLIGHT_CASES[] = {
    {"client_hello", {0}, {}},
    {"server_hello_flight", {}, {0}},
    {"client_finished_flight", {1}, {}},
    {"server_finished_flight", {}, {1}},
    {"client_finished_flight_twice", {1, 2}, {}},
};

// Gives failure messages the case name.
void PrintTo(const LostFlightCase& c, std::ostream* out) { *out << c.name; }

// One test instance for each entry of `LOST_FLIGHT_CASES`.
INSTANTIATE_TEST_SUITE_P(Flight, DtlsLostFlightTest, ::testing::ValuesIn(LOST_FLIGHT_CASES), CaseName());

// A certificate several times the MTU (a long list of names) makes OpenSSL
// cut the Certificate message into fragments; each must still fit, and the
// handshake must survive losing some of them.
Certificate* make_large_certificate() {
    // Starts from a normal generated certificate and then enlarges it.
    Certificate* base = certificate_generate();
    if (!base) return nullptr;
    std::string names;
    // Builds "DNS:goat-0.example,DNS:goat-1.example,..." up to 199: a comma before each name but
    // the first.
    for (int i = 0; i < 200; i++) names += (i ? ",DNS:goat-" : "DNS:goat-") + std::to_string(i) + ".example";
    // Parses the name list into a subject-alternative-name extension; without a configuration or
    // context the value must stand on its own.
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, names.c_str());
    // The checks run in order and stop at the first failure: add the extension, sign again with
    // the certificate's own key, then recompute the stored fingerprint.
    bool ok = extension && X509_add_ext(base->x509, extension, -1) == 1 &&
              X509_sign(base->x509, base->key, EVP_sha256()) > 0 &&
              certificate_digest(base->x509, SDP_HASH_SHA256, &base->fingerprint);
    // Freed on both paths.
    X509_EXTENSION_free(extension);
    // Any failed step frees the certificate and returns null, which the test asserts against.
    if (!ok) {
        certificate_free(base);
        return nullptr;
    }
    return base;
}

// The fixture with a drop percentage as parameter.
class DtlsLargeCertificateTest : public DtlsTest, public ::testing::WithParamInterface<int> {};

// A handshake in which both sides present the large certificate.
TEST_P(DtlsLargeCertificateTest, FragmentsFitTheMtu) {
    // Static, so both drop cases share one certificate, built on the first call.
    static Certificate* large = make_large_certificate();
    ASSERT_NE(large, nullptr);
    // At least two MTUs of DER, so the Certificate message cannot fit in one datagram.
    ASSERT_GT(i2d_X509(large->x509, nullptr), static_cast<int>(2 * DTLS_MTU));
    // The parameter is the wire's drop percentage: 0 or 20.
    link.impairment.drop = GetParam();
    link.random.seed(11);
    // Both sides present the same certificate and expect its fingerprint, so each receives a
    // fragmented Certificate.
    DtlsConfig client = config_for(link.client, DTLS_ROLE_CLIENT, large, large->fingerprint);
    DtlsConfig server = config_for(link.server, DTLS_ROLE_SERVER, large, large->fingerprint);
    link.client.session = dtls_create(&client);
    link.server.session = dtls_create(&server);
    ASSERT_NE(link.client.session, nullptr);
    ASSERT_NE(link.server.session, nullptr);
    start();
    ASSERT_TRUE(run_until([&] { return both_connected(); }));
    EXPECT_LE(link.client.largest_datagram, DTLS_MTU);
    EXPECT_LE(link.server.largest_datagram, DTLS_MTU);
    // The largest datagram must come close to the MTU: a flight cut into small pieces would fail
    // here.
    EXPECT_GT(link.server.largest_datagram, DTLS_MTU - 200) << "the flight was cut near the MTU";
}

// The case names are drop_0 and drop_20.
INSTANTIATE_TEST_SUITE_P(Loss, DtlsLargeCertificateTest, ::testing::Values(0, 20),
                         [](const auto& info) { return "drop_" + std::to_string(info.param); });

// ---- timers ----------------------------------------------------------------------------

TEST_F(DtlsTest, UnansweredHelloIsRetransmittedWithGrowingIntervalsUntilTheHandshakeTimesOut) {
    // A client talking to a server that is never started.
    create();
    // Every expected send time below is counted from this moment.
    uint64_t started = link.now_ms;
    // Only the client starts, so its hello goes unanswered on every try.
    ASSERT_TRUE(dtls_start(link.client.session, link.now_ms));
    // The server never starts, so the client hears nothing.
    ASSERT_TRUE(run_until([&] { return has_state(link.client, DTLS_STATE_FAILED); }));
    // A failed handshake reports CONNECTING and then FAILED, nothing else.
    EXPECT_EQ(link.client.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_FAILED}));
    // The failure comes exactly at the handshake time-out, which `step` reaches because it jumps
    // to each timer's deadline.
    EXPECT_EQ(link.now_ms, started + DTLS_HANDSHAKE_TIMEOUT_MS);

    // The expected times: the first send, then each retransmission after an interval that doubles
    // up to the maximum.
    std::vector<uint64_t> expected = {started};
    uint64_t interval = DTLS_INITIAL_RETRANSMIT_MS;
    // The comparison is strict: a retransmission due exactly at the time-out is not expected, as
    // the session fails at that moment.
    while (expected.back() + interval < started + DTLS_HANDSHAKE_TIMEOUT_MS) {
        expected.push_back(expected.back() + interval);
        interval = std::min(interval * 2, DTLS_MAX_RETRANSMIT_MS);
    }
    // Compares every send time, which covers both the number of retransmissions and their timing.
    EXPECT_EQ(link.client.send_times, expected);
    // A failed session leaves no timer armed.
    EXPECT_EQ(dtls_next_timeout_ms(link.client.session), DTLS_NO_TIMEOUT);
}

// A tick one millisecond early must not retransmit; a tick right on the deadline must.
TEST_F(DtlsTest, TickBeforeTheDeadlineSendsNothing) {
    create();
    ASSERT_TRUE(dtls_start(link.client.session, link.now_ms));
    // The only timer armed right after start is the first retransmission.
    uint64_t deadline = dtls_next_timeout_ms(link.client.session);
    ASSERT_EQ(deadline, link.now_ms + DTLS_INITIAL_RETRANSMIT_MS);
    // Moves the clock by hand to just before the deadline, without `step`.
    link.now_ms = deadline - 1;
    dtls_tick(link.client.session, link.now_ms);
    // Only the first hello was sent.
    EXPECT_EQ(link.client.send_times.size(), 1u);
    link.now_ms = deadline;
    dtls_tick(link.client.session, link.now_ms);
    // A tick exactly on the deadline retransmits, one datagram.
    EXPECT_EQ(link.client.send_times.size(), 2u);
}

// ---- fingerprints and certificates ------------------------------------------------

struct FingerprintCase {
    // Used as the printed case name by `PrintTo` and as the test name through `CaseName`.
    const char* name;
    // `client_checks` true alters the client's expectation of the server's certificate; false
    // alters the server's expectation of the client's.
    bool client_checks;  // whose expectation is altered: the client's or the server's
    // The hash used for the altered expectation; the stored fingerprints use SHA-256.
    SdpHash hash;
    // The index must lie inside the digest, such as 31 for SHA-256 or 63 for SHA-512.
    int flip_byte;  // -1 none, else the index of the byte changed
    // The stranger certificate belongs to neither side.
    bool stranger;  // the digest of a certificate nobody uses
    // Whether the handshake is expected to succeed.
    bool connects;
};

class DtlsFingerprintTest : public DtlsTest, public ::testing::WithParamInterface<FingerprintCase> {};

// Only one side's expectation changes; the other side keeps the correct fingerprint.
TEST_P(DtlsFingerprintTest, OnlyTheDescribedCertificateConnects) {
    const FingerprintCase& c = GetParam();
    // The certificate whose digest the checking side should expect.
    const Certificate* peer = c.client_checks ? certificates().server : certificates().client;
    // Built under the case's hash, so the SHA-1 to SHA-512 cases with no flip check that other
    // hashes of the right certificate are accepted.
    SdpFingerprint altered = fingerprint_of(c.stranger ? certificates().stranger : peer, c.hash);
    // XOR with 1 flips only the lowest bit, the smallest change a digest can take.
    if (c.flip_byte >= 0) altered.digest[c.flip_byte] ^= 0x01;
    // The altered fingerprint goes to the checking side; the other side gets the correct default.
    if (c.client_checks)
        create(altered, certificates().client->fingerprint);
    else
        create(certificates().server->fingerprint, altered);
    start();
    // Stops at success or at the first failure of either side; the result is not asserted, as the
    // checks below cover both outcomes.
    run_until([&] {
        return both_connected() || has_state(link.client, DTLS_STATE_FAILED) ||
               has_state(link.server, DTLS_STATE_FAILED);
    });
    // Delivers what is still queued, such as the alert, without moving the clock.
    drain();
    if (c.connects) {
        EXPECT_EQ(link.client.states, CONNECTED_STATES);
        EXPECT_EQ(link.server.states, CONNECTED_STATES);
        return;
    }
    // The side whose fingerprint check fails, and the side that only learns of it from the alert.
    Side& checker = c.client_checks ? link.client : link.server;
    Side& other = c.client_checks ? link.server : link.client;
    EXPECT_EQ(checker.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_FAILED}));
    // The alert reaches the other side, which gives up too.
    EXPECT_EQ(other.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_FAILED}));
    // A send after failure must be refused on both sides and nothing may be delivered.
    Bytes payload = bytes_of("secret");
    // The peer that failed from the alert refuses to send as well.
    EXPECT_FALSE(dtls_send(other.session, payload.data(), payload.size()));
    EXPECT_FALSE(dtls_send(checker.session, payload.data(), payload.size()));
    drain();
    EXPECT_TRUE(link.client.received.empty());
    EXPECT_TRUE(link.server.received.empty());
}

// Fields in order: name, `client_checks`, hash, `flip_byte`, `stranger`, `connects`.
const FingerprintCase FINGERPRINT_CASES[] = {
    {"client_sha1", true, SDP_HASH_SHA1, -1, false, true},
    {"client_sha224", true, SDP_HASH_SHA224, -1, false, true},
    {"server_sha384", false, SDP_HASH_SHA384, -1, false, true},
    {"server_sha512", false, SDP_HASH_SHA512, -1, false, true},
    {"client_sha256_first_byte", true, SDP_HASH_SHA256, 0, false, false},
    {"client_sha256_last_byte", true, SDP_HASH_SHA256, 31, false, false},
    {"server_sha256_middle_byte", false, SDP_HASH_SHA256, 16, false, false},
    {"client_sha1_changed", true, SDP_HASH_SHA1, 19, false, false},
    {"server_sha512_changed", false, SDP_HASH_SHA512, 63, false, false},
    {"client_other_certificate_sha384", true, SDP_HASH_SHA384, -1, true, false},
    {"server_other_certificate_sha256", false, SDP_HASH_SHA256, -1, true, false},
};

// Gives failure messages the case name.
void PrintTo(const FingerprintCase& c, std::ostream* out) { *out << c.name; }

// One test instance for each entry of `FINGERPRINT_CASES`.
INSTANTIATE_TEST_SUITE_P(Remote, DtlsFingerprintTest, ::testing::ValuesIn(FINGERPRINT_CASES), CaseName());

// Four configurations that each lack one thing must be refused; the complete one must work.
TEST_F(DtlsTest, CreateRefusesAnIncompleteConfiguration) {
    // The complete configuration: each faulty one below is a copy that changes one field.
    DtlsConfig good =
        config_for(link.client, DTLS_ROLE_CLIENT, certificates().client, certificates().server->fingerprint);
    // A configuration with no certificate of its own.
    DtlsConfig no_certificate = good;
    no_certificate.certificate = nullptr;
    DtlsConfig no_send = good;
    no_send.callbacks.send = nullptr;
    DtlsConfig no_hash = good;
    // A remote fingerprint that names no hash.
    no_hash.remote_fingerprint.hash = SDP_HASH_NONE;
    DtlsConfig wrong_size = good;
    wrong_size.remote_fingerprint.digest_size = 20;  // SHA-256 named, SHA-1 long
    // Each faulty configuration is refused with null.
    for (const DtlsConfig* config : {&no_certificate, &no_send, &no_hash, &wrong_size})
        EXPECT_EQ(dtls_create(config), nullptr);
    // The complete one succeeds and is destroyed at once, as the fixture does not own it.
    DtlsSession* session = dtls_create(&good);
    EXPECT_NE(session, nullptr);
    dtls_destroy(session);
}

// A bare OpenSSL client that presents no certificate, talking through a
// memory BIO whose output is split back into one datagram per record.
struct BareClient {
    // The client connection, owning both memory BIOs once they are attached.
    SSL* ssl = nullptr;
    // Datagrams from the server are written here for the SSL to read.
    BIO* in = nullptr;
    // What the SSL writes piles up here as one byte stream, with no datagram boundaries.
    BIO* out = nullptr;

    // No certificate is ever set on this client.
    BareClient() {
        // A DTLS client context, used only to create the one SSL below.
        SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
        // Refuses anything older than DTLS 1.2.
        SSL_CTX_set_min_proto_version(context, DTLS1_2_VERSION);
        // Turns off MTU querying, so the value given to `SSL_set_mtu` below is used.
        SSL_CTX_set_options(context, SSL_OP_NO_QUERY_MTU);
        ssl = SSL_new(context);
        // The SSL keeps its own reference to the context, so freeing this one here ends nothing.
        SSL_CTX_free(context);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty input BIO then reads as "try again" and not as end of file, so the handshake
        // waits for more input.
        BIO_set_mem_eof_return(in, -1);
        // From here the SSL owns both BIOs, and `SSL_free` in the destructor frees them too.
        SSL_set_bio(ssl, in, out);
        // 1200 bytes per datagram for the client's own output.
        SSL_set_mtu(ssl, 1200);
        SSL_set_connect_state(ssl);
    }
    // Frees the SSL, which also frees its two BIOs.
    ~BareClient() { SSL_free(ssl); }

    // Feeds one datagram (or none, for the first flight), runs the handshake as far as it goes,
    // and returns what the client wrote, one record per entry.
    std::vector<Bytes> step(const Bytes* datagram) {
        // A null datagram feeds nothing and only advances the handshake.
        if (datagram) BIO_write(in, datagram->data(), static_cast<int>(datagram->size()));
        // Kept so the test can check the handshake never finished (1 means complete).
        handshake_result = SSL_do_handshake(ssl);
        // Clears OpenSSL's per-thread error queue so that these errors do not show up in the
        // server session's calls on the same thread.
        ERR_clear_error();
        // Takes everything written so far, since `BIO_ctrl_pending` reports how many bytes are
        // waiting.
        Bytes stream(static_cast<size_t>(BIO_ctrl_pending(out)));
        if (!stream.empty()) BIO_read(out, stream.data(), static_cast<int>(stream.size()));
        std::vector<Bytes> records;
        size_t at = 0;
        // Walks 13-byte record headers, whose bytes 11 and 12 hold the body length, big-endian.
        while (at + 13 <= stream.size()) {
            // Example: bytes 0x01 and 0x2c give a body of 300 bytes, so the record spans 313
            // bytes.
            size_t length = (static_cast<size_t>(stream[at + 11]) << 8) | stream[at + 12];
            // A truncated last record is clamped to the stream instead of reading past its end.
            size_t end = std::min(stream.size(), at + 13 + length);
            records.emplace_back(stream.begin() + static_cast<long>(at),
                                 stream.begin() + static_cast<long>(end));
            at = end;
        }
        return records;
    }

    // Zero until the first `step`.
    int handshake_result = 0;
};

// The server must fail a client that presents no certificate; the bare client stands in for the
// other side.
TEST_F(DtlsTest, ServerFailsAPeerThatPresentsNoCertificate) {
    create();
    // Only the server session is used; the client session made by `create` never starts.
    ASSERT_TRUE(dtls_start(link.server.session, link.now_ms));
    // The bare client's first flight comes from `step(nullptr)`.
    BareClient bare;
    std::deque<Bytes> to_server;
    // Each record of the bare client's output becomes a datagram of its own.
    for (Bytes& record : bare.step(nullptr)) to_server.push_back(record);
    // At most 20 server-bound datagrams, so a handshake that never ends cannot hang the test.
    for (int round = 0; round < 20 && !to_server.empty(); round++) {
        Bytes datagram = to_server.front();
        to_server.pop_front();
        // One datagram at a time to the server; its answers land in `to_client`.
        dtls_feed(link.server.session, datagram.data(), datagram.size(), link.now_ms);
        // Every answer goes to the bare client at once, and its replies queue for the server.
        while (!link.to_client.queue.empty()) {
            Bytes answer = link.to_client.queue.front();
            link.to_client.queue.pop_front();
            // Replies may be empty once the bare client has nothing more to say.
            for (Bytes& record : bare.step(&answer)) to_server.push_back(record);
        }
    }
    // The server reports CONNECTING and then FAILED.
    EXPECT_EQ(link.server.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_FAILED}));
    // The bare client never completes its handshake.
    EXPECT_NE(bare.handshake_result, 1);
    EXPECT_TRUE(link.server.received.empty());
}

// ---- closing -----------------------------------------------------------------------------

class DtlsCloseTest : public DtlsTest, public ::testing::WithParamInterface<bool> {};

// After a close notify, the closing side keeps its reports as they were and the peer reports
// CLOSED.
TEST_P(DtlsCloseTest, CloseNotifyClosesThePeer) {
    connect();
    bool client_closes = GetParam();
    Side& closer = client_closes ? link.client : link.server;
    Side& peer = client_closes ? link.server : link.client;
    // Closing emits the alert onto the closer's outgoing wire.
    dtls_close(closer.session);
    EXPECT_EQ(closer.states, CONNECTED_STATES);  // a local close is not reported
    // Delivers the close notify to the peer.
    drain();
    EXPECT_EQ(peer.states,
              (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_CONNECTED, DTLS_STATE_CLOSED}));
    EXPECT_EQ(closer.states, CONNECTED_STATES);
    Bytes payload = bytes_of("late");
    // Neither side accepts data after a close.
    EXPECT_FALSE(dtls_send(peer.session, payload.data(), payload.size()));
    EXPECT_FALSE(dtls_send(closer.session, payload.data(), payload.size()));
    // The closed peer leaves no timer armed.
    EXPECT_EQ(dtls_next_timeout_ms(peer.session), DTLS_NO_TIMEOUT);
}

// The case names are client and server, for the side that closes.
INSTANTIATE_TEST_SUITE_P(Side, DtlsCloseTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "client" : "server"); });

// ---- destroying from a callback ----------------------------------------------------------

struct DestroyCase {
    // Used as the printed case name by `PrintTo` and as the test name through `CaseName`.
    const char* name;
    // True makes the client the side that destroys its own session.
    bool client;
    // Which callback destroys the session.
    Side::DestroyOn on;
};

// The fixture with a `DestroyCase` as parameter.
class DtlsDestroyTest : public DtlsTest, public ::testing::WithParamInterface<DestroyCase> {};

// After a session is destroyed from inside its own callback, no further callback may reach its
// `Side`.
TEST_P(DtlsDestroyTest, SessionDestroyedInsideItsCallbackReportsNothingMore) {
    const DestroyCase& c = GetParam();
    Side& victim = c.client ? link.client : link.server;
    Side& other = c.client ? link.server : link.client;
    // Set before `create`, so a report made during `start` can already trigger it.
    victim.destroy_on = c.on;
    create();
    start();
    // The result is not asserted: the DATA and CLOSED cases check for a connection below, the
    // others only need the destruction to have happened.
    run_until([&] { return victim.destroyed || both_connected(); });
    // A record needs a connection, so the victim survives the handshake in this case.
    if (c.on == Side::DestroyOn::DATA) {
        ASSERT_TRUE(both_connected());
        // Two records in flight: the first one's callback destroys the session.
        Bytes first = bytes_of("one"), second = bytes_of("two");
        // Both are sent before any delivery, so the second reaches the wire after the first
        // destroyed the session.
        ASSERT_TRUE(dtls_send(other.session, first.data(), first.size()));
        ASSERT_TRUE(dtls_send(other.session, second.data(), second.size()));
    } else if (c.on == Side::DestroyOn::CLOSED) {
        ASSERT_TRUE(both_connected());
        // The other side's close notify makes the victim report CLOSED, which destroys it.
        dtls_close(other.session);
    }
    // Delivers what is queued, including datagrams addressed to the destroyed session, which
    // `step` discards.
    drain();
    // Runs 5000 ms of the other side's timers with a condition that never holds, so any late
    // retransmission also has its chance to trigger a callback.
    run_until([] { return false; }, 5000);
    EXPECT_TRUE(victim.destroyed);
    EXPECT_EQ(victim.session, nullptr);
    EXPECT_EQ(victim.events_after_destroy, 0u);
    // At most the record whose callback destroyed the session was received.
    EXPECT_LE(victim.received.size(), 1u);
}

// Fields in order: name, whether the client is the victim, and the callback that destroys it.
const DestroyCase DESTROY_CASES[] = {
    {"client_on_connecting", true, Side::DestroyOn::CONNECTING},
    {"client_on_connected", true, Side::DestroyOn::CONNECTED},
    {"server_on_connected", false, Side::DestroyOn::CONNECTED},
    {"server_on_data", false, Side::DestroyOn::DATA},
    {"client_on_closed", true, Side::DestroyOn::CLOSED},
};

// Gives failure messages the case name.
void PrintTo(const DestroyCase& c, std::ostream* out) { *out << c.name; }

// One test instance for each entry of `DESTROY_CASES`.
INSTANTIATE_TEST_SUITE_P(Callback, DtlsDestroyTest, ::testing::ValuesIn(DESTROY_CASES), CaseName());

// ---- hostile input --------------------------------------------------------------------

Bytes random_bytes(std::mt19937& random, size_t size) {
    // A size of 0 gives an empty vector.
    Bytes bytes(size);
    // Keeps the low 8 bits of each 32-bit output.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Returns `dtls_feed`'s verdict, which these tests read as "this datagram carried an authenticated
// record".
bool feed_exact(DtlsSession* session, const Bytes& datagram, uint64_t now_ms) {
    // An exactly sized block, so that reading past the datagram is caught.
    auto copy = exact_copy(datagram.data(), datagram.size());
    // The size passed is the original datagram's, so the session reads exactly the copied block.
    return dtls_feed(session, copy.get(), datagram.size(), now_ms);
}

// Feeds a batch of random datagrams to one session, expecting every one to be refused.
void feed_garbage(std::mt19937& random, DtlsSession* session, uint64_t now_ms) {
    // A destroyed or absent session is skipped.
    if (!session) return;
    // Sizes around the edges: empty, one byte, exactly a record header, one byte past it, and one
    // byte over the largest datagram.
    for (size_t size : {size_t{0}, size_t{1}, size_t{13}, size_t{14}, DTLS_MAX_DATAGRAM + 1})
        EXPECT_FALSE(feed_exact(session, random_bytes(random, size), now_ms))
            << "garbage counted as authentic";
    // Then 8 datagrams of random size from 1 to 1500 bytes.
    for (int i = 0; i < 8; i++) {
        // Sizes are drawn from the same generator as the contents, so the seed fixes the whole
        // batch.
        Bytes datagram = random_bytes(random, std::uniform_int_distribution<size_t>(1, 1500)(random));
        // Half of them look like DTLS 1.2 records at first glance.
        if (i % 2 == 0 && datagram.size() >= 13) {
            // First byte from 20 to 23, with the next two bytes copied from the other tests'
            // records; the rest stays random.
            datagram[0] = static_cast<uint8_t>(20 + random() % 4);
            datagram[1] = 0xfe;
            datagram[2] = 0xfd;
        }
        // Each random datagram must be refused.
        EXPECT_FALSE(feed_exact(session, datagram, now_ms)) << "garbage counted as authentic";
    }
}

// Random datagrams before start, between every handshake step and after connecting must leave both
// sessions' states and traffic unchanged.
TEST_F(DtlsTest, RandomDatagramsAtEveryStageChangeNothing) {
    // A fixed seed, so the garbage is the same on every run.
    std::mt19937 random(99);
    create();
    // Before `start`, when no session is running yet.
    feed_garbage(random, link.client.session, link.now_ms);
    feed_garbage(random, link.server.session, link.now_ms);
    start();
    // Between every step of the handshake; the guard caps the loop at 10000 rounds.
    for (uint64_t guard = 0; guard < 10000 && !both_connected(); guard++) {
        feed_garbage(random, link.client.session, link.now_ms);
        feed_garbage(random, link.server.session, link.now_ms);
        // Every step may move the clock as far as one handshake time-out ahead.
        if (!step(link.now_ms + DTLS_HANDSHAKE_TIMEOUT_MS)) break;
    }
    // Garbage must neither stop the handshake nor push it past its time-out.
    ASSERT_TRUE(both_connected());
    feed_garbage(random, link.client.session, link.now_ms);
    feed_garbage(random, link.server.session, link.now_ms);
    // After more garbage, a real record must still flow each way exactly once.
    Bytes payload = bytes_of("still here");
    ASSERT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
    ASSERT_TRUE(dtls_send(link.server.session, payload.data(), payload.size()));
    drain();
    EXPECT_EQ(link.client.received, std::vector<Bytes>{payload});
    EXPECT_EQ(link.server.received, std::vector<Bytes>{payload});
    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.server.states, CONNECTED_STATES);
}

// Records that carry the current epoch and plausible sequence numbers but
// were not made with the session's keys: each fails its integrity check and
// must vanish without a trace.
TEST_F(DtlsTest, ForgedApplicationRecordsAreDiscardedSilently) {
    // Forgeries are only meaningful against an established connection with epoch 1 keys.
    connect();
    // A fixed seed: the forged bodies are the same on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 50; i++) {
        // 13 header bytes plus 24 body bytes for record 0, growing by 7 each time: record 49 is
        // 380 bytes.
        Bytes record = random_bytes(random, 13 + 8 + 16 + static_cast<size_t>(i) * 7);
        record[0] = 23;  // application data
        record[1] = 0xfe;
        record[2] = 0xfd;
        record[3] = 0;
        record[4] = 1;  // epoch 1, the first after the handshake
        // The length field matches the real body exactly, so the header itself is consistent.
        size_t length = record.size() - 13;
        record[11] = static_cast<uint8_t>(length >> 8);
        record[12] = static_cast<uint8_t>(length);
        // Each forgery goes to both sessions and each one must refuse it.
        EXPECT_FALSE(feed_exact(link.server.session, record, link.now_ms));
        EXPECT_FALSE(feed_exact(link.client.session, record, link.now_ms));
    }
    // Nothing forged reached the data callback or changed any state.
    EXPECT_TRUE(link.client.received.empty());
    EXPECT_TRUE(link.server.received.empty());
    EXPECT_EQ(link.client.states, CONNECTED_STATES);
    EXPECT_EQ(link.server.states, CONNECTED_STATES);
    // A real record sent after the forgeries still arrives, once.
    Bytes payload = bytes_of("after the forgeries");
    ASSERT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
    drain();
    EXPECT_EQ(link.server.received, std::vector<Bytes>{payload});
}

// What dtls_feed says of each datagram: during the handshake only the one
// that completes it (the peer's Finished) carried an authenticated record;
// once connected, each application record does, but not the same datagram
// a second time (a replay).
TEST_F(DtlsTest, FeedTellsWhichDatagramsCarriedAuthenticatedRecords) {
    // Datagrams are delivered by hand here, one direction at a time, to see each feed's verdict.
    create();
    start();
    // Indexed by `to_server`: 0 for the client, 1 for the server.
    int authentic[2] = {0, 0};  // client, server
    // Each round empties both queues; 100 rounds is ample for a clean wire.
    for (int guard = 0; guard < 100 && !both_connected(); guard++) {
        // Client-bound first, then server-bound, all of a queue at once.
        for (int to_server = 0; to_server < 2; to_server++) {
            Wire& wire = to_server ? link.to_server : link.to_client;
            Side& side = to_server ? link.server : link.client;
            // Datagrams queued during this loop, such as the side's own answers, go to the other
            // queue and wait for its turn.
            while (!wire.queue.empty()) {
                Bytes datagram = std::move(wire.queue.front());
                wire.queue.pop_front();
                // A true verdict means this datagram carried an authenticated record.
                if (feed_exact(side.session, datagram, link.now_ms)) {
                    authentic[to_server]++;
                    // The verdict is only true once the side already reported CONNECTED, from
                    // within this same feed.
                    EXPECT_TRUE(has_state(side, DTLS_STATE_CONNECTED)) << side.name;
                }
            }
        }
    }
    ASSERT_TRUE(both_connected());
    // Each side sees exactly one authenticated datagram during the handshake.
    EXPECT_EQ(authentic[0], 1);
    EXPECT_EQ(authentic[1], 1);
    // One record after connecting, kept to replay it.
    Bytes payload = bytes_of("snapshot");
    ASSERT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
    // One send gives one datagram on the wire.
    ASSERT_EQ(link.to_server.queue.size(), 1u);
    Bytes datagram = link.to_server.queue.front();
    link.to_server.queue.clear();
    // The first delivery is authentic and delivers the payload.
    EXPECT_TRUE(feed_exact(link.server.session, datagram, link.now_ms));
    // The same datagram fed again must not count as authentic or be delivered twice.
    EXPECT_FALSE(feed_exact(link.server.session, datagram, link.now_ms)) << "a replay";
    EXPECT_EQ(link.server.received, std::vector<Bytes>{payload});
}

// ---- a ClientHello in many fragments ---------------------------------------------------

// Browsers offering DTLS 1.3 with large key shares send a ClientHello that
// spans several records. This filter cuts our client's hello into
// fragments of FRAGMENT bytes, each in its own record and datagram, sent
// last fragment first, with one fragment twice and one overlapping its
// neighbours. The client's later epoch-0 records are renumbered past the
// extra records so that the server's replay window keeps them.
constexpr size_t FRAGMENT = 32;
// Bytes before a record's body: bytes 3 and 4 hold the epoch, 5 to 10 the sequence number, 11 and
// 12 the length.
constexpr size_t RECORD_HEADER = 13;
// Bytes before a handshake message's body; bytes 1 to 3 hold the message length, 6 to 8 the
// fragment offset and 9 to 11 the fragment length.
constexpr size_t HANDSHAKE_HEADER = 12;

// Builds one record carrying the bytes `offset` to `offset + length` of the hello's body, under
// the given record sequence number.
Bytes fragment_record(const Bytes& hello, uint64_t sequence, size_t offset, size_t length) {
    // The start of the hello body, past both headers, which the fragment offsets count from.
    const uint8_t* body = hello.data() + RECORD_HEADER + HANDSHAKE_HEADER;
    // Copies both headers from the original hello, so everything except the fields set below stays
    // as the client made it.
    Bytes record(hello.begin(), hello.begin() + RECORD_HEADER + HANDSHAKE_HEADER);
    // Writes the 48-bit sequence number big-endian into record bytes 5 to 10.
    for (int i = 0; i < 6; i++)
        record[5 + static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
    // The record body is the handshake header plus the fragment.
    size_t record_length = HANDSHAKE_HEADER + length;
    record[11] = static_cast<uint8_t>(record_length >> 8);
    record[12] = static_cast<uint8_t>(record_length);
    // Both 24-bit fields below are written big-endian into the handshake header.
    uint8_t* handshake = record.data() + RECORD_HEADER;
    handshake[6] = static_cast<uint8_t>(offset >> 16);  // fragment_offset
    handshake[7] = static_cast<uint8_t>(offset >> 8);
    handshake[8] = static_cast<uint8_t>(offset);
    handshake[9] = static_cast<uint8_t>(length >> 16);  // fragment_length
    handshake[10] = static_cast<uint8_t>(length >> 8);
    handshake[11] = static_cast<uint8_t>(length);
    // Example: offset 32 and length 32 give a 57-byte record: 13 + 12 + 32.
    record.insert(record.end(), body + offset, body + offset + length);
    return record;
}

// The number of extra records the split hello added, set once the hello is cut and added to later
// epoch-0 sequence numbers.
size_t extra_sequence = 0;
// The number of distinct fragments, for the test's check that the hello was really cut.
size_t fragment_count = 0;

// Client filter: cuts the ClientHello into fragments and renumbers later epoch-0 records; other
// datagrams pass through.
std::vector<Bytes> fragment_client_hello(Link& link, const Bytes& datagram) {
    // `on_send` counts the datagram before calling the filter, so the first client datagram sees 1
    // here.
    bool first = link.client_datagrams == 1;
    if (!first) {
        // Move every epoch-0 record's sequence number along.
        Bytes copy = datagram;
        // Walks the datagram record by record, using each header's length to find the next.
        for (size_t at = 0; at + RECORD_HEADER <= copy.size();) {
            // Epoch 0 covers records sent before encryption starts; later epochs keep their
            // numbers.
            bool epoch0 = copy[at + 3] == 0 && copy[at + 4] == 0;
            // Adds only to the lowest byte of the sequence number: the client's record 1 becomes 1
            // + `extra_sequence`.
            if (epoch0) copy[at + 10] = static_cast<uint8_t>(copy[at + 10] + extra_sequence);
            // Moves past this record's 13-byte header and its body.
            at += RECORD_HEADER + ((static_cast<size_t>(copy[at + 11]) << 8) | copy[at + 12]);
        }
        return {copy};
    }
    // Handshake type 1 is the ClientHello, in the first handshake header.
    EXPECT_EQ(datagram[RECORD_HEADER], 1) << "the first datagram holds the ClientHello";
    // Reads the 24-bit hello length from handshake header bytes 1 to 3.
    size_t length = (static_cast<size_t>(datagram[RECORD_HEADER + 1]) << 16) |
                    (static_cast<size_t>(datagram[RECORD_HEADER + 2]) << 8) | datagram[RECORD_HEADER + 3];
    // The datagram must hold exactly one record with the whole, unfragmented hello.
    EXPECT_EQ(datagram.size(), RECORD_HEADER + HANDSHAKE_HEADER + length);
    // Each piece is an (offset, length) into the hello body.
    std::vector<std::pair<size_t, size_t>> pieces;
    // Pieces of 32 bytes, the last one shorter: a 100-byte hello gives (0,32), (32,32), (64,32),
    // (96,4).
    for (size_t offset = 0; offset < length; offset += FRAGMENT)
        pieces.emplace_back(offset, std::min(FRAGMENT, length - offset));
    // Counted before the duplicate and the overlap are added.
    fragment_count = pieces.size();
    // Reversed so the last fragment is sent first: (96,4), (64,32), (32,32), (0,32).
    std::reverse(pieces.begin(), pieces.end());
    // Copies the second piece to the third position: (96,4), (64,32), (64,32), (32,32), (0,32).
    pieces.insert(pieces.begin() + 2, pieces[1]);                                 // a duplicate
    // Appends a piece from byte 16, which covers the end of the first fragment and the start of
    // the next.
    pieces.push_back({FRAGMENT / 2, std::min(FRAGMENT, length - FRAGMENT / 2)});  // an overlap
    std::vector<Bytes> out;
    // Record sequence numbers run from 0 in sending order: six records numbered 0 to 5 in the
    // example.
    for (size_t i = 0; i < pieces.size(); i++)
        out.push_back(fragment_record(datagram, i, pieces[i].first, pieces[i].second));
    // The hello had sequence 0, and the pieces used 0 to n-1, so later records move up by n-1: 5
    // in the example.
    extra_sequence = pieces.size() - 1;
    return out;
}

// The handshake must succeed with the hello split, reordered, duplicated and overlapped.
TEST_F(DtlsTest, ServerReassemblesAClientHelloSentInReorderedFragments) {
    // The filter only touches the client's datagrams.
    link.client_filter = fragment_client_hello;
    connect();
    // At least 4 distinct fragments of 32 bytes, so the hello was over 96 bytes.
    EXPECT_GE(fragment_count, 4u) << "the hello was cut into several fragments";
    Bytes payload = bytes_of("reassembled");
    ASSERT_TRUE(dtls_send(link.client.session, payload.data(), payload.size()));
    drain();
    EXPECT_EQ(link.server.received, std::vector<Bytes>{payload});
}

// ---- the process certificate -------------------------------------------------------------

TEST(Certificate, ProcessCertificateIsMadeOnceForAllThreads) {
    // Each thread writes only its own slot, and `join` makes the writes visible here.
    const Certificate* seen[8] = {};
    std::vector<std::thread> threads;
    // Eight threads ask for the process certificate at about the same time.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = certificate_process(); });
    for (auto& thread : threads) thread.join();
    // A certificate was made at all.
    ASSERT_NE(seen[0], nullptr);
    // Every thread got the same certificate.
    for (const Certificate* certificate : seen) EXPECT_EQ(certificate, seen[0]);
    // A later call after the threads are done returns it too.
    EXPECT_EQ(certificate_process(), seen[0]);
}

// The process certificate must use a P-256 EC key, an ECDSA with SHA-256 signature, and be
// self-signed and currently valid.
TEST(Certificate, IsASelfSignedP256KeyWithSha256Signature) {
    const Certificate* certificate = certificate_process();
    ASSERT_NE(certificate, nullptr);
    // The key type must be EC.
    EXPECT_EQ(EVP_PKEY_get_base_id(certificate->key), EVP_PKEY_EC);
    char group[64] = {};
    size_t group_size = 0;
    // Gets the curve name of the key into `group`.
    ASSERT_EQ(EVP_PKEY_get_group_name(certificate->key, group, sizeof group, &group_size), 1);
    // prime256v1 is OpenSSL's name for P-256.
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(certificate->x509), NID_ecdsa_with_SHA256);
    // The signature verifies with the certificate's own key.
    EXPECT_EQ(X509_verify(certificate->x509, certificate->key), 1);
    // Subject and issuer names are the same, as a self-signed certificate needs.
    EXPECT_EQ(
        X509_NAME_cmp(X509_get_subject_name(certificate->x509), X509_get_issuer_name(certificate->x509)), 0);
    // -1: the start of validity lies in the past.
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(certificate->x509)), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(certificate->x509)), 1);
    // The private key matches the certificate's public key.
    EXPECT_EQ(X509_check_private_key(certificate->x509, certificate->key), 1);
}

// The client and server certificates of the shared set must differ in key and fingerprint.
TEST(Certificate, EachGeneratedCertificateHasItsOwnKeyAndFingerprint) {
    const Certificate* a = certificates().client;
    const Certificate* b = certificates().server;
    // `EVP_PKEY_eq` returns 1 only for equal keys.
    EXPECT_NE(EVP_PKEY_eq(a->key, b->key), 1);
    // Compares the first SHA-256-size bytes of the two digests.
    EXPECT_NE(memcmp(a->fingerprint.digest, b->fingerprint.digest, CRYPTO_SHA256_SIZE), 0);
}

// The text form must read back, through our own SDP parser, as the very
// digest of the certificate's DER encoding.
TEST(Certificate, FingerprintTextReadsBackThroughADescription) {
    // The process certificate's stored fingerprint must be the SHA-256 digest of its DER, its text
    // form must follow the SDP layout, and `sdp_parse` must read it back.
    const Certificate* certificate = certificate_process();
    ASSERT_NE(certificate, nullptr);
    unsigned char* der = nullptr;
    // OpenSSL allocates the DER buffer, freed after the digest below.
    int der_size = i2d_X509(certificate->x509, &der);
    ASSERT_GT(der_size, 0);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // Computes the expected digest directly from the DER, independent of the certificate code.
    ASSERT_EQ(EVP_Digest(der, static_cast<size_t>(der_size), digest, &digest_size, EVP_sha256(), nullptr), 1);
    OPENSSL_free(der);
    // The stored fingerprint names SHA-256 and has that digest's length.
    ASSERT_EQ(certificate->fingerprint.hash, SDP_HASH_SHA256);
    ASSERT_EQ(certificate->fingerprint.digest_size, digest_size);
    EXPECT_EQ(memcmp(certificate->fingerprint.digest, digest, digest_size), 0);

    const std::string text = certificate->fingerprint_text;
    // "sha-256 " plus two hex digits per byte and a colon between bytes: for 32 bytes, 8 + 96 - 1
    // = 103 characters.
    ASSERT_EQ(text.size(), strlen("sha-256 ") + 3 * digest_size - 1);
    EXPECT_EQ(text.rfind("sha-256 ", 0), 0u);
    // After the prefix, each third character is a colon and the other two are uppercase hex.
    for (size_t i = strlen("sha-256 "); i < text.size(); i++) {
        char ch = text[i];
        // Position (i - 8) % 3 == 2 falls between bytes: characters 10, 13, 16 and so on.
        bool colon_place = (i - strlen("sha-256 ")) % 3 == 2;
        EXPECT_TRUE(colon_place ? ch == ':' : (isdigit(ch) || (ch >= 'A' && ch <= 'F'))) << text;
    }
    // The text is placed as the fingerprint attribute of a small data-channel description, so the
    // parser reads it as any peer's would be read.
    std::string description = "v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                              "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
                              "a=mid:0\r\na=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
                              "a=fingerprint:" +
                              text + "\r\na=setup:actpass\r\na=sctp-port:5000\r\n";
    SdpDescription parsed{};
    // The whole description must parse, not just the fingerprint line.
    ASSERT_EQ(sdp_parse(description.data(), description.size(), &parsed), SDP_OK);
    EXPECT_EQ(parsed.fingerprint.hash, SDP_HASH_SHA256);
    ASSERT_EQ(parsed.fingerprint.digest_size, digest_size);
    EXPECT_EQ(memcmp(parsed.fingerprint.digest, digest, digest_size), 0);
}

// Formatting must refuse a buffer one byte too short, a digest size that does not match its hash,
// and a fingerprint with no hash.
TEST(Certificate, FormatRefusesFingerprintsItCannotWriteWhole) {
    SdpFingerprint fingerprint = certificate_process()->fingerprint;
    char text[CERTIFICATE_FINGERPRINT_TEXT_SIZE];
    // The text length plus one for the terminating zero.
    size_t needed = strlen(certificate_process()->fingerprint_text) + 1;
    // One byte short of the text and its terminating zero is refused.
    EXPECT_FALSE(certificate_format_fingerprint(&fingerprint, text, needed - 1));
    EXPECT_TRUE(certificate_format_fingerprint(&fingerprint, text, needed));
    // 20 bytes is not the length of the SHA-256 digest this fingerprint names.
    SdpFingerprint bad_size = fingerprint;
    bad_size.digest_size = 20;
    EXPECT_FALSE(certificate_format_fingerprint(&bad_size, text, sizeof text));
    // No hash named: refused even with a buffer of full size.
    SdpFingerprint no_hash = fingerprint;
    no_hash.hash = SDP_HASH_NONE;
    EXPECT_FALSE(certificate_format_fingerprint(&no_hash, text, sizeof text));
}

}  // namespace
