// The server half of the link protocol: a WebSocket server with up to
// MAX_PEERS links, the answer side of the signaling, extra host candidates
// for public addresses, and a loopback self-test.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "net/host_internal.h"

std::atomic<int32_t> selftest_result{0};

constexpr uint32_t HOST_CANDIDATE_PRIORITY = 2130706431;  // host type, component 1
constexpr int CANDIDATE_LINE_SIZE = 160;
constexpr int SELFTEST_WAITS = 300;
constexpr long SELFTEST_WAIT_NS = 10L * 1000 * 1000;

// Room for "[", an IPv6 address, "]:" and a port, with the zero.
constexpr int ADDRESS_TEXT_SIZE = 64;
constexpr uint64_t NO_SWEEP_YET = UINT64_MAX;

static uint64_t host_monotonic_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint64_t (*net_host_clock_ms)() = host_monotonic_ms;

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

static bool host_slot_unconnected(const PeerSlot& slot) {
    return slot.in_use && !slot.connected && !slot.closed;
}

// Of the links that have not connected yet, the address holding the most
// gives up its oldest to a newcomer from any other address; a newcomer from
// that address itself is refused. So no single address can keep the others
// out by holding every slot with links it never finishes, however fast it
// opens new ones. Connected links are never taken and count for nobody:
// players behind one NAT share an address. A closing link is already on
// its way out and left to its disconnect event.
int32_t host_pick_room_locked(const NetContext* context, const uint8_t key[16]) {
    int32_t room = -1;
    int most = 0;
    int newcomer_holds = 0;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        const PeerSlot& slot = context->peers[i];
        if (!host_slot_unconnected(slot)) continue;
        int count = 0;
        int32_t oldest = i;
        for (int32_t j = 0; j < MAX_PEERS; ++j) {
            const PeerSlot& other = context->peers[j];
            if (!host_slot_unconnected(other) || memcmp(other.remote, slot.remote, 16) != 0) continue;
            count += 1;
            if (other.taken_ms < context->peers[oldest].taken_ms) oldest = j;
        }
        if (memcmp(slot.remote, key, 16) == 0) newcomer_holds = count;
        // Of addresses tied, the one whose oldest link waited longest.
        if (count > most ||
            (count == most && context->peers[oldest].taken_ms < context->peers[room].taken_ms)) {
            most = count;
            room = oldest;
        }
    }
    return room >= 0 && newcomer_holds < most ? room : -1;
}

// Ends every link that has not connected within its deadline, through the
// usual disconnect event. Runs on the main thread ahead of its polls, at
// most once per clock millisecond.
static void host_end_late_links(NetContext* context) {
    uint64_t now = net_host_clock_ms();
    if (now == host_last_sweep_ms) return;
    host_last_sweep_ms = now;
    pthread_mutex_lock(&context->peer_lock);
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        PeerSlot* slot = &context->peers[i];
        if (!host_slot_unconnected(*slot) || now - slot->taken_ms < HOST_CONNECT_DEADLINE_MS) continue;
        fprintf(stderr, "net: peer %d not connected %llu ms after its upgrade; its link ends\n", i,
                static_cast<unsigned long long>(now - slot->taken_ms));
        net_report_loss_locked(context, i);
    }
    pthread_mutex_unlock(&context->peer_lock);
}

bool net_host_start(const HostConfig* config) {
    NetContext* context = &net_host_context;
    net_initialise_once();
    context->is_host = 1;
    context->take_offer = host_take_offer;
    context->after_local_description = host_send_extra_candidates;
    context->ice_port = config->ice_port;
    host_last_sweep_ms = NO_SWEEP_YET;
    copy_cut(context->public_addresses, sizeof(context->public_addresses), config->public_addresses);

    // Generations carry over from an earlier run: its teardown raised them, so
    // events still queued from that run stay dead for the new links.
    pthread_mutex_lock(&context->peer_lock);
    for (PeerSlot& slot : context->peers) net_reset_slot(&slot);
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
    uint64_t now = net_host_clock_ms();

    pthread_mutex_lock(&context->peer_lock);
    int32_t free_slot = -1;
    for (int32_t i = 0; i < MAX_PEERS; ++i) {
        if (!context->peers[i].in_use) {
            free_slot = i;
            break;
        }
    }
    // With every slot taken, an unfinished link may have to make room. It
    // never reported connected, so there is nothing to tell the server
    // about it: it goes at once and the newcomer takes its slot, with the
    // generation raised so that anything of it still queued is dropped.
    LinkObjects displaced_link = {-1, -1, {-1, -1}, {}, nullptr};
    bool displaced = false;
    if (free_slot < 0) {
        free_slot = host_pick_room_locked(context, key);
        if (free_slot >= 0) {
            displaced_link = net_release_slot_locked(&context->peers[free_slot]);
            displaced = true;
        }
    }
    bool taken = false;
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
    }
    pthread_mutex_unlock(&context->peer_lock);
    if (displaced) {
        fprintf(stderr, "net: all %d slots taken; peer %d, not connected, makes room for %s\n", MAX_PEERS,
                free_slot, address);
        net_delete_link(displaced_link);
    }
    if (taken) return;
    if (free_slot < 0 && rtcSendMessage(ws, "full\n", -1) < 0) {
        fprintf(stderr, "net: \"full\" not sent to WebSocket %d\n", ws);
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
    if (rtcSetRemoteDescription(slot->pc, body, "offer") >= 0) slot->negotiated = 1;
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
