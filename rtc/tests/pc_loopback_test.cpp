// Our peer connections against each other through the public API only, on
// 127.0.0.1: a client that offers and a server that answers, with the
// signaling passed by hand between their callbacks the way the game's
// networking layer passes it over its WebSocket.
#include <rtc/rtc.h>

#include "dcep.h"
#include "pc_test_support.h"
#include "peerconnection.h"
#include "registry.h"
#include "sctp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <set>
#include <thread>
#include <string>
#include <vector>

const int kDefaultWaitMs = 20000;

namespace {

struct Side;

// One data channel as one side sees it, with what deleting it left behind.
struct Channel : ChannelRecord {
    Side* side = nullptr;
    bool delete_on_open = false;
    int closes = 0;
    int events_after_delete = 0;
    bool deleted = false;
};

struct Side {
    int pc = -1;
    Side* remote = nullptr;
    bool server = false;
    rtcConfiguration config{};
    std::string tamper;            // replaces the fingerprint line of descriptions we pass on
    std::string max_message_line;  // replaces a=max-message-size in them; "-" drops it
    bool ignore_messages = false;  // its channels get no message callback
    bool reopen_on_close = false;  // its reliable channel's closed callback makes "again"
    struct Channel* reopened = nullptr;
    std::string candidate_host;  // when set, replaces 127.0.0.1 in the candidates we pass on
    bool withhold_candidates = false;
    std::recursive_mutex* app_lock = nullptr;  // taken by every callback, as the game does
    struct ImpairedPath* path = nullptr;       // server side: its candidates name this relay instead
    std::vector<int> states;
    std::vector<std::string> candidates;
    std::vector<Channel*> incoming;
    std::string description_type;
    bool delete_pc_on_open = false;
};

// Every record lives until the fixture's end, past rtcCleanup.
std::deque<Side> g_sides;
std::deque<Channel> g_channels;

void on_channel_open(int dc, void* ptr) {
    auto* channel = static_cast<Channel*>(ptr);
    bool delete_channel = false;
    bool delete_pc = false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (channel->deleted) channel->events_after_delete++;
        channel->opens++;
        delete_channel = channel->delete_on_open;
        delete_pc = channel->side->delete_pc_on_open;
        if (delete_channel) channel->deleted = true;
        g_changed.notify_all();
    }
    if (delete_channel) {
        EXPECT_EQ(rtcDeleteDataChannel(dc), 0);
        if (delete_pc) {
            EXPECT_EQ(rtcDeletePeerConnection(channel->side->pc), 0);
        }
    }
}

Channel* record_channel(Side* side, int dc, const char* label, bool incoming);

void on_channel_closed(int, void* ptr) {
    auto* channel = static_cast<Channel*>(ptr);
    bool reopen;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (channel->deleted) channel->events_after_delete++;
        channel->closes++;
        reopen = channel->side->reopen_on_close && channel->label == "reliable";
        g_changed.notify_all();
    }
    if (!reopen) return;
    int dc = rtcCreateDataChannel(channel->side->pc, "again");
    EXPECT_GT(dc, 0);
    if (dc <= 0) return;
    Channel* again = record_channel(channel->side, dc, "again", false);
    std::lock_guard<std::mutex> guard(g_lock);
    channel->side->reopened = again;
    g_changed.notify_all();
}

void on_channel_message(int dc, const char* message, int size, void* ptr) {
    auto* channel = static_cast<Channel*>(ptr);
    std::unique_lock<std::recursive_mutex> app;
    if (channel->side->app_lock) app = std::unique_lock<std::recursive_mutex>(*channel->side->app_lock);
    bool text = size < 0;
    size_t length = text ? static_cast<size_t>(-size - 1) : static_cast<size_t>(size);
    if (text) {
        EXPECT_EQ(message[length], '\0');
    }
    if (channel->echo) {
        EXPECT_EQ(rtcSendMessage(dc, message, size), 0) << length;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (channel->deleted) channel->events_after_delete++;
    channel->messages.emplace_back(text, std::string(message, length));
    g_changed.notify_all();
}

void attach_channel(Channel* channel) {
    rtcSetUserPointer(channel->dc, channel);
    ASSERT_EQ(rtcSetOpenCallback(channel->dc, on_channel_open), 0);
    ASSERT_EQ(rtcSetClosedCallback(channel->dc, on_channel_closed), 0);
    if (channel->side->ignore_messages) return;
    ASSERT_EQ(rtcSetMessageCallback(channel->dc, on_channel_message), 0);
}

// A record of one of side's channels, with its callbacks set; incoming ones
// (opened by the remote) are listed on the side too. The server's channels
// echo; a side that deletes its connection on open does so from its
// reliable channel.
Channel* record_channel(Side* side, int dc, const char* label, bool incoming) {
    Channel* channel = add_channel_record(g_channels, side, dc, label, [&](Channel* c) {
        c->delete_on_open = side->delete_pc_on_open && c->label == "reliable";
        if (incoming) side->incoming.push_back(c);
    });
    attach_channel(channel);
    return channel;
}

void on_data_channel(int, int dc, void* ptr) {
    EXPECT_EQ(rtcGetUserPointer(dc), ptr) << "a new channel starts with its connection's pointer";
    char label[64] = {};
    EXPECT_GT(rtcGetDataChannelLabel(dc, label, sizeof label), 0);
    record_channel(static_cast<Side*>(ptr), dc, label, true);
}

void on_state(int, rtcState state, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    std::lock_guard<std::mutex> guard(g_lock);
    side->states.push_back(state);
    g_changed.notify_all();
}

void on_description(int, const char* sdp, const char* type, void* ptr);
void on_candidate(int, const char* candidate, const char* mid, void* ptr);
void relay_candidate(Side* side, std::string& line);

int make_pc(Side* side) {
    int pc = rtcCreatePeerConnection(&side->config);
    if (pc < 0) return pc;
    rtcSetUserPointer(pc, side);
    EXPECT_EQ(rtcSetLocalDescriptionCallback(pc, on_description), 0);
    EXPECT_EQ(rtcSetLocalCandidateCallback(pc, on_candidate), 0);
    EXPECT_EQ(rtcSetStateChangeCallback(pc, on_state), 0);
    EXPECT_EQ(rtcSetDataChannelCallback(pc, on_data_channel), 0);
    side->pc = pc;
    return pc;
}

std::string tampered(const std::string& sdp, const std::string& replacement) {
    size_t at = sdp.find("a=fingerprint:");
    if (at == std::string::npos || replacement.empty()) return sdp;
    size_t end = sdp.find("\r\n", at);
    return sdp.substr(0, at) + replacement + sdp.substr(end);
}

// Like a signaling server: the server's connection is made when the offer
// arrives.
void on_description(int, const char* sdp, const char* type, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    Side* remote = side->remote;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_TRUE(side->candidates.empty()) << "a candidate came before the description";
        side->description_type = type;
    }
    if (remote->pc < 0) {
        ASSERT_GT(make_pc(remote), 0);
    }
    std::string text = tampered(sdp, side->tamper);
    if (!side->max_message_line.empty()) {
        size_t at = text.find("a=max-message-size:");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            size_t end = text.find("\r\n", at) + 2;
            text.replace(at, end - at, side->max_message_line == "-" ? "" : side->max_message_line + "\r\n");
        }
    }
    EXPECT_EQ(rtcSetRemoteDescription(remote->pc, text.c_str(), type), 0);
}

