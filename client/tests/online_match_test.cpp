// The client plays a server's match over loopback, alone, across a round end:
// the real frame loop, networking layer and data-channel library against a
// stand-in server that runs the match simulation. The server answers each
// input a fixed number of input ticks later, so every reconciliation replays
// the same number of inputs however loaded the machine is.
#include <gtest/gtest.h>
#include <math.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "client/client.h"
#include "client/tests/match_server.h"

namespace {

const double T0 = 1000.0;  // the client's own clock at start-up

struct Reconciliation {
    float clock;     // of the snapshot applied
    float distance;  // |dx| + |dy| of the predicted goat's jump, metres
};

// How many input ticks a snapshot lags behind the input it applies, and the
// big corrections that the run may show: the round start's respawn always
// moves the goat far; with a lag, the round's end also takes back the inputs
// predicted past its last step, which the server never applies.
struct LagCase {
    int lag;
    int most_big;
};

class OnlineMatchTest : public ::testing::TestWithParam<LagCase> {
protected:
    void SetUp() override {
        client = ClientState{};
        client.start_time = client.frame.now = client.frame.prev_time = T0;
        client.screen_time = client.last_input_time = T0;
        client.opt_autoplay = 1;  // the bot logic drives the player's goat
        SDL_strlcpy(client.player_name, "Tester", sizeof(client.player_name));
        ASSERT_TRUE(match_server_start(&server, 0xC0FFEEu));
        // The empty match runs on to four seconds before its round ends, the
        // arena shrunk and crumbled as it would be by then; the run crosses the
        // round end, the intermission and two seconds of the next round.
        PlayerInput none[GOAT_SLOTS] = {};
        while (server.match.clock < 86.0f) match_step(&server.match, none, nullptr);
        SDL_snprintf(client.server_url, sizeof(client.server_url), "ws://127.0.0.1:%d/", server.ws_port);
        ASSERT_TRUE(net_connect(client.server_url));
        client.conn.state = CONN_CONNECTING;
        client.conn.time = T0;
    }
    void TearDown() override {
        net_disconnect();
        match_server_stop();
        NetEvent event;
        while (net_poll(&event)) {}
        client = ClientState{};
    }

    // Client frames that move its clock by `step`, the server answering, until
    // `done` holds or a generous real-time limit passes.
    template <typename Done>
    bool run_until(double step, Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            frame_begin(client.frame.now + step);
            frame_update(static_cast<float>(step));
            if (match_server_poll(&server) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Frames of no time until the snapshot sent last has been applied; returns
    // the reconciliation it caused, if it counted one.
    bool deliver_next(const std::vector<uint8_t>& snapshot, Reconciliation* out) {
        match_server_send(&server, snapshot);
        int32_t stored = client.stream.snapshots.count;
        int32_t corrections = client.corrections;
        float x = client.stream.prediction.goat.x, y = client.stream.prediction.goat.y;
        if (!run_until(0.0, [&] { return client.stream.snapshots.count != stored; })) {
            ADD_FAILURE() << "a snapshot never reached the client";
            return false;
        }
        if (client.corrections == corrections) return false;
        out->clock = snapshot_ring_newest(&client.stream.snapshots)->clock;
        out->distance =
            fabsf(x - client.stream.prediction.goat.x) + fabsf(y - client.stream.prediction.goat.y);
        return true;
    }

    MatchServer server;
};

TEST_P(OnlineMatchTest, AloneAcrossARoundEndEveryReconciliationInPlayIsExact) {
    const LagCase c = GetParam();
    // Join: the client's clock creeps while the link comes up, so that no local
    // match starts however slow the handshakes are here.
    ASSERT_TRUE(run_until(0.001, [&] { return client.play.own_slot >= 0; })) << "never joined";
    ASSERT_EQ(client.play.own_slot, server.player_slot);
    ASSERT_EQ(client.local_running, 0);

    const int steps = 4 * TICK_RATE + 210 + 2 * TICK_RATE;
    std::deque<std::vector<uint8_t>> in_flight;
    std::vector<Reconciliation> seen;
    int intermission_snapshots = 0;
    bool round_started = false;
    int round_start_index = -1;
    for (int step = 0; step < steps; ++step) {
        // One input tick on the client, one step on the server.
        frame_begin(client.frame.now + (double)SIM_DT);
        frame_update(SIM_DT);
        ASSERT_TRUE(match_server_wait_input(&server)) << "no input for step " << step;
        match_server_step(&server);
        in_flight.push_back(match_server_snapshot(&server));
        if (server.match.clock < 0.0f) intermission_snapshots += 1;
        if (in_flight.size() <= (size_t)c.lag) continue;

        Reconciliation r;
        bool counted = deliver_next(in_flight.front(), &r);
        in_flight.pop_front();
        if (::testing::Test::HasFailure()) return;
        if (!counted) continue;
        if (!round_started && seen.size() > 0 && seen.back().clock < 0.0f && r.clock >= 0.0f) {
            round_started = true;
            round_start_index = (int)seen.size();
        }
        seen.push_back(r);
    }
    ASSERT_TRUE(round_started) << "the run never reached the next round";
    ASSERT_GT(intermission_snapshots, 200);

    int big = 0;
    for (size_t k = 0; k < seen.size(); ++k) {
        const Reconciliation& r = seen[k];
        big += r.distance > BIG_CORRECTION;
        bool round_end = k > 0 && r.clock < 0.0f && seen[k - 1].clock >= 0.0f;
        if ((int)k == round_start_index) continue;  // the respawn
        if (round_end && c.lag > 0) continue;       // the inputs past the round's end
        EXPECT_EQ(r.distance, 0.0f) << "reconciliation " << k << " at " << r.clock << " s";
    }
    std::printf("lag %d: big/total prediction corrections %d/%d\n", c.lag, client.big_corrections,
                client.corrections);
    EXPECT_EQ(client.corrections, (int)seen.size());
    EXPECT_EQ(client.big_corrections, big);
    EXPECT_LE(big, c.most_big);
}

void PrintTo(const LagCase& c, std::ostream* out) { *out << "lag " << c.lag << " input ticks"; }

INSTANTIATE_TEST_SUITE_P(Lags, OnlineMatchTest, ::testing::Values(LagCase{0, 1}, LagCase{2, 2}),
                         [](const ::testing::TestParamInfo<LagCase>& info) {
                             return "lag" + std::to_string(info.param.lag);
                         });

}  // namespace
