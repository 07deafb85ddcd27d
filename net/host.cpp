// The server half of the link protocol: a WebSocket server with up to
// MAX_PEERS links, the answer side of the signaling, extra host candidates
// for public addresses, and a loopback self-test.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "net/host_internal.h"
#include "net/repeat_log.h"

std::atomic<int32_t> selftest_result{0};

constexpr uint32_t HOST_CANDIDATE_PRIORITY = 2130706431;  // host type, component 1
constexpr int CANDIDATE_LINE_SIZE = 160;
constexpr int SELFTEST_WAITS = 300;
constexpr long SELFTEST_WAIT_NS = 10L * 1000 * 1000;

// Room for "[", an IPv6 address, "]:" and a port, with the zero.
constexpr int ADDRESS_TEXT_SIZE = 64;
constexpr uint64_t NO_SWEEP_YET = UINT64_MAX;

uint64_t (*net_host_clock_ms)() = net_monotonic_ms;

// The clock reading of the last deadline sweep (main thread only).
static uint64_t host_last_sweep_ms = NO_SWEEP_YET;

static void copy_cut(char* destination, size_t size, const char* source) {
    snprintf(destination, size, "%s", source ? source : "");
}

void net_host_address_key(const char* text, uint8_t key[16]) {
    memset(key, 0, 16);
    char host[ADDRESS_TEXT_SIZE];
    copy_cut(host, sizeof(host), text);
    if (host[0] == '[') {
        char* end = strchr(host, ']');
        if (!end) return;
        *end = '\0';
        in6_addr six;
        if (inet_pton(AF_INET6, host + 1, &six) != 1) return;
        // A subscriber gets a /64 at least (RFC 6177): the rest of the
        // address is the peer's own to vary, so it does not tell peers apart.
        memcpy(key, &six, IN6_IS_ADDR_V4MAPPED(&six) ? 16 : 8);
        return;
    }
    char* colon = strrchr(host, ':');
    if (colon) *colon = '\0';
    in_addr four;
    if (inet_pton(AF_INET, host, &four) != 1) return;
    key[10] = key[11] = 0xff;  // as IPv4 mapped into IPv6, so both forms agree
    memcpy(key + 12, &four, 4);
}

// How long ago `then` was at `now`; a time after `now` (a clock read by
// another thread a moment earlier) is no age at all rather than a wrapped one.
static uint64_t host_age_ms(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

static bool host_slot_unconnected(const PeerSlot& slot) {
    return slot.in_use && !slot.connected && !slot.closed;
}

// Room is made only for a newcomer that has shown more than the link it
// displaces: of the links that have not connected and have shown less than
// `shown`, the address holding the most unconnected links gives up its
// oldest. So a peer that never offers displaces nobody, one that only
// offers cannot displace a player already checking ICE, and a far-away
// player, who takes longest, is not the one thrown out for having waited.
// Connected links are never taken and count for nobody: players behind one
// NAT share an address. A closing link is already on its way out and left
// to its disconnect event.
int32_t host_pick_room_locked(const NetContext* context, uint8_t shown) {
    int32_t room = -1;
    int most = 0;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        const PeerSlot& slot = context->peers[i];
        if (!host_slot_unconnected(slot) || slot.shown >= shown) continue;
        int count = 0;
        for (int32_t j = 0; j < MAX_PEERS; ++j) {
            const PeerSlot& other = context->peers[j];
            if (host_slot_unconnected(other) && memcmp(other.remote, slot.remote, 16) == 0) count += 1;
        }
        if (count > most || (count == most && slot.taken_ms < context->peers[room].taken_ms)) {
            most = count;
            room = i;
        }
    }
    return room;
}

// With nothing that has shown less: an address that holds several
// unconnected links, and more than the newcomer's own, gives up its oldest,
// whatever it has shown, so that one party cannot keep every other out with
// links it finishes all but the last step of. An address holding one link
// is never made to give it up this way: a flood from rotating addresses
// cannot take a far-away player's only link, and the newcomer's own address
// can never be the one that gives way.
int32_t host_pick_crowded_locked(const NetContext* context, const uint8_t key[16]) {
    int newcomer_holds = 0;
    for (const PeerSlot& slot : context->peers) {
        if (host_slot_unconnected(slot) && memcmp(slot.remote, key, 16) == 0) newcomer_holds += 1;
    }
    int32_t room = -1;
    int most = newcomer_holds < 1 ? 1 : newcomer_holds;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        const PeerSlot& slot = context->peers[i];
        if (!host_slot_unconnected(slot)) continue;
        int count = 0;
        for (const PeerSlot& other : context->peers) {
            if (host_slot_unconnected(other) && memcmp(other.remote, slot.remote, 16) == 0) count += 1;
        }
        if (count > most || (room >= 0 && count == most && slot.taken_ms < context->peers[room].taken_ms)) {
            most = count;
            room = i;
        }
    }
    return room;
}

