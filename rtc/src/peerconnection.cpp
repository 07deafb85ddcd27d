// Peer connections and data channels behind the public API.
//
// One PeerConnection owns the whole stack of one link: an ICE agent on a
// UDP socket of its own (client) or on a port shared by every connection of
// a server, a DTLS session started once ICE has a pair, an SCTP association
// started once DTLS is up, and the table of data channels on top of it.
// Each layer is a state machine without I/O; this file moves the bytes
// between them, drives their timers from the loop's timer heap and turns
// what they report into registry events.
//
// Roles: the side that makes the offer is ICE-controlling; the answer always
// says a=setup:active, so the answering side is the DTLS client and the
// offering side the DTLS server (what libdatachannel and browsers answer as
// well). The DTLS client opens its channels on even stream ids.
#include "peerconnection.h"

#include "addr.h"
#include "boundary.h"
#include "candidate.h"
#include "certificate.h"
#include "crypto.h"
#include "dcep.h"
#include "dtls.h"
#include "ice.h"
#include "log.h"
#include "loop.h"
#include "registry.h"
#include "sctp.h"
#include "sdp.h"
#include "udpmux.h"

#include <rtc/rtc.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// DTLS datagrams that arrive from a checked address before our own ICE
// agent has a pair (the peer may finish its checks first): kept and fed in
// once the handshake can start. One flight is at most a handful of
// datagrams (DTLS_OUTPUT_QUEUE); 16 hold it with its retransmissions.
constexpr size_t PC_MAX_EARLY_DATAGRAMS = 16;
// Room for our own description. Its candidates go out one by one, so it is
// only the session, media, ICE credential, fingerprint and SCTP lines: a
// few hundred bytes, far under 4 KiB (sdp_write refuses, never truncates).
constexpr size_t PC_MAX_LOCAL_SDP = 4096;
// Host names in remote candidates waiting for the resolver; a peer names a
// few at most (the rest are refused), and all share LOOP_MAX_RESOLVES.
constexpr size_t PC_MAX_PENDING_RESOLVES = 8;
// UDP socket buffers, each way (the system caps them at net.core.*mem_max):
// 1 MiB holds about 850 full datagrams, a burst of many ticks of a full
// server.
constexpr size_t PC_SOCKET_BUFFER = 1u << 20;
// How often rtcCleanup asks usrsctp to finish while sockets linger: one
// SCTP tick.
constexpr uint64_t PC_FINISH_RETRY_MS = 10;
// Once the link is up, ICE's timers are mostly its consent checks and
// liveness deadlines paced in seconds, none of which suffers from running a
// little late. Those are rounded up to the next multiple of this on the
// monotonic clock, so that the checks of every link in the process (and
// those of peers on the same host) fall on the same instants and share the
// loop's wake-ups instead of each taking its own; the 200 ms checks of a
// silence keep their pace (a check 1 ms past an instant would otherwise
// make the next one wait 300 ms). At most 100 ms late: 2.5 % of the 4 s silence
// window (ICE_SILENCE_TIMEOUT_MS), so a dead peer is still reported within
// 4.1 s plus the loop's latency. The SCTP idle tick (SCTP_IDLE_TICK_MS) is
// a multiple of it, so those instants coincide too.
constexpr uint64_t PC_LIVENESS_GRID_MS = 100;
static_assert(SCTP_IDLE_TICK_MS % PC_LIVENESS_GRID_MS == 0, "idle SCTP ticks share the liveness instants");

// An SCTP packet must fit one DTLS record in one datagram.
static_assert(SCTP_PATH_MTU <= DTLS_MAX_PAYLOAD, "SCTP packets must fit one DTLS record");

struct PendingResolve {
    uint64_t token;  // matches the lookup's result: lookups finish in any order
    uint32_t priority;
    CandidateType type;
};

struct SharedSocket {
    UdpMux* mux;
    int users;
};

}  // namespace

struct PeerConnection {
    int id;

    UdpMux* mux;
    bool shared_socket;

    IceAgent ice;
    bool ice_active;     // registered on the socket and ticked
    bool ice_connected;  // the agent has reported a selected pair once

    DtlsSession* dtls;
    DtlsRole dtls_role;
    std::deque<std::vector<uint8_t>> early;

    SctpAssociation* sctp;
    DcepTable dcep;
    int channel_dc[DCEP_MAX_CHANNELS];  // data-channel object id per table slot, 0 for none
    // Objects of channels the remote opened that the application has not
    // deleted yet, closed ones included: the remote must not be able to
    // fill the object table by opening and closing channels.
    size_t remote_channel_objects;
    // Every data-channel object of this connection not yet deleted, closed
    // ones too: when the connection goes first, each must forget it.
    std::vector<DataChannel*> channel_objects;

    bool negotiating;  // our description has been made
    bool local_offer;  // and it was an offer
    bool remote_set;
    char mid[SDP_MAX_MID + 1];
    SdpFingerprint remote_fingerprint;
    uint16_t remote_sctp_port;
    size_t max_send_size;
    std::vector<std::string> local_candidates;
    std::deque<PendingResolve> resolves;
    uint64_t resolve_token;  // the last one handed out

    rtcState reported;
    bool finished;  // disconnected or failed: the transports are gone

    // One timer for the whole stack, at the soonest of its layers' due times.
    LoopTimer timer;
};

struct DataChannel {
    int id;
    PeerConnection* pc;  // null once the peer connection is deleted
    int channel;         // slot in pc->dcep, -1 once closed
    bool open;
    std::string label;
    bool remote_opened = false;  // counted in pc->remote_channel_objects
};