// Only loopback candidates are passed on, so that the tests stay on
// 127.0.0.1.
void on_candidate(int, const char* candidate, const char* mid, void* ptr) {
    auto* side = static_cast<Side*>(ptr);
    EXPECT_EQ(strncmp(candidate, "candidate:", 10), 0) << candidate;
    EXPECT_STREQ(mid, "0");
    {
        std::lock_guard<std::mutex> guard(g_lock);
        side->candidates.push_back(candidate);
    }
    if (!strstr(candidate, " 127.0.0.1 ") || side->withhold_candidates) return;
    std::string line = candidate;
    if (side->path) {
        relay_candidate(side, line);
        return;
    }
    if (!side->candidate_host.empty())
        line.replace(line.find(" 127.0.0.1 "), 11, " " + side->candidate_host + " ");
    EXPECT_EQ(rtcAddRemoteCandidate(side->remote->pc, line.c_str(), mid), 0);
}

// A UDP relay between one client and one server that drops, duplicates and
// reorders datagrams in a fixed pattern, the same in each direction. The
// client knows the server only as the relay's address; the server learns
// the relay's other address from the checks it forwards.
struct ImpairedPath {
    int client_side = -1;  // the client talks to this socket
    int server_side = -1;  // this socket talks to the server
    std::atomic<uint16_t> server_port{0};
    std::atomic<bool> stop{false};
    sockaddr_in client{};
    bool client_known = false;
    std::thread relay;
    int dropped = 0;

    void start() {
        client_side = loopback_socket(SOCK_DGRAM);
        server_side = loopback_socket(SOCK_DGRAM);
        relay = std::thread([this] { run(); });
    }

    void finish() {
        stop = true;
        if (relay.joinable()) relay.join();
        if (client_side >= 0) close(client_side);
        if (server_side >= 0) close(server_side);
        client_side = server_side = -1;
    }

    // Every 10th datagram is lost, every 11th goes twice and every 13th is
    // held back until the next one has gone.
    struct Direction {
        unsigned count = 0;
        std::string held;
    };

    void forward(Direction& d, int fd, const sockaddr_in& to, const std::string& datagram) {
        d.count++;
        auto out = [&](const std::string& bytes) {
            sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        };
        if (d.count % 10 == 3) {
            dropped++;
            return;
        }
        if (d.count % 13 == 7 && d.held.empty()) {
            d.held = datagram;
            return;
        }
        out(datagram);
        if (d.count % 11 == 5) out(datagram);
        if (!d.held.empty()) {
            out(d.held);
            d.held.clear();
        }
    }

    void run() {
        Direction up;
        Direction down;
        char buffer[65536];
        while (!stop) {
            pollfd fds[2] = {{client_side, POLLIN, 0}, {server_side, POLLIN, 0}};
            poll(fds, 2, 10);
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n;
            while ((n = recvfrom(client_side, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &size)) > 0) {
                client = from;
                client_known = true;
                sockaddr_in server{};
                server.sin_family = AF_INET;
                server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                server.sin_port = htons(server_port.load());
                if (server_port.load() != 0)
                    forward(up, server_side, server, std::string(buffer, static_cast<size_t>(n)));
                size = sizeof from;
            }
            size = sizeof from;
            while ((n = recvfrom(server_side, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                 &size)) > 0) {
                if (client_known)
                    forward(down, client_side, client, std::string(buffer, static_cast<size_t>(n)));
                size = sizeof from;
            }
        }
    }
};

// The server's loopback candidate goes to the relay; the client gets the
// relay's address in its place.
void relay_candidate(Side* side, std::string& line) {
    size_t at = line.find(" 127.0.0.1 ") + 11;
    size_t end = line.find(' ', at);
    side->path->server_port = static_cast<uint16_t>(std::stoi(line.substr(at, end - at)));
    line.replace(at, end - at, std::to_string(bound_port(side->path->client_side)));
    EXPECT_EQ(rtcAddRemoteCandidate(side->remote->pc, line.c_str(), "0"), 0);
}

// A client with its two channels, as the game makes them.
struct Link {
    Side* client;
    Side* server;
    Channel* reliable;
    Channel* fast;
};

