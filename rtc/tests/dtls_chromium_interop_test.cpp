// Our DTLS sessions against headless Chromium, in both roles. As DTLS
// client Chromium offers DTLS 1.3 with large key shares, so its ClientHello
// comes in several fragments that our server must reassemble before
// settling on 1.2.
//
// The test stands in for the rest of the stack as thinly as it can: a
// page served over HTTP on 127.0.0.1 makes an offer and posts it; the test
// answers as an ICE-lite peer with one host candidate on 127.0.0.1 and
// a=setup:passive, answers Chromium's connectivity checks with the STUN
// codec, and hands every DTLS datagram to our session; with a=setup:active
// instead we are the client and start once the first check has shown us
// where Chromium is. Chromium
// reports its connection state back to the page, which posts it.
#include "certificate.h"
#include "dtls.h"
#include "log.h"
#include "rtc_test_support.h"
#include "sdp.h"
#include "stun.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The ICE credentials our answer announces; LOCAL_PWD is also the key for checking Chromium's STUN
// requests and signing our responses.
constexpr const char* LOCAL_UFRAG = "pglsh0u1";
constexpr const char* LOCAL_PWD = "pglshPasswordForChromium";

// Creates a data channel so the offer has an application section, posts the offer to /offer and
// applies the reply as the answer. Every connection state change and any error are posted to
// /state.
const char* PAGE = R"(<!doctype html><meta charset="utf-8"><script>
const report = (text) => fetch('/state', {method: 'POST', body: text});
(async () => {
  const pc = new RTCPeerConnection();
  pc.createDataChannel('probe');
  pc.onconnectionstatechange = () => report(pc.connectionState);
  await pc.setLocalDescription(await pc.createOffer());
  const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
})().catch((e) => report('error ' + e));
</script>)";

