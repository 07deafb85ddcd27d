// Prediction of the own goat: inputs act on it at once, snapshots reset it to
// the server's copy and replay what the server has not yet applied, and the
// jump that leaves goes into a fading offset and the correction counters.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "client/client.h"
#include "client/tests/fake_net.h"

namespace {

const int OWN = 2;
const float RADIUS = 11.0f;

Goat live_goat(float x, float y) {
    Goat g = {};
    g.active = 1;
    g.alive = 1;
    g.slot = OWN;
    g.x = x;
    g.y = y;
    g.rope_length = 1.4f;
    g.yanked_by = NO_SLOT;
    g.last_toucher = NO_SLOT;
    return g;
}

// Distinct inputs per sequence number, so that replaying a wrong one shows.
PlayerInput input_for(uint16_t sequence) {
    PlayerInput in = {};
    in.sequence = sequence;
    in.move_x = (int8_t)((sequence * 37) % 255 - 127);
    in.move_y = (int8_t)((sequence * 91) % 255 - 127);
    in.aim = (uint8_t)(sequence * 13);
    in.buttons = (sequence % 5 == 1) ? BUTTON_HOOK : 0;
    return in;
}

void fill_history() {
    for (int i = 0; i < INPUT_HISTORY_SIZE; ++i) {
        client.input_history.inputs[i] = input_for((uint16_t)(0x7000 + i));
    }
}

// One input tick as the frame loop runs it, minus the sampling and sending.
void make_input(const PlayerInput& in) {
    InputHistory* h = &client.input_history;
    PlayerInput stored = in;
    stored.sequence = h->next_sequence;
    h->inputs[h->next_sequence & INPUT_HISTORY_MASK] = stored;
    h->next_sequence = (uint16_t)(h->next_sequence + 1);
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    PredictionArena arena = prediction_arena(newest);
    prediction_apply_input(&stored, &arena);
}

// Reconciliation on the arena of a snapshot in play (clock 12.5 s) or, with a
// negative clock, in the intermission.
void reconcile(const Goat* server, uint16_t ack, float radius, uint16_t fallen, float clock = 12.5f) {
    Snapshot snap = {};
    snap.clock = clock;
    snap.cheese_radius = radius;
    snap.fallen_pegs = fallen;
    PredictionArena arena = prediction_arena(&snap);
    prediction_reconcile(server, ack, &arena);
}

void store_snapshot(uint32_t tick, float radius, uint16_t fallen, float clock = 12.5f) {
    Snapshot snap = {};
    snap.tick = tick;
    snap.clock = clock;
    snap.cheese_radius = radius;
    snap.fallen_pegs = fallen;
    snap.bell_slot = NO_SLOT;
    snap.present[OWN] = 1;
    snap.slots[OWN] = live_goat(0.0f, 0.0f);
    snapshot_ring_store(&client.stream.snapshots, &snap);
}

void expect_same_goat(const Goat& got, const Goat& want) {
    EXPECT_EQ(got.alive, want.alive);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.vx, want.vx);
    EXPECT_EQ(got.vy, want.vy);
    EXPECT_EQ(got.facing, want.facing);
    EXPECT_EQ(got.hook_state, want.hook_state);
    EXPECT_EQ(got.hook_peg, want.hook_peg);
    EXPECT_EQ(got.hook_button, want.hook_button);
    EXPECT_EQ(got.hook_x, want.hook_x);
    EXPECT_EQ(got.hook_y, want.hook_y);
    EXPECT_EQ(got.hook_cooldown, want.hook_cooldown);
    EXPECT_EQ(got.rope_length, want.rope_length);
    EXPECT_EQ(got.fling_time, want.fling_time);
    EXPECT_EQ(got.off_cheese_time, want.off_cheese_time);
}

class PredictionTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        fake_net_reset();
        client.conn.state = CONN_ONLINE;
        client.play.own_slot = OWN;
        store_snapshot(100, RADIUS, 0);
    }
    // A live prediction at (x, y) whose every input the server has seen.
    void predict_at(float x, float y) {
        client.stream.prediction.valid = 1;
        client.stream.prediction.goat = live_goat(x, y);
    }
    uint16_t newest_made() { return (uint16_t)(client.input_history.next_sequence - 1); }
};

// ---- Input ticks ------------------------------------------------------------------

const bool* right_held(int* numkeys) {
    static bool keys[SDL_SCANCODE_COUNT] = {};
    keys[SDL_SCANCODE_D] = true;
    *numkeys = SDL_SCANCODE_COUNT;
    return keys;
}

