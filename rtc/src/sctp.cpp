#include "sctp.h"

#include "log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// usrsctp is one stack per process: its timers, its endpoints and the
// output function are shared by every association.
struct SctpLibrary {
    bool initialized;
    uint64_t last_tick_ms;
    SctpAssociation* table[SCTP_MAX_ASSOCIATIONS];
    uint32_t generation[SCTP_MAX_ASSOCIATIONS];
    size_t live;
    bool finish_pending;
    uint64_t finish_deadline_ms;
    // Packets waiting to go out, each as its association's token (8 bytes),
    // its length (2 bytes) and its bytes.
    size_t output_size;
    uint8_t output[SCTP_OUTPUT_BUFFER_SIZE];
    // Assembly buffers given back, kept for the next large message so that
    // a stream of them does not map and unmap fresh memory each time.
    uint8_t* spare_assembly[SCTP_SPARE_ASSEMBLY_BUFFERS];
    size_t spare_assembly_count;
};

SctpLibrary g_sctp;

// A token names a table slot and that slot's generation, so a packet that
// usrsctp produces for an association that is already gone (it can, after
// close) finds no record instead of a newer association in the same slot.
constexpr uintptr_t SLOT_BITS = 8;
static_assert(SCTP_MAX_ASSOCIATIONS < (1u << SLOT_BITS), "slot must fit the token");

uintptr_t token_make(size_t slot, uint32_t generation) {
    return (static_cast<uintptr_t>(generation) << SLOT_BITS) | (slot + 1);
}

SctpAssociation* token_lookup(uintptr_t token) {
    size_t slot_plus_one = token & ((1u << SLOT_BITS) - 1);
    if (slot_plus_one == 0 || slot_plus_one > SCTP_MAX_ASSOCIATIONS) {
        return nullptr;
    }
    size_t slot = slot_plus_one - 1;
    if (token_make(slot, g_sctp.generation[slot]) != token) {
        return nullptr;
    }
    return g_sctp.table[slot];
}

constexpr size_t OUTPUT_HEADER_SIZE = sizeof(uintptr_t) + 2;

// Queues one packet of an association; it leaves through `send` when the
// entry point that made usrsctp produce it returns.
int sctp_output(void* address, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
    uintptr_t token = reinterpret_cast<uintptr_t>(address);
    if (token_lookup(token) == nullptr) {
        LOG_VERBOSE("SCTP: dropping a %zu-byte packet of a closed association", length);
        return 0;
    }
    if (length == 0 || length > 0xFFFF ||
        g_sctp.output_size + OUTPUT_HEADER_SIZE + length > sizeof g_sctp.output) {
        LOG_WARNING_COUNTED("SCTP: dropping a %zu-byte packet, %zu bytes already wait to go out", length,
                            g_sctp.output_size);
        return 0;
    }
    uint8_t* at = g_sctp.output + g_sctp.output_size;
    memcpy(at, &token, sizeof token);
    at[sizeof token] = static_cast<uint8_t>(length >> 8);
    at[sizeof token + 1] = static_cast<uint8_t>(length);
    memcpy(at + OUTPUT_HEADER_SIZE, buffer, length);
    g_sctp.output_size += OUTPUT_HEADER_SIZE + length;
    return 0;
}

bool set_sysctls() {
    // Retransmission timing suited to a real-time game link: quick recovery
    // (RTO 200 ms to 10 s) and a dead peer noticed after 5 tries.
    struct Setting {
        const char* name;
        int (*set)(uint32_t);
        uint32_t value;
    };
    const Setting settings[] = {
        {"pr_enable", usrsctp_sysctl_set_sctp_pr_enable, 1},
        {"ecn_enable", usrsctp_sysctl_set_sctp_ecn_enable, 0},
        {"auto_asconf", usrsctp_sysctl_set_sctp_auto_asconf, 0},
        {"rto_min", usrsctp_sysctl_set_sctp_rto_min_default, static_cast<uint32_t>(SCTP_RTO_MIN_MS)},
        {"rto_max", usrsctp_sysctl_set_sctp_rto_max_default, 10000},
        {"rto_initial", usrsctp_sysctl_set_sctp_rto_initial_default, 1000},
        {"init_rto_max", usrsctp_sysctl_set_sctp_init_rto_max_default, 10000},
        {"assoc_rtx_max", usrsctp_sysctl_set_sctp_assoc_rtx_max_default, 5},
        {"path_rtx_max", usrsctp_sysctl_set_sctp_path_rtx_max_default, 5},
        {"init_rtx_max", usrsctp_sysctl_set_sctp_init_rtx_max_default, 5},
        {"heartbeat_interval", usrsctp_sysctl_set_sctp_heartbeat_interval_default,
         static_cast<uint32_t>(SCTP_HEARTBEAT_INTERVAL_MS)},
        {"delayed_sack_time", usrsctp_sysctl_set_sctp_delayed_sack_time_default,
         static_cast<uint32_t>(SCTP_DELAYED_SACK_MS)},
        {"sendspace", usrsctp_sysctl_set_sctp_sendspace, 1024 * 1024},
        {"recvspace", usrsctp_sysctl_set_sctp_recvspace, 1024 * 1024},
    };
    for (const Setting& setting : settings) {
        if (setting.set(setting.value) != 0) {
            LOG_ERROR("SCTP: setting %s to %u failed (errno %d)", setting.name, setting.value, errno);
            return false;
        }
    }
    return true;
}

