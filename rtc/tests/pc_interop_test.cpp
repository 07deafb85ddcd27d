// Our peer connections against node-datachannel's, over 127.0.0.1, with the
// game's signaling texts carried by WebSockets: its server (one shared UDP
// port) against our client, and its client against our server (one shared
// UDP port), with echoes both ways, stream id parity and both fingerprints
// checked; a tampered fingerprint that must open nothing; and a peer killed
// or frozen in the middle of a link, which our side must report
// disconnected within seconds.
#include <rtc/rtc.h>

#include "certificate.h"
#include "dcep.h"
#include "pc_test_support.h"
#include "peerconnection.h"
#include "tests/case_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

const int kDefaultWaitMs = 25000;

namespace {

// pc_peer.js as a child process whose output lines we read.
struct NodeChild {
    pid_t pid = -1;
    int out = -1;
    std::string buffered;
    std::vector<std::string> lines;

    bool start(const std::vector<std::string>& args) {
        std::string node = RTC_NODE_EXECUTABLE;
        std::string script = std::string(RTC_INTEROP_DIR) + "/pc_peer.js";
        if (node.empty() || access(script.c_str(), R_OK) != 0) return false;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, RTC_INTEROP_DIR);
        std::vector<std::string> text = {node, script};
        text.insert(text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        int result = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (result != 0) {
            close(fds[0]);
            pid = -1;
            return false;
        }
        out = fds[0];
        return true;
    }

    // The next line, or "" after the time-out or the child's end.
    std::string line(int timeout_ms = 25000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t newline = buffered.find('\n');
            if (newline != std::string::npos) {
                std::string text = buffered.substr(0, newline);
                buffered.erase(0, newline + 1);
                lines.push_back(text);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || out < 0) return "";
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out, chunk, sizeof chunk);
            if (n <= 0) {
                close(out);
                out = -1;
                continue;
            }
            buffered.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads until a line starts with prefix; returns it, or "".
    std::string expect_prefix(const std::string& prefix) {
        for (;;) {
            std::string text = line();
            if (text.empty()) return "";
            if (text.rfind(prefix, 0) == 0) return text;
        }
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }

    // pc_peer.js's server, with the extra arguments, on a picked shared ICE
    // port (kept in ice_port); its WebSocket port, or 0. A port that another
    // process holds already is given up for a fresh one.
    uint16_t ice_port = 0;
    uint16_t start_server(const std::vector<std::string>& extra = {}) {
        for (int attempt = 0; attempt < FREE_PORT_CLASH_RETRIES; attempt++) {
            ice_port = free_udp_port();
            std::vector<std::string> args = {"server", std::to_string(ice_port)};
            args.insert(args.end(), extra.begin(), extra.end());
            if (!start(args)) return 0;
            std::string first = line();
            if (first.rfind("PORT ", 0) == 0) return static_cast<uint16_t>(std::stoi(first.substr(5)));
            stop();
            if (first.rfind("ICE_PORT_TAKEN ", 0) != 0) return 0;
            lines.clear();
            buffered.clear();
        }
        return 0;
    }

    ~NodeChild() { stop(); }
};

using Channel = ChannelRecord;
using Link = SignalingLink;

std::deque<Link> g_links;

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        if (end > at) out.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// "sha-256 AB:CD..." from the peer's report against our own certificate.
void expect_our_fingerprint(const std::string& line) {
    std::vector<std::string> w = words(line);
    ASSERT_EQ(w.size(), 3u) << line;
    const Certificate* certificate = certificate_process();
    ASSERT_NE(certificate, nullptr);
    std::string reported = w[1] + " " + w[2];
    EXPECT_EQ(strcasecmp(reported.c_str(), certificate->fingerprint_text), 0)
        << reported << " vs " << certificate->fingerprint_text;
}

// Every line the library logs, kept so that a test can look through them.
struct LoggedLine {
    rtcLogLevel level;
    std::string text;
};
std::mutex g_log_lock;
std::vector<LoggedLine> g_log_lines;

void keep_log_line(rtcLogLevel level, const char* message) {
    if (level <= RTC_LOG_WARNING || getenv("PC_LOG")) printf("rtc %s\n", message);
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_log_lines.push_back({level, message});
}

std::vector<std::string> logged(rtcLogLevel up_to) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    std::vector<std::string> lines;
    for (const LoggedLine& line : g_log_lines)
        if (line.level <= up_to) lines.push_back(line.text);
    return lines;
}

