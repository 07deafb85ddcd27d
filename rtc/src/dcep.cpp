/*
 * Encodes and decodes DCEP OPEN and ACK messages, and runs the table of data channels over them.
 * Our own channels go from WAITING to CONNECTING once a stream of our parity is picked and the
 * OPEN is sent, then to OPEN on the ACK or on the first data. A remote's OPEN is checked, copied
 * into a free slot and acknowledged at once. The entry points that report events wrap their work
 * in a Dispatch whose guard is pushed onto table->guards, so a dcep_destroy made from a callback
 * marks it dead and the caller checks that before calling back again. Closing resets our stream,
 * and the slot is freed when the remote's reset arrives.
 */
#include "dcep.h"

#include "bytes.h"
#include "log.h"

#include <cstdlib>
#include <cstring>

bool dcep_channel_type_valid(uint8_t channel_type) {
    // The unordered bit is masked off, so 0x81 is valid as partial reliable with a retransmission
    // limit.
    switch (channel_type & ~DCEP_UNORDERED_BIT) {
    case DCEP_CHANNEL_RELIABLE:
    case DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT:
    case DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED: return true;
    default: return false;
    }
}

int dcep_decode(const uint8_t* data, size_t size, DcepMessage* out) {
    if (data == nullptr || out == nullptr || size == 0) {
        LOG_DEBUG("DCEP: empty message");
        return DCEP_ERR_TRUNCATED;
    }
    // Fields an ACK doesn't carry stay zero and the name pointers stay null, so callers can read
    // every field whatever the type.
    memset(out, 0, sizeof *out);
    out->type = data[0];
    if (out->type == DCEP_MESSAGE_ACK) {
        return DCEP_OK;
    }
    if (out->type != DCEP_MESSAGE_OPEN) {
        LOG_DEBUG("DCEP: unknown message type 0x%02x", out->type);
        return DCEP_ERR_BAD_TYPE;
    }
    // Only an OPEN has a fixed header, so a one-byte ACK is accepted above before this length
    // check.
    if (size < DCEP_OPEN_HEADER_SIZE) {
        LOG_DEBUG("DCEP: OPEN of %zu bytes is shorter than its %zu-byte header", size, DCEP_OPEN_HEADER_SIZE);
        return DCEP_ERR_TRUNCATED;
    }
    out->channel_type = data[1];
    out->priority = read_u16(data + 2);
    out->reliability_parameter = read_u32(data + 4);
    out->label_length = read_u16(data + 8);
    out->protocol_length = read_u16(data + 10);
    if (!dcep_channel_type_valid(out->channel_type)) {
        LOG_DEBUG("DCEP: OPEN with channel type 0x%02x", out->channel_type);
        return DCEP_ERR_BAD_TYPE;
    }
    if (out->label_length > DCEP_MAX_LABEL || out->protocol_length > DCEP_MAX_PROTOCOL) {
        LOG_DEBUG("DCEP: OPEN with label length %u and protocol length %u (at most %zu each)",
                  out->label_length, out->protocol_length, DCEP_MAX_LABEL);
        return DCEP_ERR_TOO_LONG;
    }
    size_t remaining = size - DCEP_OPEN_HEADER_SIZE;
    // Subtracting only after label_length <= remaining is known keeps the sum from overflowing.
    // For example, 20 bytes leave 8 after the header, so label 5 with protocol 4 fails because 4 >
    // 3.
    if (out->label_length > remaining || out->protocol_length > remaining - out->label_length) {
        LOG_DEBUG("DCEP: OPEN with label length %u and protocol length %u in %zu bytes", out->label_length,
                  out->protocol_length, remaining);
        return DCEP_ERR_TRUNCATED;
    }
    // The label and protocol point into data, so they are valid only while the caller's buffer is.
    out->label = data + DCEP_OPEN_HEADER_SIZE;
    out->protocol = out->label + out->label_length;
    return DCEP_OK;
}