bool library_start(uint64_t now_ms) {
    g_sctp.finish_pending = false;
    if (g_sctp.initialized) {
        return true;
    }
    // Port 0: no UDP encapsulation; all packets go through sctp_output.
    usrsctp_init_nothreads(0, sctp_output, nullptr);
    if (!set_sysctls()) {
        if (usrsctp_finish() != 0) {
            LOG_WARNING("SCTP: usrsctp would not finish after a failed start");
        }
        return false;
    }
    g_sctp.initialized = true;
    g_sctp.last_tick_ms = now_ms;
    return true;
}

bool library_try_finish() {
    if (!g_sctp.initialized || g_sctp.live != 0) {
        return !g_sctp.initialized;
    }
    if (usrsctp_finish() != 0) {
        return false;
    }
    g_sctp.initialized = false;
    g_sctp.finish_pending = false;
    LOG_DEBUG("SCTP: usrsctp finished");
    return true;
}

void library_advance(uint64_t now_ms) {
    if (!g_sctp.initialized) {
        return;
    }
    if (now_ms > g_sctp.last_tick_ms) {
        uint64_t elapsed = now_ms - g_sctp.last_tick_ms;
        if (elapsed > 0xFFFFFFFFu) {
            elapsed = 0xFFFFFFFFu;
        }
        g_sctp.last_tick_ms = now_ms;
        usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
    } else {
        // A clock that went backwards (a new test, a new caller) restarts here.
        g_sctp.last_tick_ms = now_ms;
    }
}

// Hands every queued packet to its association's layer below, in the order
// usrsctp made them. Packets of an association destroyed since are dropped.
void flush_output() {
    size_t offset = 0;
    while (offset + OUTPUT_HEADER_SIZE <= g_sctp.output_size) {
        const uint8_t* at = g_sctp.output + offset;
        uintptr_t token;
        memcpy(&token, at, sizeof token);
        size_t length = (static_cast<size_t>(at[sizeof token]) << 8) | at[sizeof token + 1];
        if (SctpAssociation* assoc = token_lookup(token)) {
            assoc->send(assoc->owner, at + OUTPUT_HEADER_SIZE, length);
        }
        offset += OUTPUT_HEADER_SIZE + length;
    }
    g_sctp.output_size = 0;
}

uint8_t* take_assembly_buffer() {
    if (g_sctp.spare_assembly_count > 0) {
        return g_sctp.spare_assembly[--g_sctp.spare_assembly_count];
    }
    return static_cast<uint8_t*>(malloc(SCTP_MAX_MESSAGE_SIZE));
}

void give_back_assembly_buffer(uint8_t* buffer) {
    if (buffer == nullptr) {
        return;
    }
    if (g_sctp.spare_assembly_count < SCTP_SPARE_ASSEMBLY_BUFFERS) {
        g_sctp.spare_assembly[g_sctp.spare_assembly_count++] = buffer;
        return;
    }
    free(buffer);
}

void free_spare_assembly_buffers() {
    while (g_sctp.spare_assembly_count > 0) {
        free(g_sctp.spare_assembly[--g_sctp.spare_assembly_count]);
    }
}

void release_assembly(SctpAssociation* assoc) {
    give_back_assembly_buffer(assoc->recv_assembly);
    assoc->recv_assembly = nullptr;
    assoc->recv_size = 0;
}

void set_state(SctpAssociation* assoc, SctpState state) {
    if (assoc->state == state) {
        return;
    }
    assoc->state = state;
    if (assoc->on_state != nullptr) {
        assoc->on_state(assoc->owner, state);
    }
}

bool is_pending_reset(const SctpAssociation* assoc, uint16_t stream) {
    return (assoc->reset_pending[stream / 8] >> (stream % 8)) & 1;
}

