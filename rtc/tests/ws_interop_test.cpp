// Our WebSocket client and server against the npm `ws` package, over plain
// TCP and over TLS with a test CA made by openssl at test time.
#include "node_peer.h"
#include "rtc_test_support.h"
#include "ws.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Deterministic bytes (i * 13 + 7) mod 256, for example 7, 20, 33 and so on. Since 13 is odd,
// every value from 0 to 255 appears once in each 256 bytes, NUL included, so binary data with zero
// bytes is covered and a displaced chunk would be noticed.
std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 13 + 7) & 0xff);
    return bytes;
}

class WsInterop : public ::testing::Test {
protected:
    void SetUp() override { rtcInitLogger(RTC_LOG_WARNING, nullptr); }
    // Our library is cleaned up before the peer process is stopped.
    void TearDown() override {
        rtcCleanup();
        node_peer_stop(&peer);
    }

    // Our client, open, against a `ws` peer server started with args.
    int connect_to_peer(const std::vector<std::string>& args, Recorder& client,
                        const std::string& host = "127.0.0.1") {
        // Port 0 means the node peer could not start; the caller then gets -1 and no socket.
        port = node_peer_start_server(&peer, args);
        EXPECT_GT(port, 0) << "node or tests/interop/ws_peer.js missing: " << RTC_NODE_EXECUTABLE;
        if (port == 0) return -1;
        // The first argument chooses the peer's mode, and "tls-server" means our side has to use
        // wss.
        bool secure = args[0] == "tls-server";
        std::string url = std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(port) + "/";
        int ws = rtcCreateWebSocket(url.c_str());
        EXPECT_GT(ws, 0);
        recorder_attach(ws, &client);
        // The wait ends on either open or close, so a refused TLS connection also returns here.
        // Callers check client.opens to tell the two apart.
        EXPECT_TRUE(client.wait([&] { return client.opens == 1 || client.closes == 1; }));
        return ws;
    }

    RecorderPool recorders;
    NodePeer peer;
    uint16_t port = 0;
};

TEST_F(WsInterop, OurClientExchangesEveryKindOfMessageWithWs) {
    Recorder& client = recorders.make();
    int ws = connect_to_peer({"server"}, client);
    ASSERT_EQ(client.opens, 1) << client.last_error;
    ASSERT_TRUE(node_peer_expect(&peer, "connection"));

    std::vector<RecordedMessage> expected;
    // 126 is the smallest size needing a 16-bit length, 65536 the smallest needing a 64-bit one,
    // and WS_MAX_MESSAGE the largest allowed.
    for (size_t size : {size_t{0}, size_t{1}, size_t{126}, size_t{65536}, WS_MAX_MESSAGE}) {
        std::string data = pattern(size);
        ASSERT_EQ(rtcSendMessage(ws, data.data(), static_cast<int>(size)), 0);
        expected.push_back({false, data});
    }
    for (const char* text : {"echo:hello", "echo:", "echo:h\xC3\xA9llo"}) {
        ASSERT_EQ(rtcSendMessage(ws, text, -1), 0);
        // The peer's reply has the "echo:" prefix removed, which is 5 characters.
        expected.push_back({true, std::string(text + 5)});
    }
    // The sent text is exactly WS_MAX_MESSAGE bytes, prefix included.
    std::string big_text = "echo:" + std::string(WS_MAX_MESSAGE - 5, 'e');
    ASSERT_EQ(rtcSendMessage(ws, big_text.c_str(), -1), 0);
    expected.push_back({true, big_text.substr(5)});
    // Asks the peer for a text of WS_MAX_MESSAGE 't' characters, the largest message our client
    // accepts.
    ASSERT_EQ(rtcSendMessage(ws, ("text:" + std::to_string(WS_MAX_MESSAGE)).c_str(), -1), 0);
    expected.push_back({true, std::string(WS_MAX_MESSAGE, 't')});
    // ws sends these in three frames each; we hand out whole messages.
    for (size_t size : {size_t{3000}, WS_MAX_MESSAGE}) {
        ASSERT_EQ(rtcSendMessage(ws, ("fragment:" + std::to_string(size)).c_str(), -1), 0);
        expected.push_back({false, pattern(size)});
    }
    // Replies are compared by index, which checks that they arrive in the order sent.
    ASSERT_TRUE(client.wait([&] { return client.messages.size() == expected.size(); }));
    for (size_t i = 0; i < expected.size(); i++) {
        EXPECT_EQ(client.messages[i].text, expected[i].text) << i;
        EXPECT_EQ(client.messages[i].data, expected[i].data) << i;
    }

    // ws pings us; we answer with its payload.
    ASSERT_EQ(rtcSendMessage(ws, "ping:knock", -1), 0);
    EXPECT_TRUE(node_peer_expect(&peer, "pong knock"));

    // We close: ws sees our normal close code.
    EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
    EXPECT_TRUE(node_peer_expect(&peer, "closed 1000"));
}

