// Loss and teardown: our client and our server (every server connection on
// one shared UDP port) when the path between them goes dead, when one side
// deletes its connection, and over many connect/disconnect cycles, which
// must leave no descriptor and no library object behind. The *Long tests
// (up to a minute each: busy links losing 10 and 30 % of their datagrams,
// an idle one, outages of 2 s, paths cut for good) carry the "long" label,
// outside the TSan run. They are few and short, with margins load cannot
// eat; the statistics (loss rates over long spans, outages close to the
// silence limit, replays, lost nominations, many seeds) run on the
// simulated clock in dtls_liveness_test.cpp.
#include <rtc/rtc.h>

#include "pc_test_support.h"
#include "sctp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

const int kDefaultWaitMs = 20000;

namespace {

using Clock = std::chrono::steady_clock;

// A silent peer is reported 4 s after the last datagram it sent; the slack
// covers a loaded machine running the whole suite in parallel (the detection
// times themselves are measured by rtc_dead_peer_tool, not asserted here).
constexpr int kSilenceBoundMs = 15000;
// A remote delete announces itself (close_notify, SCTP abort): seconds.
constexpr int kRemoteDeleteBoundMs = 5000;

double seconds_since(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

// ---- A UDP relay whose paths can be cut --------------------------------------

// One client's path through the relay: the client talks to client_side, and
// server_side talks to the server's port. A cut path drops every datagram,
// both ways, as a client that vanished without a goodbye would; a lossy one
// drops loss_percent of them at random, each way.
struct RelayPath {
    int client_side = -1;
    int server_side = -1;
    uint16_t server_port = 0;
    sockaddr_in client{};
    bool client_known = false;
    std::atomic<bool> cut{false};
    std::atomic<unsigned> loss_percent{0};
    uint32_t random = 0x9e3779b9;  // the relay thread's own
    std::atomic<unsigned> forwarded{0};
    std::atomic<unsigned> dropped{0};
    // While set, the relay sends each side 30 forged DTLS records a second
    // from the address it knows its peer by.
    std::atomic<bool> forge{false};
    std::atomic<unsigned> forged{0};
    uint64_t forge_sequence = 1000;
};

// Every path on one thread; paths are added before start.
struct Relay {
    std::deque<RelayPath> paths;
    std::thread thread;
    std::atomic<bool> stop{false};

    RelayPath* add(uint16_t server_port) {
        paths.emplace_back();
        RelayPath* path = &paths.back();
        path->client_side = loopback_socket(SOCK_DGRAM);
        path->server_side = loopback_socket(SOCK_DGRAM);
        path->server_port = server_port;
        return path;
    }

    void start() {
        stop = false;
        thread = std::thread([this] { run(); });
    }

    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
        for (RelayPath& path : paths) {
            close(path.client_side);
            close(path.server_side);
        }
        paths.clear();
    }

    ~Relay() { finish(); }

    static void pass(RelayPath& path, int fd, const sockaddr_in& to, const char* data, size_t size) {
        path.random ^= path.random << 13;
        path.random ^= path.random >> 17;
        path.random ^= path.random << 5;
        if (path.cut || path.random % 100 < path.loss_percent) {
            path.dropped++;
            return;
        }
        path.forwarded++;
        sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // An application-data record of epoch 1, the first after the handshake,
    // with a fresh sequence number and a body of random bytes: its tag
    // cannot verify.
    static void forge_records(RelayPath& path) {
        uint8_t record[13 + 8 + 48 + 16];
        for (uint8_t& byte : record) {
            path.random ^= path.random << 13;
            path.random ^= path.random >> 17;
            path.random ^= path.random << 5;
            byte = static_cast<uint8_t>(path.random);
        }
        record[0] = 23;
        record[1] = 0xfe;
        record[2] = 0xfd;
        record[3] = 0;
        record[4] = 1;
        uint64_t sequence = path.forge_sequence++;
        for (int i = 0; i < 6; i++) record[5 + i] = static_cast<uint8_t>(sequence >> (8 * (5 - i)));
        record[11] = 0;
        record[12] = sizeof record - 13;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(path.server_port);
        sendto(path.server_side, record, sizeof record, 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server);
        if (path.client_known)
            sendto(path.client_side, record, sizeof record, 0,
                   reinterpret_cast<const sockaddr*>(&path.client), sizeof path.client);
        path.forged++;
    }

    void run() {
        Clock::time_point next_forgery = Clock::now();
        std::vector<pollfd> fds;
        for (RelayPath& path : paths) {
            fds.push_back({path.client_side, POLLIN, 0});
            fds.push_back({path.server_side, POLLIN, 0});
        }
        char buffer[65536];
        while (!stop) {
            poll(fds.data(), fds.size(), 10);
            bool forge_now = Clock::now() >= next_forgery;
            if (forge_now) next_forgery += std::chrono::milliseconds(33);
            for (RelayPath& path : paths) {
                if (forge_now && path.forge) forge_records(path);
                sockaddr_in from{};
                socklen_t size = sizeof from;
                ssize_t n;
                while ((n = recvfrom(path.client_side, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size)) > 0) {
                    path.client = from;
                    path.client_known = true;
                    sockaddr_in server{};
                    server.sin_family = AF_INET;
                    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    server.sin_port = htons(path.server_port);
                    pass(path, path.server_side, server, buffer, static_cast<size_t>(n));
                    size = sizeof from;
                }
                size = sizeof from;
                while ((n = recvfrom(path.server_side, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &size)) > 0) {
                    if (path.client_known)
                        pass(path, path.client_side, path.client, buffer, static_cast<size_t>(n));
                    size = sizeof from;
                }
            }
        }
    }
};

// ---- Our two sides -----------------------------------------------------------

struct Side;

struct Channel {
    Side* side = nullptr;
    int dc = -1;
    std::string label;
    bool echo = false;
    int opens = 0;
    int closes = 0;
    Clock::time_point closed_at{};
    std::vector<std::string> messages;
};

struct Side {
    int pc = -1;
    bool server = false;
    Side* remote = nullptr;
    rtcConfiguration config{};
    RelayPath* path = nullptr;  // set on both sides of a relayed link
    std::vector<int> states;
    Clock::time_point disconnected_at{};
    std::vector<Channel*> channels;
};

// Records live until the fixture's end, past rtcCleanup.
std::deque<Side> g_sides;
std::deque<Channel> g_channels;
// The highest id the tests have seen, to count the live objects below it.
std::atomic<int> g_max_id{0};

void note_id(int id) {
    int seen = g_max_id.load();
    while (id > seen && !g_max_id.compare_exchange_weak(seen, id)) {}
}

void on_open(int, void* ptr) {
    std::lock_guard<std::mutex> guard(g_lock);
    static_cast<Channel*>(ptr)->opens++;
    g_changed.notify_all();
}

void on_closed(int, void* ptr) {
    auto* channel = static_cast<Channel*>(ptr);
    std::lock_guard<std::mutex> guard(g_lock);
    if (channel->closes++ == 0) channel->closed_at = Clock::now();
    g_changed.notify_all();
}

void on_message(int dc, const char* message, int size, void* ptr) {
    auto* channel = static_cast<Channel*>(ptr);
    size_t length = size < 0 ? static_cast<size_t>(-size - 1) : static_cast<size_t>(size);
    bool echo;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        channel->messages.emplace_back(message, length);
        echo = channel->echo;
        g_changed.notify_all();
    }
    // The peer may be going away already: a refused echo is no fault here.
    if (echo) rtcSendMessage(dc, message, size);
}

Channel* record_channel(Side* side, int dc, const char* label) {
    note_id(dc);
    Channel* channel =
        add_channel_record(g_channels, side, dc, label, [&](Channel* c) { side->channels.push_back(c); });
    rtcSetUserPointer(dc, channel);
    EXPECT_EQ(rtcSetOpenCallback(dc, on_open), 0);
    EXPECT_EQ(rtcSetMessageCallback(dc, on_message), 0);
    EXPECT_EQ(rtcSetClosedCallback(dc, on_closed), 0);
    return channel;
}

void on_data_channel(int, int dc, void* ptr) {
    char label[32] = {};
    EXPECT_GT(rtcGetDataChannelLabel(dc, label, sizeof label), 0);
    record_channel(static_cast<Side*>(ptr), dc, label);
}

void on_state(int, rtcState state, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    std::lock_guard<std::mutex> guard(g_lock);
    if (state == RTC_DISCONNECTED && !side->states.empty() && side->states.back() != RTC_DISCONNECTED)
        side->disconnected_at = Clock::now();
    side->states.push_back(state);
    g_changed.notify_all();
}

void on_description(int, const char* sdp, const char* type, void* ptr);
void on_candidate(int, const char* candidate, const char* mid, void* ptr);

int make_pc(Side* side) {
    int pc = rtcCreatePeerConnection(&side->config);
    if (pc < 0) return pc;
    note_id(pc);
    rtcSetUserPointer(pc, side);
    EXPECT_EQ(rtcSetLocalDescriptionCallback(pc, on_description), 0);
    EXPECT_EQ(rtcSetLocalCandidateCallback(pc, on_candidate), 0);
    EXPECT_EQ(rtcSetStateChangeCallback(pc, on_state), 0);
    EXPECT_EQ(rtcSetDataChannelCallback(pc, on_data_channel), 0);
    std::lock_guard<std::mutex> guard(g_lock);
    side->pc = pc;
    return pc;
}

// Like a signaling server: the server's connection is made when the offer
// arrives.
void on_description(int, const char* sdp, const char* type, void* ptr) {
    Side* remote = static_cast<Side*>(ptr)->remote;
    if (remote->pc < 0) {
        ASSERT_GT(make_pc(remote), 0);
    }
    EXPECT_EQ(rtcSetRemoteDescription(remote->pc, sdp, type), 0);
}

// Loopback candidates only. On a relayed link the client keeps its own (the
// server learns the relay's address from the checks it forwards) and the
// server's name the relay's client-facing port instead of its own.
void on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    const char* loopback = strstr(candidate, " 127.0.0.1 ");
    if (!loopback) return;
    std::string line = candidate;
    if (side->path) {
        if (!side->server) return;
        size_t at = static_cast<size_t>(loopback - candidate) + 11;
        size_t end = line.find(' ', at);
        EXPECT_EQ(line.substr(at, end - at), std::to_string(side->path->server_port))
            << "not the shared port";
        line.replace(at, end - at, std::to_string(bound_port(side->path->client_side)));
    }
    // The remote may be deleted already at the end of a cycle.
    rtcAddRemoteCandidate(side->remote->pc, line.c_str(), mid);
}