class PcLoopback : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(getenv("PC_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_WARNING, nullptr); }

    void TearDown() override {
        rtcCleanup();
        clear_records(g_sides, g_channels);
    }

    Side* make_side(bool server) { return add_side_record(g_sides, server); }

    // Starts a link; configure may change either side before anything is sent.
    Link start_link(const rtcConfiguration& server_config, void (*configure)(Link&) = nullptr) {
        Link link{make_side(false), make_side(true), nullptr, nullptr};
        link.client->remote = link.server;
        link.server->remote = link.client;
        link.server->config = server_config;
        if (configure) configure(link);
        EXPECT_GT(make_pc(link.client), 0);
        int reliable = -1;
        int fast = -1;
        {
            // The offer reaches the server through on_description, which
            // waits for this lock: both channels exist before the link can
            // open or fail, however slowly this thread runs.
            std::lock_guard<std::mutex> guard(g_lock);
            reliable = rtcCreateDataChannel(link.client->pc, "reliable");
            fast = create_fast_channel(link.client->pc);
        }
        EXPECT_GT(reliable, 0);
        EXPECT_GT(fast, 0);
        link.reliable = record_channel(link.client, reliable, "reliable", false);
        link.fast = record_channel(link.client, fast, "fast", false);
        return link;
    }

    // The server's record of the channel the client opened with label.
    Channel* server_channel(const Link& link, const std::string& label) {
        std::lock_guard<std::mutex> guard(g_lock);
        for (Channel* channel : link.server->incoming)
            if (channel->label == label) return channel;
        return nullptr;
    }

    bool wait_open(const Link& link, int timeout_ms = kDefaultWaitMs) {
        return wait_for(
            [&] {
                if (link.reliable->opens != 1 || link.fast->opens != 1) return false;
                if (link.server->incoming.size() != 2) return false;
                for (Channel* channel : link.server->incoming)
                    if (channel->opens != 1) return false;
                return true;
            },
            timeout_ms);
    }

    // Starts count links whose servers share one UDP port; each must open.
    void open_links_on_one_port(uint16_t port, int count, std::vector<Link>* links) {
        for (int i = 0; i < count; i++) links->push_back(start_link(shared_port_config(port)));
        for (Link& link : *links) ASSERT_TRUE(wait_open(link));
    }

    // Each link's client sends prefix and its index on its reliable channel
    // and gets just that back.
    void expect_each_link_echoes(std::vector<Link>& links, const std::string& prefix) {
        for (size_t i = 0; i < links.size(); i++) {
            std::string message = prefix + std::to_string(i);
            ASSERT_EQ(rtcSendMessage(links[i].reliable->dc, message.c_str(), -1), 0);
        }
        for (size_t i = 0; i < links.size(); i++) {
            ASSERT_TRUE(wait_for([&] { return !links[i].reliable->messages.empty(); }));
            std::lock_guard<std::mutex> guard(g_lock);
            EXPECT_EQ(links[i].reliable->messages[0].second, prefix + std::to_string(i));
        }
    }
};

const rtcConfiguration kClientConfig{};

TEST_F(PcLoopback, BothChannelsOpenOnBothSidesWithTheirLabelsAndSettings) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(link.client->description_type, "offer");
        EXPECT_EQ(link.server->description_type, "answer");
        ASSERT_EQ(link.client->states.size(), 2u) << "each state once";
        EXPECT_EQ(link.client->states[0], RTC_CONNECTING);
        EXPECT_EQ(link.client->states[1], RTC_CONNECTED);
        ASSERT_EQ(link.server->states.size(), 2u) << "each state once";
        EXPECT_EQ(link.server->states[0], RTC_CONNECTING);
        EXPECT_EQ(link.server->states[1], RTC_CONNECTED);
    }
    EXPECT_TRUE(rtcIsOpen(link.reliable->dc));
    EXPECT_TRUE(rtcIsOpen(link.fast->dc));

    // The offering side is the DTLS server: odd stream ids; each side sees
    // the same stream and settings.
    for (Channel* theirs : link.server->incoming) {
        Channel* ours = theirs->label == "fast" ? link.fast : link.reliable;
        DataChannelInfo local{};
        DataChannelInfo remote{};
        ASSERT_TRUE(dc_info(ours->dc, &local));
        ASSERT_TRUE(dc_info(theirs->dc, &remote));
        EXPECT_EQ(local.stream % 2, 1) << theirs->label;
        EXPECT_EQ(remote.stream, local.stream);
        EXPECT_EQ(remote.channel_type, local.channel_type);
        EXPECT_EQ(remote.reliability_parameter, local.reliability_parameter);
        char label[16] = {};
        EXPECT_EQ(rtcGetDataChannelLabel(theirs->dc, label, sizeof label),
                  static_cast<int>(theirs->label.size() + 1));
        EXPECT_EQ(label, ours->label);
    }
    DataChannelInfo fast{};
    ASSERT_TRUE(dc_info(link.fast->dc, &fast));
    EXPECT_EQ(fast.channel_type, DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED);
    EXPECT_EQ(fast.reliability_parameter, 0u);
    DataChannelInfo reliable{};
    ASSERT_TRUE(dc_info(link.reliable->dc, &reliable));
    EXPECT_EQ(reliable.channel_type, DCEP_CHANNEL_RELIABLE);
}

TEST_F(PcLoopback, MessagesOfEverySizeEchoIntactAndInOrder) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    const size_t sizes[] = {0, 1, 1172, 65536, 262144};
    std::vector<std::pair<bool, std::string>> sent;
    for (size_t size : sizes) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; i++) data[i] = static_cast<char>(i * 131 + size + i / 251);
        ASSERT_EQ(rtcSendMessage(link.reliable->dc, data.data(), static_cast<int>(size)), 0) << size;
        sent.emplace_back(false, data);
    }
    for (const char* text : {"hello", ""}) {
        ASSERT_EQ(rtcSendMessage(link.reliable->dc, text, -1), 0);
        sent.emplace_back(true, text);
    }
    ASSERT_TRUE(wait_for([&] { return link.reliable->messages.size() >= sent.size(); }));
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(link.reliable->messages.size(), sent.size());
    for (size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(link.reliable->messages[i].first, sent[i].first) << i;
        EXPECT_TRUE(link.reliable->messages[i].second == sent[i].second)
            << "message " << i << " of " << sent[i].second.size() << " bytes came back changed";
    }
}

TEST_F(PcLoopback, FastChannelCarriesMessagesBothWays) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    // Never sent again, so a lost one is sent anew until an echo comes.
    expect_fast_echo(*link.fast, std::string(100, 'f'));
}