// usrsctp's view of the socket's association; false when it has none left.
bool read_status(const SctpAssociation* assoc, sctp_status* status) {
    memset(status, 0, sizeof *status);
    status->sstat_assoc_id = SCTP_ALL_ASSOC;
    socklen_t size = sizeof *status;
    return usrsctp_getsockopt(assoc->sock, IPPROTO_SCTP, SCTP_STATUS, status, &size) == 0;
}

// Whether usrsctp has left the established state for one of the shutdown
// states (a SHUTDOWN was received or sent).
bool is_shutting_down(const SctpAssociation* assoc) {
    sctp_status status;
    if (!read_status(assoc, &status)) {
        // No association left to ask about: it is gone already.
        return true;
    }
    switch (status.sstat_state) {
    case SCTP_SHUTDOWN_SENT:
    case SCTP_SHUTDOWN_RECEIVED:
    case SCTP_SHUTDOWN_ACK_SENT:
    case SCTP_SHUTDOWN_PENDING: return true;
    default: return false;
    }
}

// Asks usrsctp to reset every postponed stream in one request. usrsctp
// takes one outstanding request at a time and says EALREADY/EBUSY to the
// next, so those stay queued for the next try.
void try_pending_resets(SctpAssociation* assoc) {
    if (!assoc->reset_any_pending || assoc->sock == nullptr || assoc->state != SCTP_STATE_CONNECTED) {
        return;
    }
    alignas(sctp_reset_streams)
        uint8_t request_bytes[sizeof(sctp_reset_streams) + SCTP_STREAM_COUNT * sizeof(uint16_t)];
    auto* request = reinterpret_cast<sctp_reset_streams*>(request_bytes);
    memset(request_bytes, 0, sizeof request_bytes);
    request->srs_assoc_id = SCTP_ALL_ASSOC;
    request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    uint16_t count = 0;
    for (uint32_t stream = 0; stream < SCTP_STREAM_COUNT; ++stream) {
        if (is_pending_reset(assoc, static_cast<uint16_t>(stream))) {
            request->srs_stream_list[count++] = static_cast<uint16_t>(stream);
        }
    }
    request->srs_number_streams = count;
    socklen_t size = static_cast<socklen_t>(sizeof(sctp_reset_streams) + count * sizeof(uint16_t));
    if (usrsctp_setsockopt(assoc->sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, size) == 0) {
        assoc->reset_in_flight = true;
    } else {
        int error = errno;
        if (error == EALREADY || error == EBUSY || error == EINPROGRESS) {
            return;
        }
        if (is_shutting_down(assoc)) {
            // The remote's resets often arrive bundled with its SHUTDOWN.
            // The association takes no more requests then, and it is
            // ending anyway: every stream closes with it.
            LOG_DEBUG("SCTP: %u stream reset(s) dropped, the association is shutting down", count);
        } else {
            LOG_WARNING("SCTP: resetting %u stream(s) failed (errno %d)", count, error);
        }
    }
    memset(assoc->reset_pending, 0, sizeof assoc->reset_pending);
    assoc->reset_any_pending = false;
}

void handle_assoc_change(SctpAssociation* assoc, const uint8_t* data, size_t size) {
    if (size < sizeof(sctp_assoc_change)) {
        LOG_WARNING("SCTP: association change notification of %zu bytes", size);
        return;
    }
    sctp_assoc_change change;
    memcpy(&change, data, sizeof change);
    switch (change.sac_state) {
    case SCTP_COMM_UP:
        LOG_DEBUG("SCTP: association up, %u streams out, %u in", change.sac_outbound_streams,
                  change.sac_inbound_streams);
        if (assoc->state == SCTP_STATE_CONNECTING) {
            set_state(assoc, SCTP_STATE_CONNECTED);
        }
        break;
    case SCTP_COMM_LOST:
    case SCTP_CANT_STR_ASSOC:
    case SCTP_SHUTDOWN_COMP:
        LOG_DEBUG("SCTP: association ended (state %u, error %u)", change.sac_state, change.sac_error);
        set_state(assoc, assoc->state == SCTP_STATE_CONNECTED ? SCTP_STATE_CLOSED : SCTP_STATE_FAILED);
        break;
    case SCTP_RESTART: LOG_WARNING_COUNTED("SCTP: the remote restarted the association"); break;
    default: LOG_DEBUG("SCTP: association change %u ignored", change.sac_state); break;
    }
}