int dcep_encode(const DcepMessage* message, uint8_t* out, size_t capacity, size_t* out_size) {
    if (message == nullptr || out == nullptr || out_size == nullptr) {
        return DCEP_ERR_INVALID;
    }
    if (message->type == DCEP_MESSAGE_ACK) {
        if (capacity < 1) {
            return DCEP_ERR_NO_ROOM;
        }
        // An ACK is the type byte alone, so one byte of room is enough.
        out[0] = DCEP_MESSAGE_ACK;
        *out_size = 1;
        return DCEP_OK;
    }
    if (message->type != DCEP_MESSAGE_OPEN || !dcep_channel_type_valid(message->channel_type)) {
        return DCEP_ERR_BAD_TYPE;
    }
    if (message->label_length > DCEP_MAX_LABEL || message->protocol_length > DCEP_MAX_PROTOCOL) {
        return DCEP_ERR_TOO_LONG;
    }
    if ((message->label_length != 0 && message->label == nullptr) ||
        (message->protocol_length != 0 && message->protocol == nullptr)) {
        return DCEP_ERR_INVALID;
    }
    // For example, label "chat" with an empty protocol needs 12 + 4 + 0 = 16 bytes. The 1 KiB caps
    // above keep this within DCEP_MAX_OPEN_SIZE.
    size_t size = DCEP_OPEN_HEADER_SIZE + message->label_length + message->protocol_length;
    if (capacity < size) {
        return DCEP_ERR_NO_ROOM;
    }
    out[0] = DCEP_MESSAGE_OPEN;
    out[1] = message->channel_type;
    write_u16(out + 2, message->priority);
    write_u32(out + 4, message->reliability_parameter);
    write_u16(out + 8, message->label_length);
    write_u16(out + 10, message->protocol_length);
    if (message->label_length != 0) {
        memcpy(out + DCEP_OPEN_HEADER_SIZE, message->label, message->label_length);
    }
    if (message->protocol_length != 0) {
        memcpy(out + DCEP_OPEN_HEADER_SIZE + message->label_length, message->protocol,
               message->protocol_length);
    }
    *out_size = size;
    return DCEP_OK;
}

void dcep_channel_type_for(bool unordered, bool unreliable, uint32_t max_packet_life_time_ms,
                           uint32_t max_retransmits, uint8_t* channel_type, uint32_t* reliability_parameter) {
    uint8_t type = DCEP_CHANNEL_RELIABLE;
    uint32_t parameter = 0;
    // When both limits are set, the lifetime wins. For example, unordered and unreliable with a
    // lifetime of 0 and 3 retransmits gives 0x81 with parameter 3, while a lifetime of 500 gives
    // 0x82 with parameter 500.
    if (unreliable) {
        if (max_packet_life_time_ms > 0) {
            type = DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED;
            parameter = max_packet_life_time_ms;
        } else {
            type = DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT;
            parameter = max_retransmits;
        }
    }
    *channel_type = static_cast<uint8_t>(type | (unordered ? DCEP_UNORDERED_BIT : 0));
    *reliability_parameter = parameter;
}