// A client with the game's two channels, and the server that answers it.
struct Link {
    Side* client;
    Side* server;
    Channel* reliable;
    Channel* fast;
};

bool has_state(const Side* side, int state) {
    for (int s : side->states)
        if (s == state) return true;
    return false;
}

// A channel whose connection is already deleted went with it: deleting it
// again is an error (RTC_ERR_INVALID), never a crash or a double free.
void delete_channels(const Side* side, int expected = RTC_ERR_SUCCESS) {
    std::vector<int> ids;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Channel* channel : side->channels) ids.push_back(channel->dc);
    }
    for (int dc : ids) EXPECT_EQ(rtcDeleteDataChannel(dc), expected) << dc;
}

// Objects the library holds now (deleted ones whose teardown has not yet
// finished included), among the ids the tests have seen.
int live_objects() {
    std::lock_guard<std::mutex> guard(rtc_lock);
    int count = 0;
    // A margin above the highest id seen covers objects made since.
    for (int id = 1; id <= g_max_id.load() + 64; id++)
        if (registry_find(id)) count++;
    return count;
}

class PcFault : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(getenv("PC_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_WARNING, nullptr); }

    void TearDown() override {
        rtcCleanup();
        relay.finish();
        clear_records(g_sides, g_channels);
    }

    Side* make_side(bool server) { return add_side_record(g_sides, server); }

    // A client whose server shares port with every other server; through
    // path when one is given.
    Link start_link(uint16_t port, RelayPath* path = nullptr) {
        Link link{make_side(false), make_side(true), nullptr, nullptr};
        link.client->remote = link.server;
        link.server->remote = link.client;
        link.server->config = shared_port_config(port);
        link.client->path = path;
        link.server->path = path;
        EXPECT_GT(make_pc(link.client), 0);
        int reliable = rtcCreateDataChannel(link.client->pc, "reliable");
        EXPECT_GT(reliable, 0);
        int fast = create_fast_channel(link.client->pc);
        EXPECT_GT(fast, 0);
        link.reliable = record_channel(link.client, reliable, "reliable");
        link.fast = record_channel(link.client, fast, "fast");
        return link;
    }

    static bool all_open(const Side* side) {
        if (side->channels.size() != 2) return false;
        for (const Channel* channel : side->channels)
            if (channel->opens != 1) return false;
        return true;
    }

    static bool all_closed(const Side* side) {
        for (const Channel* channel : side->channels)
            if (channel->closes != 1) return false;
        return !side->channels.empty();
    }

    bool wait_open(const Link& link) {
        return wait_for([&] { return all_open(link.client) && all_open(link.server); });
    }

    // The client sends message on reliable and the server's echo comes back.
    static void expect_echo(const Link& link, const std::string& message, int timeout_ms = kDefaultWaitMs) {
        size_t before;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            before = link.reliable->messages.size();
        }
        ASSERT_EQ(rtcSendMessage(link.reliable->dc, message.c_str(), -1), 0);
        ASSERT_TRUE(wait_for([&] { return link.reliable->messages.size() > before; }, timeout_ms))
            << "no echo of " << message;
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(link.reliable->messages[before], message);
    }

    // A link through a new path of the relay, open and echoing "before".
    void open_relayed_link(RelayPath** path, Link* link) {
        uint16_t port = free_port_shared_ice();
        *path = relay.add(port);
        relay.start();
        *link = start_link(port, *path);
        ASSERT_TRUE(wait_open(*link));
        ASSERT_NO_FATAL_FAILURE(expect_echo(*link, "before"));
    }

    Relay relay;
};