namespace {

// What the registry does with the two kinds of object this module makes.
const ObjectOps PC_OPS = {
    [](void* impl) { pc_release(static_cast<PeerConnection*>(impl)); },
    [](const void* impl, std::vector<int>& ids) {
        pc_channel_ids(static_cast<const PeerConnection*>(impl), ids);
    },
    nullptr,
    nullptr,
};
const ObjectOps DC_OPS = {
    [](void* impl) { dc_release(static_cast<DataChannel*>(impl)); },
    nullptr,
    [](void* impl, bool text, const uint8_t* data, size_t size) {
        return dc_send_message(static_cast<DataChannel*>(impl), text, data, size);
    },
    [](const void* impl) { return dc_is_open(static_cast<const DataChannel*>(impl)); },
};

std::unordered_map<uint16_t, SharedSocket> shared_sockets;

void pc_schedule(PeerConnection* pc);
void pc_on_ice_datagram(IceAgent* agent);
void pc_finish(PeerConnection* pc, rtcState state);

void pc_post(PeerConnection* pc, Event event) {
    if (Object* object = registry_find_kind(pc->id, OBJECT_PEER_CONNECTION))
        registry_post(object, std::move(event));
}

void pc_report_state(PeerConnection* pc, rtcState state) {
    if (pc->reported == state) return;
    pc->reported = state;
    LOG_DEBUG("peer connection %d: state %d", pc->id, static_cast<int>(state));
    pc_post(pc, Event{EVENT_STATE, false, static_cast<int>(state), {}, {}});
}

bool slot_valid(int channel) { return channel >= 0 && channel < static_cast<int>(DCEP_MAX_CHANNELS); }

DataChannel* dc_of_slot(PeerConnection* pc, int channel) {
    if (!slot_valid(channel)) return nullptr;
    int id = pc->channel_dc[channel];
    if (id == 0) return nullptr;
    Object* object = registry_find_kind(id, OBJECT_DATA_CHANNEL);
    return object ? static_cast<DataChannel*>(object->impl) : nullptr;
}

// False when the channel's queue is full and the event was dropped.
bool dc_post(const DataChannel* dc, Event event) {
    Object* object = registry_find_kind(dc->id, OBJECT_DATA_CHANNEL);
    return !object || registry_post(object, std::move(event));
}

// ---- Sockets ---------------------------------------------------------------

void mux_free(void* p) { delete static_cast<UdpMux*>(p); }

// SCTP sends a large message as a burst of full-size datagrams, faster
// than the loop reads them on a busy machine; the system's default buffer
// (about 200 KiB) then drops the tail and the association waits a whole
// retransmission time-out. Two of our largest messages fit in this one.
void socket_enlarge_buffers(int fd) {
    const int size = static_cast<int>(PC_SOCKET_BUFFER);
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        if (setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0)
            LOG_WARNING("UDP: cannot set a %d-byte socket buffer: %s", size, strerror(errno));
    }
}

UdpMux* socket_acquire(bool shared, uint16_t port) {
    if (shared) {
        auto it = shared_sockets.find(port);
        if (it != shared_sockets.end()) {
            it->second.users++;
            return it->second.mux;
        }
    }
    auto* mux = new UdpMux;
    if (!udpmux_open(mux, nullptr, port, shared)) {
        delete mux;
        return nullptr;
    }
    mux->on_delivered = pc_on_ice_datagram;
    socket_enlarge_buffers(mux->fd);
    if (!udpmux_watch(mux)) {
        udpmux_close(mux);
        delete mux;
        return nullptr;
    }
    if (shared) shared_sockets.emplace(port, SharedSocket{mux, 1});
    return mux;
}

void socket_release(UdpMux* mux, bool shared) {
    if (shared) {
        auto it = shared_sockets.find(mux->port);
        if (it != shared_sockets.end() && it->second.mux == mux && --it->second.users > 0) return;
        if (it != shared_sockets.end() && it->second.mux == mux) shared_sockets.erase(it);
    }
    udpmux_close(mux);
    loop_defer_free(mux_free, mux);
}

// ---- Tearing the transports down -------------------------------------------

void sctp_free(void* p) { delete static_cast<SctpAssociation*>(p); }

void pc_drop_sctp(PeerConnection* pc) {
    if (!pc->sctp) return;
    sctp_destroy(pc->sctp);
    loop_defer_free(sctp_free, pc->sctp);
    pc->sctp = nullptr;
}

void pc_drop_dtls(PeerConnection* pc) {
    if (!pc->dtls) return;
    dtls_close(pc->dtls);
    dtls_destroy(pc->dtls);
    pc->dtls = nullptr;
}

void pc_drop_ice(PeerConnection* pc) {
    if (!pc->ice_active) return;
    pc->ice_active = false;
    udpmux_remove_agent(pc->mux, &pc->ice);
}

// Disconnected (3) or failed (4): reported once, and the link is finished.
// Safe from inside any layer's callback: each layer allows its own destroy
// there.
void pc_finish(PeerConnection* pc, rtcState state) {
    if (pc->finished) return;
    pc->finished = true;
    LOG_INFO("peer connection %d: %s", pc->id, state == RTC_FAILED ? "failed" : "disconnected");
    pc_report_state(pc, state);
    pc_drop_sctp(pc);
    pc_drop_dtls(pc);
    pc_drop_ice(pc);
    pc->early.clear();
    dcep_on_disconnected(&pc->dcep);
}

// ---- DCEP ------------------------------------------------------------------

int dcep_send_cb(void* owner, const DcepOutgoing* how, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (!pc->sctp) return DCEP_ERR_NOT_OPEN;
    SctpSendParams params{how->stream, how->ppid, how->unordered,
                          static_cast<SctpReliability>(how->reliability), how->reliability_value};
    int result = sctp_send(pc->sctp, &params, data, size, loop_now_ms());
    if (result == SCTP_OK) return DCEP_OK;
    return result == SCTP_ERR_INVALID ? DCEP_ERR_INVALID : DCEP_ERR_NOT_OPEN;
}

int dcep_reset_cb(void* owner, uint16_t stream) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (!pc->sctp) return DCEP_ERR_NOT_OPEN;
    return sctp_reset_stream(pc->sctp, stream, loop_now_ms()) == SCTP_OK ? DCEP_OK : DCEP_ERR_NOT_OPEN;
}