class PcInterop : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_log_lock);
            g_log_lines.clear();
        }
        rtcInitLogger(getenv("PC_LOG") ? RTC_LOG_VERBOSE : RTC_LOG_DEBUG, keep_log_line);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& line : node.lines) printf("peer: %s\n", line.c_str());
            std::lock_guard<std::mutex> guard(g_lock);
            for (const Link& link : server_links)
                for (const Channel& channel : link.channels)
                    printf("ours: %s opened %d, %zu messages\n", channel.label.c_str(), channel.opens,
                           channel.messages.size());
        }
        node.stop();
        rtcCleanup();
        std::lock_guard<std::mutex> guard(g_lock);
        g_links.clear();
        server_links.clear();
    }

    // Our client against the peer's signaling server.
    Link* connect_client(uint16_t signaling_port) {
        Link* link;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_links.emplace_back();
            link = &g_links.back();
        }
        std::string url = "ws://127.0.0.1:" + std::to_string(signaling_port) + "/";
        link->ws = rtcCreateWebSocket(url.c_str());
        EXPECT_GT(link->ws, 0);
        link_make_pc(link);
        rtcSetUserPointer(link->ws, link);
        rtcSetMessageCallback(link->ws, link_on_game_signaling);
        rtcSetOpenCallback(link->ws, link_on_game_signaling_open);
        return link;
    }

    // Our server on one shared UDP port, and the peer's client (with the
    // extra arguments of pc_peer.js's client mode) connecting to it, run as
    // `child` (node when none is given).
    void start_server_for_their_client(const std::vector<std::string>& extra, NodeChild* child = nullptr) {
        uint16_t ice_port = free_port_shared_ice();
        ASSERT_GT(ice_port, 0u);
        rtcWsServerConfiguration config{};
        static uint16_t shared_port;
        shared_port = ice_port;
        int server = rtcCreateWebSocketServer(&config, [](int, int ws, void* ptr) {
            link_accept_client(*static_cast<std::deque<Link>*>(ptr), ws, shared_port);
        });
        ASSERT_GT(server, 0);
        rtcSetUserPointer(server, &server_links);
        int port = rtcGetWebSocketServerPort(server);
        ASSERT_GT(port, 0);
        std::vector<std::string> args = {"client", "ws://127.0.0.1:" + std::to_string(port) + "/"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE((child ? child : &node)->start(args)) << "node or pc_peer.js missing";
    }

    NodeChild node;
    std::deque<Link> server_links;
};

