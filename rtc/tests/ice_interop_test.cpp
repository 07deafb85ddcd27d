// Our ICE agent against node-datachannel's, over 127.0.0.1, in both roles.
// The peer's host candidates are never given to our agent (they need not
// be on loopback), so our side finds the peer through its checks, the way
// it finds browsers that hide their addresses.
#include "ice.h"
#include "sdp.h"
#include "udpmux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Declared so that posix_spawn can hand the Node child this process's own environment.
extern char** environ;

namespace {

// The Node script as a child with pipes on its standard input and output.
struct Child {
    // Stays -1 unless posix_spawn succeeds, so the destructor only waits for and kills a child
    // that was really started.
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    // Bytes already read from out that follow the last complete line. They are kept between calls
    // so that a line split across reads is joined before it is returned.
    std::string buffered;

    // Fails early, with no pipe left open, when no Node executable is configured, the script is
    // unreadable or a pipe can't be made. Both pipes are O_CLOEXEC so their ends don't leak into
    // the child; the dup2 actions still give it the two ends it needs on stdin and stdout, since
    // dup2 clears the flag on the new descriptor.
    bool start(const std::vector<std::string>& args) {
        std::string node = RTC_NODE_EXECUTABLE;
        std::string script = std::string(RTC_INTEROP_DIR) + "/ice_peer.js";
        int to_child[2];
        int from_child[2];
        if (node.empty() || access(script.c_str(), R_OK) != 0 || pipe2(to_child, O_CLOEXEC) != 0) {
            return false;
        }
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return false;
        }
        // The child reads our writes on its standard input and writes its lines to standard
        // output, and runs in the interop directory so that the script's relative paths resolve.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, RTC_INTEROP_DIR);
        std::vector<std::string> words = {node, script};
        words.insert(words.end(), args.begin(), args.end());
        // The pointers point into words, which outlives the posix_spawn call that reads them.
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        int result = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends: without this, read on out would never see end of file
        // after the child exits, because our own copy of the write end would keep the pipe open.
        close(to_child[0]);
        close(from_child[1]);
        in = to_child[1];
        out = from_child[0];
        if (result != 0) {
            pid = -1;
        }
        return result == 0;
    }

    // A complete line if one has arrived (waiting at most wait_ms), else "".
    std::string line(int wait_ms) {
        // Reads at most one chunk per call, so a call can return "" even though data arrived, as
        // long as no newline has come yet.
        size_t newline = buffered.find('\n');
        if (newline == std::string::npos && out >= 0) {
            pollfd entry = {out, POLLIN, 0};
            if (poll(&entry, 1, wait_ms) > 0) {
                char chunk[4096];
                ssize_t n = read(out, chunk, sizeof chunk);
                if (n > 0) {
                    buffered.append(chunk, size_t(n));
                } else {
                    close(out);
                    out = -1;
                }
            }
            newline = buffered.find('\n');
        }
        if (newline == std::string::npos) {
            return "";
        }
        std::string text = buffered.substr(0, newline);
        buffered.erase(0, newline + 1);
        return text;
    }

    void send(const std::string& text) {
        // On a short write this records a fatal failure and returns from send only; the caller's
        // test goes on.
        ASSERT_EQ(write(in, text.data(), text.size()), ssize_t(text.size()));
    }