TEST_F(PcLoopback, SendsThatCannotGoOutAreRefused) {
    Link link = start_link(kClientConfig);
    std::string big(262145, 'x');
    ASSERT_TRUE(wait_open(link));
    EXPECT_EQ(rtcSendMessage(link.reliable->dc, big.data(), static_cast<int>(big.size())), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(link.reliable->dc, nullptr, 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(link.client->pc, "x", 1), RTC_ERR_INVALID) << "not a channel";
    EXPECT_EQ(rtcSendMessage(999999, "x", 1), RTC_ERR_INVALID);

    char small[8];
    memset(small, '#', sizeof small);
    EXPECT_EQ(rtcGetDataChannelLabel(link.reliable->dc, small, 8), RTC_ERR_TOO_SMALL);
    EXPECT_EQ(small[0], '#') << "a buffer that is too small stays untouched";
    char exact[9];
    EXPECT_EQ(rtcGetDataChannelLabel(link.reliable->dc, exact, 9), 9);
    EXPECT_STREQ(exact, "reliable");
    EXPECT_EQ(rtcGetDataChannelLabel(link.client->pc, exact, 9), RTC_ERR_INVALID);
}

TEST_F(PcLoopback, ServerConnectionsShareOneUdpPort) {
    uint16_t port = free_port_shared_ice();
    std::vector<Link> links;
    ASSERT_NO_FATAL_FAILURE(open_links_on_one_port(port, 3, &links));
    std::string port_text = " " + std::to_string(port) + " typ host";
    for (Link& link : links) {
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_FALSE(link.server->candidates.empty());
        for (const std::string& candidate : link.server->candidates)
            EXPECT_NE(candidate.find(port_text), std::string::npos) << candidate;
    }
    ASSERT_NO_FATAL_FAILURE(expect_each_link_echoes(links, "link "));
    // One connection going away leaves the port to the others.
    ASSERT_EQ(rtcDeletePeerConnection(links[0].server->pc), 0);
    ASSERT_EQ(rtcSendMessage(links[1].reliable->dc, "still here", -1), 0);
    ASSERT_TRUE(wait_for([&] { return links[1].reliable->messages.size() == 2; }));
}

TEST_F(PcLoopback, ATamperedFingerprintOpensNothingAndFails) {
    Link link = start_link(kClientConfig, [](Link& l) {
        l.client->tamper = "a=fingerprint:sha-256 "
                           "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:"
                           "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    });
    // The server is the DTLS client: it checks the client's certificate
    // against the tampered fingerprint and gives up.
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.server->states)
            if (state == RTC_FAILED) return true;
        return false;
    }));
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.client->states)
            if (state == RTC_FAILED || state == RTC_DISCONNECTED) return true;
        return false;
    }));
    EXPECT_EQ(rtcCreateDataChannel(link.server->pc, "late"), RTC_ERR_FAILURE)
        << "a failed connection makes no channel that could never open";
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(link.reliable->opens, 0);
    EXPECT_EQ(link.fast->opens, 0);
    EXPECT_TRUE(link.server->incoming.empty());
    for (int state : link.server->states) EXPECT_NE(state, RTC_CONNECTED);
    for (int state : link.client->states) EXPECT_NE(state, RTC_CONNECTED);
}

TEST_F(PcLoopback, DeletingFromInsideACallbackStopsEveryCallbackAndTellsTheRemote) {
    // The reliable channel's open callback deletes it and its connection.
    Link link = start_link(kClientConfig, [](Link& l) { l.client->delete_pc_on_open = true; });
    ASSERT_TRUE(wait_for([&] { return link.reliable->deleted; }));
    // The server loses its association when the client's goes away.
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.server->states)
            if (state == RTC_DISCONNECTED) return true;
        return false;
    }));
    ASSERT_TRUE(wait_for([&] {
        for (Channel* channel : link.server->incoming)
            if (channel->closes != 1) return false;
        return !link.server->incoming.empty();
    }));
    EXPECT_EQ(rtcSendMessage(link.reliable->dc, "x", 1), RTC_ERR_INVALID);
    EXPECT_EQ(rtcDeletePeerConnection(link.client->pc), RTC_ERR_INVALID) << "already deleted";
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(link.reliable->events_after_delete, 0);
    EXPECT_EQ(link.reliable->opens, 1);
    EXPECT_EQ(link.reliable->closes, 0);
}

TEST_F(PcLoopback, CleanupWithLiveObjectsReturnsAndTheLibraryStartsAgain) {
    Link first = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(first));
    ASSERT_TRUE(sctp_library_initialized());
    rtcCleanup();
    EXPECT_FALSE(sctp_library_initialized()) << "usrsctp is finished once nothing uses it";
    EXPECT_EQ(sctp_live_associations(), 0u);
    EXPECT_EQ(rtcSendMessage(first.reliable->dc, "x", 1), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(first.reliable->dc));
    EXPECT_EQ(rtcDeletePeerConnection(first.client->pc), RTC_ERR_INVALID);

    Link second = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(second));
    EXPECT_GT(second.client->pc, first.server->pc) << "ids are never reused";
    ASSERT_EQ(rtcSendMessage(second.reliable->dc, "again", -1), 0);
    ASSERT_TRUE(wait_for([&] { return !second.reliable->messages.empty(); }));
}

TEST_F(PcLoopback, AServerCandidateGivenByHostNameIsResolved) {
    // The client learns the server only through "localhost", and the
    // server learns nothing but what the client's checks show it.
    Link link = start_link(kClientConfig, [](Link& l) {
        l.server->candidate_host = "localhost";
        l.client->withhold_candidates = true;
    });
    ASSERT_TRUE(wait_open(link));
}

