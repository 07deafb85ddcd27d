// The library callbacks of a link, registered alike by the client and by
// the server side through the watch functions below: WebSocket signaling,
// the peer connection and the two data channels, and the one send path.
// What only one role does stays with it: the client opens its channels once
// its socket opens (client_link.cpp); the server's answer to an offer and
// its extra candidates come in through its context's hooks. So nothing here
// calls either role.
#include <stdio.h>
#include <string.h>

#include "net/net_internal.h"

constexpr int LABEL_SIZE = 16;
constexpr char CANDIDATE_PREFIX[] = "candidate ";
constexpr size_t CANDIDATE_PREFIX_LENGTH = sizeof(CANDIDATE_PREFIX) - 1;

thread_local char signaling_text[SIGNALING_TEXT_SIZE];

bool net_text_is(const char* message, int size, const char* text) {
    size_t length = strlen(text);
    return message && size == -static_cast<int>(length) - 1 && memcmp(message, text, length) == 0;
}

static PeerRef* as_ref(void* user) { return static_cast<PeerRef*>(user); }

static void send_text(int32_t ws, const char* text) {
    if (ws < 0) return;
    if (rtcSendMessage(ws, text, -1) < 0) {
        fprintf(stderr, "net: signaling text of %zu bytes not sent on WebSocket %d\n", strlen(text), ws);
    }
}

// Under peer_lock: attaches a fresh record to the link's new object `id`
// and files it in the slot's refs[ref_index]; a failed create (negative id)
// gets no record. The record, or null when there is none.
static PeerRef* attach_ref(PeerRef* live, int32_t id, int ref_index) {
    if (id < 0) return nullptr;
    PeerRef* ref = net_make_ref(live->context, live->slot, live->generation, id);
    if (!ref) return nullptr;
    rtcSetUserPointer(id, ref);
    live->context->peers[live->slot].refs[ref_index] = ref;
    return ref;
}

static void watch_signaling_callbacks(int32_t ws) {
    rtcSetMessageCallback(ws, on_signaling_message);
    rtcSetClosedCallback(ws, on_signaling_closed);
    rtcSetErrorCallback(ws, on_signaling_error);
}

bool net_watch_signaling(PeerRef* live, int32_t ws) {
    if (!attach_ref(live, ws, REF_WS)) return false;
    watch_signaling_callbacks(ws);
    return true;
}

void net_watch_held_signaling(PeerRef* ref, int32_t ws) {
    rtcSetUserPointer(ws, ref);
    watch_signaling_callbacks(ws);
}

void net_watch_peer_connection(PeerRef* live, int32_t pc) {
    attach_ref(live, pc, REF_PC);
    if (pc < 0) return;
    rtcSetLocalDescriptionCallback(pc, on_local_description);
    rtcSetLocalCandidateCallback(pc, on_local_candidate);
    rtcSetStateChangeCallback(pc, on_peer_state);
    rtcSetDataChannelCallback(pc, on_data_channel);
}

void net_watch_channel(PeerRef* live, int32_t dc, int32_t channel) {
    attach_ref(live, dc, REF_DC + channel);
    if (dc < 0) return;
    rtcSetOpenCallback(dc, on_channel_open);
    rtcSetClosedCallback(dc, on_channel_closed);
    rtcSetMessageCallback(dc, on_channel_message);
}

// Under peer_lock, on a live record: the link's one disconnect.
static void report_loss_locked(PeerRef* ref) { net_report_loss_locked(ref->context, ref->slot); }

// Takes the peer_lock: the link's one disconnect, when the record is live.
static void report_loss(PeerRef* ref) {
    if (!ref) return;
    pthread_mutex_lock(&ref->context->peer_lock);
    if (net_ref_is_live(ref)) report_loss_locked(ref);
    pthread_mutex_unlock(&ref->context->peer_lock);
}

bool net_context_send(NetContext* context, int32_t slot_index, int32_t channel, const uint8_t* bytes,
                      int32_t length) {
    // The channel picks an entry of the two-entry id table and the length
    // decides binary against text: neither may come from outside the range.
    if (channel != CHANNEL_RELIABLE && channel != CHANNEL_FAST) return false;
    if (length < 0) return false;
    pthread_mutex_lock(&context->peer_lock);
    const PeerSlot& slot = context->peers[slot_index];
    bool sent = false;
    if (slot.in_use && slot.connected && !slot.closed) {
        sent = rtcSendMessage(slot.dc[channel], reinterpret_cast<const char*>(bytes), length) >= 0;
    }
    pthread_mutex_unlock(&context->peer_lock);
    return sent;
}

// ---- Signaling WebSocket ---------------------------------------------------

void net_candidate_media_id(const char* message, char* mid) {
    memset(mid, 0, CANDIDATE_MID_SIZE);
    if (sscanf(message + CANDIDATE_PREFIX_LENGTH, "%31s", mid) != 1) strcpy(mid, "0");
}