// A channel the remote opened gets an object of its own, announced through
// the data-channel callback; it starts with the peer connection's pointer.
void pc_adopt_remote_channel(PeerConnection* pc, int channel) {
    const DcepChannel* record = dcep_channel(&pc->dcep, channel);
    Object* pc_object = registry_find_kind(pc->id, OBJECT_PEER_CONNECTION);
    if (!record || !pc_object) return;
    if (pc->remote_channel_objects >= DCEP_MAX_INCOMING_CHANNELS) {
        LOG_WARNING_COUNTED("peer connection %d: %zu channels from the remote still exist; \"%s\" refused",
                            pc->id, pc->remote_channel_objects, record->label);
        dcep_close_channel(&pc->dcep, channel);
        return;
    }
    auto* dc = new DataChannel{0, pc, channel, true, record->label};
    Object* object = registry_create(OBJECT_DATA_CHANNEL, &DC_OPS, dc);
    if (!object) {
        delete dc;
        dcep_close_channel(&pc->dcep, channel);
        return;
    }
    dc->id = object->id;
    dc->remote_opened = true;
    pc->remote_channel_objects++;
    pc->channel_objects.push_back(dc);
    object->user = pc_object->user;
    pc->channel_dc[channel] = dc->id;
    LOG_DEBUG("peer connection %d: remote channel \"%s\" on stream %d is data channel %d", pc->id,
              record->label, static_cast<int>(record->stream), dc->id);
    registry_post(pc_object, Event{EVENT_DATA_CHANNEL, false, dc->id, {}, {}});
    registry_post(object, Event{EVENT_OPEN, false, 0, {}, {}});
}

void dcep_open_cb(void* owner, int channel) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (!slot_valid(channel)) return;
    if (pc->channel_dc[channel] == 0) {
        // Ours whose object is already deleted stays without one.
        const DcepChannel* record = dcep_channel(&pc->dcep, channel);
        if (record && record->remote_opened) pc_adopt_remote_channel(pc, channel);
        return;
    }
    if (DataChannel* dc = dc_of_slot(pc, channel)) {
        dc->open = true;
        dc_post(dc, Event{EVENT_OPEN, false, 0, {}, {}});
    }
}

void dcep_message_cb(void* owner, int channel, bool binary, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    DataChannel* dc = dc_of_slot(pc, channel);
    if (!dc) return;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (dc_post(dc, Event{EVENT_MESSAGE, !binary, 0, std::move(bytes), {}})) return;
    // A reliable channel that silently lost a message would hand the
    // application a broken stream; a peer that outruns the application
    // ends the link instead, and both sides learn of it.
    LOG_WARNING("peer connection %d: data channel %d is too far behind; the connection fails", pc->id,
                dc->id);
    pc_finish(pc, RTC_FAILED);
}

void dcep_closed_cb(void* owner, int channel) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (!slot_valid(channel)) return;
    DataChannel* dc = dc_of_slot(pc, channel);
    pc->channel_dc[channel] = 0;
    if (!dc) return;
    dc->channel = -1;
    dc->open = false;
    dc_post(dc, Event{EVENT_CLOSED, false, 0, {}, {}});
}

// ---- SCTP ------------------------------------------------------------------

void sctp_send_cb(void* owner, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (pc->dtls) dtls_send(pc->dtls, data, size);
}

void sctp_state_cb(void* owner, SctpState state) {
    auto* pc = static_cast<PeerConnection*>(owner);
    switch (state) {
    case SCTP_STATE_CONNECTED:
        pc_report_state(pc, RTC_CONNECTED);
        dcep_on_connected(&pc->dcep);
        break;
    case SCTP_STATE_FAILED: pc_finish(pc, RTC_FAILED); break;
    case SCTP_STATE_CLOSED: pc_finish(pc, RTC_DISCONNECTED); break;
    default: break;
    }
}

void sctp_message_cb(void* owner, uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size) {
    dcep_on_message(&static_cast<PeerConnection*>(owner)->dcep, stream, ppid, data, size);
}

void sctp_reset_cb(void* owner, uint16_t stream) {
    dcep_on_stream_reset(&static_cast<PeerConnection*>(owner)->dcep, stream);
}

void pc_start_sctp(PeerConnection* pc) {
    if (pc->sctp || pc->finished) return;
    auto* sctp = new SctpAssociation{};
    sctp->owner = pc;
    sctp->send = sctp_send_cb;
    sctp->on_state = sctp_state_cb;
    sctp->on_message = sctp_message_cb;
    sctp->on_stream_reset = sctp_reset_cb;
    SctpConfig config{SCTP_DEFAULT_PORT, pc->remote_sctp_port, pc->max_send_size};
    if (sctp_create(sctp, &config, loop_now_ms()) != SCTP_OK) {
        delete sctp;
        LOG_WARNING("peer connection %d: SCTP could not start", pc->id);
        pc_finish(pc, RTC_FAILED);
        return;
    }
    pc->sctp = sctp;
    LOG_DEBUG("peer connection %d: SCTP starts", pc->id);
}

// ---- DTLS ------------------------------------------------------------------

void dtls_send_cb(void* owner, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (pc->ice_active) ice_send(&pc->ice, data, size);
}

void dtls_state_cb(void* owner, DtlsState state) {
    auto* pc = static_cast<PeerConnection*>(owner);
    switch (state) {
    case DTLS_STATE_CONNECTED: pc_start_sctp(pc); break;
    case DTLS_STATE_CLOSED: pc_finish(pc, RTC_DISCONNECTED); break;
    case DTLS_STATE_FAILED: pc_finish(pc, RTC_FAILED); break;
    default: break;
    }
}

void dtls_data_cb(void* owner, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (pc->sctp) sctp_feed(pc->sctp, data, size, loop_now_ms());
}

// The handshake needs the remote fingerprint and a pair to send on.
void pc_start_dtls(PeerConnection* pc) {
    if (pc->dtls || pc->finished || !pc->remote_set || !pc->ice_connected) return;
    const Certificate* certificate = certificate_process();
    if (!certificate) {
        pc_finish(pc, RTC_FAILED);
        return;
    }
    DtlsConfig config{};
    config.role = pc->dtls_role;
    config.certificate = certificate;
    config.remote_fingerprint = pc->remote_fingerprint;
    config.callbacks = DtlsCallbacks{pc, dtls_send_cb, dtls_state_cb, dtls_data_cb};
    pc->dtls = dtls_create(&config);
    if (!pc->dtls) {
        pc_finish(pc, RTC_FAILED);
        return;
    }
    LOG_DEBUG("peer connection %d: DTLS %s starts", pc->id,
              pc->dtls_role == DTLS_ROLE_CLIENT ? "client" : "server");
    uint64_t now = loop_now_ms();
    dtls_start(pc->dtls, now);
    while (pc->dtls && !pc->early.empty()) {
        std::vector<uint8_t> datagram = std::move(pc->early.front());
        pc->early.pop_front();
        dtls_feed(pc->dtls, datagram.data(), datagram.size(), now);
    }
    pc->early.clear();
}

