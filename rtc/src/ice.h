// The ICE agent (RFC 8445, full implementation, not lite) of one peer
// connection: one data stream, one component, UDP only, with consent
// freshness (RFC 7675).
//
// It owns no socket, thread or clock. The caller hands it every datagram
// that arrived for it (ice_on_datagram), calls ice_tick once
// ice_next_timeout_ms has come, and passes the monotonic time in
// milliseconds to both. Whatever it sends goes out through the send
// callback; what it reports goes out through on_state and on_data.
//
// Callbacks and re-entrancy:
// - send may run from inside any entry point except ice_create (responses
//   to checks leave at once, from inside ice_on_datagram). It must not call
//   back into the agent.
// - on_state and on_data run at most once per entry point, as its very
//   last action, so the caller may destroy the agent from inside them.
//   on_state carries the state the call ended in: one that passes from
//   CHECKING through CONNECTED to COMPLETED reports COMPLETED, which also
//   means a selected pair.
// - Adding candidates or credentials, or a datagram, can make work due
//   sooner: ask ice_next_timeout_ms again after each call.
// - on_data carries a non-STUN datagram whose first byte is 20 to 63 (DTLS)
//   from an address that has passed a connectivity check. It can come
//   before the agent reports ICE_STATE_CONNECTED: the peer may finish its
//   checks first and start its handshake at once. The layer above tells the
//   agent through ice_note_authentic_data when it authenticated a record of
//   it: only then does the datagram count as a sign of life.
#pragma once

#include "addr.h"
#include "candidate.h"
#include "stun.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

constexpr size_t ICE_MAX_LOCAL_CANDIDATES = 8;
constexpr size_t ICE_MAX_REMOTE_CANDIDATES = 32;
// All local candidates share one socket, so checks to one remote address
// all leave the same way: each remote candidate gets one pair, with the
// local candidate that fits it best.
constexpr size_t ICE_MAX_PAIRS = ICE_MAX_REMOTE_CANDIDATES;
// Credentials: RFC 8839 allows ufrags and passwords of up to 256 characters.
constexpr size_t ICE_MAX_UFRAG = 256;
constexpr size_t ICE_MAX_PWD = 256;
// What the agent generates for itself, from [A-Za-z0-9+/].
constexpr size_t ICE_LOCAL_UFRAG_SIZE = 8;
constexpr size_t ICE_LOCAL_PWD_SIZE = 24;