void handle_stream_reset(SctpAssociation* assoc, const uint8_t* data, size_t size,
                         const SctpDispatchGuard* guard) {
    if (size < sizeof(sctp_stream_reset_event)) {
        LOG_WARNING("SCTP: stream reset notification of %zu bytes", size);
        return;
    }
    sctp_stream_reset_event event;
    memcpy(&event, data, sizeof event);
    size_t length = event.strreset_length < size ? event.strreset_length : size;
    if (length < sizeof event) {
        LOG_WARNING("SCTP: stream reset notification claims %u bytes", event.strreset_length);
        return;
    }
    size_t count = (length - sizeof event) / sizeof(uint16_t);
    if (event.strreset_flags &
        (SCTP_STREAM_RESET_OUTGOING_SSN | SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
        // Our request is answered, one way or the other.
        assoc->reset_in_flight = false;
    }
    if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) {
        LOG_WARNING_COUNTED("SCTP: the remote refused a stream reset (flags 0x%x)", event.strreset_flags);
        return;
    }
    if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        for (size_t i = 0; i < count && guard->alive; ++i) {
            uint16_t stream;
            memcpy(&stream, data + sizeof event + i * sizeof stream, sizeof stream);
            LOG_DEBUG("SCTP: remote reset stream %u", stream);
            if (assoc->on_stream_reset != nullptr) {
                assoc->on_stream_reset(assoc->owner, stream);
            }
        }
    }
}

void handle_notification(SctpAssociation* assoc, const uint8_t* data, size_t size,
                         const SctpDispatchGuard* guard) {
    sctp_notification header;
    if (size < sizeof header.sn_header) {
        LOG_WARNING("SCTP: notification of %zu bytes", size);
        return;
    }
    memcpy(&header.sn_header, data, sizeof header.sn_header);
    switch (header.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: handle_assoc_change(assoc, data, size); break;
    case SCTP_STREAM_RESET_EVENT:
        handle_stream_reset(assoc, data, size, guard);
        if (guard->alive) {
            // Our previous request is answered: the next one may go.
            try_pending_resets(assoc);
        }
        break;
    case SCTP_SENDER_DRY_EVENT: LOG_VERBOSE("SCTP: everything sent has been acknowledged"); break;
    default: LOG_DEBUG("SCTP: notification 0x%x ignored", header.sn_header.sn_type); break;
    }
}

// One piece of a user message. Pieces of one message come in order and,
// with fragment interleave 0, a message is complete before the next starts.
// A message that comes whole is delivered from the read buffer; only one in
// several pieces is copied into an assembly buffer, taken for it alone.
void handle_data(SctpAssociation* assoc, const uint8_t* data, size_t size, const sctp_rcvinfo& info,
                 bool end_of_record) {
    uint32_t ppid = ntohl(info.rcv_ppid);
    bool starts = assoc->recv_size == 0 && !assoc->recv_discarding;
    if (starts) {
        assoc->recv_stream = info.rcv_sid;
        assoc->recv_ppid = ppid;
        if (end_of_record) {
            if (assoc->on_message != nullptr) {
                assoc->on_message(assoc->owner, info.rcv_sid, ppid, data, size);
            }
            return;
        }
    } else if (info.rcv_sid != assoc->recv_stream) {
        LOG_WARNING_COUNTED("SCTP: data on stream %u while a message on stream %u is incomplete",
                            info.rcv_sid, assoc->recv_stream);
        release_assembly(assoc);
        assoc->recv_discarding = false;
        assoc->recv_stream = info.rcv_sid;
        assoc->recv_ppid = ppid;
    }
    if (!assoc->recv_discarding) {
        if (size > SCTP_MAX_MESSAGE_SIZE - assoc->recv_size) {
            LOG_WARNING_COUNTED("SCTP: message on stream %u is over %zu bytes; resetting the stream",
                                assoc->recv_stream, SCTP_MAX_MESSAGE_SIZE);
            release_assembly(assoc);
            assoc->recv_discarding = true;
        } else {
            if (assoc->recv_assembly == nullptr) {
                assoc->recv_assembly = take_assembly_buffer();
                if (assoc->recv_assembly == nullptr) {
                    LOG_ERROR("SCTP: no memory to put a message on stream %u together; "
                              "resetting the stream",
                              assoc->recv_stream);
                    assoc->recv_size = 0;
                    assoc->recv_discarding = true;
                }
            }
            if (assoc->recv_assembly != nullptr) {
                memcpy(assoc->recv_assembly + assoc->recv_size, data, size);
                assoc->recv_size += size;
            }
        }
    }
    if (!end_of_record) {
        return;
    }
    uint16_t stream = assoc->recv_stream;
    size_t message_size = assoc->recv_size;
    bool oversize = assoc->recv_discarding;
    // The buffer leaves the record first: the callback may destroy it.
    uint8_t* message = assoc->recv_assembly;
    assoc->recv_assembly = nullptr;
    assoc->recv_size = 0;
    assoc->recv_discarding = false;
    if (oversize) {
        give_back_assembly_buffer(message);
        if (assoc->on_stream_reset != nullptr) {
            assoc->on_stream_reset(assoc->owner, stream);
        }
        return;
    }
    if (assoc->on_message != nullptr) {
        assoc->on_message(assoc->owner, stream, assoc->recv_ppid, message, message_size);
    }
    give_back_assembly_buffer(message);
}