// ---- ICE -------------------------------------------------------------------

void ice_send_cb(void* owner, const IceAddress* destination, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    udpmux_send(pc->mux, destination, data, size);
}

void pc_fail_guarded(PeerConnection* pc) {
    if (!pc->finished) pc_finish(pc, RTC_FAILED);
}

void ice_state_work(void* owner, IceState state) {
    auto* pc = static_cast<PeerConnection*>(owner);
    switch (state) {
    case ICE_STATE_CHECKING: pc_report_state(pc, RTC_CONNECTING); break;
    case ICE_STATE_CONNECTED:
    case ICE_STATE_COMPLETED:
        if (!pc->ice_connected) {
            pc->ice_connected = true;
            pc_start_dtls(pc);
        }
        break;
    case ICE_STATE_DISCONNECTED: pc_finish(pc, RTC_DISCONNECTED); break;
    case ICE_STATE_FAILED: pc_finish(pc, RTC_FAILED); break;
    default: break;
    }
    pc_schedule(pc);
}

void ice_state_cb(void* owner, IceState state) {
    auto* pc = static_cast<PeerConnection*>(owner);
    loop_guard(
        "peer connection state", [&] { ice_state_work(owner, state); }, [&] { pc_fail_guarded(pc); });
}

void ice_data_work(void* owner, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    if (pc->dtls) {
        uint64_t now = loop_now_ms();
        // A record that passed DTLS's integrity check shows the peer alive as
        // well as a verified check would; anything else from its address
        // (forged, replayed, garbage) must not keep a dead link up.
        bool authentic = dtls_feed(pc->dtls, data, size, now);
        if (authentic && pc->ice_active) ice_note_authentic_data(&pc->ice, now);
        pc_schedule(pc);
        return;
    }
    if (pc->finished || pc->early.size() >= PC_MAX_EARLY_DATAGRAMS) {
        LOG_DEBUG("peer connection %d: early DTLS datagram of %zu bytes dropped", pc->id, size);
        return;
    }
    pc->early.emplace_back(data, data + size);
}

void ice_data_cb(void* owner, const uint8_t* data, size_t size) {
    auto* pc = static_cast<PeerConnection*>(owner);
    loop_guard(
        "peer connection input", [&] { ice_data_work(owner, data, size); }, [&] { pc_fail_guarded(pc); });
}

// ---- Timers ----------------------------------------------------------------

// A channel of ours whose OPEN could not go out yet (its stream was still
// being reset when the channel took it) waits in the table; nothing but a
// retry at the next SCTP tick sends it once the stream is free again.
bool pc_channel_waits(const PeerConnection* pc) {
    if (!pc->sctp || !pc->dcep.connected) return false;
    for (const DcepChannel& channel : pc->dcep.channels)
        if (channel.state == DCEP_STATE_WAITING) return true;
    return false;
}

uint64_t pc_ice_due(const PeerConnection* pc) {
    if (!pc->ice_active) return UINT64_MAX;
    if (pc->reported == RTC_CONNECTED) return ice_next_timeout_on_grid_ms(&pc->ice, PC_LIVENESS_GRID_MS);
    return ice_next_timeout_ms(&pc->ice);
}

uint64_t pc_next_due(const PeerConnection* pc, uint64_t now) {
    uint64_t next = pc_ice_due(pc);
    if (pc->dtls) next = std::min(next, dtls_next_timeout_ms(pc->dtls));
    if (pc->sctp) next = std::min(next, sctp_next_timeout_ms(pc->sctp));
    if (pc_channel_waits(pc)) next = std::min(next, now + SCTP_TICK_MS);
    return next;
}

// Moves the connection's one timer to whatever its layers need now, sooner
// or later; every entry point into a layer ends here.
void pc_schedule(PeerConnection* pc) {
    uint64_t next = pc_next_due(pc, loop_now_ms());
    if (next == UINT64_MAX)
        loop_timer_cancel(&pc->timer);
    else
        loop_timer_set(&pc->timer, next);
}

void pc_timer_work(PeerConnection* pc) {
    uint64_t now = loop_now_ms();
    if (pc->ice_active && ice_next_timeout_ms(&pc->ice) <= now) ice_tick(&pc->ice, now);
    if (pc->dtls && dtls_next_timeout_ms(pc->dtls) <= now) dtls_tick(pc->dtls, now);
    if (pc->sctp && sctp_next_timeout_ms(pc->sctp) <= now) {
        sctp_tick(pc->sctp, now);
        if (pc->sctp && pc->reported == RTC_CONNECTED) dcep_on_connected(&pc->dcep);
    }
    pc_schedule(pc);
}

void pc_timer_fire(LoopTimer* timer) {
    auto* pc = static_cast<PeerConnection*>(timer->owner);
    loop_guard(
        "peer connection timer", [&] { pc_timer_work(pc); }, [&] { pc_fail_guarded(pc); });
}

// A datagram the shared or own socket handed to the agent may have made a
// check or an answer due sooner. Only the agent's work can have moved
// (what it passed up to DTLS was scheduled there), and only sooner
// matters: a timer that comes early finds nothing due and moves on. So
// this runs for every datagram without asking the other layers.
void pc_on_ice_datagram(IceAgent* agent) {
    auto* pc = static_cast<PeerConnection*>(agent->owner);
    loop_guard(
        "peer connection input",
        [&] {
            uint64_t due = pc_ice_due(pc);
            if (due < loop_timer_due(&pc->timer)) loop_timer_set(&pc->timer, due);
        },
        [&] { pc_fail_guarded(pc); });
}

// ---- Descriptions and candidates --------------------------------------------