TEST_F(WsInterop, WsClosingReachesOurClient) {
    Recorder& client = recorders.make();
    int ws = connect_to_peer({"server"}, client);
    ASSERT_EQ(client.opens, 1) << client.last_error;
    // Asks the peer to close with code 4000; a clean close must raise no error on our side.
    ASSERT_EQ(rtcSendMessage(ws, "close:4000", -1), 0);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    EXPECT_EQ(client.errors, 0) << client.last_error;
    // ws got our echo of its close code.
    EXPECT_TRUE(node_peer_expect(&peer, "closed 4000"));
    EXPECT_FALSE(rtcIsOpen(ws));
}

TEST_F(WsInterop, ServerGoneEndsOurClient) {
    Recorder& client = recorders.make();
    int ws = connect_to_peer({"server"}, client);
    ASSERT_EQ(client.opens, 1) << client.last_error;
    // Makes the peer process exit, so the connection ends without a close handshake.
    ASSERT_EQ(rtcSendMessage(ws, "exit", -1), 0);
    ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
    // Sending on a socket that has closed fails.
    EXPECT_EQ(rtcSendMessage(ws, "x", 1), RTC_ERR_FAILURE);

    // And once it is gone for good, a new attempt fails with an error.
    node_peer_stop(&peer);
    Recorder& late = recorders.make();
    // Nothing listens on the port any more, so the attempt ends in one error followed by a close
    // and never opens.
    int again = rtcCreateWebSocket(local_url(port).c_str());
    recorder_attach(again, &late);
    ASSERT_TRUE(late.wait([&] { return late.closes == 1; }));
    EXPECT_EQ(late.errors, 1);
    EXPECT_EQ(late.opens, 0);
}

TEST_F(WsInterop, WsClientAgainstOurServer) {
    uint16_t our_port = 0;
    ASSERT_GT(make_server(echo_on_client, nullptr, &our_port), 0);
    // The node client connects to our echo server with a path and query and prints its result.
    ASSERT_TRUE(node_peer_start(&peer, {"client", local_url(our_port, "/ws?x=1")}))
        << "node or tests/interop/ws_peer.js missing";
    // The peer is waited for first; its output is read afterwards, one line at a time with a 1000
    // ms timeout each, until nothing is left.
    int status = node_peer_wait(&peer);
    std::string output;
    while (true) {
        std::string line = node_peer_line(&peer, 1000);
        if (line.empty()) break;
        output += line + "\n";
    }
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("OK"), std::string::npos) << output;
}

// ---- wss -----------------------------------------------------------------------