// Reads everything usrsctp has for us and delivers it. False when a
// callback destroyed the association.
bool drain_socket(SctpAssociation* assoc) {
    SctpDispatchGuard guard{true, assoc->guards};
    assoc->guards = &guard;
    while (guard.alive && assoc->sock != nullptr) {
        sctp_rcvinfo info;
        memset(&info, 0, sizeof info);
        socklen_t info_size = sizeof info;
        unsigned int info_type = SCTP_RECVV_NOINFO;
        int flags = 0;
        sockaddr_conn from;
        socklen_t from_size = sizeof from;
        ssize_t received = usrsctp_recvv(assoc->sock, assoc->scratch, sizeof assoc->scratch,
                                         reinterpret_cast<sockaddr*>(&from), &from_size, &info, &info_size,
                                         &info_type, &flags);
        if (received < 0) {
            // Would-block is the normal end; a lost association keeps
            // answering with its reset or abort error, already reported
            // through the state.
            if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOTCONN && errno != ECONNRESET &&
                errno != ECONNABORTED) {
                LOG_DEBUG("SCTP: receive failed (errno %d)", errno);
            }
            break;
        }
        if (received == 0) {
            break;
        }
        size_t size = static_cast<size_t>(received);
        if (flags & MSG_NOTIFICATION) {
            if (!(flags & MSG_EOR)) {
                LOG_WARNING("SCTP: notification over %zu bytes ignored", sizeof assoc->scratch);
                continue;
            }
            handle_notification(assoc, assoc->scratch, size, &guard);
        } else {
            if (info_type != SCTP_RECVV_RCVINFO) {
                LOG_WARNING("SCTP: %zu bytes of data without stream information dropped", size);
                continue;
            }
            handle_data(assoc, assoc->scratch, size, info, (flags & MSG_EOR) != 0);
        }
    }
    if (!guard.alive) {
        return false;
    }
    assoc->guards = guard.outer;
    return true;
}

// What feed and tick do after usrsctp returned: packets out first, then
// events (unless an outer entry point on the stack is already delivering
// them: it picks up whatever is left in order). False when a callback
// destroyed the association.
bool finish_call(SctpAssociation* assoc) {
    flush_output();
    if (assoc->guards != nullptr) {
        return true;
    }
    if (!drain_socket(assoc)) {
        return false;
    }
    // Callbacks may have sent or reset streams.
    flush_output();
    return true;
}

// Whether an inbound packet can have started a timer of ours: anything but
// acknowledgements and heartbeats (answered at once) may, DATA above all,
// whose SACK usrsctp may hold back for SCTP_DELAYED_SACK_MS. A packet too
// short or malformed to tell counts as one that may.
bool packet_may_start_timer(const uint8_t* data, size_t size) {
    // Chunks follow the 12-byte common header (RFC 4960 section 3), each
    // padded to 4 bytes.
    size_t offset = 12;
    if (size <= offset) {
        return true;
    }
    while (offset + 4 <= size) {
        uint8_t type = data[offset];
        size_t length = (static_cast<size_t>(data[offset + 2]) << 8) | data[offset + 3];
        if ((type != SCTP_SELECTIVE_ACK && type != SCTP_HEARTBEAT_REQUEST && type != SCTP_HEARTBEAT_ACK) ||
            length < 4) {
            return true;
        }
        offset += (length + 3) & ~static_cast<size_t>(3);
    }
    return false;
}