void pc_add_local_candidates(PeerConnection* pc) {
    IceAddress addresses[ICE_MAX_LOCAL_CANDIDATES];
    uint16_t preferences[ICE_MAX_LOCAL_CANDIDATES];
    int count =
        ice_host_addresses(pc->mux->port, addresses, preferences, static_cast<int>(ICE_MAX_LOCAL_CANDIDATES));
    for (int i = 0; i < count; i++) {
        if (!ice_add_local_candidate(&pc->ice, &addresses[i], preferences[i])) continue;
        Candidate candidate{};
        snprintf(candidate.foundation, sizeof candidate.foundation, "%d", i + 1);
        candidate.component = 1;
        candidate.priority = candidate_host_priority(preferences[i]);
        candidate.type = CANDIDATE_TYPE_HOST;
        candidate.address_kind = addresses[i].family == 4 ? CANDIDATE_ADDRESS_IPV4 : CANDIDATE_ADDRESS_IPV6;
        char text[64];
        ice_address_format(&addresses[i], text, sizeof text);
        // The formatted address carries ":port" (and brackets for IPv6).
        char* colon = strrchr(text, ':');
        if (colon) *colon = '\0';
        const char* host = text;
        if (host[0] == '[') {
            host++;
            size_t length = strlen(host);
            if (length > 0 && host[length - 1] == ']') text[length] = '\0';
        }
        snprintf(candidate.address, sizeof candidate.address, "%s", host);
        candidate.port = addresses[i].port;
        char line[CANDIDATE_MAX_WRITTEN];
        if (candidate_write(&candidate, line, sizeof line) < 0) continue;
        pc->local_candidates.emplace_back(line);
    }
}

// Our offer or answer, then our candidates: the description always comes
// first, since signaling servers drop candidates that precede it.
bool pc_describe(PeerConnection* pc, bool offer) {
    const Certificate* certificate = certificate_process();
    if (!certificate) return false;
    auto description = std::make_unique<SdpDescription>();
    memset(description.get(), 0, sizeof *description);
    snprintf(description->mid, sizeof description->mid, "%s", pc->mid);
    snprintf(description->ice_ufrag, sizeof description->ice_ufrag, "%s", pc->ice.local_ufrag);
    snprintf(description->ice_pwd, sizeof description->ice_pwd, "%s", pc->ice.local_pwd);
    description->fingerprint = certificate->fingerprint;
    description->setup = offer ? SDP_SETUP_ACTPASS : SDP_SETUP_ACTIVE;
    description->sctp_port = SCTP_DEFAULT_PORT;
    description->max_message_size = SDP_LOCAL_MAX_MESSAGE_SIZE;
    uint64_t session_id = 0;
    if (!crypto_random_bytes(reinterpret_cast<uint8_t*>(&session_id), sizeof session_id)) return false;
    char text[PC_MAX_LOCAL_SDP];
    size_t size = 0;
    SdpResult result = sdp_write(description.get(), session_id, text, sizeof text, &size);
    if (result != SDP_OK) {
        LOG_ERROR("peer connection %d: cannot write our description: %s", pc->id, sdp_result_name(result));
        return false;
    }
    pc->negotiating = true;
    pc->local_offer = offer;
    pc_post(pc, Event{EVENT_DESCRIPTION, false, 0, std::string(text, size), offer ? "offer" : "answer"});
    for (const std::string& line : pc->local_candidates)
        pc_post(pc, Event{EVENT_CANDIDATE, false, 0, line, pc->mid});
    ice_start(&pc->ice, loop_now_ms());
    return true;
}

// Fails the connection with this id, if it is still there.
void pc_fail_id(int id) {
    Object* object = registry_find_kind(id, OBJECT_PEER_CONNECTION);
    if (object && object->impl) pc_fail_guarded(static_cast<PeerConnection*>(object->impl));
}

void pc_resolved_work(int id, uint64_t token, const sockaddr_storage* addresses, int count) {
    Object* object = registry_find_kind(id, OBJECT_PEER_CONNECTION);
    if (!object || !object->impl) return;
    auto* pc = static_cast<PeerConnection*>(object->impl);
    auto it = std::find_if(pc->resolves.begin(), pc->resolves.end(),
                           [token](const PendingResolve& p) { return p.token == token; });
    if (it == pc->resolves.end()) return;
    PendingResolve pending = *it;
    pc->resolves.erase(it);
    if (!pc->ice_active) return;
    for (int i = 0; i < count; i++) {
        IceAddress address;
        if (!ice_address_from_sockaddr(reinterpret_cast<const sockaddr*>(&addresses[i]), sizeof addresses[i],
                                       &address))
            continue;
        ice_add_remote_address(&pc->ice, &address, pending.priority, pending.type);
    }
    pc_schedule(pc);
}

void pc_on_resolved(int id, uint64_t token, const sockaddr_storage* addresses, int count) {
    loop_guard(
        "peer connection name lookup", [&] { pc_resolved_work(id, token, addresses, count); },
        [&] { pc_fail_id(id); });
}

// 0 when taken or deliberately ignored, else an API error.
int pc_add_candidate(PeerConnection* pc, const Candidate* candidate) {
    switch (candidate->address_kind) {
    case CANDIDATE_ADDRESS_MDNS:
        LOG_INFO("peer connection %d: mDNS candidate %s ignored", pc->id, candidate->address);
        return RTC_ERR_SUCCESS;
    case CANDIDATE_ADDRESS_HOSTNAME:
        if (pc->resolves.size() >= PC_MAX_PENDING_RESOLVES ||
            !loop_resolve(RESOLVE_CANDIDATE, candidate->address, candidate->port, pc->id,
                          pc->resolve_token + 1, pc_on_resolved)) {
            LOG_WARNING("peer connection %d: candidate host %s not resolved", pc->id, candidate->address);
            return RTC_ERR_FAILURE;
        }
        pc->resolves.push_back(PendingResolve{++pc->resolve_token, candidate->priority, candidate->type});
        return RTC_ERR_SUCCESS;
    default:
        if (pc->ice_active) ice_add_remote_candidate(&pc->ice, candidate);
        return RTC_ERR_SUCCESS;
    }
}

// ---- Creation and release ---------------------------------------------------

void pc_free(void* p) { delete static_cast<PeerConnection*>(p); }
void dc_free(void* p) { delete static_cast<DataChannel*>(p); }