// Timing. Each figure names its source and what it adds up to.
//
// Connectivity checks: one new check every 50 ms (RFC 8445 section 14.2
// allows a pacing interval down to 5 ms; 50 ms starts 32 pairs within
// 1.6 s without bursts). A check goes out again every 500 ms (the RTO floor
// of RFC 8445 section 14.3), 7 times in all (the Rc of RFC 8489): 6 gaps of
// 500 ms plus a last 500 ms wait, so a pair whose check is never answered
// fails 3.5 s after its first transmission.
constexpr uint64_t ICE_PACING_MS = 50;
constexpr uint64_t ICE_RTO_MS = 500;
constexpr int ICE_MAX_TRANSMISSIONS = 7;
// The signaling has no end-of-candidates, so a remote whose reachable
// candidates come late (gathered from STUN or TURN servers, or trickled by
// a slow signaling path) must still be waited for when every pair known so
// far has failed: the agent fails only once every pair has failed and
// nothing new came from the remote (candidate, peer-reflexive source or
// its description, whichever came last) for 10 s. A candidate that comes
// last still gets its full 3.5 s of checks, and one that follows up to
// 10 s behind the one before it still counts. So an agent without a working
// pair reports failed 10 s after the last thing the remote told it, or
// 3.5 s after its last pair's first check if that is later (at most 1.6 s
// of pacing for 32 pairs on top).
constexpr uint64_t ICE_REMOTE_CANDIDATE_WAIT_MS = 10000;
// However long the remote keeps trickling: no valid pair 30 s after the
// start means failed.
constexpr uint64_t ICE_CONNECT_TIMEOUT_MS = 30000;
// Liveness on the selected pair. Nothing fresh from the selected pair's
// remote for 4 s means the peer is gone: disconnected. Fresh means what a
// replay cannot fake: an answer, with MESSAGE-INTEGRITY, to one of our own
// pending checks (matched by its transaction id, which we drew at random),
// or a DTLS record the DTLS layer accepted (ice_note_authentic_data). The
// peer's own checks do not count: their key holds for the whole session,
// so one recorded earlier passes every test at any later time. A peer that
// dies is reported 4 s after the last datagram it sent, plus the loop's
// timer latency: within the 5 s after which browsers call a silent peer
// disconnected.
constexpr uint64_t ICE_SILENCE_TIMEOUT_MS = 4000;
// While the peer is heard, checks only keep RFC 7675 consent: one every 5 s,
// randomised to 0.8 to 1.2 times that (RFC 7675 section 5.1), so 4 to 6 s.
// A busy link (game data both ways) sends nothing else: 0.2 checks a second
// each way instead of the 2 of a fixed 500 ms schedule.
constexpr uint64_t ICE_CONSENT_MIN_MS = 4000;
constexpr uint64_t ICE_CONSENT_MAX_MS = 6000;
// Once nothing has been heard for about a second (0.8 to 1.2 s, drawn at
// random for each check), a check goes out, and then one every 200 ms while
// the silence lasts: 14 to 16 checks (from 0.8-1.2 s to 3.8 s) before the
// 4 s verdict.
// - A link that carries no data at all is kept by these checks and their
//   answers alone. Each side must hear answers to its own checks, so each
//   checks about once a second; a peer of ours running the same rule gets
//   a check of ours in return for its own (ICE_QUIET_ANSWER_MS below), so
//   one exchange (two checks, two answers, two wake-ups a side) ends both
//   sides' silence, and whichever side's draw runs out first starts it
//   (the draw keeps the two from firing together), every 0.93 s on average.
//   That is about 2.2 checks a second per idle link in all, 4.3 datagrams
//   with their answers (260 checks in two minutes on the simulated clock),
//   against 8 a second with each side checking every 400 to 600 ms. A
//   peer that checks on its own schedule (libdatachannel) costs no more:
//   our one check a second, and its own.
// - A false alarm needs all 14 of our round trips lost: with 30 % loss
//   each way, 0.51^14, about 8e-5 per silence. A link that carries data
//   has no silences at such loss (its records count); an idle one has
//   about one a second, so it is dropped once in some 3 hours at 30 %
//   loss, and once in some 400 years at 10 %.
// - A path that comes back within the 4 s (an outage of 3.5 s, after which
//   SCTP's backed-off retransmission timers may keep the data quiet another
//   3 s) meets at least two checks before the verdict.
// - The peer heard again after such a silence gets a check at once (not
//   paced), so that it hears us too even if our data is still held back.
// These checks keep their 200 ms pace, counted from when each was due (a
// late wake-up does not push the rest back): the caller may round only the
// times paced in seconds (ice_next_timeout_on_grid_ms).
constexpr uint64_t ICE_QUIET_MIN_MS = 800;
constexpr uint64_t ICE_QUIET_MAX_MS = 1200;
constexpr uint64_t ICE_QUIET_CHECK_MS = 200;
// A verified check from the peer after this long without an answer or a
// record from it brings our next check forward to at once (paced as
// above): the check itself may be a replay, the answer to ours cannot be.
// Half the shortest quiet draw, so that between two agents of ours the
// side that did not start the exchange always answers with a check (its
// last answer is a whole quiet draw old), and a check that crosses the
// answer to one of ours (heard just now) brings nothing: no ping-pong. A
// replayed check at any rate costs at most the 200 ms pace of a silence.
constexpr uint64_t ICE_QUIET_ANSWER_MS = ICE_QUIET_MIN_MS / 2;
// An unanswered consent check is repeated every second until an answer
// comes, data or no data: RFC 7675's 30 s window then holds some 25 checks
// instead of 6, and 30 % loss each way (0.51 per round trip) expires consent
// with 0.51^25, about 5e-8.
constexpr uint64_t ICE_CONSENT_RETRY_MS = 1000;
// Consent checks whose answers still count: an answer proves consent even
// after later checks went out. Four cover a round trip of 800 ms at the
// 200 ms pace of a silence.
constexpr size_t ICE_CONSENT_PENDING = 4;
// RFC 7675 section 5.1: consent expires 30 s after the last answer to one
// of our checks, even while the peer's own checks and data still come: then
// nothing is sent any more and the agent is disconnected. Only STUN answers
// count here, never data.
constexpr uint64_t ICE_CONSENT_TIMEOUT_MS = 30000;