TEST_F(PredictionTest, OwnGoatAnswersInTheInputTickThatSendsTheInput) {
    input_keyboard_state = right_held;
    Goat server = live_goat(1.0f, 1.0f);
    reconcile(&server, newest_made(), RADIUS, 0);
    client.last_input_time = client.frame.now;
    frame_update(SIM_DT);
    input_keyboard_state = SDL_GetKeyboardState;

    ASSERT_EQ(fake_net.attempts, 1);
    const PlayerInput& sent = client.input_history.inputs[0];
    EXPECT_EQ(sent.move_x, 127);
    Goat expected = server;
    CheeseState cheese = {RADIUS, 0};
    goat_step(&expected, &sent, &cheese);
    expect_same_goat(client.stream.prediction.goat, expected);
    EXPECT_GT(client.stream.prediction.goat.x, 1.0f);
}

TEST_F(PredictionTest, InputTickStepsOnTheArenaOfTheNewestSnapshot) {
    // The newest snapshot's cheese is small enough that the goat stands beyond it.
    store_snapshot(101, 3.0f, 0x0002);
    predict_at(5.0f, 0.0f);
    Goat expected = client.stream.prediction.goat;
    PlayerInput in = input_for(4);
    make_input(in);
    CheeseState cheese = {3.0f, 0x0002};
    in.sequence = 0;
    goat_step(&expected, &in, &cheese);
    expect_same_goat(client.stream.prediction.goat, expected);
    EXPECT_GT(client.stream.prediction.goat.off_cheese_time, 0.0f);
}

TEST_F(PredictionTest, InputsWithoutAPredictionMoveNothing) {
    client.stream.prediction.goat = live_goat(1.0f, 1.0f);
    client.stream.prediction.valid = 0;
    make_input(input_for(3));
    expect_same_goat(client.stream.prediction.goat, live_goat(1.0f, 1.0f));
}

// Between rounds the server steps no goat: neither the input tick nor the
// replay may move the predicted one, while inputs are still made and sent.
TEST_F(PredictionTest, NothingIsPredictedWhileTheRoundIsInItsIntermission) {
    input_keyboard_state = right_held;
    struct Case {
        float clock;
        bool stepped;
    } cases[] = {{-7.0f, false}, {-0.001f, false}, {0.0f, true}, {89.9f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "clock " << c.clock);
        SetUp();
        fill_history();
        client.input_history.next_sequence = 20;
        store_snapshot(101, RADIUS, 0, c.clock);

        // Replay of the three inputs the server has not applied yet.
        Goat server = live_goat(1.0f, -1.0f);
        Goat expected = server;
        CheeseState cheese = {RADIUS, 0};
        for (uint16_t s = 17; s < 20; ++s) {
            goat_step(&expected, &client.input_history.inputs[s], &cheese);
        }
        reconcile(&server, 16, RADIUS, 0, c.clock);
        expect_same_goat(client.stream.prediction.goat, c.stepped ? expected : server);

        // Input tick through the frame loop.
        Goat before = client.stream.prediction.goat;
        client.last_input_time = client.frame.now;
        frame_update(SIM_DT);
        EXPECT_EQ(client.input_history.next_sequence, 21);
        EXPECT_EQ(fake_net.attempts, 1) << "the input goes out all the same";
        EXPECT_EQ(client.input_history.inputs[20].move_x, 127);
        if (c.stepped) {
            EXPECT_GT(client.stream.prediction.goat.x, before.x);
        } else {
            expect_same_goat(client.stream.prediction.goat, before);
        }
    }
    input_keyboard_state = SDL_GetKeyboardState;
}

// ---- Replay -----------------------------------------------------------------------------

struct ReplayCase {
    const char* label;
    uint16_t next_sequence;
    uint16_t ack;
    int replayed;  // how many inputs follow the acknowledged one, oldest first
};

TEST_F(PredictionTest, ReplayAppliesExactlyTheInputsAfterTheAcknowledgedOne) {
    const ReplayCase cases[] = {
        {"acknowledged the newest: nothing to replay", 10, 9, 0},
        {"three inputs in flight", 10, 6, 3},
        {"across the wrap: 65535, 0, 1, 2", 3, 65534, 4},
        {"acknowledged 65535, newest 0", 1, 65535, 1},
        {"an acknowledgement ahead of the client replays nothing", 10, 12, 0},
        {"more in flight than the history holds: 51 to 199", 200, 50, 149},
        {"the most the signed difference allows", 40000, 7232, 32767},
        {"an acknowledgement half the sequence space away replays nothing", 40000, 7231, 0},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.label);
        client.stream.prediction.valid = 0;
        fill_history();
        client.input_history.next_sequence = c.next_sequence;
        std::vector<uint16_t> replayed;
        for (int k = 1; k <= c.replayed; ++k) replayed.push_back((uint16_t)(c.ack + k));
        for (uint16_t s : replayed) {
            client.input_history.inputs[s & INPUT_HISTORY_MASK] = input_for(s);
        }
        Goat server = live_goat(-2.0f, 3.0f);
        server.vx = 1.5f;
        Goat expected = server;
        CheeseState cheese = {RADIUS, 0};
        for (uint16_t s : replayed) {
            // Beyond 128 in flight, an entry holds the newest input written there.
            goat_step(&expected, &client.input_history.inputs[s & INPUT_HISTORY_MASK], &cheese);
        }
        reconcile(&server, c.ack, RADIUS, 0);
        EXPECT_EQ(client.stream.prediction.valid, 1);
        expect_same_goat(client.stream.prediction.goat, expected);
    }
}