// The millisecond time base handed to dtls_start, dtls_feed and dtls_tick; 2 s and 5,000,000 ns
// give 2005.
uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// Tries each PATH entry for chromium, then chromium-browser, and returns the first executable;
// /usr/bin alone when PATH is unset. The <= bound makes the entry after the last colon count as
// well, and an empty entry gives "/chromium".
std::string find_chromium() {
    const char* path = getenv("PATH");
    std::string paths = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            std::string candidate = paths.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// An accepted connection and the bytes read from it so far, kept until the request is whole.
struct HttpConnection {
    int fd;
    std::string request;
};

// Everything the test loop shares with the callbacks. remote is learned from checks; peer_send
// counts every datagram our session emits in sent, which hello_datagrams uses to mark the end of
// Chromium's first flight.
struct ChromiumPeer {
    int udp = -1;
    int http = -1;
    std::vector<HttpConnection> connections;
    sockaddr_in remote{};
    bool remote_known = false;
    DtlsSession* session = nullptr;
    std::vector<DtlsState> states;
    std::vector<std::string> page_states;
    size_t largest_datagram = 0;
    size_t hello_datagrams = 0;  // DTLS datagrams before our first answer
    size_t sent = 0;
    DtlsRole role = DTLS_ROLE_SERVER;
    pid_t browser = -1;
    std::filesystem::path profile;

    // Destroys the session, kills the browser and reaps it, closes every socket, then removes the
    // profile directory.
    ~ChromiumPeer() {
        dtls_destroy(session);
        if (browser > 0) {
            kill(browser, SIGKILL);
            waitpid(browser, nullptr, 0);
        }
        for (HttpConnection& c : connections) close(c.fd);
        if (udp >= 0) close(udp);
        if (http >= 0) close(http);
        if (!profile.empty()) std::filesystem::remove_all(profile);
    }
};

// The session's output callback. The size and count are recorded even before Chromium's address is
// known, but a datagram goes out only after a check has set remote; until then it is dropped.
void peer_send(void* owner, const uint8_t* data, size_t size) {
    auto* peer = static_cast<ChromiumPeer*>(owner);
    peer->largest_datagram = std::max(peer->largest_datagram, size);
    peer->sent++;
    if (peer->remote_known)
        sendto(peer->udp, data, size, 0, reinterpret_cast<const sockaddr*>(&peer->remote),
               sizeof peer->remote);
}

void peer_state(void* owner, DtlsState state) { static_cast<ChromiumPeer*>(owner)->states.push_back(state); }

void peer_data(void*, const uint8_t*, size_t) {}

std::string answer_for(ChromiumPeer& peer, const std::string& offer_text, bool* ok) {
    SdpDescription offer{};
    *ok = sdp_parse(offer_text.data(), offer_text.size(), &offer) == SDP_OK;
    if (!*ok) return "";
    const Certificate* certificate = certificate_process();
    DtlsConfig config{};
    config.role = peer.role;
    config.certificate = certificate;
    config.remote_fingerprint = offer.fingerprint;
    config.callbacks = {&peer, peer_send, peer_state, peer_data};
    peer.session = dtls_create(&config);
    *ok = peer.session && (peer.role == DTLS_ROLE_CLIENT || dtls_start(peer.session, monotonic_ms()));
    std::string port = std::to_string(bound_port(peer.udp));
    return std::string("v=0\r\no=- 1 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE ") + offer.mid +
           "\r\na=ice-lite\r\nm=application " + port +
           " UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 127.0.0.1\r\na=mid:" +
           offer.mid + "\r\na=ice-ufrag:" + LOCAL_UFRAG + "\r\na=ice-pwd:" + LOCAL_PWD +
           "\r\na=fingerprint:" + certificate->fingerprint_text +
           (peer.role == DTLS_ROLE_CLIENT ? "\r\na=setup:active" : "\r\na=setup:passive") +
           "\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n"
           "a=candidate:1 1 udp 2130706431 127.0.0.1 " +
           port + " typ host\r\na=end-of-candidates\r\n";
}

// Writes a complete response with Content-Length and Connection: close. Each pass waits up to a
// second for the socket to take more, so a partial write continues where it stopped; an error or a
// zero write ends it.
void http_reply(int fd, const char* type, const std::string& body) {
    std::string response = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
    size_t at = 0;
    while (at < response.size()) {
        pollfd writable{fd, POLLOUT, 0};
        poll(&writable, 1, 1000);
        ssize_t n = write(fd, response.data() + at, response.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
    }
}

// True once the request is whole and answered.
bool http_serve(ChromiumPeer& peer, HttpConnection& connection, bool* offer_ok) {
    // A request is whole once the blank line after the headers has arrived and then Content-Length
    // more bytes: with the blank line at offset 100 and a length of 20, 124 bytes are needed.
    size_t header_end = connection.request.find("\r\n\r\n");
    if (header_end == std::string::npos) return false;
    size_t body_size = 0;
    size_t length_at = connection.request.find("Content-Length: ");
    // A Content-Length past the blank line lies in the body and does not count; 16 is the length
    // of "Content-Length: ", and stoul stops at the line's end.
    if (length_at != std::string::npos && length_at < header_end)
        body_size = std::stoul(connection.request.substr(length_at + 16));
    if (connection.request.size() < header_end + 4 + body_size) return false;
    std::string body = connection.request.substr(header_end + 4, body_size);
    // rfind at position 0 is a prefix test on the request line. Any request that is neither POST
    // goes to the page, which is how Chromium's first GET is answered.
    if (connection.request.rfind("POST /offer", 0) == 0) {
        http_reply(connection.fd, "application/sdp", answer_for(peer, body, offer_ok));
    } else if (connection.request.rfind("POST /state", 0) == 0) {
        peer.page_states.push_back(body);
        http_reply(connection.fd, "text/plain", "ok");
    } else {
        http_reply(connection.fd, "text/html", PAGE);
    }
    return true;
}

void answer_check(ChromiumPeer& peer, const uint8_t* data, size_t size, const sockaddr_in& from) {
    StunMessage request;
    // Only a binding request with a valid fingerprint and integrity under LOCAL_PWD is answered;
    // anything else is ignored without reply.
    if (stun_decode(data, size, &request) != STUN_OK || request.msg_class != STUN_CLASS_REQUEST ||
        !stun_check_fingerprint(data, size, &request) ||
        !stun_check_integrity(data, size, &request, LOCAL_PWD, strlen(LOCAL_PWD)))
        return;
    StunMessage response;
    stun_init(&response, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
    // The response repeats the request's transaction id and reports the address and port the
    // request came from.
    memcpy(response.transaction_id, request.transaction_id, STUN_TRANSACTION_ID_SIZE);
    response.has_xor_mapped_address = true;
    response.xor_mapped_address.family = 4;
    response.xor_mapped_address.port = ntohs(from.sin_port);
    memcpy(response.xor_mapped_address.address, &from.sin_addr, 4);
    uint8_t out[512];
    size_t out_size = 0;
    if (stun_encode(&response, LOCAL_PWD, strlen(LOCAL_PWD), true, out, sizeof out, &out_size) != STUN_OK)
        return;
    sendto(peer.udp, out, out_size, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    // The latest valid check sets where DTLS goes; only the first one starts the session when we
    // are the client.
    peer.remote = from;
    bool first = !peer.remote_known;
    peer.remote_known = true;
    if (first && peer.role == DTLS_ROLE_CLIENT && peer.session) dtls_start(peer.session, monotonic_ms());
}

class DtlsChromiumInterop : public ::testing::TestWithParam<DtlsRole> {};

TEST_P(DtlsChromiumInterop, BothSidesConnect) {
    log_init(RTC_LOG_WARNING, nullptr);
    std::string chromium = find_chromium();
    ASSERT_FALSE(chromium.empty()) << "Chromium is needed for this test";
    ASSERT_NE(certificate_process(), nullptr);

    ChromiumPeer peer;
    peer.role = GetParam();
    peer.udp = loopback_socket(SOCK_DGRAM);
    peer.http = loopback_socket(SOCK_STREAM);
    ASSERT_GE(peer.udp, 0);
    ASSERT_GE(peer.http, 0);
    // The profile directory is named after our pid, so runs at the same time do not share it.
    peer.profile = std::filesystem::temp_directory_path() / ("rtc-chromium-" + std::to_string(getpid()));
    std::string url = "http://127.0.0.1:" + std::to_string(bound_port(peer.http)) + "/";
    std::string profile_arg = "--user-data-dir=" + peer.profile.string();
    // The child sends its output to /dev/null and runs the browser on our page; exit code 127
    // marks a failed exec.
    peer.browser = fork();
    if (peer.browser == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(chromium.c_str(), chromium.c_str(), "--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
              "--disable-gpu", "--no-first-run", "--allow-loopback-in-peer-connection", profile_arg.c_str(),
              url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(peer.browser, 0);

    // True until an offer fails to parse or the session fails to start, so the loop runs while no
    // offer has come.
    bool offer_ok = true;
    auto page_connected = [&] {
        return std::find(peer.page_states.begin(), peer.page_states.end(), "connected") !=
               peer.page_states.end();
    };
    // Stops on success, when our state has left CONNECTING and the page reported connected, or at
    // once on our failure or a bad offer.
    auto done = [&] {
        bool ours_final = !peer.states.empty() && peer.states.back() != DTLS_STATE_CONNECTING;
        return (ours_final && page_connected()) || peer.states.back() == DTLS_STATE_FAILED || !offer_ok;
    };
    uint64_t limit = monotonic_ms() + 30000;
    // Runs for at most 30 seconds; done() is only called once a session exists and has reported a
    // state, since it reads states.back().
    while (monotonic_ms() < limit && !(peer.session && !peer.states.empty() && done())) {
        std::vector<pollfd> fds = {{peer.udp, POLLIN, 0}, {peer.http, POLLIN, 0}};
        for (HttpConnection& c : peer.connections) fds.push_back({c.fd, POLLIN, 0});
        // The 20 ms poll timeout lets dtls_tick run often enough for the session's retransmission
        // timers.
        poll(fds.data(), fds.size(), 20);
        int accepted;
        // Accepts every pending connection, each non-blocking, so the reads below stop when a
        // connection is drained.
        while ((accepted = accept4(peer.http, nullptr, nullptr, SOCK_NONBLOCK)) >= 0)
            peer.connections.push_back({accepted, ""});
        for (size_t i = 0; i < peer.connections.size();) {
            char buffer[8192];
            ssize_t n;
            while ((n = read(peer.connections[i].fd, buffer, sizeof buffer)) > 0)
                peer.connections[i].request.append(buffer, static_cast<size_t>(n));
            // A served request or a closed connection (read returns 0) is closed and erased; i
            // only advances when the connection stays.
            if (http_serve(peer, peer.connections[i], &offer_ok) || n == 0) {
                close(peer.connections[i].fd);
                peer.connections.erase(peer.connections.begin() + static_cast<long>(i));
            } else {
                i++;
            }
        }
        uint8_t datagram[DTLS_MAX_DATAGRAM];
        sockaddr_in from{};
        socklen_t from_size = sizeof from;
        ssize_t n;
        // Drains every waiting datagram. from_size is reset after each one because recvfrom
        // overwrites it.
        while ((n = recvfrom(peer.udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_size)) > 0) {
            size_t size = static_cast<size_t>(n);
            // STUN goes to the check handler and DTLS to the session; DTLS that arrives before the
            // session exists is dropped.
            StunDemux kind = stun_demux(datagram, size);
            if (kind == STUN_DEMUX_STUN) {
                answer_check(peer, datagram, size, from);
            } else if (kind == STUN_DEMUX_DTLS && peer.session) {
                // While we have sent nothing, each DTLS datagram belongs to Chromium's first
                // flight; this is the number printed below for the server role.
                if (peer.sent == 0) peer.hello_datagrams++;
                dtls_feed(peer.session, datagram, size, monotonic_ms());
            }
            from_size = sizeof from;
        }
        if (peer.session) dtls_tick(peer.session, monotonic_ms());
    }
    ASSERT_TRUE(offer_ok) << "Chromium's offer did not parse or the session did not start";
    // Exactly CONNECTING then CONNECTED: any failure, or a second state change, fails this.
    EXPECT_EQ(peer.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_CONNECTED}));
    EXPECT_TRUE(page_connected()) << "page states: " << ::testing::PrintToString(peer.page_states);
    // Every datagram our session produced, including its handshake flights, must fit within
    // DTLS_MTU.
    EXPECT_LE(peer.largest_datagram, DTLS_MTU);
    // Logged, not asserted: how many datagrams Chromium's hello took.
    if (peer.role == DTLS_ROLE_SERVER)
        printf("Chromium's first flight came in %zu datagrams\n", peer.hello_datagrams);
}

// One run per role, named our_server and our_client after our side's role.
INSTANTIATE_TEST_SUITE_P(Role, DtlsChromiumInterop, ::testing::Values(DTLS_ROLE_SERVER, DTLS_ROLE_CLIENT),
                         [](const auto& info) {
                             return std::string(info.param == DTLS_ROLE_SERVER ? "our_server" : "our_client");
                         });

}  // namespace

// The role is a byte, which gtest would print as a character; beside
// DtlsRole's own namespace, where gtest looks for a printer.
void PrintTo(DtlsRole role, std::ostream* out) {
    *out << (role == DTLS_ROLE_SERVER ? "our server" : "our client");
}