// Under peer_lock, on a live record: "candidate <mid>\n<candidate line>".
static void take_candidate_locked(PeerRef* ref, const char* message, const char* body) {
    const PeerSlot& slot = ref->context->peers[ref->slot];
    if (slot.pc < 0) return;
    char mid[CANDIDATE_MID_SIZE];
    net_candidate_media_id(message, mid);
    rtcAddRemoteCandidate(slot.pc, body, mid);
}

// True when message begins with prefix, a string literal (its NUL not compared).
template <size_t N>
static bool begins_with(const char* message, const char (&prefix)[N]) {
    return strncmp(message, prefix, N - 1) == 0;
}

void on_signaling_message(int ws, const char* message, int size, void* user) {
    if (size >= 0 || !message) return;  // binary signaling is not part of the protocol
    if (net_text_is(message, size, "ping")) {
        send_text(ws, "pong");
        return;
    }
    const char* line_feed = strchr(message, '\n');
    if (!line_feed) return;
    const char* body = line_feed + 1;

    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    if (begins_with(message, "offer\n") && context->take_held_offer &&
        context->take_held_offer(context, ref, body)) {
        return;
    }
    pthread_mutex_lock(&context->peer_lock);
    if (!net_ref_is_live(ref)) {
        pthread_mutex_unlock(&context->peer_lock);
        return;
    }
    PeerSlot* slot = &context->peers[ref->slot];
    if (begins_with(message, "offer\n")) {
        if (context->take_offer) context->take_offer(context, ref, body);
    } else if (begins_with(message, "answer\n")) {
        if (!context->is_host && slot->pc >= 0 && rtcSetRemoteDescription(slot->pc, body, "answer") >= 0) {
            slot->negotiated = 1;
        }
    } else if (strncmp(message, CANDIDATE_PREFIX, CANDIDATE_PREFIX_LENGTH) == 0) {
        take_candidate_locked(ref, message, body);
    }
    pthread_mutex_unlock(&context->peer_lock);
}

void on_signaling_closed(int ws, void* user) {
    (void)ws;
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    if (context->held_closed && context->held_closed(context, ref)) return;
    pthread_mutex_lock(&context->peer_lock);
    // Signaling is only needed until both descriptions are in: a peer may
    // close it as soon as its side of the connection is up, and its channels
    // may then still be opening here. From then on the peer connection
    // reports the loss of the link (disconnected, failed or closed, also when
    // the remote never shows up), and once connected the channels do too.
    const PeerSlot& slot = context->peers[ref->slot];
    if (net_ref_is_live(ref) && !slot.connected && !slot.negotiated) report_loss_locked(ref);
    pthread_mutex_unlock(&context->peer_lock);
}

// The client retries a server it can't reach every few seconds: its error
// is printed when it starts or changes, not on every attempt. On the server
// side every peer's socket can fail, again and again: counted.
void on_signaling_error(int ws, const char* error, void* user) {
    const char* text = error ? error : "";
    PeerRef* ref = as_ref(user);
    bool log = true;
    if (ref) {
        NetContext* context = ref->context;
        pthread_mutex_lock(&context->peer_lock);
        if (context->is_host) {
            log = repeat_log_take(&context->signaling_error_log, net_monotonic_ms());
        } else {
            log = !context->signaling_failing ||
                  strncmp(context->signaling_error, text, sizeof(context->signaling_error) - 1) != 0;
            context->signaling_failing = 1;
            snprintf(context->signaling_error, sizeof(context->signaling_error), "%s", text);
        }
        pthread_mutex_unlock(&context->peer_lock);
    }
    if (log) fprintf(stderr, "net: signaling error: %s\n", text);
    on_signaling_closed(ws, user);
}

// ---- Peer connection -------------------------------------------------------

// Reads the link's WebSocket (and media id) for a live record; -1 otherwise.
static int32_t live_signaling_socket(PeerRef* ref, char* mid_out) {
    NetContext* context = ref->context;
    pthread_mutex_lock(&context->peer_lock);
    int32_t ws = -1;
    if (net_ref_is_live(ref)) {
        ws = context->peers[ref->slot].ws;
        if (mid_out) memcpy(mid_out, context->peers[ref->slot].mid, sizeof(context->peers[0].mid));
    }
    pthread_mutex_unlock(&context->peer_lock);
    return ws;
}

void on_local_description(int pc, const char* sdp, const char* type, void* user) {
    (void)pc;
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    char mid[32] = {};
    int32_t ws = live_signaling_socket(ref, mid);
    if (ws < 0) return;
    snprintf(signaling_text, sizeof(signaling_text), "%s\n%s", type ? type : "", sdp ? sdp : "");
    send_text(ws, signaling_text);
    if (ref->context->after_local_description) ref->context->after_local_description(ref->context, ws, mid);
}

void on_local_candidate(int pc, const char* candidate, const char* mid, void* user) {
    (void)pc;
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    int32_t ws = live_signaling_socket(ref, nullptr);
    if (ws < 0) return;
    const char* media_id = mid ? mid : "0";
    if (candidate) {
        snprintf(signaling_text, sizeof(signaling_text), "%s %s\n%s", "candidate", media_id, candidate);
    } else {
        snprintf(signaling_text, sizeof(signaling_text), "%s\n%s", "candidate", media_id);
    }
    send_text(ws, signaling_text);
}