// ---- Newcomers held while every slot is taken --------------------------------

struct HostHeld {
    int32_t ws;  // -1: a free place
    PeerRef* ref;
    uint64_t since_ms;  // its upgrade, on net_host_clock_ms
    uint8_t remote[16];
    // Told "full" or its socket closed: deleted by the next sweep, which
    // runs on the main thread, outside any callback of the socket.
    uint8_t done;
    // Its offer, when no link had shown less than it: it waits for the next
    // slot that frees (a copy, owned here).
    char* offer;
};

constexpr HostHeld HOST_HELD_FREE = {-1, nullptr, 0, {}, 0, nullptr};

// Offers that wait for a slot to free: a newcomer that has offered ranks
// above every upgrade that comes after it, but a slot that a link which has
// shown more still holds only frees at that link's end or deadline. So many
// at once, each at most one signaling text long: 1 MiB.
constexpr int32_t HOST_OFFERS_WAITING = 64;

// Under the host peer_lock.
static HostHeld host_held[HOST_HELD_PLACES];

static RepeatLog host_room_log = {"an unconnected link makes room for a newcomer", 0, 0, 0};
static RepeatLog host_late_log = {"an unconnected link reaches its deadline", 0, 0, 0};
static RepeatLog host_refused_log = {"\"full\" not sent", 0, 0, 0};

// Without the lock, once a held newcomer is out of the table: its socket,
// its record and any offer it left.
static void host_delete_held(const HostHeld& held) {
    rtcDeleteWebSocket(held.ws);
    free(held.ref);
    free(held.offer);
}

static void host_clear_held() {
    for (HostHeld& held : host_held) held = HOST_HELD_FREE;
}

// Under peer_lock: tells a held newcomer "full" and leaves it to the sweep.
static void host_refuse_held_locked(HostHeld* held, uint64_t now) {
    if (held->done) return;
    held->done = 1;
    if (rtcSendMessage(held->ws, "full\n", -1) < 0 && repeat_log_take(&host_refused_log, now)) {
        fprintf(stderr, "net: \"full\" not sent to WebSocket %d\n", held->ws);
    }
}

// Under peer_lock: the held place of a record, or null when it is a slot's.
static HostHeld* host_held_of_locked(const PeerRef* ref) {
    int32_t place = ref->slot - MAX_PEERS;
    if (place < 0 || place >= HOST_HELD_PLACES) return nullptr;
    HostHeld* held = &host_held[place];
    return held->ref == ref ? held : nullptr;
}

// Under peer_lock: moves a held newcomer into the free slot `room` and
// applies its offer there.
static void host_seat_locked(NetContext* context, HostHeld* held, int32_t room, const char* offer) {
    PeerSlot* slot = &context->peers[room];
    net_reset_slot(slot);
    slot->in_use = 1;
    slot->ws = held->ws;
    slot->taken_ms = held->since_ms;
    memcpy(slot->remote, held->remote, sizeof(slot->remote));
    // The socket keeps its callbacks; its record moves to the slot.
    PeerRef* ref = held->ref;
    ref->slot = room;
    ref->generation = slot->generation;
    slot->refs[REF_WS] = ref;
    host_take_offer(context, ref, offer);
    free(held->offer);
    *held = HOST_HELD_FREE;
}

// Under peer_lock: each free slot goes to the held newcomer whose offer has
// waited longest.
static void host_seat_waiting_locked(NetContext* context) {
    for (int32_t room = 0; room < MAX_PEERS; ++room) {
        if (context->peers[room].in_use) continue;
        HostHeld* first = nullptr;
        for (HostHeld& held : host_held) {
            if (held.ws >= 0 && held.offer && !held.done && (!first || held.since_ms < first->since_ms)) {
                first = &held;
            }
        }
        if (!first) return;
        host_seat_locked(context, first, room, first->offer);
    }
}

static bool host_any_unconnected_locked(const NetContext* context) {
    for (const PeerSlot& slot : context->peers) {
        if (host_slot_unconnected(slot)) return true;
    }
    return false;
}