// What start_server counts on to pick again: their server claims its ICE
// port before it listens, and says so when another process holds it.
TEST_F(PcInterop, TheirServerSaysItsIcePortIsTakenBeforeItListens) {
    int holder = free_port_bind(SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    std::string port = std::to_string(bound_port(holder));
    ASSERT_TRUE(node.start({"server", port})) << "node or pc_peer.js missing";
    EXPECT_EQ(node.line(), "ICE_PORT_TAKEN " + port);
    close(holder);
}

TEST_F(PcInterop, TheirServerOnOneUdpPortEchoesOurClient) {
    uint16_t ws_port = node.start_server();
    ASSERT_GT(ws_port, 0) << "node or pc_peer.js missing, or its server did not start";
    Link* link = connect_client(ws_port);

    ASSERT_TRUE(wait_for([&] {
        if (link->channels.size() != 2) return false;
        for (const Channel& c : link->channels)
            if (c.opens != 1) return false;
        return true;
    })) << "channels did not open";
    Channel& reliable = link->channels[0];
    Channel& fast = link->channels[1];

    // The peer saw our two channels on the streams we picked: the offering
    // side is the DTLS server, so odd ids.
    for (int i = 0; i < 2; i++) {
        std::vector<std::string> w = words(node.expect_prefix("CHANNEL "));
        ASSERT_EQ(w.size(), 3u);
        Channel& ours = w[1] == "fast" ? fast : reliable;
        DataChannelInfo info{};
        ASSERT_TRUE(dc_info(ours.dc, &info));
        EXPECT_EQ(std::stoi(w[2]), info.stream) << w[1];
        EXPECT_EQ(info.stream % 2, 1) << w[1];
    }

    ASSERT_NO_FATAL_FAILURE(expect_echoes_of_every_size(reliable));
    ASSERT_NO_FATAL_FAILURE(expect_fast_echo(fast, pattern(100, 7)));
    std::string fingerprint;
    for (const std::string& line : node.lines)
        if (line.rfind("FINGERPRINT ", 0) == 0) fingerprint = line;
    if (fingerprint.empty()) fingerprint = node.expect_prefix("FINGERPRINT ");
    expect_our_fingerprint(fingerprint);
}

TEST_F(PcInterop, TheirClientReachesOurServerOnOneUdpPort) {
    ASSERT_NO_FATAL_FAILURE(start_server_for_their_client({}));
    std::string done = node.expect_prefix("DONE");
    for (const std::string& line : node.lines) EXPECT_EQ(line.find(" bad"), std::string::npos) << line;
    ASSERT_EQ(done, "DONE") << "the peer's echoes did not all come back";

    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(server_links.size(), 1u);
    Link& link = server_links[0];
    ASSERT_EQ(link.channels.size(), 2u);
    for (const Channel& channel : link.channels) {
        DataChannelInfo info{};
        ASSERT_TRUE(dc_info(channel.dc, &info)) << channel.label;
        // The peer offered: it is the DTLS server, with odd stream ids.
        EXPECT_EQ(info.stream % 2, 1) << channel.label;
        if (channel.label == "fast") {
            EXPECT_EQ(info.channel_type, DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED);
            EXPECT_EQ(info.reliability_parameter, 0u);
        } else {
            EXPECT_EQ(channel.label, "reliable");
            EXPECT_EQ(info.channel_type, DCEP_CHANNEL_RELIABLE);
        }
    }
    bool ids_match = true;
    for (const std::string& line : node.lines) {
        std::vector<std::string> w = words(line);
        if (w.size() != 3 || w[0] != "CHANNEL") continue;
        bool found = false;
        for (const Channel& channel : link.channels) {
            DataChannelInfo info{};
            if (channel.label == w[1] && dc_info(channel.dc, &info) && info.stream == std::stoi(w[2]))
                found = true;
        }
        ids_match = ids_match && found;
    }
    EXPECT_TRUE(ids_match);
    for (const std::string& line : node.lines)
        if (line.rfind("FINGERPRINT ", 0) == 0) expect_our_fingerprint(line);
}

// Channels closed by either end close at both, with no warning from the
// stream resets: those of a peer that closes its connection right after
// its channels arrive bundled with its SHUTDOWN.
class PcInteropClose : public PcInterop {
protected:
    // Waits for the peer's "CLOSED" lines of both channels.
    void expect_peer_saw_both_closed() {
        std::vector<std::string> closed = {node.expect_prefix("CLOSED "), node.expect_prefix("CLOSED ")};
        std::sort(closed.begin(), closed.end());
        EXPECT_EQ(closed, (std::vector<std::string>{"CLOSED fast", "CLOSED reliable"}));
    }

    // The peer closes its connection half a second after its channels.
    void expect_link_ends_without_warnings() {
        EXPECT_TRUE(wait_for([&] {
            for (int state : server_links[0].states)
                if (state == RTC_DISCONNECTED || state == RTC_CLOSED) return true;
            return false;
        })) << "the link did not end";
        for (const std::string& line : logged(RTC_LOG_WARNING)) ADD_FAILURE() << "warning: " << line;
    }

    // Our server's link and its two channels, once the peer's echoes are back.
    void wait_for_echoes() {
        ASSERT_EQ(node.expect_prefix("DONE"), "DONE") << "the peer's echoes did not all come back";
        ASSERT_TRUE(
            wait_for([&] { return server_links.size() == 1 && server_links[0].channels.size() == 2; }));
    }
};

TEST_F(PcInteropClose, TheirClientClosesItsChannels) {
    ASSERT_NO_FATAL_FAILURE(start_server_for_their_client({"close"}));
    ASSERT_NO_FATAL_FAILURE(wait_for_echoes());
    expect_peer_saw_both_closed();
    EXPECT_TRUE(wait_for([&] {
        for (const Channel& channel : server_links[0].channels)
            if (channel.closes != 1) return false;
        return true;
    })) << "our channels did not close";
    expect_link_ends_without_warnings();
}

TEST_F(PcInteropClose, OurServerClosesTheirClientsChannels) {
    ASSERT_NO_FATAL_FAILURE(start_server_for_their_client({"wait"}));
    ASSERT_NO_FATAL_FAILURE(wait_for_echoes());
    std::vector<int> streams;
    std::vector<int> channels;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Channel& channel : server_links[0].channels) {
            DataChannelInfo info{};
            ASSERT_TRUE(dc_info(channel.dc, &info));
            streams.push_back(info.stream);
            channels.push_back(channel.dc);
        }
    }
    for (int dc : channels) EXPECT_EQ(rtcDeleteDataChannel(dc), 0);
    expect_peer_saw_both_closed();
    // The peer answered each of our resets with its own, which is what
    // frees the streams on our side.
    EXPECT_TRUE(wait_for([&] {
        std::vector<std::string> lines = logged(RTC_LOG_DEBUG);
        for (int stream : streams) {
            std::string answer = "SCTP: remote reset stream " + std::to_string(stream);
            if (std::find(lines.begin(), lines.end(), answer) == lines.end()) return false;
        }
        return true;
    })) << "the peer did not reset its side of our streams";
    expect_link_ends_without_warnings();
}