// The signaling has no end-of-candidates: a server whose only reachable
// candidate comes seconds after unreachable ones (three silent sockets here,
// whose checks all fail first) is still reached. The client's candidates
// never reach the server, so only the client's checks can make the link.
TEST_F(PcLoopback, TheOnlyReachableCandidateArrivingSecondsAfterUnreachableOnesStillConnects) {
    for (int delay_ms : {4000, 7000}) {
        SCOPED_TRACE(delay_ms);
        int silent[3];
        for (int& fd : silent) fd = loopback_socket(SOCK_DGRAM);
        Link link = start_link(kClientConfig, [](Link& l) {
            l.client->withhold_candidates = true;
            l.server->withhold_candidates = true;
        });
        // The server's candidates come after its answer, which the client
        // has then taken.
        std::string reachable;
        ASSERT_TRUE(wait_for([&] {
            for (const std::string& candidate : link.server->candidates)
                if (candidate.find(" 127.0.0.1 ") != std::string::npos) reachable = candidate;
            return !reachable.empty();
        }));
        for (int i = 0; i < 3; i++) {
            std::string line = "candidate:" + std::to_string(i + 10) + " 1 UDP 2130706431 127.0.0.1 " +
                               std::to_string(bound_port(silent[i])) + " typ host";
            ASSERT_EQ(rtcAddRemoteCandidate(link.client->pc, line.c_str(), "0"), 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        {
            std::lock_guard<std::mutex> guard(g_lock);
            for (int state : link.client->states)
                EXPECT_NE(state, RTC_FAILED) << "gave up before " << delay_ms;
        }
        ASSERT_EQ(rtcAddRemoteCandidate(link.client->pc, reachable.c_str(), "0"), 0);
        EXPECT_TRUE(wait_open(link)) << "not reached through the late candidate";
        for (int fd : silent) close(fd);
        ASSERT_EQ(rtcDeletePeerConnection(link.client->pc), 0);
        ASSERT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
    }
}

// A receiver whose application takes no messages: rather than drop one of a
// reliable stream, the connection fails, its channels close and the sender
// learns of it too.
TEST_F(PcLoopback, AReceiverThatFallsTooFarBehindFailsTheConnectionInsteadOfLosingMessages) {
    Link link = start_link(kClientConfig, [](Link& l) { l.server->ignore_messages = true; });
    ASSERT_TRUE(wait_open(link));
    auto server_failed = [&] {
        std::lock_guard<std::mutex> guard(g_lock);
        for (int state : link.server->states)
            if (state == RTC_FAILED) return true;
        return false;
    };
    const int count = static_cast<int>(REGISTRY_MAX_QUEUED_MESSAGES) + 16;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int sent = 0;
    while (sent < count) {
        int result = rtcSendMessage(link.reliable->dc, "m", -1);
        if (result == 0) {
            sent++;
            continue;
        }
        // A full send queue only asks for patience; the end of the link
        // stops the sends, and only once the receiver is past its limit.
        ASSERT_EQ(result, RTC_ERR_FAILURE);
        if (server_failed()) {
            EXPECT_GT(sent, static_cast<int>(REGISTRY_MAX_QUEUED_MESSAGES)) << "failed early";
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the send queue never drained";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.server->states)
            if (state == RTC_FAILED) return true;
        return false;
    })) << "the receiver's connection lives on after losing messages";
    ASSERT_TRUE(wait_for([&] {
        for (Channel* channel : link.server->incoming)
            if (channel->closes != 1) return false;
        return true;
    }));
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.client->states)
            if (state == RTC_DISCONNECTED || state == RTC_FAILED) return true;
        return false;
    }));
}

// The largest message the remote's description allows is what a send may
// carry: absent means 64 KiB, 0 means no limit of its own, and never more
// than our 256 KiB.
TEST_F(PcLoopback, SendsAreLimitedByTheRemoteDescriptionsMaximumMessageSize) {
    struct Case {
        const char* line;
        size_t limit;
    };
    const Case cases[] = {
        {"a=max-message-size:1000", 1000},
        {"-", 65536},
        {"a=max-message-size:0", 262144},
        {"a=max-message-size:100000000", 262144},
    };
    for (const Case& c : cases) {
        static std::string line;
        line = c.line;
        Link link = start_link(kClientConfig, [](Link& l) { l.client->max_message_line = line; });
        ASSERT_TRUE(wait_open(link)) << c.line;
        Channel* theirs = server_channel(link, "reliable");
        ASSERT_NE(theirs, nullptr);
        std::string data = pattern(c.limit + 1, 7);
        EXPECT_EQ(rtcSendMessage(theirs->dc, data.data(), static_cast<int>(data.size())), RTC_ERR_INVALID)
            << c.line;
        ASSERT_EQ(rtcSendMessage(theirs->dc, data.data(), static_cast<int>(c.limit)), 0) << c.line;
        ASSERT_TRUE(wait_for([&] { return !link.reliable->messages.empty(); })) << c.line;
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(link.reliable->messages[0].second.size(), c.limit) << c.line;
    }
}

// A connection whose application sets its description callback only after
// its candidates are made: they wait for the description, since signaling
// drops candidates that come before it.
TEST_F(PcLoopback, CandidatesNeverOvertakeADescriptionThatWaitsForItsCallback) {
    static std::vector<std::string> late_seen;
    static std::vector<std::string> marker_seen;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        late_seen.clear();
        marker_seen.clear();
    }
    auto on_candidate_seen = [](int, const char*, const char*, void* p) {
        std::lock_guard<std::mutex> guard(g_lock);
        static_cast<std::vector<std::string>*>(p)->push_back("candidate");
        g_changed.notify_all();
    };
    auto on_description_seen = [](int, const char*, const char*, void* p) {
        std::lock_guard<std::mutex> guard(g_lock);
        static_cast<std::vector<std::string>*>(p)->push_back("description");
        g_changed.notify_all();
    };
    rtcConfiguration config{};
    int late = rtcCreatePeerConnection(&config);
    ASSERT_GT(late, 0);
    rtcSetUserPointer(late, &late_seen);
    ASSERT_EQ(rtcSetLocalCandidateCallback(late, on_candidate_seen), 0);
    ASSERT_GT(rtcCreateDataChannel(late, "x"), 0);
    // Events go out in the order their objects got them: once a later
    // connection's description is out, the first one's queue has been seen.
    int marker = rtcCreatePeerConnection(&config);
    ASSERT_GT(marker, 0);
    rtcSetUserPointer(marker, &marker_seen);
    ASSERT_EQ(rtcSetLocalDescriptionCallback(marker, on_description_seen), 0);
    ASSERT_GT(rtcCreateDataChannel(marker, "x"), 0);
    ASSERT_TRUE(wait_for([&] { return !marker_seen.empty(); }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_TRUE(late_seen.empty()) << "a candidate went out before its description";
    }
    ASSERT_EQ(rtcSetLocalDescriptionCallback(late, on_description_seen), 0);
    ASSERT_TRUE(wait_for([&] { return late_seen.size() >= 2; }));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(late_seen[0], "description");
        for (size_t i = 1; i < late_seen.size(); i++) EXPECT_EQ(late_seen[i], "candidate") << i;
    }
    EXPECT_EQ(rtcDeletePeerConnection(late), 0);
    EXPECT_EQ(rtcDeletePeerConnection(marker), 0);
}