TEST_F(PredictionTest, ReplayUsesTheArenaOfTheSnapshotBeingApplied) {
    // The ring's newest cheese is large; the snapshot being applied is older
    // and smaller, with the goat beyond its rim.
    fill_history();
    client.input_history.next_sequence = 5;
    Goat server = live_goat(4.0f, 0.0f);
    Goat expected = server;
    CheeseState cheese = {2.0f, 0x0001};
    for (uint16_t s = 2; s < 5; ++s) goat_step(&expected, &client.input_history.inputs[s], &cheese);
    reconcile(&server, 1, 2.0f, 0x0001);
    expect_same_goat(client.stream.prediction.goat, expected);
    EXPECT_GT(client.stream.prediction.goat.off_cheese_time, 0.0f);
}

// The server steps the same goat with the same inputs, a few ticks behind:
// every reconciliation lands exactly where the prediction already was.
TEST_F(PredictionTest, AgreeingServerCausesNoCorrection) {
    client.input_history.next_sequence = 65500;  // run across the wrap
    Goat server = live_goat(0.5f, -1.0f);
    reconcile(&server, newest_made(), RADIUS, 0);
    CheeseState cheese = {RADIUS, 0};
    uint16_t server_applied = newest_made();
    const int lag = 5;
    int reconciles = 0;
    for (int t = 0; t < 120; ++t) {
        PlayerInput in = input_for((uint16_t)(t * 7));
        in.buttons = (t % 40 < 25) ? BUTTON_HOOK : 0;  // throw, hold, let go
        make_input(in);
        while ((int16_t)(uint16_t)(newest_made() - lag - server_applied) > 0) {
            server_applied = (uint16_t)(server_applied + 1);
            goat_step(&server, &client.input_history.inputs[server_applied & INPUT_HISTORY_MASK], &cheese);
        }
        if (t % 3 == 0) {
            Goat before = client.stream.prediction.goat;
            reconcile(&server, server_applied, RADIUS, 0);
            ++reconciles;
            expect_same_goat(client.stream.prediction.goat, before);
        }
    }
    EXPECT_EQ(client.corrections, reconciles);
    EXPECT_EQ(client.big_corrections, 0);
    EXPECT_EQ(client.correction_offset.x, 0.0f);
    EXPECT_EQ(client.correction_offset.y, 0.0f);
    EXPECT_LT(client.input_history.next_sequence, 1000) << "the run did cross the wrap";
}

// ---- Corrections ------------------------------------------------------------------------

struct CorrectionCase {
    const char* label;
    SDL_FPoint offset_before;
    float dx, dy;  // old position minus the server's
    bool big;
    SDL_FPoint offset_after;
};