// A held newcomer's offer: it takes the slot of a link that has shown less;
// failing that it waits for a slot to free while an unconnected link may
// still give one up, or is told "full".
static bool host_take_held_offer(NetContext* context, PeerRef* ref, const char* body) {
    pthread_mutex_lock(&context->peer_lock);
    HostHeld* held = host_held_of_locked(ref);
    if (!held) {
        pthread_mutex_unlock(&context->peer_lock);
        return false;
    }
    uint64_t now = net_host_clock_ms();
    if (held->done || held->offer) {  // one offer per newcomer, as per link
        pthread_mutex_unlock(&context->peer_lock);
        return true;
    }
    int32_t room = host_pick_room_locked(context, SHOWN_OFFER);
    if (room < 0) room = host_pick_crowded_locked(context, held->remote);
    if (room < 0) {
        int32_t waiting = 0;
        for (const HostHeld& other : host_held) waiting += other.offer ? 1 : 0;
        size_t length = strlen(body);
        if (waiting < HOST_OFFERS_WAITING && length < SIGNALING_TEXT_SIZE &&
            host_any_unconnected_locked(context)) {
            held->offer = static_cast<char*>(malloc(length + 1));
            if (held->offer) memcpy(held->offer, body, length + 1);
        }
        if (!held->offer) host_refuse_held_locked(held, now);
        pthread_mutex_unlock(&context->peer_lock);
        return true;
    }
    // The displaced link never reported connected, so the server hears
    // nothing of it; the raised generation drops anything of it still
    // queued and fails its records' live test.
    LinkObjects displaced = net_release_slot_locked(&context->peers[room]);
    host_seat_locked(context, held, room, body);
    bool log = repeat_log_take(&host_room_log, now);
    pthread_mutex_unlock(&context->peer_lock);
    if (log)
        fprintf(stderr, "net: all %d slots taken; peer %d, not connected, makes room for an offer\n",
                MAX_PEERS, room);
    net_delete_link(displaced);
    return true;
}

static bool host_held_closed(NetContext* context, PeerRef* ref) {
    pthread_mutex_lock(&context->peer_lock);
    HostHeld* held = host_held_of_locked(ref);
    if (held) held->done = 1;
    pthread_mutex_unlock(&context->peer_lock);
    return held != nullptr;
}

// Under peer_lock: a place for a newcomer, the oldest held one that has not
// offered giving way when all are taken; *evicted is then the one to tell
// "full" and delete.
static HostHeld* host_hold_locked(HostHeld* evicted) {
    HostHeld* oldest = nullptr;
    for (HostHeld& held : host_held) {
        if (held.ws < 0) return &held;
        // One that has offered has shown more than any that has not.
        if (held.done || held.offer) continue;
        if (!oldest || held.since_ms < oldest->since_ms) oldest = &held;
    }
    if (!oldest) return nullptr;
    *evicted = *oldest;
    *oldest = HOST_HELD_FREE;
    return oldest;
}

// Ends every link that has not connected within its deadline (silently:
// the server never saw it), and every held newcomer that has not offered
// by then or is done. Runs on the main thread ahead of its polls, at most
// once per clock millisecond.
static void host_end_late_links(NetContext* context) {
    pthread_mutex_lock(&context->peer_lock);
    // Read under the lock, so that no slot can be taken after this reading
    // and before the sweep looks at it.
    uint64_t now = net_host_clock_ms();
    if (now == host_last_sweep_ms) {
        pthread_mutex_unlock(&context->peer_lock);
        return;
    }
    host_last_sweep_ms = now;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        PeerSlot* slot = &context->peers[i];
        if (!host_slot_unconnected(*slot) || host_age_ms(now, slot->taken_ms) < HOST_CONNECT_DEADLINE_MS) {
            continue;
        }
        if (repeat_log_take(&host_late_log, now)) {
            fprintf(stderr, "net: peer %d not connected %llu ms after its upgrade; its link ends\n", i,
                    static_cast<unsigned long long>(host_age_ms(now, slot->taken_ms)));
        }
        net_report_loss_locked(context, i);
    }
    host_seat_waiting_locked(context);
    HostHeld gone[HOST_HELD_PLACES];
    int32_t gone_count = 0;
    for (HostHeld& held : host_held) {
        if (held.ws < 0) continue;
        if (!held.done && host_age_ms(now, held.since_ms) < HOST_CONNECT_DEADLINE_MS) continue;
        host_refuse_held_locked(&held, now);
        gone[gone_count++] = held;
        held = HOST_HELD_FREE;
    }
    repeat_log_flush(&host_room_log, now);
    repeat_log_flush(&host_late_log, now);
    repeat_log_flush(&host_refused_log, now);
    uint64_t log_now = net_monotonic_ms();
    repeat_log_flush(&context->flood_log, log_now);
    repeat_log_flush(&context->signaling_error_log, log_now);
    pthread_mutex_unlock(&context->peer_lock);
    for (int32_t i = 0; i < gone_count; ++i) host_delete_held(gone[i]);
}