// The game's networking layer holds its own recursive lock while it sends,
// and its callbacks take that lock too: sends from this thread under the
// lock must never wait for a callback that waits for the lock.
TEST_F(PcLoopback, SendsUnderALockThatCallbacksAlsoTakeNeverDeadlock) {
    static std::recursive_mutex app_lock;
    Link link = start_link(kClientConfig, [](Link& l) {
        l.client->app_lock = &app_lock;
        l.server->app_lock = &app_lock;
    });
    ASSERT_TRUE(wait_open(link));
    const int rounds = 200;
    for (int i = 0; i < rounds; i++) {
        std::lock_guard<std::recursive_mutex> hold(app_lock);
        std::string message = std::to_string(i);
        ASSERT_EQ(rtcSendMessage(link.reliable->dc, message.c_str(), -1), 0);
        EXPECT_TRUE(rtcIsOpen(link.reliable->dc));
        if (i % 50 == 0) std::this_thread::yield();
    }
    ASSERT_TRUE(wait_for([&] { return link.reliable->messages.size() == static_cast<size_t>(rounds); }));
    std::lock_guard<std::mutex> guard(g_lock);
    for (int i = 0; i < rounds; i++) EXPECT_EQ(link.reliable->messages[i].second, std::to_string(i));
}

TEST_F(PcLoopback, AnImpairedPathStillConnectsAndTheReliableChannelStaysCompleteAndInOrder) {
    static ImpairedPath path;
    path.dropped = 0;
    path.stop = false;
    path.server_port = 0;
    path.client_known = false;
    path.start();
    // The relay's thread must be joined however the test ends.
    struct Finish {
        ImpairedPath& path;
        ~Finish() { path.finish(); }
    } finish{path};
    Link link = start_link(kClientConfig, [](Link& l) {
        l.client->withhold_candidates = true;
        l.server->path = &path;
    });
    // Which datagrams the fixed loss pattern hits depends on timing: a lost
    // DTLS flight waits out its retransmission timer (1 s, then 2 s, 4 s...),
    // so the handshake may take many seconds, more on a slow build.
    ASSERT_TRUE(wait_open(link, 60000));

    const int fast_count = 100;
    for (int i = 0; i < fast_count; i++) {
        std::string message = "f" + std::to_string(i);
        ASSERT_EQ(rtcSendMessage(link.fast->dc, message.c_str(), -1), 0);
    }
    const int count = 300;
    std::vector<std::string> sent;
    for (int i = 0; i < count; i++) {
        std::string message = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 3000), 'r');
        sent.push_back(message);
        ASSERT_EQ(rtcSendMessage(link.reliable->dc, message.data(), static_cast<int>(message.size())), 0);
    }
    ASSERT_TRUE(wait_for([&] { return link.reliable->messages.size() >= sent.size(); }, 60000));
    path.finish();
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_GT(path.dropped, 0);
    ASSERT_EQ(link.reliable->messages.size(), sent.size());
    for (int i = 0; i < count; i++)
        EXPECT_TRUE(link.reliable->messages[i].second == sent[i]) << "message " << i << " out of place";
    // The fast channel may lose messages but never repeats one.
    std::set<std::string> seen;
    for (const auto& message : link.fast->messages)
        EXPECT_TRUE(seen.insert(message.second).second) << message.second;
    EXPECT_LE(seen.size(), static_cast<size_t>(fast_count));
    EXPECT_GT(seen.size(), 0u);
}

TEST_F(PcLoopback, DeletingOneChannelClosesItAtTheRemoteAndLeavesTheOtherWorking) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    Channel* remote_reliable = server_channel(link, "reliable");
    ASSERT_NE(remote_reliable, nullptr);
    ASSERT_EQ(rtcDeleteDataChannel(link.reliable->dc), 0);
    ASSERT_TRUE(wait_for([&] { return remote_reliable->closes == 1; }));
    EXPECT_FALSE(rtcIsOpen(remote_reliable->dc));
    EXPECT_EQ(rtcSendMessage(remote_reliable->dc, "x", 1), RTC_ERR_FAILURE);

    // The association and the other channel carry on; the stream is free
    // for a new channel, which the server sees arrive.
    ASSERT_EQ(rtcSendMessage(link.fast->dc, "still", -1), 0);
    ASSERT_TRUE(wait_for([&] { return !link.fast->messages.empty(); }));
    int again = rtcCreateDataChannel(link.client->pc, "again");
    ASSERT_GT(again, 0);
    Channel* channel = record_channel(link.client, again, "again", false);
    ASSERT_TRUE(wait_for([&] { return channel->opens == 1 && link.server->incoming.size() == 3; }));
    ASSERT_EQ(rtcSendMessage(again, "third", -1), 0);
    ASSERT_TRUE(wait_for([&] { return !channel->messages.empty(); }));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(channel->messages[0].second, "third");
    EXPECT_EQ(link.server->states.back(), RTC_CONNECTED);
    EXPECT_EQ(link.client->states.back(), RTC_CONNECTED);
}