// Whether one of usrsctp's short timers may be running for the association
// (see SCTP_TICK_MS): its retransmission timer runs while DATA it sent is
// unacknowledged (sstat_unackdata; DATA still waiting for room in the
// window only waits while some is), the INIT, COOKIE and SHUTDOWN timers
// outside the established state. DATA received out of order and waiting
// for a gap to fill (sstat_penddata) keeps it frequent as well: our SACKs
// then matter to the peer's recovery.
bool short_timer_may_run(const SctpAssociation* assoc, uint64_t now_ms) {
    if (assoc->state != SCTP_STATE_CONNECTED || assoc->reset_any_pending || assoc->reset_in_flight ||
        now_ms < assoc->sack_pending_until_ms) {
        return true;
    }
    sctp_status status;
    if (!read_status(assoc, &status)) return true;
    return status.sstat_state != SCTP_ESTABLISHED || status.sstat_unackdata != 0 ||
           status.sstat_penddata != 0;
}

// Brings the association's next tick forward to what it needs now; a tick
// already due sooner stays.
void plan_tick(SctpAssociation* assoc, uint64_t now_ms) {
    if (assoc->sock == nullptr) {
        return;
    }
    uint64_t due = short_timer_may_run(assoc, now_ms) ? now_ms + SCTP_TICK_MS
                                                      : (now_ms / SCTP_IDLE_TICK_MS + 1) * SCTP_IDLE_TICK_MS;
    if (due < assoc->tick_due_ms) {
        assoc->tick_due_ms = due;
    }
}

template <typename T>
bool set_option(struct socket* sock, int level, int name, const T& value, const char* what) {
    if (usrsctp_setsockopt(sock, level, name, &value, sizeof value) != 0) {
        LOG_ERROR("SCTP: setting %s failed (errno %d)", what, errno);
        return false;
    }
    return true;
}

bool configure_socket(struct socket* sock) {
    if (usrsctp_set_non_blocking(sock, 1) != 0) {
        LOG_ERROR("SCTP: making the socket non-blocking failed (errno %d)", errno);
        return false;
    }
    // Closing aborts at once instead of lingering in SHUTDOWN states.
    linger abort_on_close{1, 0};
    sctp_assoc_value reset_requests{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    const int on = 1;
    const int off = 0;
    sctp_paddrparams path;
    memset(&path, 0, sizeof path);
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = SCTP_PATH_MTU;
    sctp_initmsg init;
    memset(&init, 0, sizeof init);
    init.sinit_num_ostreams = SCTP_STREAM_COUNT;
    init.sinit_max_instreams = SCTP_STREAM_COUNT;
    if (!set_option(sock, SOL_SOCKET, SO_LINGER, abort_on_close, "SO_LINGER") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset_requests,
                    "SCTP_ENABLE_STREAM_RESET") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on, "SCTP_RECVRCVINFO") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_NODELAY, on, "SCTP_NODELAY") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path, "SCTP_PEER_ADDR_PARAMS") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_INITMSG, init, "SCTP_INITMSG") ||
        !set_option(sock, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, off, "SCTP_FRAGMENT_INTERLEAVE")) {
        return false;
    }
    const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT};
    for (uint16_t type : events) {
        sctp_event event;
        memset(&event, 0, sizeof event);
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        if (!set_option(sock, IPPROTO_SCTP, SCTP_EVENT, event, "SCTP_EVENT")) {
            return false;
        }
    }
    return true;
}

sockaddr_conn conn_address(uintptr_t token, uint16_t port) {
    sockaddr_conn address;
    memset(&address, 0, sizeof address);
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(port);
    address.sconn_addr = reinterpret_cast<void*>(token);
    return address;
}

// Undoes what sctp_create set up; the caller flushed anything to send.
void release(SctpAssociation* assoc, size_t slot) {
    usrsctp_deregister_address(reinterpret_cast<void*>(assoc->token));
    g_sctp.table[slot] = nullptr;
    g_sctp.live -= 1;
    assoc->sock = nullptr;
    assoc->token = 0;
    if (g_sctp.live == 0) {
        free_spare_assembly_buffers();
        g_sctp.finish_pending = true;
        g_sctp.finish_deadline_ms = g_sctp.last_tick_ms + SCTP_FINISH_TIMEOUT_MS;
        library_try_finish();
    }
}

}  // namespace