void on_peer_state(int pc, rtcState state, void* user) {
    (void)pc;
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    if (state == RTC_CONNECTING || state == RTC_CONNECTED) {
        NetContext* context = ref->context;
        pthread_mutex_lock(&context->peer_lock);
        if (net_ref_is_live(ref)) {
            PeerSlot* slot = &context->peers[ref->slot];
            uint8_t shown = state == RTC_CONNECTED ? SHOWN_TRANSPORT : SHOWN_ICE;
            if (slot->shown < shown) slot->shown = shown;
        }
        pthread_mutex_unlock(&context->peer_lock);
        return;
    }
    if (state != RTC_DISCONNECTED && state != RTC_FAILED && state != RTC_CLOSED) return;
    report_loss(ref);
}

void on_data_channel(int pc, int dc, void* user) {
    (void)pc;
    char label[LABEL_SIZE] = {};
    // A label too long for the buffer leaves it empty: not "fast", so reliable.
    rtcGetDataChannelLabel(dc, label, LABEL_SIZE);
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    pthread_mutex_lock(&context->peer_lock);
    if (net_ref_is_live(ref)) {
        int32_t channel = strcmp(label, "fast") == 0 ? CHANNEL_FAST : CHANNEL_RELIABLE;
        // A link's channels are the first of each kind: a later one, of
        // whatever name, could otherwise take over the link's traffic. It is
        // kept, unheard, until the link goes.
        if (context->peers[ref->slot].dc[channel] < 0) {
            context->peers[ref->slot].dc[channel] = dc;
            net_watch_channel(ref, dc, channel);
        } else {
            net_refuse_channel_locked(context, ref->slot, dc);
        }
    }
    pthread_mutex_unlock(&context->peer_lock);
}

// ---- Data channels ---------------------------------------------------------

// Under peer_lock: which of its link's two channels `dc` is (any but the
// fast one is the reliable one), or -1 when the record is not live. The
// record of a channel that is not one of the link's two (refused or
// displaced) never is: its opening, messages and close are not the link's.
static int32_t live_channel_locked(const PeerRef* ref, int32_t dc) {
    if (!net_ref_is_live(ref)) return -1;
    const PeerSlot& slot = ref->context->peers[ref->slot];
    return dc == slot.dc[CHANNEL_FAST] ? CHANNEL_FAST : CHANNEL_RELIABLE;
}

void on_channel_open(int dc, void* user) {
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    bool failure_over = false;
    pthread_mutex_lock(&context->peer_lock);
    int32_t channel = live_channel_locked(ref, dc);
    if (channel >= 0) {
        PeerSlot* slot = &context->peers[ref->slot];
        slot->open[channel] = 1;
        if (slot->open[CHANNEL_RELIABLE] && slot->open[CHANNEL_FAST] && !slot->connected) {
            // A link the application never hears of could only hold its
            // slot: without its event it ends at once, and then silently,
            // for the application never saw it.
            if (net_queue_push(context, NET_EVENT_CONNECTED, ref->slot, ref->generation, 0, nullptr, 0)) {
                slot->connected = 1;
                failure_over = context->signaling_failing;
                context->signaling_failing = 0;
            } else {
                report_loss_locked(ref);
            }
        }
    }
    pthread_mutex_unlock(&context->peer_lock);
    if (failure_over) fprintf(stderr, "net: connected after signaling errors\n");
}

void on_channel_closed(int dc, void* user) {
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    pthread_mutex_lock(&context->peer_lock);
    if (live_channel_locked(ref, dc) >= 0) report_loss_locked(ref);
    pthread_mutex_unlock(&context->peer_lock);
}

void on_channel_message(int dc, const char* message, int size, void* user) {
    if (size < 0) return;  // game messages are binary only
    PeerRef* ref = as_ref(user);
    if (!ref) return;
    NetContext* context = ref->context;
    pthread_mutex_lock(&context->peer_lock);
    int32_t channel = live_channel_locked(ref, dc);
    if (channel >= 0) {
        PeerSlot* slot = &context->peers[ref->slot];
        if (slot->closed) {
            // Nothing behind the link's disconnect is ever handed out.
        } else if (slot->queued_messages >= LINK_QUEUED_MESSAGES ||
                   size > LINK_QUEUED_BYTES - slot->queued_bytes) {
            if (repeat_log_take(&context->flood_log, net_monotonic_ms())) {
                fprintf(stderr, "net: %s %d has %d messages (%d bytes) waiting to be polled; its link ends\n",
                        context->is_host ? "peer" : "link", ref->slot, slot->queued_messages,
                        slot->queued_bytes);
            }
            report_loss_locked(ref);
        } else if (net_queue_push(context, NET_EVENT_MESSAGE, ref->slot, ref->generation, channel,
                                  reinterpret_cast<const uint8_t*>(message), size)) {
            slot->queued_messages += 1;
            slot->queued_bytes += size;
        }
    }
    pthread_mutex_unlock(&context->peer_lock);
}