// ---- Blackhole ---------------------------------------------------------------

TEST_F(PcFault, ABlackholedPathIsReportedDisconnectedOnBothSidesAndClosesTheirChannels) {
    RelayPath* path = nullptr;
    Link link{};
    ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
    ASSERT_GT(path->forwarded.load(), 0u) << "the link does not use the relay";

    // Nothing gets through any more: each side hears nothing from the other
    // and reports it disconnected, whatever it still had in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    path->cut = true;
    Clock::time_point cut_at = Clock::now();
    ASSERT_EQ(rtcSendMessage(link.reliable->dc, "lost", -1), 0);
    ASSERT_TRUE(wait_for(
        [&] {
            return has_state(link.client, RTC_DISCONNECTED) && has_state(link.server, RTC_DISCONNECTED) &&
                   all_closed(link.client) && all_closed(link.server);
        },
        kSilenceBoundMs))
        << "client disconnected: " << has_state(link.client, RTC_DISCONNECTED)
        << ", server disconnected: " << has_state(link.server, RTC_DISCONNECTED)
        << ", client channels closed: " << all_closed(link.client)
        << ", server channels closed: " << all_closed(link.server);
    EXPECT_GT(path->dropped.load(), 0u);

    std::lock_guard<std::mutex> guard(g_lock);
    for (const Side* side : {link.client, link.server}) {
        // Connected before the cut and nothing but disconnected after it:
        // no failure, no close, no second report.
        ASSERT_GE(side->states.size(), 3u);
        EXPECT_EQ(side->states[side->states.size() - 2], RTC_CONNECTED);
        EXPECT_EQ(side->states.back(), RTC_DISCONNECTED);
        EXPECT_GE(side->disconnected_at, cut_at);
        for (const Channel* channel : side->channels) {
            EXPECT_FALSE(rtcIsOpen(channel->dc)) << channel->label;
            EXPECT_GE(channel->closed_at, cut_at) << channel->label;
        }
    }
    EXPECT_EQ(rtcSendMessage(link.reliable->dc, "after", -1), RTC_ERR_FAILURE);
    printf("blackhole: client disconnected after %.1f s, server after %.1f s\n",
           seconds_since(cut_at, link.client->disconnected_at),
           seconds_since(cut_at, link.server->disconnected_at));
}