TEST_F(PcInterop, ATamperedFingerprintOpensNothingAndFails) {
    uint16_t ws_port = node.start_server({"tamper"});
    ASSERT_GT(ws_port, 0) << "node or pc_peer.js missing, or its server did not start";
    Link* link = connect_client(ws_port);
    ASSERT_TRUE(wait_for([&] {
        for (int state : link->states)
            if (state == RTC_FAILED) return true;
        return false;
    }));
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Channel& channel : link->channels) EXPECT_EQ(channel.opens, 0) << channel.label;
    for (int state : link->states) EXPECT_NE(state, RTC_CONNECTED);
}

// ---- A peer that dies or freezes ---------------------------------------------

struct DeadPeerCase {
    const char* name;
    bool their_server;  // else their client against our server
    int signal;         // SIGKILL: the process is gone; SIGSTOP: frozen
};

void PrintTo(const DeadPeerCase& c, std::ostream* out) { *out << c.name; }

class PcInteropDeadPeer : public PcInterop, public ::testing::WithParamInterface<DeadPeerCase> {};

// Their side goes silent in the middle of a link carrying the game's 30 Hz
// traffic both ways: ours reports disconnected (never failed) within a
// generous bound, and its channels close. The detection times themselves
// are measured by rtc_dead_peer_tool.
TEST_P(PcInteropDeadPeer, IsReportedDisconnectedBySide) {
    const DeadPeerCase& c = GetParam();
    Link* link = nullptr;
    if (c.their_server) {
        uint16_t ws_port = node.start_server();
        ASSERT_GT(ws_port, 0) << "node or pc_peer.js missing, or its server did not start";
        link = connect_client(ws_port);
    } else {
        ASSERT_NO_FATAL_FAILURE(start_server_for_their_client({"stay"}));
        ASSERT_EQ(node.expect_prefix("DONE"), "DONE");
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_EQ(server_links.size(), 1u);
        link = &server_links[0];
    }
    ASSERT_TRUE(wait_for([&] {
        if (link->channels.size() != 2) return false;
        for (const Channel& channel : link->channels)
            if (channel.opens != 1) return false;
        return true;
    })) << "channels did not open";
    int fast = -1;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const Channel& channel : link->channels)
            if (channel.label == "fast") fast = channel.dc;
    }
    ASSERT_GT(fast, 0);

    auto disconnected = [&] {
        for (int state : link->states)
            if (state == RTC_DISCONNECTED || state == RTC_FAILED) return true;
        return false;
    };
    // A second of traffic, the signal, and traffic on until ours notices.
    std::string input(30, 'i');
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point signalled{};
    for (int tick = 1;; tick++) {
        rtcSendMessage(fast, input.data(), static_cast<int>(input.size()));
        if (tick == 30) {
            ASSERT_EQ(kill(node.pid, c.signal), 0);
            signalled = std::chrono::steady_clock::now();
        }
        if (tick > 30 && wait_for(disconnected, 0)) break;
        ASSERT_LT(tick, 30 + 20 * 30) << "not reported within 20 s";
        std::this_thread::sleep_until(start + std::chrono::milliseconds(tick * 1000 / 30));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(wait_for([&] {
        for (const Channel& channel : link->channels)
            if (rtcIsOpen(channel.dc)) return false;
        return true;
    })) << "channels still open";
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_FALSE(link->states.empty());
    EXPECT_EQ(link->states.back(), RTC_DISCONNECTED);
    for (int state : link->states) EXPECT_NE(state, RTC_FAILED);
    printf("%s: ours reported disconnected %.2f s after the signal\n", c.name, seconds);
}