bool net_host_start(const HostConfig* config) {
    NetContext* context = &net_host_context;
    net_initialise_once();
    context->is_host = 1;
    context->take_offer = host_take_offer;
    context->after_local_description = host_send_extra_candidates;
    context->ice_port = config->ice_port;
    host_last_sweep_ms = NO_SWEEP_YET;
    context->take_held_offer = host_take_held_offer;
    context->held_closed = host_held_closed;
    copy_cut(context->public_addresses, sizeof(context->public_addresses), config->public_addresses);

    // Generations carry over from an earlier run: its teardown raised them, so
    // events still queued from that run stay dead for the new links.
    pthread_mutex_lock(&context->peer_lock);
    for (PeerSlot& slot : context->peers) net_reset_slot(&slot);
    host_clear_held();
    pthread_mutex_unlock(&context->peer_lock);

    memset(&context->pc_config, 0, sizeof(context->pc_config));
    context->pc_config.enableIceUdpMux = true;
    context->pc_config.portRangeBegin = config->ice_port;
    context->pc_config.portRangeEnd = config->ice_port;
    if (config->ice_server && config->ice_server[0] != '\0') {
        copy_cut(context->ice_server_url, sizeof(context->ice_server_url), config->ice_server);
        context->ice_servers[0] = context->ice_server_url;
        context->pc_config.iceServers = context->ice_servers;
        context->pc_config.iceServersCount = 1;
    }

    rtcWsServerConfiguration server_config = {};
    server_config.port = config->ws_port;
    context->ws_server = rtcCreateWebSocketServer(&server_config, host_on_client);
    return context->ws_server >= 0;
}

void host_on_client(int server, int ws, void* user) {
    (void)server;
    (void)user;
    NetContext* context = &net_host_context;
    char address[ADDRESS_TEXT_SIZE] = "";
    rtcGetWebSocketRemoteAddress(ws, address, sizeof(address));
    uint8_t key[16];
    net_host_address_key(address, key);

    pthread_mutex_lock(&context->peer_lock);
    uint64_t now = net_host_clock_ms();
    // A slot that has freed goes first to an offer waiting for one.
    host_seat_waiting_locked(context);
    int32_t free_slot = -1;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        if (!context->peers[i].in_use) {
            free_slot = i;
            break;
        }
    }
    bool taken = false;
    HostHeld evicted = HOST_HELD_FREE;
    if (free_slot >= 0) {
        PeerSlot* slot = &context->peers[free_slot];
        net_reset_slot(slot);
        slot->in_use = 1;
        slot->ws = ws;
        slot->taken_ms = now;
        memcpy(slot->remote, key, sizeof(slot->remote));
        // The socket is open already: it wants no open callback. Without its
        // record the link could never report its loss: it is refused.
        PeerRef live = {context, free_slot, slot->generation, nullptr, -1};
        taken = net_watch_signaling(&live, ws);
        if (!taken) net_reset_slot(slot);
    } else if (host_any_unconnected_locked(context)) {
        // Every slot is taken, but one may yet make room for an offer: the
        // newcomer waits for its own.
        HostHeld* held = host_hold_locked(&evicted);
        PeerRef* ref =
            held ? net_make_ref(context, MAX_PEERS + static_cast<int32_t>(held - host_held), 0, ws) : nullptr;
        if (ref) {
            *held = HostHeld{ws, ref, now, {}, 0, nullptr};
            memcpy(held->remote, key, sizeof(held->remote));
            net_watch_held_signaling(ref, ws);
            taken = true;
        }
    }
    // A held newcomer that gives way is told "full" like any other.
    if (evicted.ws >= 0) host_refuse_held_locked(&evicted, now);
    pthread_mutex_unlock(&context->peer_lock);
    if (evicted.ws >= 0) host_delete_held(evicted);
    if (taken) return;
    if (rtcSendMessage(ws, "full\n", -1) < 0) {
        pthread_mutex_lock(&context->peer_lock);
        bool log = repeat_log_take(&host_refused_log, now);
        pthread_mutex_unlock(&context->peer_lock);
        if (log) fprintf(stderr, "net: \"full\" not sent to WebSocket %d\n", ws);
    }
    rtcDeleteWebSocket(ws);
}