// A channel the remote closed stays an object of the application's until
// it is deleted, or until its connection is: then it goes with it, and
// every call on the id the application still holds answers with an error.
TEST_F(PcLoopback, AChannelClosedByTheRemoteGoesWithItsConnection) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    Channel* remote_reliable = server_channel(link, "reliable");
    ASSERT_NE(remote_reliable, nullptr);
    ASSERT_EQ(rtcDeleteDataChannel(link.reliable->dc), 0);
    ASSERT_TRUE(wait_for([&] { return remote_reliable->closes == 1; }));
    ASSERT_TRUE(rtcGetUserPointer(remote_reliable->dc) != nullptr) << "closed, but not deleted yet";
    ASSERT_EQ(rtcDeletePeerConnection(link.server->pc), 0);
    // The client hears of it only after the library has moved on past the
    // delete, so the connection's memory is gone by then.
    ASSERT_TRUE(wait_for([&] {
        for (int state : link.client->states)
            if (state == RTC_DISCONNECTED) return true;
        return false;
    }));
    std::string big(300000, 'x');
    EXPECT_EQ(rtcSendMessage(remote_reliable->dc, big.data(), static_cast<int>(big.size())), RTC_ERR_INVALID);
    EXPECT_EQ(rtcSendMessage(remote_reliable->dc, "x", 1), RTC_ERR_INVALID);
    EXPECT_FALSE(rtcIsOpen(remote_reliable->dc));
    EXPECT_EQ(rtcGetUserPointer(remote_reliable->dc), nullptr);
    DataChannelInfo info{};
    EXPECT_FALSE(dc_info(remote_reliable->dc, &info));
    EXPECT_EQ(rtcDeleteDataChannel(remote_reliable->dc), RTC_ERR_INVALID) << "deleted with its connection";
}

// The remote closes a channel and the application at once makes a new one,
// from the closed callback, while the old stream's reset may still be under
// way: the new channel still opens and carries messages.
TEST_F(PcLoopback, AChannelMadeAsTheRemoteClosesAnotherStillOpens) {
    Link link = start_link(kClientConfig, [](Link& l) { l.client->reopen_on_close = true; });
    ASSERT_TRUE(wait_open(link));
    Channel* remote_reliable = server_channel(link, "reliable");
    ASSERT_NE(remote_reliable, nullptr);
    ASSERT_EQ(rtcDeleteDataChannel(remote_reliable->dc), 0);
    ASSERT_TRUE(wait_for([&] { return link.client->reopened != nullptr; }));
    Channel* again = link.client->reopened;
    ASSERT_TRUE(wait_for([&] { return again->opens == 1 && link.server->incoming.size() == 3; }))
        << "the new channel never opened";
    ASSERT_EQ(rtcSendMessage(again->dc, "again", -1), 0);
    ASSERT_TRUE(wait_for([&] { return !again->messages.empty(); }));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(again->messages[0].second, "again");
}

// A remote that opens channel after channel and closes each: the objects of
// the closed ones stay until the application deletes them, so past the
// limit new ones are refused and the remote sees them close, while the
// channels that exist carry on.
TEST_F(PcLoopback, ARemoteThatKeepsOpeningChannelsCannotFillTheObjectTable) {
    Link link = start_link(kClientConfig);
    ASSERT_TRUE(wait_open(link));
    const int attempts = static_cast<int>(DCEP_MAX_INCOMING_CHANNELS) + 6;
    int refused = 0;
    for (int i = 0; i < attempts; i++) {
        size_t incoming_before;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            incoming_before = link.server->incoming.size();
        }
        int dc = rtcCreateDataChannel(link.client->pc, "extra");
        ASSERT_GT(dc, 0) << i;
        Channel* extra = record_channel(link.client, dc, "extra", false);
        // The server either announces it or closes it at once.
        ASSERT_TRUE(wait_for([&] {
            return link.server->incoming.size() > incoming_before || extra->closes > 0;
        })) << i;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (link.server->incoming.size() == incoming_before) refused++;
        }
        ASSERT_EQ(rtcDeleteDataChannel(dc), 0);
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_LE(link.server->incoming.size(), DCEP_MAX_INCOMING_CHANNELS);
        EXPECT_GT(refused, 0);
    }
    expect_fast_echo(*link.fast, "still");
}

// The game server's load: 64 clients on one shared UDP port, each with its
// own association, all carrying messages at once.
TEST_F(PcLoopback, SixtyFourClientsShareTheServerPort) {
    std::vector<Link> links;
    ASSERT_NO_FATAL_FAILURE(open_links_on_one_port(free_port_shared_ice(), 64, &links));
    ASSERT_NO_FATAL_FAILURE(expect_each_link_echoes(links, "client "));
}

// ---- Arguments refused synchronously ----------------------------------------

TEST_F(PcLoopback, ConfigurationsOutsideTheSupportedSetAreRefused) {
    const char* good_servers[] = {"stun:stun.example.org:3478"};
    const char* bad_servers[] = {"http://example.org"};
    const char* null_servers[] = {nullptr};
    struct Case {
        const char* what;
        void (*set)(rtcConfiguration&);
        int expected_sign;  // 1: an id; -1: RTC_ERR_INVALID
    };
    static const char** good = good_servers;
    static const char** bad = bad_servers;
    static const char** null = null_servers;
    const Case cases[] = {
        {"all zero", [](rtcConfiguration&) {}, 1},
        {"stun server",
         [](rtcConfiguration& c) {
             c.iceServers = good;
             c.iceServersCount = 1;
         },
         1},
        {"bad server url",
         [](rtcConfiguration& c) {
             c.iceServers = bad;
             c.iceServersCount = 1;
         },
         -1},
        {"null server url",
         [](rtcConfiguration& c) {
             c.iceServers = null;
             c.iceServersCount = 1;
         },
         -1},
        {"count without list", [](rtcConfiguration& c) { c.iceServersCount = 2; }, -1},
        {"negative count", [](rtcConfiguration& c) { c.iceServersCount = -1; }, -1},
        {"mux without port", [](rtcConfiguration& c) { c.enableIceUdpMux = true; }, -1},
        {"mux with a range",
         [](rtcConfiguration& c) {
             c.enableIceUdpMux = true;
             c.portRangeBegin = 40000;
             c.portRangeEnd = 40010;
         },
         -1},
        {"range without mux", [](rtcConfiguration& c) { c.portRangeBegin = c.portRangeEnd = 40000; }, -1},
        {"mtu", [](rtcConfiguration& c) { c.mtu = 1400; }, -1},
        {"max message size", [](rtcConfiguration& c) { c.maxMessageSize = 1000; }, -1},
        {"tcp", [](rtcConfiguration& c) { c.enableIceTcp = true; }, -1},
        {"relay only", [](rtcConfiguration& c) { c.iceTransportPolicy = RTC_TRANSPORT_POLICY_RELAY; }, -1},
        {"manual negotiation", [](rtcConfiguration& c) { c.disableAutoNegotiation = true; }, -1},
    };
    for (const Case& c : cases) {
        rtcConfiguration config{};
        c.set(config);
        int pc = rtcCreatePeerConnection(&config);
        if (c.expected_sign > 0) {
            EXPECT_GT(pc, 0) << c.what;
            EXPECT_EQ(rtcDeletePeerConnection(pc), 0) << c.what;
        } else {
            EXPECT_EQ(pc, RTC_ERR_INVALID) << c.what;
        }
    }
    EXPECT_EQ(rtcCreatePeerConnection(nullptr), RTC_ERR_INVALID);
}

