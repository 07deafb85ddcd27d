// Our DTLS sessions against another implementation: the openssl command's
// s_server and s_client over UDP on 127.0.0.1, in both roles. s_server also
// makes our client go through a HelloVerifyRequest cookie round, which our
// own server never sends.
#include "certificate.h"
#include "dtls.h"
#include "log.h"
#include "rtc_test_support.h"
#include "tests/case_name.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Milliseconds on CLOCK_MONOTONIC, which wall-clock changes don't move. The same clock feeds
// dtls_start, dtls_feed and dtls_tick, and is compared with dtls_next_timeout_ms in pump. For
// example, 5 s and 250000000 ns gives 5250.
uint64_t monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// An openssl command with its standard input and output on pipes.
struct Child {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    // Everything the child wrote to its standard output and error, gathered by read_available. The
    // test searches it for s_server's ACCEPT line, the peer's messages and the close notices, and
    // prints it when an assertion fails.
    std::string printed;

    // execv doesn't search PATH, so args[0] must be the full path of the command. If the exec
    // fails, the child exits with 127 and start still returns true. That shows up only as missing
    // output.
    bool start(const std::vector<std::string>& args) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // Standard error goes to the same pipe, so openssl's diagnostics also land in printed.
            dup2(from_child[1], 2);
            close(to_child[1]);
            close(from_child[0]);
            std::vector<char*> argv;
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent closes the child's ends of both pipes. Reading output then sees end of file
        // once the child exits.
        close(to_child[0]);
        close(from_child[1]);
        input = to_child[1];
        output = from_child[0];
        // With output non-blocking, read returns -1 when nothing is pending, so read_available and
        // pump's poll loop never hang on a quiet child.
        fcntl(output, F_SETFL, O_NONBLOCK);
        return pid > 0;
    }

    void read_available() {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(output, buffer, sizeof buffer);
            // Stops on 0 (end of file) or -1 (nothing pending, or an error), so one call drains
            // whatever is buffered.
            if (n <= 0) return;
            printed.append(buffer, static_cast<size_t>(n));
        }
    }

    // s_server and s_client send each line typed on their standard input to the peer as
    // application data. The result is true only if the whole line went into the pipe in one write.
    bool write_line(const std::string& line) {
        return write(input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    ~Child() {
        if (pid > 0) {
            // The child is reaped after SIGTERM, so no zombie is left behind for the next case.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (input >= 0) close(input);
        if (output >= 0) close(output);
    }
};

struct Endpoint {
    int socket = -1;
    sockaddr_in remote{};
    // False until the peer's address is known. In the client role the test sets it from s_server's
    // port; in the server role pump takes it from the first datagram received. Until then
    // endpoint_send drops what the session sends.
    bool remote_known = false;
    DtlsSession* session = nullptr;
    std::vector<DtlsState> states;
    std::string received;
    size_t largest_datagram = 0;
};

void endpoint_send(void* owner, const uint8_t* data, size_t size) {
    auto* endpoint = static_cast<Endpoint*>(owner);
    // Measured before the remote_known check, so datagrams that get dropped still count toward the
    // DTLS_MTU check at the end of the test.
    endpoint->largest_datagram = std::max(endpoint->largest_datagram, size);
    if (!endpoint->remote_known) return;
    sendto(endpoint->socket, data, size, 0, reinterpret_cast<const sockaddr*>(&endpoint->remote),
           sizeof endpoint->remote);
}

// States are appended in order, because the test compares the whole sequence and not just the last
// one.
void endpoint_state(void* owner, DtlsState state) { static_cast<Endpoint*>(owner)->states.push_back(state); }

void endpoint_data(void* owner, const uint8_t* data, size_t size) {
    static_cast<Endpoint*>(owner)->received.append(reinterpret_cast<const char*>(data), size);
}

struct InteropCase {
    const char* name;
    DtlsRole our_role;
    bool tamper;  // expect a fingerprint the peer's certificate doesn't have
};

class DtlsOpensslInterop : public ::testing::TestWithParam<InteropCase> {
protected:
    // Shared by all four cases. There is one directory per process id, and one peer certificate
    // whose PEM files are handed to openssl's -cert and -key.
    static inline std::filesystem::path dir;
    static inline Certificate* peer_certificate = nullptr;

    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("rtc-dtls-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        peer_certificate = certificate_generate();
        // If generation fails, no files are written, and SetUp's assertion fails every case.
        if (!peer_certificate) return;
        FILE* cert = fopen((dir / "peer.pem").c_str(), "w");
        FILE* key = fopen((dir / "peer.key").c_str(), "w");
        if (cert) PEM_write_X509(cert, peer_certificate->x509);
        // The key is written without a cipher, so openssl can load it without asking for a
        // passphrase.
        if (key) PEM_write_PrivateKey(key, peer_certificate->key, nullptr, nullptr, 0, nullptr, nullptr);
        if (cert) fclose(cert);
        if (key) fclose(key);
    }

    static void TearDownTestSuite() {
        certificate_free(peer_certificate);
        std::filesystem::remove_all(dir);
    }

    void SetUp() override {
        log_init(RTC_LOG_WARNING, nullptr);
        // The tests can't run without the path to an openssl command, so each case fails fast when
        // it is empty.
        ASSERT_STRNE(RTC_OPENSSL_EXECUTABLE, "") << "the openssl command is needed";
        ASSERT_NE(peer_certificate, nullptr);
        ASSERT_NE(certificate_process(), nullptr);
        ours.socket = loopback_socket(SOCK_DGRAM);
        ASSERT_GE(ours.socket, 0);
    }

    void TearDown() override {
        dtls_destroy(ours.session);
        if (ours.socket >= 0) close(ours.socket);
    }

    // Moves datagrams and timers until done() or the time is up.
    template <typename Done>
    bool pump(Done done, uint64_t duration_ms = 10000) {
        uint64_t limit = monotonic_ms() + duration_ms;
        while (!done()) {
            uint64_t now = monotonic_ms();
            if (now >= limit) return false;
            uint64_t next = ours.session ? dtls_next_timeout_ms(ours.session) : DTLS_NO_TIMEOUT;
            // Waits for the smallest of three values: the time left before the limit, the time
            // until the session's next timer, and 50 ms. For example, with 3000 ms left and a
            // timer 120 ms away it waits 50; with a timer already due it waits 0. The 50 ms cap
            // also makes the child's output get read regularly.
            int wait = static_cast<int>(std::min<uint64_t>({limit - now, next > now ? next - now : 0, 50}));
            pollfd fds[2] = {{ours.socket, POLLIN, 0}, {child.output, POLLIN, 0}};
            poll(fds, 2, wait);
            uint8_t datagram[DTLS_MAX_DATAGRAM];
            for (;;) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                ssize_t n = recvfrom(ours.socket, datagram, sizeof datagram, 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
                if (n <= 0) break;
                // Only the first sender is taken as the remote. In the server role, this is how
                // s_client's ephemeral port is learned.
                if (!ours.remote_known) {
                    ours.remote = from;
                    ours.remote_known = true;
                }
                dtls_feed(ours.session, datagram, static_cast<size_t>(n), monotonic_ms());
            }
            child.read_available();
            // Called every round; the session decides for itself whether one of its timers is due.
            dtls_tick(ours.session, monotonic_ms());
        }
        return true;
    }

    Endpoint ours;
    Child child;
};

TEST_P(DtlsOpensslInterop, HandshakeDataAndClose) {
    const InteropCase& c = GetParam();
    std::string openssl = RTC_OPENSSL_EXECUTABLE;
    std::string cert = (dir / "peer.pem").string(), key = (dir / "peer.key").string();

    DtlsConfig config{};
    config.role = c.our_role;
    config.certificate = certificate_process();
    config.remote_fingerprint = peer_certificate->fingerprint;
    // Flipping one bit makes the expected fingerprint differ from the peer certificate's, so our
    // side must end the handshake in FAILED.
    if (c.tamper) config.remote_fingerprint.digest[7] ^= 0x80;
    config.callbacks = {&ours, endpoint_send, endpoint_state, endpoint_data};
    ours.session = dtls_create(&config);
    ASSERT_NE(ours.session, nullptr);

    // In the client role, -Verify 1 makes s_server require our certificate, and -naccept 1 makes
    // it quit after one connection.
    if (c.our_role == DTLS_ROLE_CLIENT) {
        // Port 0: the kernel picks, and s_server names the port in its
        // "ACCEPT 127.0.0.1:<port>" line.
        ASSERT_TRUE(child.start({openssl, "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert", cert,
                                 "-key", key, "-Verify", "1", "-naccept", "1"}));
        const std::string accept = "ACCEPT 127.0.0.1:";
        ASSERT_TRUE(pump([&] {
            size_t at = child.printed.find(accept);
            return at != std::string::npos && child.printed.find('\n', at) != std::string::npos;
        })) << child.printed;
        int port = atoi(child.printed.c_str() + child.printed.find(accept) + accept.size());
        ASSERT_GT(port, 0) << child.printed;
        ours.remote.sin_family = AF_INET;
        ours.remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ours.remote.sin_port = htons(static_cast<uint16_t>(port));
        // The remote is set before dtls_start so the first ClientHello isn't dropped by
        // endpoint_send.
        ours.remote_known = true;
        ASSERT_TRUE(dtls_start(ours.session, monotonic_ms()));
    } else {
        // In the server role, our session is started before s_client runs, so s_client's first
        // datagram finds a session ready to take it.
        ASSERT_TRUE(dtls_start(ours.session, monotonic_ms()));
        ASSERT_TRUE(child.start({openssl, "s_client", "-dtls1_2", "-connect",
                                 "127.0.0.1:" + std::to_string(bound_port(ours.socket)), "-cert", cert,
                                 "-key", key}));
    }

    auto ended = [&] {
        return !ours.states.empty() &&
               (ours.states.back() == DTLS_STATE_CONNECTED || ours.states.back() == DTLS_STATE_FAILED);
    };
    ASSERT_TRUE(pump(ended)) << child.printed;
    if (c.tamper) {
        EXPECT_EQ(ours.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_FAILED}));
        EXPECT_TRUE(ours.received.empty());
        return;
    }
    // Requires exactly CONNECTING then CONNECTED, so a repeated or extra state change fails the
    // case.
    ASSERT_EQ(ours.states, (std::vector<DtlsState>{DTLS_STATE_CONNECTING, DTLS_STATE_CONNECTED}))
        << child.printed;

    std::string ours_says = "peglash says hello\n";
    ASSERT_TRUE(
        dtls_send(ours.session, reinterpret_cast<const uint8_t*>(ours_says.data()), ours_says.size()));
    // s_server and s_client print the application data they receive, so our line must appear in
    // the child's output.
    EXPECT_TRUE(pump([&] { return child.printed.find(ours_says) != std::string::npos; })) << child.printed;

    std::string peer_says = "openssl says hello\n";
    ASSERT_TRUE(child.write_line(peer_says));
    EXPECT_TRUE(pump([&] { return ours.received.find(peer_says) != std::string::npos; })) << child.printed;

    // Each tool says in its own words that the peer closed the session.
    size_t before_close = child.printed.size();
    dtls_close(ours.session);
    EXPECT_TRUE(pump([&] {
        // Only the output since dtls_close is searched, so earlier text can't satisfy the check.
        std::string after = child.printed.substr(before_close);
        return after.find(c.our_role == DTLS_ROLE_CLIENT ? "CONNECTION CLOSED" : "closed") !=
               std::string::npos;
    })) << child.printed;
    // Every datagram the session asked to send, handshake flights with certificates included, must
    // fit within DTLS_MTU.
    EXPECT_LE(ours.largest_datagram, DTLS_MTU);
}

const InteropCase INTEROP_CASES[] = {
    {"client_to_s_server", DTLS_ROLE_CLIENT, false},
    {"server_for_s_client", DTLS_ROLE_SERVER, false},
    {"client_rejects_s_server_certificate", DTLS_ROLE_CLIENT, true},
    {"server_rejects_s_client_certificate", DTLS_ROLE_SERVER, true},
};

// gtest prints a parameter through this function, so failure messages show the case's name rather
// than its bytes.
void PrintTo(const InteropCase& c, std::ostream* out) { *out << c.name; }

INSTANTIATE_TEST_SUITE_P(Openssl, DtlsOpensslInterop, ::testing::ValuesIn(INTEROP_CASES), CaseName());

}  // namespace