// A path cut while someone sends each side 30 DTLS records a second from
// the address its peer had, records that fail DTLS's integrity check: they
// keep neither side alive, and both report the link disconnected as they
// would without them.
TEST_F(PcFault, ForgedRecordsFromThePeersAddressDoNotKeepACutLinkAlive) {
    RelayPath* path = nullptr;
    Link link{};
    ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    path->cut = true;
    path->forge = true;
    Clock::time_point cut_at = Clock::now();
    ASSERT_TRUE(wait_for(
        [&] { return has_state(link.client, RTC_DISCONNECTED) && has_state(link.server, RTC_DISCONNECTED); },
        kSilenceBoundMs))
        << "client disconnected: " << has_state(link.client, RTC_DISCONNECTED)
        << ", server disconnected: " << has_state(link.server, RTC_DISCONNECTED);
    unsigned forged = path->forged.load();
    path->forge = false;
    double client_after = 0;
    double server_after = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        client_after = seconds_since(cut_at, link.client->disconnected_at);
        server_after = seconds_since(cut_at, link.server->disconnected_at);
    }
    // Three seconds of forgeries at least, before either report.
    EXPECT_GT(forged, 90u);
    printf("forged records at 30 a second (%u each way): client disconnected after %.1f s, server after %.1f "
           "s\n",
           forged, client_after, server_after);
}

// ---- A remote delete -----------------------------------------------------------

TEST_F(PcFault, ARemoteDeleteClosesOurChannelsAndReportsDisconnected) {
    struct Case {
        const char* deleter;
        bool client_deletes;
    };
    const Case cases[] = {{"client", true}, {"server", false}};
    uint16_t port = free_port_shared_ice();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deleter);
        Link link = start_link(port);
        ASSERT_TRUE(wait_open(link));
        ASSERT_NO_FATAL_FAILURE(expect_echo(link, "before"));
        Side* deleter = c.client_deletes ? link.client : link.server;
        Side* survivor = c.client_deletes ? link.server : link.client;
        Clock::time_point deleted_at = Clock::now();
        ASSERT_EQ(rtcDeletePeerConnection(deleter->pc), 0);
        ASSERT_TRUE(wait_for([&] { return all_closed(survivor) && has_state(survivor, RTC_DISCONNECTED); },
                             kRemoteDeleteBoundMs))
            << "channels closed: " << all_closed(survivor)
            << ", disconnected: " << has_state(survivor, RTC_DISCONNECTED);
        std::lock_guard<std::mutex> guard(g_lock);
        double latest_close = 0;
        for (const Channel* channel : survivor->channels) {
            EXPECT_FALSE(rtcIsOpen(channel->dc)) << channel->label;
            EXPECT_EQ(rtcSendMessage(channel->dc, "x", 1), RTC_ERR_FAILURE) << channel->label;
            EXPECT_GE(channel->closed_at, deleted_at) << channel->label;
            latest_close = std::max(latest_close, seconds_since(deleted_at, channel->closed_at));
        }
        EXPECT_EQ(survivor->states.back(), RTC_DISCONNECTED);
        for (const Channel* channel : deleter->channels)
            EXPECT_FALSE(rtcIsOpen(channel->dc)) << channel->label;
        printf("%s deleted: channels closed after %.3f s, disconnected after %.3f s\n", c.deleter,
               latest_close, seconds_since(deleted_at, survivor->disconnected_at));
    }
}