    ~Child() {
        if (in >= 0) {
            close(in);  // the script ends when its input closes
        }
        if (out >= 0) {
            close(out);
        }
        if (pid > 0) {
            // Gives the script up to 300 × 10 ms = 3 s to exit after its input closes, then kills
            // it and reaps it so no zombie is left.
            for (int i = 0; i < 300 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
                usleep(10000);
            }
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
};

// Standard base64 with '=' padding. Each full group of 3 bytes becomes a 24-bit value v, cut into
// four 6-bit indices. For a 5-byte input the loop takes bytes 0–2, stops at i = 3, and the i + 2
// == size branch writes three characters and one '='.
std::string base64(const std::string& text) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < text.size(); i += 3) {
        uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (i + 1 == text.size()) {
        uint32_t v = uint8_t(text[i]) << 16;
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
        out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Decodes by keeping a running bit buffer: each known character adds 6 bits, and a byte is emitted
// each time 8 are waiting. High bits fall off the uint32 but are never read again. Any character
// outside the alphabet, such as '=' or a newline, is skipped.
std::string unbase64(const std::string& text) {
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // strchr would match the alphabet's own terminator for '\0' and give an index of 64, so
        // '\0' is excluded first.
        const char* at = c != '\0' ? strchr(alphabet, c) : nullptr;
        if (at == nullptr) {
            continue;  // padding
        }
        bits = (bits << 6) | uint32_t(at - alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += char((bits >> count) & 0xFF);
        }
    }
    return out;
}

// The agent sends through the mux's socket, and the mux feeds the datagrams it receives to the
// agent. The two vectors record what the agent reports, for the test's checks.
struct Local {
    UdpMux mux;
    IceAgent agent;
    std::vector<IceState> states;
    std::vector<std::string> data;
};

void local_send(void* owner, const IceAddress* destination, const uint8_t* data, size_t size) {
    udpmux_send(&static_cast<Local*>(owner)->mux, destination, data, size);
}
void local_state(void* owner, IceState state) { static_cast<Local*>(owner)->states.push_back(state); }
void local_data(void* owner, const uint8_t* data, size_t size) {
    static_cast<Local*>(owner)->data.emplace_back(reinterpret_cast<const char*>(data), size);
}

// Our description: credentials, a made-up fingerprint (no DTLS here) and
// our one loopback candidate.
std::string describe(const Local& local, bool offer) {
    // Setup is actpass when we offer and active when we answer, so when answering our side claims
    // the DTLS client role. The candidate's priority uses local preference 0, the same value
    // ice_add_local_candidate is given in the test.
    SdpDescription d = {};
    snprintf(d.mid, sizeof d.mid, "0");
    snprintf(d.ice_ufrag, sizeof d.ice_ufrag, "%s", local.agent.local_ufrag);
    snprintf(d.ice_pwd, sizeof d.ice_pwd, "%s", local.agent.local_pwd);
    d.fingerprint.hash = SDP_HASH_SHA256;
    d.fingerprint.digest_size = 32;
    memset(d.fingerprint.digest, 0xAB, 32);
    d.setup = offer ? SDP_SETUP_ACTPASS : SDP_SETUP_ACTIVE;
    d.sctp_port = SDP_DEFAULT_SCTP_PORT;
    d.max_message_size = SDP_LOCAL_MAX_MESSAGE_SIZE;
    d.candidate_count = 1;
    Candidate& c = d.candidates[0];
    snprintf(c.foundation, sizeof c.foundation, "1");
    c.component = 1;
    c.priority = candidate_host_priority(0);
    c.type = CANDIDATE_TYPE_HOST;
    c.address_kind = CANDIDATE_ADDRESS_IPV4;
    snprintf(c.address, sizeof c.address, "127.0.0.1");
    c.ip[0] = 127;
    c.ip[3] = 1;
    c.port = local.mux.port;
    // If sdp_write fails, the expectation records it and size may stay 0, giving an empty
    // description.
    std::vector<char> text(8192);
    size_t size = 0;
    EXPECT_EQ(sdp_write(&d, 42, text.data(), text.size(), &size), SDP_OK);
    return std::string(text.data(), size);
}

class IceInterop : public ::testing::TestWithParam<bool> {};

// GetParam(): our side offers (and controls).
TEST_P(IceInterop, ReachesNodeDatachannel) {
    bool we_offer = GetParam();
    // The agent's owner pointer is this Local's address, which stays fixed for the whole test.
    std::unique_ptr<Local> local(new Local);
    IceAddress bind_address;
    // Port 0 lets udpmux_open choose the port; the chosen one is read back from mux.port to build
    // our candidate.
    ASSERT_TRUE(ice_address_parse("127.0.0.1", 0, &bind_address));
    ASSERT_TRUE(udpmux_open(&local->mux, &bind_address, 0, false));
    ASSERT_TRUE(ice_create(&local->agent, we_offer));
    local->agent.owner = local.get();
    local->agent.send = local_send;
    local->agent.on_state = local_state;
    local->agent.on_data = local_data;
    IceAddress own = bind_address;
    own.port = local->mux.port;
    ASSERT_TRUE(ice_add_local_candidate(&local->agent, &own, 0));
    ASSERT_TRUE(udpmux_add_agent(&local->mux, &local->agent));

    Child node;
    // When we offer, our description goes to the script as a base64 argument. Otherwise the script
    // offers, and we answer once its SDP line arrives.
    if (we_offer) {
        ASSERT_TRUE(node.start({"answer", base64(describe(*local, true))}));
    } else {
        ASSERT_TRUE(node.start({"offer"}));
    }

    std::vector<std::string> node_states;
    bool described = false;
    uint64_t deadline = loop_now_ms() + 15000;
    auto node_done = [&] {
        for (const std::string& state : node_states) {
            if (state == "connected" || state == "completed") {
                return true;
            }
        }
        return false;
    };
    auto local_done = [&] { return !local->states.empty() && local->states.back() == ICE_STATE_COMPLETED; };
    // Runs until the 15 s deadline, or until both sides are done and, when we offer, the first
    // datagram has come up from the peer.
    while (loop_now_ms() < deadline &&
           !(node_done() && local_done() && (!we_offer || !local->data.empty()))) {
        // Each round waits at most 2 ms for a line and 2 ms in the pump, then ticks the agent if
        // it is due.
        std::string line = node.line(2);
        // Only the first description is used. The credentials are set before ice_start, and when
        // we answer, our answer is written to the script before our own checks begin.
        if (line.rfind("SDP ", 0) == 0 && !described) {
            described = true;
            std::string sdp = unbase64(line.substr(4));
            SdpDescription remote;
            ASSERT_EQ(sdp_parse(sdp.data(), sdp.size(), &remote), SDP_OK) << sdp;
            ASSERT_TRUE(ice_set_remote_credentials(&local->agent, remote.ice_ufrag, remote.ice_pwd));
            if (!we_offer) {
                node.send("ANSWER " + base64(describe(*local, false)) + "\n");
            }
            ice_start(&local->agent, loop_now_ms());
        } else if (line.rfind("ICE ", 0) == 0) {
            node_states.push_back(line.substr(4));
        }
        udpmux_pump(&local->mux, 2);
        if (ice_next_timeout_ms(&local->agent) <= loop_now_ms()) {
            ice_tick(&local->agent, loop_now_ms());
        }
    }
    EXPECT_TRUE(described) << "no description from the peer";
    EXPECT_TRUE(node_done()) << "the peer's ICE never connected";
    EXPECT_TRUE(local_done()) << "our agent never completed";
    // The one remote candidate is the peer-reflexive one learned from the peer's checks.
    ASSERT_EQ(local->agent.remote_count, 1u);
    EXPECT_EQ(local->agent.remote[0].type, CANDIDATE_TYPE_PRFLX);
    if (we_offer) {
        // The answerer is the DTLS client: its ClientHello came up to us.
        ASSERT_FALSE(local->data.empty()) << "no DTLS datagram came through";
        // 22 is the TLS/DTLS record type for a handshake message.
        EXPECT_EQ(uint8_t(local->data[0][0]), 22);
    }
    udpmux_close(&local->mux);
}

INSTANTIATE_TEST_SUITE_P(Roles, IceInterop, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WeOffer") : std::string("PeerOffers");
                         });

}  // namespace