bool ice_servers_valid(const rtcConfiguration* config) {
    if (config->iceServersCount < 0) return false;
    if (config->iceServersCount > 0 && !config->iceServers) return false;
    for (int i = 0; i < config->iceServersCount; i++) {
        const char* url = config->iceServers[i];
        if (!url) return false;
        if (strncmp(url, "stun:", 5) != 0 && strncmp(url, "turn:", 5) != 0 && strncmp(url, "turns:", 6) != 0)
            return false;
        LOG_INFO("ICE server %s accepted but not used: host candidates only", url);
    }
    return true;
}

// Only what the game uses: all zero, or one shared UDP port.
bool configuration_valid(const rtcConfiguration* config, bool* shared, uint16_t* port) {
    if (!ice_servers_valid(config)) return false;
    if (config->proxyServer || config->bindAddress || config->certificateType != RTC_CERTIFICATE_DEFAULT ||
        config->iceTransportPolicy != RTC_TRANSPORT_POLICY_ALL || config->enableIceTcp ||
        config->disableAutoNegotiation || config->forceMediaTransport || config->mtu != 0 ||
        config->maxMessageSize != 0)
        return false;
    if (config->enableIceUdpMux) {
        if (config->portRangeBegin == 0 || config->portRangeBegin != config->portRangeEnd) return false;
        *shared = true;
        *port = config->portRangeBegin;
        return true;
    }
    if (config->portRangeBegin != 0 || config->portRangeEnd != 0) return false;
    *shared = false;
    *port = 0;
    return true;
}

PeerConnection* pc_find(int id) {
    Object* object = registry_find_kind(id, OBJECT_PEER_CONNECTION);
    return object ? static_cast<PeerConnection*>(object->impl) : nullptr;
}

}  // namespace

void pc_release(PeerConnection* pc) {
    for (int channel = 0; channel < static_cast<int>(DCEP_MAX_CHANNELS); channel++) {
        DataChannel* dc = dc_of_slot(pc, channel);
        pc->channel_dc[channel] = 0;
        if (!dc) continue;
        dc->pc = nullptr;
        dc->channel = -1;
        if (dc->open) {
            dc->open = false;
            dc_post(dc, Event{EVENT_CLOSED, false, 0, {}, {}});
        }
    }
    // Closed channels left their slots but still point here.
    for (DataChannel* dc : pc->channel_objects) {
        dc->pc = nullptr;
        dc->channel = -1;
        dc->open = false;
    }
    pc->channel_objects.clear();
    dcep_destroy(&pc->dcep);
    pc->finished = true;
    loop_timer_cancel(&pc->timer);
    loop_cancel_resolves(pc->id, pc_on_resolved);
    pc_drop_sctp(pc);
    pc_drop_dtls(pc);
    pc_drop_ice(pc);
    socket_release(pc->mux, pc->shared_socket);
    pc->mux = nullptr;
    loop_defer_free(pc_free, pc);
}

void pc_channel_ids(const PeerConnection* pc, std::vector<int>& ids) {
    for (const DataChannel* dc : pc->channel_objects) ids.push_back(dc->id);
}

void dc_release(DataChannel* dc) {
    if (dc->pc) {
        std::vector<DataChannel*>& list = dc->pc->channel_objects;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i] != dc) continue;
            list[i] = list.back();
            list.pop_back();
            break;
        }
        if (dc->remote_opened) dc->pc->remote_channel_objects--;
    }
    if (dc->pc && dc->channel >= 0) {
        dc->pc->channel_dc[dc->channel] = 0;
        if (!dc->pc->finished) dcep_close_channel(&dc->pc->dcep, dc->channel);
        pc_schedule(dc->pc);
    }
    loop_defer_free(dc_free, dc);
}

int dc_send_message(DataChannel* dc, bool text, const uint8_t* data, size_t size) {
    PeerConnection* pc = dc->pc;
    size_t limit = pc ? pc->max_send_size : SDP_LOCAL_MAX_MESSAGE_SIZE;
    if (size > limit) {
        LOG_WARNING("data channel %d: message of %zu bytes refused, limit %zu", dc->id, size, limit);
        return RTC_ERR_INVALID;
    }
    if (!pc || !dc->open || dc->channel < 0) return RTC_ERR_FAILURE;
    int result = dcep_send(&pc->dcep, dc->channel, !text, data, size);
    pc_schedule(pc);
    if (result == DCEP_OK) return RTC_ERR_SUCCESS;
    return result == DCEP_ERR_INVALID ? RTC_ERR_INVALID : RTC_ERR_FAILURE;
}

bool dc_is_open(const DataChannel* dc) { return dc->pc && dc->open; }

void pc_cleanup_transport(std::unique_lock<std::mutex>& lock, uint64_t deadline_ms) {
    for (;;) {
        if (sctp_library_poll_finish(loop_now_ms())) return;
        if (loop_on_thread() || loop_now_ms() >= deadline_ms) return;
        lock.unlock();
        struct timespec pause = {0, static_cast<long>(PC_FINISH_RETRY_MS * 1000000)};
        nanosleep(&pause, nullptr);
        lock.lock();
    }
}

// ---- What the C interface asks of peer connections and data channels -------

namespace {

// The connection's own record; the registry owns it once registered.
int pc_create(bool shared, uint16_t port) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    if (!registry_start_loop(lock)) return RTC_ERR_FAILURE;
    auto made = std::make_unique<PeerConnection>();
    PeerConnection* pc = made.get();
    loop_timer_init(&pc->timer, pc_timer_fire, pc);
    pc->reported = RTC_NEW;
    pc->max_send_size = SDP_LOCAL_MAX_MESSAGE_SIZE;
    pc->remote_sctp_port = SCTP_DEFAULT_PORT;
    snprintf(pc->mid, sizeof pc->mid, "0");
    pc->shared_socket = shared;
    if (!ice_create(&pc->ice, false)) return RTC_ERR_FAILURE;
    pc->ice.owner = pc;
    pc->ice.send = ice_send_cb;
    pc->ice.on_state = ice_state_cb;
    pc->ice.on_data = ice_data_cb;
    pc->mux = socket_acquire(shared, port);
    if (!pc->mux) return RTC_ERR_FAILURE;
    Object* object = nullptr;
    try {
        if (!udpmux_add_agent(pc->mux, &pc->ice)) {
            LOG_WARNING("UDP port %u serves too many peer connections", static_cast<unsigned>(port));
            socket_release(pc->mux, shared);
            return RTC_ERR_FAILURE;
        }
        pc->ice_active = true;
        pc->dcep.owner = pc;
        pc->dcep.send = dcep_send_cb;
        pc->dcep.reset_stream = dcep_reset_cb;
        pc->dcep.on_open = dcep_open_cb;
        pc->dcep.on_message = dcep_message_cb;
        pc->dcep.on_closed = dcep_closed_cb;
        dcep_init(&pc->dcep);
        object = registry_create(OBJECT_PEER_CONNECTION, &PC_OPS, pc);
    } catch (...) {
        if (pc->ice_active) udpmux_remove_agent(pc->mux, &pc->ice);
        socket_release(pc->mux, shared);
        throw;
    }
    if (!object) {
        udpmux_remove_agent(pc->mux, &pc->ice);
        socket_release(pc->mux, shared);
        return RTC_ERR_FAILURE;
    }
    made.release();
    pc->id = object->id;
    try {
        pc_add_local_candidates(pc);
    } catch (...) {
        // The caller never learns the id, so nobody else could delete it.
        registry_delete(lock, object, 0);
        throw;
    }
    LOG_DEBUG("peer connection %d on UDP port %u%s", pc->id, static_cast<unsigned>(pc->mux->port),
              shared ? " (shared)" : "");
    return pc->id;
}