// Type preferences (RFC 8445 section 5.1.2.2).
constexpr uint32_t ICE_TYPE_PREFERENCE_HOST = 126;
constexpr uint32_t ICE_TYPE_PREFERENCE_PRFLX = 110;

enum IceState : uint8_t {
    ICE_STATE_NEW,        // created, checks not started
    ICE_STATE_CHECKING,   // checks running, no valid pair yet
    ICE_STATE_CONNECTED,  // a pair is selected; data can flow
    ICE_STATE_COMPLETED,  // the selected pair is nominated; checks stopped
    ICE_STATE_DISCONNECTED,  // the peer fell silent, consent lost, or the selected pair stopped answering: nothing is sent any more
    ICE_STATE_FAILED,  // every pair failed and no new candidate came in time, or none worked in time
};

enum IcePairState : uint8_t {
    ICE_PAIR_WAITING,
    ICE_PAIR_IN_PROGRESS,
    ICE_PAIR_SUCCEEDED,
    ICE_PAIR_FAILED,
};

struct IceLocalCandidate {
    IceAddress address;
    uint16_t local_preference;
    uint32_t priority;  // host priority
};

struct IceRemoteCandidate {
    IceAddress address;
    uint32_t priority;
    CandidateType type;
    // A request from this address passed every check, or it answered one
    // of ours: datagrams from it may go up.
    bool checked;
};

struct IcePair {
    uint8_t local;   // index into local[]
    uint8_t remote;  // index into remote[]
    IcePairState state;
    bool in_flight;  // a check of this pair awaits its response
    bool nominated;
    bool use_candidate;        // the check in flight carries USE-CANDIDATE
    bool sent_controlling;     // the role its last transmission claimed
    bool nominate_on_success;  // controlled: USE-CANDIDATE came before the pair was valid
    uint8_t transmissions;     // of the check in flight
    uint32_t triggered;        // order in the triggered-check queue; 0 = not queued
    uint64_t priority;
    uint64_t next_transmit_ms;
    uint8_t transaction_id[STUN_TRANSACTION_ID_SIZE];
};

struct IceAgent {
    void* owner;
    void (*send)(void* owner, const IceAddress* destination, const uint8_t* data, size_t size);
    void (*on_state)(void* owner, IceState state);
    void (*on_data)(void* owner, const uint8_t* data, size_t size);

    bool controlling;
    uint64_t tie_breaker;
    IceState state;
    bool started;
    uint64_t start_ms;

    char local_ufrag[ICE_LOCAL_UFRAG_SIZE + 1];
    char local_pwd[ICE_LOCAL_PWD_SIZE + 1];
    bool has_remote_credentials;
    char remote_ufrag[ICE_MAX_UFRAG + 1];
    char remote_pwd[ICE_MAX_PWD + 1];

    IceLocalCandidate local[ICE_MAX_LOCAL_CANDIDATES];
    size_t local_count;
    IceRemoteCandidate remote[ICE_MAX_REMOTE_CANDIDATES];
    size_t remote_count;
    IcePair pairs[ICE_MAX_PAIRS];
    size_t pair_count;
    uint32_t trigger_counter;
    // The last time the remote told us something new (a candidate, a
    // peer-reflexive source, its credentials); remote_news is set where no
    // clock is at hand and turned into a time at the next entry point.
    bool remote_news;
    uint64_t remote_news_ms;
    uint64_t next_check_ms;  // pacing: the earliest time of the next new check