INSTANTIATE_TEST_SUITE_P(KilledOrFrozen, PcInteropDeadPeer,
                         ::testing::Values(DeadPeerCase{"their server killed", true, SIGKILL},
                                           DeadPeerCase{"their server frozen", true, SIGSTOP},
                                           DeadPeerCase{"their client killed", false, SIGKILL},
                                           DeadPeerCase{"their client frozen", false, SIGSTOP}),
                         CaseName());

}  // namespace

namespace {

// ---- Long runs (label "long") --------------------------------------------------

// True when a datagram is a STUN Binding request that carries USE-CANDIDATE:
// a nomination.
bool is_nomination(const uint8_t* data, size_t size) {
    const uint32_t COOKIE = 0x2112A442;
    if (size < 20 || data[0] != 0x00 || data[1] != 0x01) return false;
    uint32_t cookie =
        (uint32_t(data[4]) << 24) | (uint32_t(data[5]) << 16) | (uint32_t(data[6]) << 8) | data[7];
    if (cookie != COOKIE) return false;
    size_t at = 20;
    while (at + 4 <= size) {
        unsigned type = (unsigned(data[at]) << 8) | data[at + 1];
        size_t length = (size_t(data[at + 2]) << 8) | data[at + 3];
        if (type == 0x0025) return true;
        at += 4 + ((length + 3) & ~size_t(3));
    }
    return false;
}

// A UDP relay on loopback between our client (on client_side) and their
// server's ICE port; it drops every nomination while drop_nominations holds.
struct NominationRelay {
    int client_side = -1;
    int server_side = -1;
    uint16_t server_port = 0;
    std::atomic<bool> drop_nominations{true};
    std::atomic<unsigned> dropped{0};
    std::atomic<unsigned> forwarded{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void open() {
        client_side = loopback_socket(SOCK_DGRAM);
        server_side = loopback_socket(SOCK_DGRAM);
    }

    void start(uint16_t their_port) {
        server_port = their_port;
        thread = std::thread([this] { run(); });
    }

    void run() {
        sockaddr_in client{};
        bool client_known = false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(server_port);
        pollfd fds[2] = {{client_side, POLLIN, 0}, {server_side, POLLIN, 0}};
        uint8_t buffer[65536];
        while (!stop) {
            if (poll(fds, 2, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            ssize_t n;
            while ((n = recvfrom(client_side, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &size)) > 0) {
                client = from;
                client_known = true;
                if (drop_nominations && is_nomination(buffer, static_cast<size_t>(n))) {
                    dropped++;
                } else {
                    forwarded++;
                    sendto(server_side, buffer, static_cast<size_t>(n), 0,
                           reinterpret_cast<sockaddr*>(&server), sizeof server);
                }
                size = sizeof from;
            }
            while ((n = recvfrom(server_side, buffer, sizeof buffer, MSG_DONTWAIT, nullptr, nullptr)) > 0) {
                if (!client_known) continue;
                forwarded++;
                sendto(client_side, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client),
                       sizeof client);
            }
        }
    }

    ~NominationRelay() {
        stop = true;
        if (thread.joinable()) thread.join();
        if (client_side >= 0) close(client_side);
        if (server_side >= 0) close(server_side);
    }
};

class PcInteropLong : public PcInterop {
protected:
    void TearDown() override {
        if (HasFailure())
            for (const std::string& line : their_client.lines) printf("their client: %s\n", line.c_str());
        their_client.stop();
        PcInterop::TearDown();
    }

    // Our client against their server, on signaling port line "PORT <n>";
    // returns once both channels are open.
    Link* connect_our_client(const std::string& port_line) {
        EXPECT_EQ(port_line.rfind("PORT ", 0), 0u) << port_line;
        if (port_line.rfind("PORT ", 0) != 0) return nullptr;
        Link* link = connect_client(static_cast<uint16_t>(std::stoi(port_line.substr(5))));
        bool open = wait_for([&] {
            if (link->channels.size() != 2) return false;
            for (const Channel& c : link->channels)
                if (c.opens != 1) return false;
            return true;
        });
        EXPECT_TRUE(open) << "channels did not open";
        return open ? link : nullptr;
    }

    // One message on our client's "reliable" and its echo from their server.
    static bool echoed(Link* link, const std::string& text, int timeout_ms) {
        Channel& reliable = link->channels[0];
        size_t before;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            before = reliable.messages.size();
        }
        if (rtcSendMessage(reliable.dc, text.c_str(), -1) != 0) return false;
        if (!wait_for([&] { return reliable.messages.size() > before; }, timeout_ms)) return false;
        std::lock_guard<std::mutex> guard(g_lock);
        return reliable.messages[before].second == text;
    }

    static bool ended(const Link* link) {
        for (int state : link->states)
            if (state == RTC_DISCONNECTED || state == RTC_FAILED || state == RTC_CLOSED) return true;
        return false;
    }

    // No line of a node peer reports its connection lost.
    static void expect_never_lost(const NodeChild& peer, const char* who) {
        for (const std::string& line : peer.lines) {
            EXPECT_NE(line, "STATE disconnected") << who;
            EXPECT_NE(line, "STATE failed") << who;
            EXPECT_NE(line, "STATE closed") << who;
        }
    }

    NodeChild their_client;
};

// Two links with nothing to say for two minutes, at the same time: our
// client with their server (we control ICE) and their client with our
// server (they do). Only the two libraries' own checks cross; neither side
// of either link loses it, and both carry messages afterwards.
TEST_F(PcInteropLong, IdleLinksInBothRolesStayUpForTwoMinutes) {
    const int IDLE_SECONDS = 120;
    // Their client, against our server.
    ASSERT_NO_FATAL_FAILURE(
        start_server_for_their_client({"idle", std::to_string(IDLE_SECONDS)}, &their_client));
    // Their server, against our client.
    uint16_t their_port = node.start_server({"long"});
    ASSERT_GT(their_port, 0u) << "node or pc_peer.js missing";
    Link* ours = connect_our_client("PORT " + std::to_string(their_port));
    ASSERT_NE(ours, nullptr);
    ASSERT_TRUE(echoed(ours, "before", kDefaultWaitMs));
    ASSERT_EQ(their_client.expect_prefix("DONE"), "DONE");
    Link* theirs;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_EQ(server_links.size(), 1u);
        theirs = &server_links[0];
    }