// Checks a remote description against what the connection already has;
// fills *offer with what the description is. RTC_ERR_SUCCESS or the error.
int pc_check_remote_kind(const PeerConnection* pc, const char* type, bool* offer) {
    int id = pc->id;
    if (!type || type[0] == '\0')
        *offer = !pc->local_offer;
    else if (strcmp(type, "offer") == 0)
        *offer = true;
    else if (strcmp(type, "answer") == 0)
        *offer = false;
    else
        return RTC_ERR_INVALID;
    if (pc->remote_set) {
        LOG_WARNING("peer connection %d: a second remote description is not supported", id);
        return RTC_ERR_INVALID;
    }
    if (*offer == pc->local_offer && pc->negotiating) {
        LOG_WARNING("peer connection %d: remote %s does not fit our %s", id, *offer ? "offer" : "answer",
                    pc->local_offer ? "offer" : "answer");
        return RTC_ERR_INVALID;
    }
    if (!*offer && !pc->negotiating) {
        LOG_WARNING("peer connection %d: an answer without our offer", id);
        return RTC_ERR_INVALID;
    }
    return RTC_ERR_SUCCESS;
}

// Takes the remote side's parameters and, for an offer, answers it; then
// starts the transports.
int pc_apply_remote(PeerConnection* pc, const SdpDescription* remote, bool offer) {
    int id = pc->id;
    if (offer) {
        // Our answer says active, which only fits an offer that lets us choose.
        if (remote->setup == SDP_SETUP_ACTIVE || remote->setup == SDP_SETUP_HOLDCONN) {
            LOG_WARNING("peer connection %d: remote offer with a=setup we cannot answer", id);
            return RTC_ERR_INVALID;
        }
        pc->dtls_role = DTLS_ROLE_CLIENT;
    } else {
        if (remote->setup == SDP_SETUP_ACTPASS || remote->setup == SDP_SETUP_HOLDCONN) {
            LOG_WARNING("peer connection %d: remote answer must choose a DTLS role", id);
            return RTC_ERR_INVALID;
        }
        // An answer without a=setup is active (RFC 4145 default for answers).
        pc->dtls_role = remote->setup == SDP_SETUP_PASSIVE ? DTLS_ROLE_CLIENT : DTLS_ROLE_SERVER;
    }
    if (!ice_set_remote_credentials(&pc->ice, remote->ice_ufrag, remote->ice_pwd)) {
        LOG_WARNING("peer connection %d: remote ICE credentials refused", id);
        return RTC_ERR_INVALID;
    }
    pc->remote_set = true;
    pc->remote_fingerprint = remote->fingerprint;
    pc->remote_sctp_port = remote->sctp_port;
    pc->max_send_size = sdp_max_send_size(remote);
    if (offer) snprintf(pc->mid, sizeof pc->mid, "%s", remote->mid[0] ? remote->mid : "0");
    if (offer) pc->ice.controlling = false;
    dcep_set_role(&pc->dcep,
                  pc->dtls_role == DTLS_ROLE_CLIENT ? DCEP_ROLE_DTLS_CLIENT : DCEP_ROLE_DTLS_SERVER);
    for (size_t i = 0; i < remote->candidate_count; i++) pc_add_candidate(pc, &remote->candidates[i]);
    if (offer && !pc_describe(pc, false)) {
        pc_finish(pc, RTC_FAILED);
        return RTC_ERR_FAILURE;
    }
    pc_start_dtls(pc);
    pc_schedule(pc);
    return RTC_ERR_SUCCESS;
}

int pc_set_remote_description(int id, const char* sdp, const char* type) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    PeerConnection* pc = pc_find(id);
    if (!pc) return RTC_ERR_INVALID;
    bool offer = false;
    int checked = pc_check_remote_kind(pc, type, &offer);
    if (checked != RTC_ERR_SUCCESS) return checked;
    auto remote = std::make_unique<SdpDescription>();
    SdpResult parsed = sdp_parse(sdp, strnlen(sdp, SDP_MAX_SIZE + 1), remote.get());
    if (parsed != SDP_OK) {
        LOG_WARNING("peer connection %d: remote description refused: %s", id, sdp_result_name(parsed));
        return RTC_ERR_INVALID;
    }
    try {
        return pc_apply_remote(pc, remote.get(), offer);
    } catch (...) {
        // Half-applied: the connection cannot negotiate any more.
        if (pc->remote_set) pc_finish(pc, RTC_FAILED);
        throw;
    }
}

int pc_add_remote_candidate(int id, const char* cand) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    PeerConnection* pc = pc_find(id);
    if (!pc) return RTC_ERR_INVALID;
    if (!pc->remote_set) return RTC_ERR_FAILURE;
    Candidate candidate;
    CandidateResult result = candidate_parse(cand, strnlen(cand, CANDIDATE_MAX_LINE + 1), &candidate);
    if (result > 0) {
        LOG_DEBUG("peer connection %d: candidate skipped (%s)", id, candidate_result_name(result));
        return RTC_ERR_SUCCESS;
    }
    if (result < 0) {
        LOG_WARNING("peer connection %d: candidate refused (%s)", id, candidate_result_name(result));
        return RTC_ERR_INVALID;
    }
    int added = pc_add_candidate(pc, &candidate);
    pc_schedule(pc);
    return added;
}