// A CA, a certificate for localhost and 127.0.0.1 signed by it, and one for
// another host, all made fresh in a temporary folder.
class WssInterop : public WsInterop {
protected:
    // Runs once for the suite. The folder name includes the process id, so concurrent runs do not
    // share files.
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("rtc-wss-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::string openssl = RTC_OPENSSL_EXECUTABLE;
        std::string d = dir.string();
        std::ofstream(dir / "local.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        std::ofstream(dir / "other.ext") << "subjectAltName=DNS:other.example\n";
        // Two separate self-signed roots are made: ca, which has CA:TRUE and keyCertSign, and
        // other-ca. Both leaf certificates are signed by ca.
        std::string commands =
            openssl +
            " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test-ca"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " -keyout " +
            d + "/ca.key -out " + d + "/ca.pem && " + openssl +
            " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=other-ca"
            " -keyout " +
            d + "/other-ca.key -out " + d + "/other-ca.pem && ";
        for (const char* name : {"local", "other"}) {
            std::string n = name;
            commands +=
                openssl + " req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + n +
                " -keyout " + d + "/" + n + ".key -out " + d + "/" + n + ".csr && " + openssl +
                " x509 -req -days 2 -in " + d + "/" + n + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                "/ca.key -CAcreateserial -extfile " + d + "/" + n + ".ext -out " + d + "/" + n + ".pem && ";
        }
        // The commands are joined with &&, so a trailing "true" completes the last one and any
        // failing step fails the whole chain.
        commands += "true >/dev/null 2>&1";
        // made stays false if openssl is not configured or any step fails; all output is
        // discarded.
        made = !openssl.empty() && std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
    }

    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

    // An ASSERT failure in SetUp skips the test body.
    void SetUp() override {
        ASSERT_TRUE(made) << "openssl could not make the test certificates";
        WsInterop::SetUp();
    }

    void trust(const char* ca) {
        // Read by OpenSSL when the library loads its CA store, which it does
        // afresh after every rtcCleanup.
        setenv("SSL_CERT_FILE", (dir / ca).c_str(), 1);
    }

    // Arguments for a TLS peer server that presents name.pem with its key name.key.
    std::vector<std::string> tls_server(const char* name) {
        return {"tls-server", (dir / (std::string(name) + ".pem")).string(),
                (dir / (std::string(name) + ".key")).string()};
    }

    // Shared by every test in the suite, and only removed in TearDownTestSuite.
    static inline std::filesystem::path dir;
    static inline bool made = false;
};

TEST_F(WssInterop, VerifiedServerByNameAndByAddress) {
    trust("ca.pem");
    // The local certificate covers both forms, so the client must verify the server whether it is
    // named by host or by address.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Recorder& client = recorders.make();
        int ws = connect_to_peer(tls_server("local"), client, host);
        ASSERT_EQ(client.opens, 1) << client.last_error;
        std::string big = pattern(WS_MAX_MESSAGE);
        ASSERT_EQ(rtcSendMessage(ws, big.data(), static_cast<int>(big.size())), 0);
        ASSERT_EQ(rtcSendMessage(ws, "echo:secure", -1), 0);
        ASSERT_TRUE(client.wait([&] { return client.messages.size() == 2; }));
        EXPECT_EQ(client.messages[0].data, big);
        EXPECT_EQ(client.messages[1].data, "secure");
        EXPECT_EQ(rtcDeleteWebSocket(ws), 0);
        EXPECT_TRUE(node_peer_expect(&peer, "closed 1000"));
        // Stopped on each pass so that the next host gets a fresh peer on a new port.
        node_peer_stop(&peer);
    }
}

struct RefusedCase {
    const char* ca;           // what the client trusts
    const char* certificate;  // what the server shows
    const char* host;         // how the client names the server
    const char* error_part;
};

TEST_F(WssInterop, ServersThatFailTheCheckAreRefusedAndLeaveNoDescriptor) {
    // Rows one and two present a certificate that names neither localhost nor 127.0.0.1. The third
    // presents the right name but signed by a root the client does not trust.
    const RefusedCase cases[] = {
        {"ca.pem", "other", "localhost", "hostname mismatch"},
        {"ca.pem", "other", "127.0.0.1", "IP address mismatch"},
        {"other-ca.pem", "local", "localhost", "local issuer certificate"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(std::string(c.ca) + " " + c.certificate + " " + c.host);
        // Counted before the attempt so that the comparison at the end shows whether any socket or
        // file is left open after the refusal.
        int fds_before = count_open_fds();
        trust(c.ca);
        Recorder& client = recorders.make();
        connect_to_peer(tls_server(c.certificate), client, c.host);
        ASSERT_TRUE(client.wait([&] { return client.closes == 1; }));
        EXPECT_EQ(client.opens, 0);
        // The error is reported before the close, and there is never an open.
        EXPECT_EQ(client.order, (std::vector<std::string>{"error", "closed"}));
        EXPECT_NE(client.last_error.find("TLS"), std::string::npos) << client.last_error;
        EXPECT_NE(client.last_error.find(c.error_part), std::string::npos) << client.last_error;
        // Also loads the CA store afresh for the next case.
        rtcCleanup();
        node_peer_stop(&peer);
        // After cleanup and with the peer stopped, the number of open descriptors must be back to
        // what it was.
        EXPECT_EQ(count_open_fds(), fds_before);
    }
}

}  // namespace