TEST_F(PredictionTest, CorrectionMovesIntoTheOffsetAndIsCounted) {
    const CorrectionCase cases[] = {
        {"0.2 + 0.1 is big", {0, 0}, 0.2f, 0.1f, true, {0.2f, 0.1f}},
        {"0.25 exactly is not big", {0, 0}, 0.25f, 0.0f, false, {0.25f, 0.0f}},
        {"0.125 + 0.125 is not big", {0, 0}, -0.125f, 0.125f, false, {-0.125f, 0.125f}},
        {"0.26 backwards is big", {0, 0}, 0.0f, -0.26f, true, {0.0f, -0.26f}},
        {"adds to the offset there is", {1.0f, -0.5f}, 0.5f, 0.25f, true, {1.5f, -0.25f}},
        {"3.0 in all is kept", {2.5f, 0.0f}, 0.5f, 0.0f, true, {3.0f, 0.0f}},
        {"3.1 in all is dropped", {2.0f, 0.5f}, 0.4f, 0.2f, true, {0.0f, 0.0f}},
        {"a large jump is dropped", {0, 0}, -5.0f, 0.0f, true, {0.0f, 0.0f}},
        {"no difference", {0.5f, 0.5f}, 0.0f, 0.0f, false, {0.5f, 0.5f}},
    };
    for (const CorrectionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const float old_x = 4.0f, old_y = -4.0f;
        predict_at(old_x, old_y);
        client.correction_offset = c.offset_before;
        client.corrections = 10;
        client.big_corrections = 3;
        Goat server = live_goat(old_x - c.dx, old_y - c.dy);
        reconcile(&server, newest_made(), RADIUS, 0);

        EXPECT_EQ(client.corrections, 11);
        EXPECT_EQ(client.big_corrections, c.big ? 4 : 3);
        EXPECT_NEAR(client.correction_offset.x, c.offset_after.x, 1e-5f);
        EXPECT_NEAR(client.correction_offset.y, c.offset_after.y, 1e-5f);
        if (c.offset_after.x != 0.0f || c.offset_after.y != 0.0f) {
            // Kept offsets leave the drawn goat where it was drawn before.
            EXPECT_NEAR(client.stream.prediction.goat.x + client.correction_offset.x,
                        old_x + c.offset_before.x, 1e-5f);
            EXPECT_NEAR(client.stream.prediction.goat.y + client.correction_offset.y,
                        old_y + c.offset_before.y, 1e-5f);
        }
    }
}

TEST_F(PredictionTest, NoLivePredictionBeforeMeansNoCorrection) {
    struct Case {
        const char* label;
        uint8_t valid_before;
        uint8_t alive_before;
        uint8_t alive_now;
    };
    const Case cases[] = {
        {"first snapshot after joining", 0, 1, 1},
        {"the goat fell: the snapshot's copy is dead", 1, 1, 0},
        {"first snapshot after the respawn", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        client.stream.prediction.valid = c.valid_before;
        client.stream.prediction.goat = live_goat(-6.0f, 2.0f);
        client.stream.prediction.goat.alive = c.alive_before;
        client.correction_offset = SDL_FPoint{0.5f, -0.5f};
        client.corrections = 7;
        client.big_corrections = 3;
        Goat server = live_goat(1.0f, 1.0f);
        server.alive = c.alive_now;
        reconcile(&server, newest_made(), RADIUS, 0);
        EXPECT_EQ(client.stream.prediction.valid, 1);
        EXPECT_EQ(client.stream.prediction.goat.alive, c.alive_now);
        EXPECT_EQ(client.stream.prediction.goat.x, 1.0f);
        EXPECT_EQ(client.correction_offset.x, 0.5f);
        EXPECT_EQ(client.correction_offset.y, -0.5f);
        EXPECT_EQ(client.corrections, 7);
        EXPECT_EQ(client.big_corrections, 3);
    }
}

// Positions from the network are raw floats. One that is not finite must not
// leave the offset broken for the rest of the match: the goat is drawn at
// its corrected place at once, and later corrections fade as usual.
TEST_F(PredictionTest, PositionThatIsNotFiniteLeavesNoBrokenOffset) {
    const float bad[] = {NAN, INFINITY, -INFINITY, 3.0e38f};
    for (float v : bad) {
        SCOPED_TRACE(v);
        predict_at(1.0f, 1.0f);
        client.correction_offset = SDL_FPoint{0.5f, 0.0f};
        Goat server = live_goat(v, 1.0f);
        reconcile(&server, newest_made(), RADIUS, 0);
        EXPECT_EQ(client.correction_offset.x, 0.0f);
        EXPECT_EQ(client.correction_offset.y, 0.0f);

        // The next snapshot is sound again; the prediction before it was not.
        server = live_goat(2.0f, 1.0f);
        reconcile(&server, newest_made(), RADIUS, 0);
        EXPECT_TRUE(isfinite(client.correction_offset.x));
        EXPECT_TRUE(isfinite(client.correction_offset.y));
        server = live_goat(2.0f, 1.5f);
        reconcile(&server, newest_made(), RADIUS, 0);
        EXPECT_NEAR(client.correction_offset.x, 0.0f, 1e-6f);
        EXPECT_NEAR(client.correction_offset.y, -0.5f, 1e-6f);
    }
}

TEST_F(PredictionTest, OffsetFadesEveryFrame) {
    client.correction_offset = SDL_FPoint{1.0f, -2.0f};
    client.last_input_time = client.frame.now;
    frame_update(0.05f);
    float fade = expf(-10.0f * 0.05f);
    EXPECT_FLOAT_EQ(client.correction_offset.x, 1.0f * fade);
    EXPECT_FLOAT_EQ(client.correction_offset.y, -2.0f * fade);
}

}  // namespace