    auto idle_start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for([&] { return ended(ours) || ended(theirs); }, IDLE_SECONDS * 1000))
        << "a link ended after "
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count() << " s";
    // Their client speaks first after its idle time; then ours.
    EXPECT_EQ(their_client.expect_prefix("AFTER"), "AFTER ok");
    EXPECT_TRUE(echoed(ours, "after", kDefaultWaitMs));
    std::lock_guard<std::mutex> guard(g_lock);
    for (const Link* link : {ours, theirs}) {
        EXPECT_EQ(link->states.back(), RTC_CONNECTED) << (link == ours ? "our client" : "our server");
        EXPECT_FALSE(ended(link));
    }
    expect_never_lost(node, "their server");
    expect_never_lost(their_client, "their client");
}

// Every nomination of ours (we control ICE as the offering client) is
// dropped by a relay on the path for a minute, while messages go both ways:
// the link stays up on the pair its other checks keep proving, and carries
// the messages all along.
TEST_F(PcInteropLong, LostNominationsDoNotEndAWorkingLink) {
    const int SECONDS = 60;
    NominationRelay relay;
    relay.open();
    uint16_t their_port = node.start_server({"via", std::to_string(bound_port(relay.client_side))});
    ASSERT_GT(their_port, 0u) << "node or pc_peer.js missing";
    relay.start(node.ice_port);
    Link* ours = connect_our_client("PORT " + std::to_string(their_port));
    ASSERT_NE(ours, nullptr);
    auto start = std::chrono::steady_clock::now();
    int echoes = 0;
    for (int second = 0; second < SECONDS; second++) {
        ASSERT_FALSE(ended(ours)) << "after " << second << " s";
        ASSERT_TRUE(echoed(ours, "message " + std::to_string(second), kDefaultWaitMs))
            << "after " << second << " s";
        echoes++;
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
    }
    EXPECT_GT(relay.dropped.load(), unsigned(SECONDS / 4)) << "nominations were sent and dropped all along";
    expect_never_lost(node, "their server");
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_EQ(ours->states.back(), RTC_CONNECTED);
    printf("%d echoes in %d s with every nomination dropped (%u dropped, %u datagrams forwarded)\n", echoes,
           SECONDS, relay.dropped.load(), relay.forwarded.load());
}

}  // namespace