// A channel the remote closed no longer sits on its connection, but it
// stays an object until deleted; deleting its connection deletes it too,
// as it does every open channel, and the ids the application still holds
// then only give errors.
TEST_F(PcFault, DeletingAConnectionDeletesItsChannelsClosedOrOpen) {
    Link link = start_link(free_udp_port());
    ASSERT_TRUE(wait_open(link));
    ASSERT_NO_FATAL_FAILURE(expect_echo(link, "before"));
    delete_channels(link.client);
    ASSERT_TRUE(wait_for([&] { return all_closed(link.server); }));
    ASSERT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
    // The connection's record is freed on the library's thread once the
    // delete has been handled: the late calls must not reach it either.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Channel* channel : link.server->channels) {
            EXPECT_FALSE(rtcIsOpen(channel->dc)) << channel->label;
            EXPECT_EQ(rtcSendMessage(channel->dc, "x", 1), RTC_ERR_INVALID) << channel->label;
            char label[16];
            EXPECT_EQ(rtcGetDataChannelLabel(channel->dc, label, sizeof label), RTC_ERR_INVALID)
                << channel->label;
        }
    }
    delete_channels(link.server, RTC_ERR_INVALID);

    // The client's connection, with open channels of its own and of the
    // remote's, none of them deleted first.
    Link second = start_link(free_udp_port());
    ASSERT_TRUE(wait_open(second));
    ASSERT_NO_FATAL_FAILURE(expect_echo(second, "second"));
    ASSERT_EQ(rtcDeletePeerConnection(second.server->pc), 0);
    ASSERT_EQ(rtcDeletePeerConnection(second.client->pc), 0);
    delete_channels(second.server, RTC_ERR_INVALID);
    delete_channels(second.client, RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (live_objects() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(live_objects(), 0);
}

// ---- Connect/disconnect cycles ---------------------------------------------------

// How a cycle's link is taken down: the order in which each side deletes
// its connection and its channels (which go with their connection when it
// is deleted first).
enum class Teardown { ClientFirstConnectionsFirst, ServerFirstChannelsFirst, Interleaved };

void tear_down(const Link& link, Teardown how) {
    switch (how) {
    case Teardown::ClientFirstConnectionsFirst:
        EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
        delete_channels(link.client, RTC_ERR_INVALID);
        EXPECT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
        delete_channels(link.server, RTC_ERR_INVALID);
        break;
    case Teardown::ServerFirstChannelsFirst:
        delete_channels(link.server);
        EXPECT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
        delete_channels(link.client);
        EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
        break;
    case Teardown::Interleaved:
        delete_channels(link.client);
        EXPECT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
        EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
        delete_channels(link.server, RTC_ERR_INVALID);
        break;
    }
}

struct Footprint {
    int fds;
    int objects;
    size_t associations;
    bool operator==(const Footprint& other) const {
        return fds == other.fds && objects == other.objects && associations == other.associations;
    }
};

Footprint footprint() { return {count_open_fds(), live_objects(), sctp_live_associations()}; }

std::string describe(const Footprint& f) {
    return std::to_string(f.fds) + " descriptors, " + std::to_string(f.objects) + " objects, " +
           std::to_string(f.associations) + " associations";
}

// Teardown finishes on the library's thread: waits for the footprint to
// come back to baseline, and gives the last one seen.
Footprint settle_to(const Footprint& baseline, int timeout_ms = 10000) {
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Footprint now = footprint();
    while (!(now == baseline) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = footprint();
    }
    return now;
}

// The footprint once it has stayed the same for half a second (or after
// ten seconds).
Footprint settle() {
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    Footprint last = footprint();
    Clock::time_point since = Clock::now();
    while (Clock::now() < deadline && Clock::now() - since < std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Footprint now = footprint();
        if (!(now == last)) {
            last = now;
            since = Clock::now();
        }
    }
    return last;
}

TEST_F(PcFault, TwoHundredConnectDisconnectCyclesOnOneServerPortLeaveNothingBehind) {
    int fds_before_library = count_open_fds();
    uint16_t port = free_udp_port();
    // The first cycle starts what lives as long as the library (its thread,
    // its certificate); the baseline is taken once it is over.
    {
        Link warm = start_link(port);
        ASSERT_TRUE(wait_open(warm));
        ASSERT_NO_FATAL_FAILURE(expect_echo(warm, "warm-up"));
        tear_down(warm, Teardown::ClientFirstConnectionsFirst);
    }
    Footprint baseline = settle();
    ASSERT_EQ(baseline.objects, 0) << "objects left after the warm-up cycle";
    ASSERT_EQ(baseline.associations, 0u) << "associations left after the warm-up cycle";

    const Teardown ways[] = {Teardown::ClientFirstConnectionsFirst, Teardown::ServerFirstChannelsFirst,
                             Teardown::Interleaved};
    const int cycles = 200;
    const int batch = 10;  // links up at the same time
    int cycle = 0;
    while (cycle < cycles) {
        std::vector<Link> links;
        for (int i = 0; i < batch; i++) links.push_back(start_link(port));
        for (size_t i = 0; i < links.size(); i++) {
            ASSERT_TRUE(wait_open(links[i])) << "cycle " << cycle + static_cast<int>(i);
            ASSERT_NO_FATAL_FAILURE(
                expect_echo(links[i], "cycle " + std::to_string(cycle + static_cast<int>(i))));
        }
        Footprint busy = footprint();
        EXPECT_GT(busy.objects, baseline.objects) << "the live-object count does not see the links";
        EXPECT_GT(busy.associations, baseline.associations);
        for (size_t i = 0; i < links.size(); i++)
            tear_down(links[i], ways[(cycle + static_cast<int>(i)) % 3]);
        cycle += batch;
        Footprint after = settle_to(baseline);
        ASSERT_TRUE(after == baseline)
            << "after " << cycle << " cycles: " << describe(after) << ", at the start " << describe(baseline);
    }
    // Stopping the library gives back what it started with the first cycle.
    rtcCleanup();
    Footprint stopped = settle();
    EXPECT_EQ(stopped.fds, fds_before_library) << "descriptors left once the library stopped";
    printf(
        "%d cycles: back to %s after each batch of %d; %d descriptors before the library started and after "
        "it stopped\n",
        cycles, describe(baseline).c_str(), batch, stopped.fds);
}

// ---- Clients that vanish ---------------------------------------------------------

TEST_F(PcFault, VanishedClientsAreReportedDisconnectedWhileTheOthersCarryOn) {
    const int clients = 8;
    const int vanishing = 3;  // the first ones
    uint16_t port = free_port_shared_ice();
    std::vector<RelayPath*> paths;
    for (int i = 0; i < clients; i++) paths.push_back(relay.add(port));
    relay.start();
    std::vector<Link> links;
    for (int i = 0; i < clients; i++) links.push_back(start_link(port, paths[i]));
    for (int i = 0; i < clients; i++) {
        ASSERT_TRUE(wait_open(links[i])) << "client " << i;
        ASSERT_NO_FATAL_FAILURE(expect_echo(links[i], "hello " + std::to_string(i)));
    }

    // The last echoes are acknowledged before the cut: the server has
    // nothing outstanding towards the vanished clients; only their silence
    // tells.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < vanishing; i++) paths[i]->cut = true;
    Clock::time_point cut_at = Clock::now();
    auto vanished_reported = [&] {
        for (int i = 0; i < vanishing; i++)
            for (const Side* side : {links[i].server, links[i].client})
                if (!has_state(side, RTC_DISCONNECTED) || !all_closed(side)) return false;
        return true;
    };
    // The others keep talking, once a second, until every vanished client
    // has been reported.
    int round = 0;
    while (!wait_for(vanished_reported, 1000)) {
        ASSERT_LT(seconds_since(cut_at, Clock::now()) * 1000, kSilenceBoundMs)
            << "vanished clients not reported";
        for (int i = vanishing; i < clients; i++)
            ASSERT_NO_FATAL_FAILURE(
                expect_echo(links[i], "round " + std::to_string(round) + " client " + std::to_string(i)));
        round++;
    }
    for (int i = vanishing; i < clients; i++)
        ASSERT_NO_FATAL_FAILURE(expect_echo(links[i], "after client " + std::to_string(i)));

    // The server lets the vanished ones go, and new clients take their
    // places on the same port.
    for (int i = 0; i < vanishing; i++) {
        delete_channels(links[i].server);
        EXPECT_EQ(rtcDeletePeerConnection(links[i].server->pc), 0);
    }
    for (int i = 0; i < vanishing; i++) {
        Link again = start_link(port);
        ASSERT_TRUE(wait_open(again)) << "new client " << i;
        ASSERT_NO_FATAL_FAILURE(expect_echo(again, "new client " + std::to_string(i)));
    }

    std::lock_guard<std::mutex> guard(g_lock);
    double latest = 0;
    for (int i = 0; i < vanishing; i++) {
        EXPECT_EQ(links[i].server->states.back(), RTC_DISCONNECTED) << "client " << i;
        EXPECT_GE(links[i].server->disconnected_at, cut_at) << "client " << i;
        latest = std::max(latest, seconds_since(cut_at, links[i].server->disconnected_at));
    }
    for (int i = vanishing; i < clients; i++) {
        for (const Side* side : {links[i].client, links[i].server}) {
            EXPECT_EQ(side->states.back(), RTC_CONNECTED) << "client " << i;
            EXPECT_FALSE(has_state(side, RTC_DISCONNECTED)) << "client " << i;
            for (const Channel* channel : side->channels) EXPECT_EQ(channel->closes, 0) << "client " << i;
        }
        EXPECT_EQ(paths[i]->dropped.load(), 0u);
    }
    EXPECT_GT(round, 0);
    printf("%d of %d clients vanished: the server reported the last after %.1f s; %d rounds of echoes "
           "meanwhile\n",
           vanishing, clients, latest, round);
}

// ---- No false alarms (label "long") ------------------------------------------

class PcFaultLong : public PcFault {
protected:
    static constexpr int kRunSeconds = 60;

    // Neither side of the link has reported anything but connected.
    static void expect_still_connected(const Link& link) {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Side* side : {link.client, link.server}) {
            EXPECT_EQ(side->states.back(), RTC_CONNECTED) << (side->server ? "server" : "client");
            EXPECT_FALSE(has_state(side, RTC_DISCONNECTED)) << (side->server ? "server" : "client");
            for (const Channel* channel : side->channels) EXPECT_EQ(channel->closes, 0) << channel->label;
        }
    }
};