void host_take_offer(NetContext* context, PeerRef* ref, const char* body) {
    PeerSlot* slot = &context->peers[ref->slot];
    if (slot->pc >= 0) return;  // one peer connection per link; later offers change nothing
    const char* mid = strstr(body, "a=mid:");
    if (mid) {
        mid += strlen("a=mid:");
        size_t length = strcspn(mid, "\r\n");
        if (length > sizeof(slot->mid) - 1) length = sizeof(slot->mid) - 1;
        memcpy(slot->mid, mid, length);
        slot->mid[length] = '\0';
    }
    slot->pc = rtcCreatePeerConnection(&context->pc_config);
    net_watch_peer_connection(ref, slot->pc);
    if (rtcSetRemoteDescription(slot->pc, body, "offer") >= 0) {
        slot->negotiated = 1;
        if (slot->shown < SHOWN_OFFER) slot->shown = SHOWN_OFFER;
    }
}

void host_send_extra_candidates(NetContext* context, int32_t ws, const char* mid) {
    if (context->public_addresses[0] == '\0') return;
    char work[256];
    copy_cut(work, sizeof(work), context->public_addresses);
    const char* media_id = mid[0] != '\0' ? mid : "0";
    char line[CANDIDATE_LINE_SIZE];
    char* save = nullptr;
    int index = 0;
    for (char* address = strtok_r(work, ", ", &save); address; address = strtok_r(nullptr, ", ", &save)) {
        snprintf(line, sizeof(line), "a=candidate:9%d 1 UDP %u %s %u typ host", index,
                 HOST_CANDIDATE_PRIORITY - static_cast<uint32_t>(index), address,
                 static_cast<unsigned>(context->ice_port));
        snprintf(signaling_text, sizeof(signaling_text), "%s %s\n%s", "candidate", media_id, line);
        if (rtcSendMessage(ws, signaling_text, -1) < 0) {
            fprintf(stderr, "net: extra candidate %d not sent on WebSocket %d\n", index, ws);
        }
        index += 1;
    }
}

bool net_host_poll(NetEvent* event) {
    host_end_late_links(&net_host_context);
    return net_context_poll(&net_host_context, event);
}

bool net_host_send(int32_t peer, int32_t channel, const uint8_t* bytes, int32_t length) {
    if (peer < 0 || peer >= MAX_PEERS) return false;
    return net_context_send(&net_host_context, peer, channel, bytes, length);
}

void net_host_kick(int32_t peer) {
    if (peer < 0 || peer >= MAX_PEERS) return;
    NetContext* context = &net_host_context;
    pthread_mutex_lock(&context->peer_lock);
    if (context->peers[peer].in_use) net_report_loss_locked(context, peer);
    pthread_mutex_unlock(&context->peer_lock);
}

void net_host_stop() {
    NetContext* context = &net_host_context;
    if (context->ws_server >= 0) rtcDeleteWebSocketServer(context->ws_server);
    context->ws_server = -1;
    for (int32_t i = 0; i < MAX_PEERS; ++i) net_tear_down_slot(context, i);
    for (HostHeld& place : host_held) {
        pthread_mutex_lock(&context->peer_lock);
        HostHeld held = place;
        place = HOST_HELD_FREE;
        pthread_mutex_unlock(&context->peer_lock);
        if (held.ws < 0) continue;
        rtcDeleteWebSocket(held.ws);
        free(held.ref);
        free(held.offer);
    }
    rtcCleanup();
}

// ---- Loopback self-test ----------------------------------------------------

void selftest_on_open(int ws, void* user) {
    (void)user;
    if (rtcSendMessage(ws, "ping", -1) < 0) fprintf(stderr, "net: self-test ping not sent\n");
}

void selftest_on_message(int ws, const char* message, int size, void* user) {
    (void)ws;
    (void)user;
    if (net_text_is(message, size, "pong")) selftest_result.store(1);
}

void selftest_on_error(int ws, const char* error, void* user) {
    (void)ws;
    (void)error;
    (void)user;
    selftest_result.store(-1);
}

int32_t net_selftest(uint16_t port) {
    rtcInitLogger(RTC_LOG_NONE, nullptr);
    // Each run judges only its own socket.
    selftest_result.store(0);
    char url[64];
    snprintf(url, sizeof(url), "ws://127.0.0.1:%u/", static_cast<unsigned>(port));
    int ws = rtcCreateWebSocket(url);
    if (ws < 0) return 1;
    rtcSetOpenCallback(ws, selftest_on_open);
    rtcSetMessageCallback(ws, selftest_on_message);
    rtcSetErrorCallback(ws, selftest_on_error);
    const timespec wait = {0, SELFTEST_WAIT_NS};
    for (int i = 0; i < SELFTEST_WAITS && selftest_result.load() == 0; ++i) nanosleep(&wait, nullptr);
    int32_t result = selftest_result.load();
    rtcDeleteWebSocket(ws);
    return result == 1 ? 0 : 1;
}