int dc_create(int id, const char* label, const char* protocol, uint8_t channel_type, uint32_t parameter) {
    std::unique_lock<std::mutex> lock(rtc_lock);
    PeerConnection* pc = pc_find(id);
    if (!pc) return RTC_ERR_INVALID;
    // Its transports are gone: a channel made now would never open or close.
    if (pc->finished) return RTC_ERR_FAILURE;
    auto made = std::make_unique<DataChannel>(DataChannel{0, pc, -1, false, label});
    DataChannel* dc = made.get();
    int channel = dcep_open_channel(&pc->dcep, label, protocol, channel_type, parameter, 0);
    if (channel < 0) return channel == DCEP_ERR_NO_ROOM ? RTC_ERR_FAILURE : RTC_ERR_INVALID;
    dc->channel = channel;
    Object* object = nullptr;
    try {
        object = registry_create(OBJECT_DATA_CHANNEL, &DC_OPS, dc);
    } catch (...) {
        dcep_close_channel(&pc->dcep, channel);
        throw;
    }
    if (!object) {
        dcep_close_channel(&pc->dcep, channel);
        return RTC_ERR_FAILURE;
    }
    made.release();
    dc->id = object->id;
    pc->channel_dc[channel] = dc->id;
    try {
        pc->channel_objects.push_back(dc);
    } catch (...) {
        registry_delete(lock, object, 0);
        throw;
    }
    // The first channel starts the negotiation.
    try {
        if (!pc->negotiating && !pc->remote_set) {
            pc->ice.controlling = true;
            if (!pc_describe(pc, true)) pc_finish(pc, RTC_FAILED);
        }
    } catch (...) {
        // The channel is the application's now; the connection it needs failed.
        pc_finish(pc, RTC_FAILED);
    }
    pc_schedule(pc);
    return dc->id;
}

int dc_copy_label(int id, char* buffer, int size) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(id, OBJECT_DATA_CHANNEL);
    if (!object) return RTC_ERR_INVALID;
    const std::string& label = static_cast<DataChannel*>(object->impl)->label;
    if (static_cast<size_t>(size) < label.size() + 1) return RTC_ERR_TOO_SMALL;
    memcpy(buffer, label.c_str(), label.size() + 1);
    return static_cast<int>(label.size() + 1);
}

}  // namespace

extern "C" {

int rtcCreatePeerConnection(const rtcConfiguration* config) {
    if (!config) return RTC_ERR_INVALID;
    return api_call("rtcCreatePeerConnection", RTC_ERR_FAILURE, [&] {
        bool shared = false;
        uint16_t port = 0;
        if (!configuration_valid(config, &shared, &port)) {
            LOG_WARNING("peer connection configuration refused");
            return RTC_ERR_INVALID;
        }
        if (!certificate_process()) return RTC_ERR_FAILURE;
        return pc_create(shared, port);
    });
}

int rtcDeletePeerConnection(int pc) {
    return api_call("rtcDeletePeerConnection", RTC_ERR_FAILURE,
                    [&] { return registry_delete_id(pc, OBJECT_PEER_CONNECTION); });
}

int rtcSetRemoteDescription(int pc, const char* sdp, const char* type) {
    if (!sdp) return RTC_ERR_INVALID;
    return api_call("rtcSetRemoteDescription", RTC_ERR_FAILURE,
                    [&] { return pc_set_remote_description(pc, sdp, type); });
}

int rtcAddRemoteCandidate(int pc, const char* cand, const char* mid) {
    (void)mid;  // one m-section: every candidate belongs to it
    if (!cand) return RTC_ERR_INVALID;
    return api_call("rtcAddRemoteCandidate", RTC_ERR_FAILURE,
                    [&] { return pc_add_remote_candidate(pc, cand); });
}

int rtcCreateDataChannel(int pc, const char* label) { return rtcCreateDataChannelEx(pc, label, nullptr); }

int rtcCreateDataChannelEx(int pc, const char* label, const rtcDataChannelInit* init) {
    if (!label) return RTC_ERR_INVALID;
    rtcDataChannelInit defaults{};
    if (!init) init = &defaults;
    if (init->negotiated || init->manualStream) {
        LOG_WARNING("negotiated channels and manual stream ids are not supported");
        return RTC_ERR_INVALID;
    }
    uint8_t channel_type = 0;
    uint32_t parameter = 0;
    const rtcReliability& r = init->reliability;
    dcep_channel_type_for(r.unordered, r.unreliable, r.maxPacketLifeTime, r.maxRetransmits, &channel_type,
                          &parameter);
    return api_call("rtcCreateDataChannelEx", RTC_ERR_FAILURE,
                    [&] { return dc_create(pc, label, init->protocol, channel_type, parameter); });
}

int rtcDeleteDataChannel(int dc) {
    return api_call("rtcDeleteDataChannel", RTC_ERR_FAILURE,
                    [&] { return registry_delete_id(dc, OBJECT_DATA_CHANNEL); });
}

int rtcGetDataChannelLabel(int dc, char* buffer, int size) {
    if (!buffer || size < 0) return RTC_ERR_INVALID;
    return api_call("rtcGetDataChannelLabel", RTC_ERR_FAILURE,
                    [&] { return dc_copy_label(dc, buffer, size); });
}

}  // extern "C"

bool dc_info(int id, DataChannelInfo* out) {
    std::lock_guard<std::mutex> lock(rtc_lock);
    Object* object = registry_find_kind(id, OBJECT_DATA_CHANNEL);
    if (!object) return false;
    auto* dc = static_cast<DataChannel*>(object->impl);
    if (!dc->pc || dc->channel < 0) return false;
    const DcepChannel* channel = dcep_channel(&dc->pc->dcep, dc->channel);
    if (!channel) return false;
    out->channel_type = channel->channel_type;
    out->reliability_parameter = channel->reliability_parameter;
    out->stream = channel->stream;
    return true;
}