    int selected;         // index into pairs[], -1 when none
    uint64_t consent_ms;  // last proof of consent on the selected pair
    // Last authenticated sign of life from the selected pair's remote:
    // verified STUN, or a DTLS record the layer above accepted.
    uint64_t heard_ms;
    uint64_t check_ms;             // when our last consent check went out
    uint64_t consent_interval_ms;  // randomised pace while consent is fresh
    uint64_t quiet_ms;             // randomised silence before the next check
    // The newest consent checks, newest first: an answer may come after
    // later checks went out, and it still proves consent.
    uint8_t consent_transaction_id[ICE_CONSENT_PENDING][STUN_TRANSACTION_ID_SIZE];
    bool consent_pending[ICE_CONSENT_PENDING];

    IceState reported_state;  // last state handed to on_state
    // STUN messages that passed FINGERPRINT and MESSAGE-INTEGRITY; the UDP
    // mux maps a new source only when its own datagram raised this.
    uint64_t verified_messages;
    // Where the datagram last handed to on_data came from.
    IceAddress data_from;
};

// Sets up agent with fresh credentials and a random tie-breaker; the
// callbacks are filled in by the caller afterwards. False when the random
// generator fails.
bool ice_create(IceAgent* agent, bool controlling);

// Adds a host candidate of ours. False when the table is full or the
// address is the same as one already there.
bool ice_add_local_candidate(IceAgent* agent, const IceAddress* address, uint16_t local_preference);

// Sets the peer's ufrag and password (they come with its description, often
// after our first checks arrive). Checks that arrived earlier are then
// triggered. False for empty or oversize values, or a second call with
// different values.
bool ice_set_remote_credentials(IceAgent* agent, const char* ufrag, const char* pwd);

// Adds a remote candidate (trickled at any time). Host names and mDNS
// names must be resolved by the caller; those Candidate records are
// refused here. Returns false for what was not added (logged); a known
// address only has its priority and type updated.
bool ice_add_remote_candidate(IceAgent* agent, const Candidate* candidate);
bool ice_add_remote_address(IceAgent* agent, const IceAddress* address, uint32_t priority,
                            CandidateType type);

// Starts the checks and reports ICE_STATE_CHECKING through on_state. Checks
// go out once the remote credentials are known.
void ice_start(IceAgent* agent, uint64_t now_ms);

// One datagram that arrived from `from`.
void ice_on_datagram(IceAgent* agent, const IceAddress* from, const uint8_t* data, size_t size,
                     uint64_t now_ms);

// When ice_tick should next be called; UINT64_MAX when nothing is due.
uint64_t ice_next_timeout_ms(const IceAgent* agent);
// The same, with the times paced in seconds (consent checks while the peer
// is heard, the first check of a silence, the silence and consent
// verdicts) rounded up to the next multiple of grid_ms on the caller's
// clock, so that many agents can share wake-ups. The checks of a silence,
// ICE_QUIET_CHECK_MS apart, and all checks of pairs keep their times.
uint64_t ice_next_timeout_on_grid_ms(const IceAgent* agent, uint64_t grid_ms);
void ice_tick(IceAgent* agent, uint64_t now_ms);

// The DTLS layer accepted (authenticated) a record of the datagram this
// agent last handed to on_data: a sign of life as good as verified STUN if
// that datagram came from the selected pair's remote. May be called from
// inside on_data (it may send a check, never reports).
void ice_note_authentic_data(IceAgent* agent, uint64_t now_ms);

// Sends one datagram to the selected pair's remote address. False when no
// pair is selected or consent is lost.
bool ice_send(IceAgent* agent, const uint8_t* data, size_t size);

// The selected pair's remote address; false when none is selected.
bool ice_selected_remote(const IceAgent* agent, IceAddress* out);

// True when `address` has passed a check with this agent (the UDP mux maps
// an address to an agent only then).
bool ice_address_checked(const IceAgent* agent, const IceAddress* address);

// True when one of this agent's checks in flight has this transaction id.
bool ice_owns_transaction(const IceAgent* agent, const uint8_t id[STUN_TRANSACTION_ID_SIZE]);

const char* ice_state_name(IceState state);