int sctp_create(SctpAssociation* assoc, const SctpConfig* config, uint64_t now_ms) {
    if (assoc == nullptr || config == nullptr || assoc->send == nullptr) {
        LOG_ERROR("SCTP: association created without a record, a configuration or an output");
        return SCTP_ERR_INVALID;
    }
    assoc->sock = nullptr;
    assoc->token = 0;
    assoc->state = SCTP_STATE_NEW;
    assoc->guards = nullptr;
    assoc->local_port = config->local_port != 0 ? config->local_port : SCTP_DEFAULT_PORT;
    assoc->remote_port = config->remote_port != 0 ? config->remote_port : SCTP_DEFAULT_PORT;
    assoc->max_send_size =
        config->remote_max_message_size == 0 || config->remote_max_message_size > SCTP_MAX_MESSAGE_SIZE
            ? SCTP_MAX_MESSAGE_SIZE
            : config->remote_max_message_size;
    assoc->recv_stream = 0;
    assoc->recv_ppid = 0;
    assoc->recv_size = 0;
    assoc->recv_discarding = false;
    assoc->recv_assembly = nullptr;
    memset(assoc->reset_pending, 0, sizeof assoc->reset_pending);
    assoc->reset_any_pending = false;
    assoc->reset_in_flight = false;
    // The INIT goes out at the first tick.
    assoc->tick_due_ms = now_ms;
    assoc->sack_pending_until_ms = 0;

    size_t slot = 0;
    while (slot < SCTP_MAX_ASSOCIATIONS && g_sctp.table[slot] != nullptr) {
        ++slot;
    }
    if (slot == SCTP_MAX_ASSOCIATIONS) {
        LOG_ERROR("SCTP: already %zu associations", SCTP_MAX_ASSOCIATIONS);
        return SCTP_ERR_FAILURE;
    }
    if (!library_start(now_ms)) {
        return SCTP_ERR_FAILURE;
    }
    library_advance(now_ms);
    g_sctp.generation[slot] = (g_sctp.generation[slot] + 1) & 0xFFFFFF;
    assoc->token = token_make(slot, g_sctp.generation[slot]);
    g_sctp.table[slot] = assoc;
    g_sctp.live += 1;
    usrsctp_register_address(reinterpret_cast<void*>(assoc->token));

    assoc->sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (assoc->sock == nullptr) {
        LOG_ERROR("SCTP: socket failed (errno %d)", errno);
        release(assoc, slot);
        return SCTP_ERR_FAILURE;
    }
    sockaddr_conn local = conn_address(assoc->token, assoc->local_port);
    sockaddr_conn remote = conn_address(assoc->token, assoc->remote_port);
    bool ok = configure_socket(assoc->sock);
    if (ok && usrsctp_bind(assoc->sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        LOG_ERROR("SCTP: bind to port %u failed (errno %d)", assoc->local_port, errno);
        ok = false;
    }
    // Connecting before any inbound packet is fed keeps a remote INIT that
    // arrives first from being answered with an ABORT.
    if (ok && usrsctp_connect(assoc->sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
        errno != EINPROGRESS) {
        LOG_ERROR("SCTP: connect to port %u failed (errno %d)", assoc->remote_port, errno);
        ok = false;
    }
    if (!ok) {
        // Nothing went out yet: whatever closing queues is dropped too, at
        // the next flush, as the token is no longer known then.
        usrsctp_close(assoc->sock);
        release(assoc, slot);
        return SCTP_ERR_FAILURE;
    }
    assoc->state = SCTP_STATE_CONNECTING;
    return SCTP_OK;
}

void sctp_destroy(SctpAssociation* assoc) {
    if (assoc == nullptr) {
        return;
    }
    for (SctpDispatchGuard* guard = assoc->guards; guard != nullptr; guard = guard->outer) {
        guard->alive = false;
    }
    assoc->guards = nullptr;
    if (assoc->sock == nullptr) {
        return;
    }
    size_t slot = (assoc->token & ((1u << SLOT_BITS) - 1)) - 1;
    struct socket* sock = assoc->sock;
    assoc->sock = nullptr;
    // With SO_LINGER {1,0} this sends the ABORT now, into our output queue.
    usrsctp_close(sock);
    flush_output();
    release_assembly(assoc);
    release(assoc, slot);
    assoc->state = SCTP_STATE_CLOSED;
}

void sctp_feed(SctpAssociation* assoc, const uint8_t* data, size_t size, uint64_t now_ms) {
    if (assoc == nullptr || assoc->sock == nullptr || data == nullptr || size == 0) {
        return;
    }
    library_advance(now_ms);
    if (packet_may_start_timer(data, size)) {
        assoc->sack_pending_until_ms = now_ms + SCTP_DELAYED_SACK_MS + SCTP_TICK_MS;
    }
    usrsctp_conninput(reinterpret_cast<void*>(assoc->token), data, size, 0);
    if (finish_call(assoc)) {
        plan_tick(assoc, now_ms);
    }
}

void sctp_tick(SctpAssociation* assoc, uint64_t now_ms) {
    if (assoc == nullptr || assoc->sock == nullptr) {
        return;
    }
    library_advance(now_ms);
    try_pending_resets(assoc);
    if (finish_call(assoc)) {
        // This tick is done: the next one is whatever the association needs
        // now.
        assoc->tick_due_ms = UINT64_MAX;
        plan_tick(assoc, now_ms);
    }
}

uint64_t sctp_next_timeout_ms(const SctpAssociation* assoc) {
    if (assoc == nullptr || assoc->sock == nullptr) {
        return UINT64_MAX;
    }
    return assoc->tick_due_ms;
}

int sctp_send(SctpAssociation* assoc, const SctpSendParams* params, const uint8_t* data, size_t size,
              uint64_t now_ms) {
    if (assoc == nullptr || params == nullptr || data == nullptr || size == 0 ||
        params->stream >= SCTP_STREAM_COUNT) {
        return SCTP_ERR_INVALID;
    }
    if (assoc->sock == nullptr || assoc->state != SCTP_STATE_CONNECTED) {
        return SCTP_ERR_NOT_OPEN;
    }
    if (size > assoc->max_send_size) {
        LOG_WARNING("SCTP: a %zu-byte message is over the %zu-byte limit", size, assoc->max_send_size);
        return SCTP_ERR_INVALID;
    }
    // usrsctp's clock may be up to an idle tick behind: timers this send
    // starts must start from now.
    library_advance(now_ms);
    sctp_sendv_spa spa;
    memset(&spa, 0, sizeof spa);
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    spa.sendv_sndinfo.snd_sid = params->stream;
    spa.sendv_sndinfo.snd_flags = SCTP_EOR | (params->unordered ? SCTP_UNORDERED : 0);
    spa.sendv_sndinfo.snd_ppid = htonl(params->ppid);
    switch (params->reliability) {
    case SCTP_RELIABLE: break;
    case SCTP_LIMIT_RETRANSMITS:
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
        spa.sendv_prinfo.pr_value = params->reliability_value;
        break;
    case SCTP_LIMIT_LIFETIME:
        spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
        spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
        spa.sendv_prinfo.pr_value = params->reliability_value;
        break;
    default: return SCTP_ERR_INVALID;
    }
    ssize_t sent = usrsctp_sendv(assoc->sock, data, size, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
    int error = errno;
    int result = SCTP_OK;
    if (sent < 0) {
        if (error == EWOULDBLOCK || error == EAGAIN || error == ENOBUFS) {
            result = SCTP_ERR_QUEUE_FULL;
        } else {
            LOG_WARNING("SCTP: sending %zu bytes on stream %u failed (errno %d)", size, params->stream,
                        error);
            result = SCTP_ERR_FAILURE;
        }
    } else if (static_cast<size_t>(sent) != size) {
        // Explicit end-of-record sends are all or nothing; anything else
        // would leave a torn message behind.
        LOG_ERROR("SCTP: only %zd of %zu bytes were taken", sent, size);
        result = SCTP_ERR_FAILURE;
    }
    // Sending reads nothing in, so there are no events to deliver here; the
    // next feed or tick delivers whatever is waiting.
    flush_output();
    plan_tick(assoc, now_ms);
    return result;
}

int sctp_reset_stream(SctpAssociation* assoc, uint16_t stream, uint64_t now_ms) {
    if (assoc == nullptr || stream >= SCTP_STREAM_COUNT) {
        return SCTP_ERR_INVALID;
    }
    if (assoc->sock == nullptr || assoc->state != SCTP_STATE_CONNECTED) {
        return SCTP_ERR_NOT_OPEN;
    }
    assoc->reset_pending[stream / 8] |= static_cast<uint8_t>(1u << (stream % 8));
    assoc->reset_any_pending = true;
    library_advance(now_ms);
    try_pending_resets(assoc);
    flush_output();
    plan_tick(assoc, now_ms);
    return SCTP_OK;
}

size_t sctp_live_associations() { return g_sctp.live; }

bool sctp_library_initialized() { return g_sctp.initialized; }

bool sctp_library_poll_finish(uint64_t now_ms) {
    if (!g_sctp.initialized) {
        return true;
    }
    if (g_sctp.live != 0) {
        return false;
    }
    library_advance(now_ms);
    if (library_try_finish()) {
        return true;
    }
    if (g_sctp.finish_pending && now_ms >= g_sctp.finish_deadline_ms) {
        LOG_WARNING("SCTP: usrsctp still busy %llu ms after the last association; leaving it",
                    static_cast<unsigned long long>(SCTP_FINISH_TIMEOUT_MS));
        g_sctp.finish_pending = false;
        return true;
    }
    return false;
}