namespace {

bool is_our_stream(const DcepTable* table, uint16_t stream) {
    // The DTLS client owns the even stream ids and the server owns the odd ones. handle_open
    // checks for an unknown role before it asks this.
    bool even = stream % 2 == 0;
    return table->role == DCEP_ROLE_DTLS_CLIENT ? even : !even;
}

int find_channel_by_stream(const DcepTable* table, uint16_t stream) {
    for (size_t i = 0; i < DCEP_MAX_CHANNELS; ++i) {
        const DcepChannel& channel = table->channels[i];
        if (channel.state != DCEP_STATE_FREE && channel.stream == stream) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int find_free_slot(const DcepTable* table) {
    for (size_t i = 0; i < DCEP_MAX_CHANNELS; ++i) {
        if (table->channels[i].state == DCEP_STATE_FREE) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

size_t count_incoming(const DcepTable* table) {
    size_t count = 0;
    for (const DcepChannel& channel : table->channels) {
        if (channel.state != DCEP_STATE_FREE && channel.remote_opened) {
            ++count;
        }
    }
    return count;
}

void free_channel(DcepChannel* channel) {
    channel->state = DCEP_STATE_FREE;
    channel->remote_opened = false;
    // The protocol points into the label's allocation, so one free releases both names.
    channel->stream = -1;
    free(channel->label);
    channel->label = nullptr;
    channel->protocol = nullptr;
}

// Copies label and protocol into the channel; false when memory ran out.
bool keep_names(DcepChannel* channel, const char* label, size_t label_length, const char* protocol,
                size_t protocol_length) {
    // Label, NUL, protocol, NUL, all in one block. For example, "chat" and "" take 6 bytes, with
    // protocol at names + 5. Both callers have already capped each length at 1 KiB, so the
    // uint16_t casts below keep their values.
    auto* names = static_cast<char*>(malloc(label_length + 1 + protocol_length + 1));
    if (names == nullptr) {
        LOG_ERROR("DCEP: no memory for a channel's label and protocol");
        return false;
    }
    memcpy(names, label, label_length);
    names[label_length] = '\0';
    char* protocol_copy = names + label_length + 1;
    if (protocol_length != 0) {
        memcpy(protocol_copy, protocol, protocol_length);
    }
    protocol_copy[protocol_length] = '\0';
    channel->label_length = static_cast<uint16_t>(label_length);
    channel->protocol_length = static_cast<uint16_t>(protocol_length);
    channel->label = names;
    channel->protocol = protocol_copy;
    return true;
}

// The lowest stream of our parity that no channel holds.
int pick_stream(const DcepTable* table) {
    uint16_t first = table->role == DCEP_ROLE_DTLS_CLIENT ? 0 : 1;
    // For example, a server whose channels hold streams 1 and 3 gets 5.
    for (uint32_t stream = first; stream < DCEP_STREAM_COUNT; stream += 2) {
        if (find_channel_by_stream(table, static_cast<uint16_t>(stream)) < 0) {
            return static_cast<int>(stream);
        }
    }
    return -1;
}

// DCEP messages go ordered and reliable on the channel's own stream.
int send_control(DcepTable* table, uint16_t stream, const uint8_t* data, size_t size) {
    DcepOutgoing how{stream, DCEP_PPID_CONTROL, false, 0, 0};
    return table->send(table->owner, &how, data, size);
}

int send_open(DcepTable* table, DcepChannel* channel) {
    DcepMessage open;
    memset(&open, 0, sizeof open);
    open.type = DCEP_MESSAGE_OPEN;
    open.channel_type = channel->channel_type;
    open.priority = channel->priority;
    open.reliability_parameter = channel->reliability_parameter;
    open.label_length = channel->label_length;
    open.protocol_length = channel->protocol_length;
    open.label = reinterpret_cast<const uint8_t*>(channel->label);
    open.protocol = reinterpret_cast<const uint8_t*>(channel->protocol);
    // The lengths come from keep_names and are at most 1 KiB each, so the largest OPEN fits here.
    uint8_t bytes[DCEP_MAX_OPEN_SIZE];
    size_t size = 0;
    int result = dcep_encode(&open, bytes, sizeof bytes, &size);
    if (result != DCEP_OK) {
        return result;
    }
    return send_control(table, static_cast<uint16_t>(channel->stream), bytes, size);
}

// Streams for waiting channels, then OPENs once the association is up.
// Calls no event callback.
void start_waiting_channels(DcepTable* table) {
    if (table->role == DCEP_ROLE_UNKNOWN) {
        return;
    }
    for (DcepChannel& channel : table->channels) {
        if (channel.state != DCEP_STATE_WAITING) {
            continue;
        }
        // A picked stream is kept even while the association is down, so a later call only sends
        // the OPEN. A failed send leaves the channel WAITING with its stream, to be retried on the
        // next call.
        if (channel.stream < 0) {
            channel.stream = pick_stream(table);
            if (channel.stream < 0) {
                LOG_WARNING("DCEP: no free stream for channel \"%s\"", channel.label);
                continue;
            }
        }
        if (!table->connected) {
            continue;
        }
        int result = send_open(table, &channel);
        if (result != 0) {
            LOG_WARNING("DCEP: sending OPEN for \"%s\" on stream %d failed (%d)", channel.label,
                        channel.stream, result);
            continue;
        }
        channel.state = DCEP_STATE_CONNECTING;
    }
}

// Event delivery under a guard: false when the callback destroyed the table.
struct Dispatch {
    DcepTable* table;
    DcepDispatchGuard guard;
};

void dispatch_begin(Dispatch* dispatch, DcepTable* table) {
    dispatch->table = table;
    dispatch->guard.alive = true;
    dispatch->guard.outer = table->guards;
    // The guard lives in the caller's frame on purpose: dispatch_end unlinks
    // it before that frame ends, or a destroy inside a callback drops the
    // whole list with the table. GCC cannot see the pairing.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
    table->guards = &dispatch->guard;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

bool dispatch_end(Dispatch* dispatch) {
    // After dcep_destroy the table must not be touched, so table->guards is restored only while
    // the guard is still live.
    if (!dispatch->guard.alive) {
        return false;
    }
    dispatch->table->guards = dispatch->guard.outer;
    return true;
}

void emit_open(Dispatch* dispatch, int channel) {
    if (dispatch->guard.alive && dispatch->table->on_open != nullptr) {
        dispatch->table->on_open(dispatch->table->owner, channel);
    }
}

// Frees the slot first so that the callback sees it gone and may reuse it.
void emit_closed(Dispatch* dispatch, int channel) {
    free_channel(&dispatch->table->channels[channel]);
    if (dispatch->guard.alive && dispatch->table->on_closed != nullptr) {
        dispatch->table->on_closed(dispatch->table->owner, channel);
    }
}

void reset_stream(DcepTable* table, uint16_t stream) {
    int result = table->reset_stream(table->owner, stream);
    if (result != 0) {
        LOG_DEBUG("DCEP: resetting stream %u failed (%d)", stream, result);
    }
}

void handle_open(Dispatch* dispatch, uint16_t stream, const uint8_t* data, size_t size) {
    DcepTable* table = dispatch->table;
    DcepMessage open;
    if (dcep_decode(data, size, &open) != DCEP_OK) {
        LOG_WARNING_COUNTED("DCEP: malformed OPEN on stream %u; resetting it", stream);
        // A malformed OPEN still ends the stream, and any channel on it is closed with an event.
        int existing = find_channel_by_stream(table, stream);
        reset_stream(table, stream);
        if (existing >= 0) {
            emit_closed(dispatch, existing);
        }
        return;
    }
    const char* refusal = nullptr;
    int existing = find_channel_by_stream(table, stream);
    if (table->role == DCEP_ROLE_UNKNOWN) {
        refusal = "our DTLS role is not known yet";
    } else if (is_our_stream(table, stream)) {
        refusal = "the stream has our parity";
    } else if (existing >= 0) {
        refusal = "the stream is already in use";
    } else if (count_incoming(table) >= DCEP_MAX_INCOMING_CHANNELS) {
        refusal = "too many channels opened by the remote";
    } else if (find_free_slot(table) < 0) {
        refusal = "the channel table is full";
    }
    if (refusal != nullptr) {
        LOG_WARNING_COUNTED("DCEP: OPEN on stream %u refused: %s", stream, refusal);
        // The reset ends whatever used the stream, so a channel of ours
        // there can't go on either.
        reset_stream(table, stream);
        if (existing >= 0) {
            emit_closed(dispatch, existing);
        }
        return;
    }
    int index = find_free_slot(table);
    DcepChannel& channel = table->channels[index];
    // On failure the slot is still FREE because nothing was stored, so only the stream is reset.
    if (!keep_names(&channel, reinterpret_cast<const char*>(open.label), open.label_length,
                    reinterpret_cast<const char*>(open.protocol), open.protocol_length)) {
        reset_stream(table, stream);
        return;
    }
    channel.remote_opened = true;
    channel.stream = stream;
    channel.channel_type = open.channel_type;
    channel.priority = open.priority;
    channel.reliability_parameter = open.reliability_parameter;
    const uint8_t ack = DCEP_MESSAGE_ACK;
    // The ACK must go out before the channel counts as open. If it can't be sent, the slot is
    // freed without an event, since on_open never fired.
    int result = send_control(table, stream, &ack, 1);
    if (result != 0) {
        LOG_WARNING("DCEP: sending ACK on stream %u failed (%d)", stream, result);
        free_channel(&channel);
        reset_stream(table, stream);
        return;
    }
    channel.state = DCEP_STATE_OPEN;
    emit_open(dispatch, index);
}

void handle_control(Dispatch* dispatch, uint16_t stream, const uint8_t* data, size_t size) {
    if (size == 0) {
        LOG_WARNING_COUNTED("DCEP: empty control message on stream %u", stream);
        return;
    }
    if (data[0] == DCEP_MESSAGE_OPEN) {
        handle_open(dispatch, stream, data, size);
        return;
    }
    if (data[0] != DCEP_MESSAGE_ACK) {
        LOG_WARNING_COUNTED("DCEP: control message type 0x%02x on stream %u ignored", data[0], stream);
        return;
    }
    int index = find_channel_by_stream(dispatch->table, stream);
    // An ACK moves only a channel of ours that sent an OPEN. One for a remote-opened channel, or
    // one that arrives twice, is logged and dropped.
    if (index < 0 || dispatch->table->channels[index].state != DCEP_STATE_CONNECTING) {
        LOG_WARNING_COUNTED("DCEP: ACK on stream %u that waits for none", stream);
        return;
    }
    dispatch->table->channels[index].state = DCEP_STATE_OPEN;
    emit_open(dispatch, index);
}

}  // namespace

void dcep_init(DcepTable* table) {
    table->role = DCEP_ROLE_UNKNOWN;
    table->connected = false;
    table->guards = nullptr;
    for (DcepChannel& channel : table->channels) {
        // The memset makes label null, so free_channel's free does nothing here. It also leaves
        // each slot FREE with stream -1. The owner and callback fields sit outside channels and
        // stay as they are.
        memset(&channel, 0, sizeof channel);
        free_channel(&channel);
    }
}

void dcep_destroy(DcepTable* table) {
    // Every nested dispatch on the chain is marked dead, so each one sees the destroy when it
    // returns to its guard.
    for (DcepDispatchGuard* guard = table->guards; guard != nullptr; guard = guard->outer) {
        guard->alive = false;
    }
    table->guards = nullptr;
    table->connected = false;
    for (DcepChannel& channel : table->channels) {
        free_channel(&channel);
    }
}

void dcep_set_role(DcepTable* table, DcepRole role) {
    // Only the first known role is taken. Later calls, and calls with DCEP_ROLE_UNKNOWN, change
    // nothing, so stream parity can't flip under live channels.
    if (table->role != DCEP_ROLE_UNKNOWN || role == DCEP_ROLE_UNKNOWN) {
        return;
    }
    table->role = role;
    start_waiting_channels(table);
}

void dcep_on_connected(DcepTable* table) {
    table->connected = true;
    // If the role isn't known yet, nothing is sent until dcep_set_role arrives. The two calls may
    // come in either order.
    start_waiting_channels(table);
}

void dcep_on_disconnected(DcepTable* table) {
    table->connected = false;
    Dispatch dispatch;
    dispatch_begin(&dispatch, table);
    // The loop stops as soon as a callback destroys the table. A callback may open a new channel
    // in a slot the loop has already passed, and that channel stays.
    for (size_t i = 0; i < DCEP_MAX_CHANNELS && dispatch.guard.alive; ++i) {
        if (table->channels[i].state != DCEP_STATE_FREE) {
            emit_closed(&dispatch, static_cast<int>(i));
        }
    }
    dispatch_end(&dispatch);
}

void dcep_on_message(DcepTable* table, uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size) {
    Dispatch dispatch;
    dispatch_begin(&dispatch, table);
    if (ppid == DCEP_PPID_CONTROL) {
        handle_control(&dispatch, stream, data, size);
        dispatch_end(&dispatch);
        return;
    }
    bool binary;
    bool empty = false;
    switch (ppid) {
    case DCEP_PPID_STRING:
    case DCEP_PPID_STRING_PARTIAL: binary = false; break;
    case DCEP_PPID_BINARY:
    case DCEP_PPID_BINARY_PARTIAL: binary = true; break;
    case DCEP_PPID_STRING_EMPTY:
        binary = false;
        empty = true;
        break;
    case DCEP_PPID_BINARY_EMPTY:
        binary = true;
        empty = true;
        break;
    default:
        LOG_WARNING_COUNTED("DCEP: %zu bytes with PPID %u on stream %u dropped", size, ppid, stream);
        dispatch_end(&dispatch);
        return;
    }
    int index = find_channel_by_stream(table, stream);
    if (index < 0) {
        LOG_WARNING_COUNTED("DCEP: %zu bytes on stream %u, which has no channel", size, stream);
        dispatch_end(&dispatch);
        return;
    }
    DcepChannel& channel = table->channels[index];
    if (channel.state == DCEP_STATE_CONNECTING) {
        // Data from the remote means it has our OPEN: its ACK is just late
        // (an unordered message can overtake it).
        channel.state = DCEP_STATE_OPEN;
        emit_open(&dispatch, index);
    }
    // on_open may have closed the channel, destroyed the table or reused the slot for another
    // stream, so the state, stream and guard are checked again before delivery. Data for a WAITING
    // or CLOSING channel is dropped.
    if (dispatch.guard.alive && table->channels[index].state == DCEP_STATE_OPEN &&
        table->channels[index].stream == stream && table->on_message != nullptr) {
        table->on_message(table->owner, index, binary, data, empty ? 0 : size);
    }
    dispatch_end(&dispatch);
}

void dcep_on_stream_reset(DcepTable* table, uint16_t stream) {
    int index = find_channel_by_stream(table, stream);
    if (index < 0) {
        LOG_DEBUG("DCEP: reset of stream %u, which has no channel", stream);
        return;
    }
    DcepChannel& channel = table->channels[index];
    // A CLOSING channel already reset our side in dcep_close_channel. A WAITING channel has had no
    // OPEN accepted by send, so it gets no reset either.
    if (channel.state != DCEP_STATE_CLOSING && channel.state != DCEP_STATE_WAITING) {
        // Closing is mutual: reset our side too.
        reset_stream(table, stream);
    }
    Dispatch dispatch;
    dispatch_begin(&dispatch, table);
    // Any reset of a stream that holds a channel frees that channel and reports it closed,
    // whatever its state.
    emit_closed(&dispatch, index);
    dispatch_end(&dispatch);
}

int dcep_open_channel(DcepTable* table, const char* label, const char* protocol, uint8_t channel_type,
                      uint32_t reliability_parameter, uint16_t priority) {
    if (table == nullptr || label == nullptr || !dcep_channel_type_valid(channel_type)) {
        return DCEP_ERR_INVALID;
    }
    size_t label_length = strlen(label);
    // A null protocol is stored as an empty one.
    size_t protocol_length = protocol != nullptr ? strlen(protocol) : 0;
    if (label_length > DCEP_MAX_LABEL || protocol_length > DCEP_MAX_PROTOCOL) {
        LOG_WARNING("DCEP: label of %zu or protocol of %zu bytes is over %zu", label_length, protocol_length,
                    DCEP_MAX_LABEL);
        return DCEP_ERR_INVALID;
    }
    int index = find_free_slot(table);
    if (index < 0) {
        LOG_WARNING("DCEP: already %zu channels", DCEP_MAX_CHANNELS);
        return DCEP_ERR_NO_ROOM;
    }
    DcepChannel& channel = table->channels[index];
    if (!keep_names(&channel, label, label_length, protocol, protocol_length)) {
        return DCEP_ERR_NO_ROOM;
    }
    // The state is set only after keep_names succeeds, so a failed copy leaves the slot FREE.
    channel.state = DCEP_STATE_WAITING;
    channel.remote_opened = false;
    channel.stream = -1;
    channel.channel_type = channel_type;
    channel.priority = priority;
    channel.reliability_parameter = reliability_parameter;
    // The index is valid at once, but the channel can send only after the OPEN has gone out. If
    // the role and the association are already known, that happens inside this call.
    start_waiting_channels(table);
    return index;
}

int dcep_send(DcepTable* table, int channel_index, bool binary, const uint8_t* data, size_t size) {
    if (table == nullptr || channel_index < 0 || static_cast<size_t>(channel_index) >= DCEP_MAX_CHANNELS ||
        (data == nullptr && size != 0)) {
        return DCEP_ERR_INVALID;
    }
    const DcepChannel& channel = table->channels[channel_index];
    // A FREE slot is a bad index and gives DCEP_ERR_INVALID. WAITING and CLOSING give
    // DCEP_ERR_NOT_OPEN. CONNECTING may already send.
    if (channel.state != DCEP_STATE_OPEN && channel.state != DCEP_STATE_CONNECTING) {
        return channel.state == DCEP_STATE_FREE ? DCEP_ERR_INVALID : DCEP_ERR_NOT_OPEN;
    }
    DcepOutgoing how;
    how.stream = static_cast<uint16_t>(channel.stream);
    // Until the ACK, messages go ordered so that none can overtake the OPEN.
    how.unordered = channel.state == DCEP_STATE_OPEN && (channel.channel_type & DCEP_UNORDERED_BIT) != 0;
    // With the unordered bit masked off, the channel type is 0, 1 or 2, the same numbering as
    // DcepOutgoing's reliability. For example, 0x81 gives 1, with the retransmission limit as its
    // value.
    how.reliability = static_cast<uint8_t>(channel.channel_type & ~DCEP_UNORDERED_BIT);
    how.reliability_value = how.reliability == 0 ? 0 : channel.reliability_parameter;
    // An empty message can't be sent as such: one zero byte under its own PPID.
    static const uint8_t empty_payload[1] = {0};
    if (size == 0) {
        how.ppid = binary ? DCEP_PPID_BINARY_EMPTY : DCEP_PPID_STRING_EMPTY;
        return table->send(table->owner, &how, empty_payload, 1);
    }
    how.ppid = binary ? DCEP_PPID_BINARY : DCEP_PPID_STRING;
    return table->send(table->owner, &how, data, size);
}

void dcep_close_channel(DcepTable* table, int channel_index) {
    if (table == nullptr || channel_index < 0 || static_cast<size_t>(channel_index) >= DCEP_MAX_CHANNELS) {
        return;
    }
    DcepChannel& channel = table->channels[channel_index];
    switch (channel.state) {
    // A WAITING channel has put no OPEN on the wire, so the slot is freed at once with no reset
    // and no event. A channel that is CLOSING or FREE is left alone.
    case DCEP_STATE_WAITING: free_channel(&channel); break;
    case DCEP_STATE_CONNECTING:
    case DCEP_STATE_OPEN:
        channel.state = DCEP_STATE_CLOSING;
        reset_stream(table, static_cast<uint16_t>(channel.stream));
        break;
    default: break;
    }
}

const DcepChannel* dcep_channel(const DcepTable* table, int channel_index) {
    if (table == nullptr || channel_index < 0 || static_cast<size_t>(channel_index) >= DCEP_MAX_CHANNELS ||
        table->channels[channel_index].state == DCEP_STATE_FREE) {
        return nullptr;
    }
    // The pointer refers into the table itself, and the record is reused once the slot is freed.
    return &table->channels[channel_index];
}