// A valid offer made by one of ours, to cut pieces out of.
std::string make_offer() {
    rtcConfiguration config{};
    int pc = rtcCreatePeerConnection(&config);
    EXPECT_GT(pc, 0);
    static std::string captured;
    captured.clear();
    rtcSetLocalDescriptionCallback(pc, [](int, const char* sdp, const char*, void*) {
        std::lock_guard<std::mutex> guard(g_lock);
        captured = sdp;
        g_changed.notify_all();
    });
    EXPECT_GT(rtcCreateDataChannel(pc, "x"), 0);
    EXPECT_TRUE(wait_for([&] { return !captured.empty(); }));
    std::lock_guard<std::mutex> guard(g_lock);
    std::string offer = captured;
    rtcDeletePeerConnection(pc);
    return offer;
}

std::string without_line(const std::string& sdp, const char* prefix) {
    size_t at = sdp.find(prefix);
    if (at == std::string::npos) return sdp;
    return sdp.substr(0, at) + sdp.substr(sdp.find("\r\n", at) + 2);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST_F(PcLoopback, RemoteDescriptionsAndCandidatesAreCheckedAtOnce) {
    std::string offer = make_offer();
    ASSERT_NE(offer.find("a=setup:actpass"), std::string::npos);
    struct Case {
        const char* what;
        std::string sdp;
        const char* type;
        int expected;
    };
    const Case cases[] = {
        {"no fingerprint", without_line(offer, "a=fingerprint:"), "offer", RTC_ERR_INVALID},
        {"no ufrag", without_line(offer, "a=ice-ufrag:"), "offer", RTC_ERR_INVALID},
        {"no pwd", without_line(offer, "a=ice-pwd:"), "offer", RTC_ERR_INVALID},
        {"no application section", without_line(offer, "m=application"), "offer", RTC_ERR_INVALID},
        {"not sdp", "hello", "offer", RTC_ERR_INVALID},
        {"unknown type", offer, "pranswer", RTC_ERR_INVALID},
        {"answer without our offer", replace_all(offer, "actpass", "active"), "answer", RTC_ERR_INVALID},
        {"good offer", offer, "offer", 0},
    };
    for (const Case& c : cases) {
        rtcConfiguration config{};
        int pc = rtcCreatePeerConnection(&config);
        ASSERT_GT(pc, 0);
        EXPECT_EQ(rtcAddRemoteCandidate(pc, "candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host", "0"),
                  RTC_ERR_FAILURE)
            << "before any remote description";
        EXPECT_EQ(rtcSetRemoteDescription(pc, c.sdp.c_str(), c.type), c.expected) << c.what;
        rtcDeletePeerConnection(pc);
    }

    // An answer that leaves the role open is refused; candidates after a
    // good description: skipped kinds give 0, malformed ones -1.
    rtcConfiguration config{};
    int pc = rtcCreatePeerConnection(&config);
    int channel = rtcCreateDataChannel(pc, "x");
    ASSERT_GT(channel, 0);
    EXPECT_FALSE(rtcIsOpen(channel));
    EXPECT_EQ(rtcSendMessage(channel, "early", 5), RTC_ERR_FAILURE) << "not open yet";
    EXPECT_EQ(rtcSetRemoteDescription(pc, offer.c_str(), "answer"), RTC_ERR_INVALID) << "actpass answer";
    std::string answer = replace_all(offer, "actpass", "active");
    ASSERT_EQ(rtcSetRemoteDescription(pc, answer.c_str(), "answer"), 0);
    EXPECT_EQ(rtcSetRemoteDescription(pc, answer.c_str(), "answer"), RTC_ERR_INVALID) << "a second one";
    struct CandidateCase {
        const char* line;
        int expected;
    };
    const CandidateCase candidates[] = {
        {"candidate:1 1 UDP 2130706431 127.0.0.1 9 typ host", 0},
        {"a=candidate:2 1 udp 2130706431 127.0.0.2 9 typ host", 0},
        {"candidate:3 1 TCP 2130706431 127.0.0.1 9 typ host tcptype passive", 0},
        {"candidate:4 2 UDP 2130706431 127.0.0.1 9 typ host", 0},
        {"candidate:5 1 UDP 2130706431 0b4d6c8e-1d2c-4c4e-9e3a-1a2b3c4d5e6f.local 9 typ host", 0},
        {"candidate:6 1 UDP 2130706431 localhost 9 typ host", 0},
        {"candidate:7 1 UDP 2130706431 127.0.0.1 99999 typ host", RTC_ERR_INVALID},
        {"not a candidate", RTC_ERR_INVALID},
        {"", RTC_ERR_INVALID},
    };
    for (const CandidateCase& c : candidates)
        EXPECT_EQ(rtcAddRemoteCandidate(pc, c.line, "0"), c.expected) << c.line;
    EXPECT_EQ(rtcAddRemoteCandidate(pc, nullptr, "0"), RTC_ERR_INVALID);
    EXPECT_EQ(rtcAddRemoteCandidate(999999, "candidate:1 1 UDP 1 127.0.0.1 9 typ host", "0"),
              RTC_ERR_INVALID);

    rtcDataChannelInit negotiated{};
    negotiated.negotiated = true;
    EXPECT_EQ(rtcCreateDataChannelEx(pc, "n", &negotiated), RTC_ERR_INVALID);
    rtcDataChannelInit manual{};
    manual.manualStream = true;
    EXPECT_EQ(rtcCreateDataChannelEx(pc, "m", &manual), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateDataChannel(pc, nullptr), RTC_ERR_INVALID);
    EXPECT_EQ(rtcCreateDataChannel(999999, "x"), RTC_ERR_INVALID);
}

}  // namespace