// The game's traffic: 30 messages a second on "fast" from the client, each
// echoed by the server, so 30 a second each way. False as soon as a send is
// refused (the link is gone).
bool send_input(const Link& link, int* sent) {
    static const std::string input(30, 'i');
    if (rtcSendMessage(link.fast->dc, input.data(), static_cast<int>(input.size())) != 0) return false;
    (*sent)++;
    return true;
}

// Keeps the game's traffic going on link until `until`; false if the link
// went away on the way.
bool traffic_until(const Link& link, Clock::time_point until, int* sent) {
    Clock::time_point next = Clock::now();
    while (Clock::now() < until) {
        if (!send_input(link, sent)) return false;
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
    return true;
}

size_t fast_echoes(const Link& link) {
    std::lock_guard<std::mutex> guard(g_lock);
    return link.fast->messages.size();
}

std::string min_median_max(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    snprintf(text, sizeof text, "min %.2f s, median %.2f s, max %.2f s", values.front(), median,
             values.back());
    return text;
}

struct LossCase {
    const char* name;
    unsigned loss_percent;
    int seconds;
};

void PrintTo(const LossCase& c, std::ostream* out) { *out << c.name; }

class PcFaultLossyLong : public PcFaultLong, public ::testing::WithParamInterface<LossCase> {};

// The game's traffic through a relay that loses loss_percent of the
// datagrams each way at random: the link never drops, however long the
// loss runs.
TEST_P(PcFaultLossyLong, ABusyLinkStaysConnected) {
    const LossCase& c = GetParam();
    RelayPath* path = nullptr;
    Link link{};
    ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
    path->loss_percent = c.loss_percent;
    auto start = Clock::now();
    int sent = 0;
    // The application's send fails only once the link is gone.
    ASSERT_TRUE(traffic_until(link, start + std::chrono::seconds(c.seconds), &sent))
        << "after " << seconds_since(start, Clock::now()) << " s";
    ASSERT_NO_FATAL_FAILURE(expect_still_connected(link));
    path->loss_percent = 0;
    ASSERT_NO_FATAL_FAILURE(expect_echo(link, "after"));
    std::lock_guard<std::mutex> guard(g_lock);
    size_t echoed = link.fast->messages.size();
    // An echo needs its message and itself through: (1 - loss)^2 of them.
    double through = (100.0 - c.loss_percent) * (100.0 - c.loss_percent) / 10000.0;
    EXPECT_GT(path->dropped.load(), static_cast<unsigned>(sent * c.loss_percent / 200))
        << "the relay lost too little";
    EXPECT_LT(echoed, static_cast<size_t>(sent)) << "some echoes must have been lost";
    EXPECT_GT(echoed, static_cast<size_t>(sent * through / 2));
    printf("%u %% loss for %d s: %d sent, %zu echoed, %u datagrams dropped\n", c.loss_percent, c.seconds,
           sent, echoed, path->dropped.load());
}

const LossCase LOSS_CASES[] = {
    {"ten_percent_for_a_minute", 10, 60},
    {"thirty_percent_for_half_a_minute", 30, 30},
};

INSTANTIATE_TEST_SUITE_P(Loss, PcFaultLossyLong, ::testing::ValuesIn(LOSS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Five full outages of 2 s, 2 s apart, with the game's traffic going on
// throughout: the same link carries on after each one (neither side reports
// anything but connected) and the echoes resume on it, although SCTP's
// backed-off retransmissions may keep the data quiet for a while after the
// path is back. 2 s leave the silence rule's 4 s a margin no load eats;
// outages of 3.5 s run on the simulated clock.
TEST_F(PcFaultLong, TheSameLinkCarriesOnAfterFiveOutagesOfTwoSeconds) {
    RelayPath* path = nullptr;
    Link link{};
    ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
    int client_pc = link.client->pc;
    int server_pc = link.server->pc;
    int sent = 0;
    std::vector<double> resumed;
    for (int outage = 0; outage < 5; outage++) {
        SCOPED_TRACE(outage);
        ASSERT_TRUE(traffic_until(link, Clock::now() + std::chrono::seconds(2), &sent));
        path->cut = true;
        ASSERT_TRUE(traffic_until(link, Clock::now() + std::chrono::seconds(2), &sent));
        path->cut = false;
        Clock::time_point back = Clock::now();
        size_t echoes_at_return = fast_echoes(link);
        // Echoes come back on the same link within the bound a loaded
        // machine needs (SCTP may wait out a retransmission timer of 3 s).
        while (fast_echoes(link) == echoes_at_return) {
            ASSERT_LT(seconds_since(back, Clock::now()) * 1000, kSilenceBoundMs)
                << "no echo after the outage";
            ASSERT_TRUE(traffic_until(link, Clock::now() + std::chrono::milliseconds(33), &sent))
                << "the link went away after the outage";
        }
        resumed.push_back(seconds_since(back, Clock::now()));
        ASSERT_NO_FATAL_FAILURE(expect_still_connected(link));
    }
    EXPECT_EQ(link.client->pc, client_pc);
    EXPECT_EQ(link.server->pc, server_pc);
    ASSERT_NO_FATAL_FAILURE(expect_echo(link, "after the outages"));
    printf("5 outages of 2 s: the link carried on each time; echoes resumed after %s\n",
           min_median_max(resumed).c_str());
}

// A path cut for good while the game's traffic goes on, five times: both
// sides report the link disconnected about 4 s after the cut.
TEST_F(PcFaultLong, APathCutForGoodIsReportedOnBothSides) {
    std::vector<double> client_times, server_times;
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        RelayPath* path = nullptr;
        Link link{};
        ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
        int sent = 0;
        ASSERT_TRUE(traffic_until(link, Clock::now() + std::chrono::seconds(1), &sent));
        path->cut = true;
        Clock::time_point cut_at = Clock::now();
        auto both_reported = [&] {
            return has_state(link.client, RTC_DISCONNECTED) && has_state(link.server, RTC_DISCONNECTED);
        };
        while (!wait_for(both_reported, 0)) {
            ASSERT_LT(seconds_since(cut_at, Clock::now()) * 1000, kSilenceBoundMs) << "not reported";
            send_input(link, &sent);
            wait_for(both_reported, 33);
        }
        {
            std::lock_guard<std::mutex> guard(g_lock);
            client_times.push_back(seconds_since(cut_at, link.client->disconnected_at));
            server_times.push_back(seconds_since(cut_at, link.server->disconnected_at));
        }
        EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
        EXPECT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
        relay.finish();
    }
    printf("a path cut for good: our client reported it after %s; our server after %s\n",
           min_median_max(client_times).c_str(), min_median_max(server_times).c_str());
}

// No application message at all for a minute: only the library's own
// checks keep the link, and afterwards it still carries messages.
TEST_F(PcFaultLong, AnIdleLinkStaysConnectedForAMinute) {
    RelayPath* path = nullptr;
    Link link{};
    ASSERT_NO_FATAL_FAILURE(open_relayed_link(&path, &link));
    unsigned forwarded_before = path->forwarded.load();
    std::this_thread::sleep_for(std::chrono::seconds(kRunSeconds));
    ASSERT_NO_FATAL_FAILURE(expect_still_connected(link));
    EXPECT_GT(path->forwarded.load(), forwarded_before) << "the link's own checks went through";
    ASSERT_NO_FATAL_FAILURE(expect_echo(link, "after"));
}

}  // namespace
