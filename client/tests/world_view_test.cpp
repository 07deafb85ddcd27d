// World view: the drawn snapshot, the camera and the view transform.
#include <math.h>

#include <vector>

#include "client/tests/software_canvas.h"

namespace {

// The colour every pixel of an empty frame is expected to have. changed_box ignores its alpha.
const Rgba SKY_PIXEL = {115, 166, 230, 255};

class WorldViewTest : public SoftwareCanvasTest {
protected:
    // Apart from the fields set here, the snapshot is zeroed, so no slot is present. bell_slot is
    // set to NO_SLOT rather than left at 0.
    Snapshot make_snapshot(uint32_t tick, float radius) {
        Snapshot snap = {};
        snap.tick = tick;
        snap.clock = 20.0f;
        snap.cheese_radius = radius;
        snap.bell_slot = NO_SLOT;
        return snap;
    }

    // A failed ASSERT here returns only from store, not from the calling test.
    void store(const Snapshot& snap) { ASSERT_TRUE(snapshot_ring_store(&client.stream.snapshots, &snap)); }
};

TEST_F(WorldViewTest, EmptyRingDrawsOnlyTheSkyAndChangesNothing) {
    client.screen = SCREEN_DEMO;
    client.camera = SDL_FPoint{2.0f, 3.0f};
    client.zoom_factor = 1.2f;
    client.particles[5].life = 1.0f;
    client.particles[5].vx = 4.0f;
    client.floating_texts[2].life = 1.0f;
    client.flash = 1.0f;
    // With nothing stored, draw_scene reports 0 and paints only sky. The camera, zoom, particles
    // and texts stay as set: particle 5 keeps x 0 despite vx 4 and a 0.1 s frame.
    EXPECT_EQ(draw_scene(0.1f), 0);
    int left = 0, top = 0, right = 0, bottom = 0;
    EXPECT_FALSE(changed_box(SKY_PIXEL, &left, &top, &right, &bottom))
        << "not sky at " << left << ", " << top;
    // A tolerance of 0 demands the exact sky colour at the centre.
    EXPECT_TRUE(colour_is(pixel(WIDTH / 2, HEIGHT / 2), 115, 166, 230, 0));
    EXPECT_EQ(client.camera.x, 2.0f);
    EXPECT_EQ(client.zoom_factor, 1.2f);
    EXPECT_EQ(client.particles[5].life, 1.0f);
    EXPECT_EQ(client.particles[5].x, 0.0f);
    EXPECT_EQ(client.floating_texts[2].life, 1.0f);
}

TEST_F(WorldViewTest, ViewSpansSeventeenMetresUntilTheCheeseNeedsMore) {
    struct Case {
        float radius, span;
    };
    // These cases fit the larger of 17 and 2 × radius + 3. For example, radius 8 gives 19 and
    // radius 13 gives 29.
    const Case cases[] = {{3.0f, 17.0f}, {7.0f, 17.0f}, {8.0f, 19.0f}, {13.0f, 29.0f}};
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(view_span(c.radius), c.span) << "radius " << c.radius;
    }
    // And so the frame's zoom: the shorter side (480 px) shows that span.
    client.play.own_slot = 0;
    for (const Case& c : cases) {
        // The ring is emptied each time, so the drawn frame uses only this case's snapshot.
        client.stream.snapshots = SnapshotRing{};
        store(make_snapshot(1, c.radius));
        draw_scene(0.0f);
        // The 480 px height shows the whole span: radius 13 gives 480 / 29 ≈ 16.55 px per metre.
        // The centre stays at the canvas middle.
        EXPECT_FLOAT_EQ(view.zoom, 480.0f / c.span) << "radius " << c.radius;
        EXPECT_FLOAT_EQ(view.centre_x, 320.0f);
        EXPECT_FLOAT_EQ(view.centre_y, 240.0f);
    }
}

TEST_F(WorldViewTest, ShakeJittersTheViewCentreWithinItsReach) {
    client.play.own_slot = 0;
    client.shake = 1.0f;
    store(make_snapshot(1, 10.0f));
    bool moved = false;
    // Twenty frames are drawn because a single jitter could land exactly on the centre. Each frame
    // must still stay within 14 px on both axes.
    for (int i = 0; i < 20; ++i) {
        draw_scene(0.0f);
        EXPECT_LE(fabsf(view.centre_x - 320.0f), 14.0f);
        EXPECT_LE(fabsf(view.centre_y - 240.0f), 14.0f);
        moved = moved || view.centre_x != 320.0f;
    }
    EXPECT_TRUE(moved);
}

// x, y and zoom are the expected camera target and zoom for the given slot, clock and focus.
struct TargetCase {
    const char* name;
    int32_t own_slot;
    float clock;
    bool focus;
    float focus_x, focus_y;
    float x, y, zoom;
};

TEST_F(WorldViewTest, CameraTargetFollowsFocusOrLeaderHeldWithinTheCheese) {
    // Own slot 0 or a negative clock pins the camera at the origin with zoom 1. With an active
    // focus it follows the focus at zoom 1.7; a focus at 100 is held to 6 for cheese radius 10,
    // and a NaN focus gives the origin. Without focus, the alive leader is chosen: fallen goat 7
    // is skipped, slots 2 and 5 tie on 4 and slot 2 wins. The target (0.6, 1.2) is 0.6 × goat 2's
    // (1, 2), at zoom 1.3.
    const TargetCase cases[] = {
        {"in a match", 0, 30.0f, true, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f},
        {"intermission", -1, -4.0f, true, 3.0f, 0.0f, 0.0f, 0.0f, 1.0f},
        {"focus", -1, 30.0f, true, 3.0f, -2.0f, 3.0f, -2.0f, 1.7f},
        {"far focus clamped", -1, 30.0f, true, 100.0f, 0.0f, 6.0f, 0.0f, 1.7f},
        {"focus not a number", -1, 30.0f, true, NAN, 0.0f, 0.0f, 0.0f, 1.7f},
        {"leader, lower slot on a tie", -1, 30.0f, false, 0.0f, 0.0f, 0.6f, 1.2f, 1.3f},
    };
    Snapshot snap = make_snapshot(1, 10.0f);
    put_goat(&snap, 2, 1.0f, 2.0f);
    put_goat(&snap, 5, -4.0f, 0.0f);
    put_goat(&snap, 7, 3.0f, 3.0f);
    snap.slots[2].score = 4;
    snap.slots[5].score = 4;
    snap.slots[7].score = 9;
    snap.slots[7].alive = 0;  // a fallen goat leads nobody
    client.frame.now = 50.0;
    for (const TargetCase& c : cases) {
        client.play.own_slot = c.own_slot;
        snap.clock = c.clock;
        // focus_until 51 lies past now 50, so the focus is active; 0 means no focus.
        client.focus_until = c.focus ? 51.0 : 0.0;
        client.focus_x = c.focus_x;
        client.focus_y = c.focus_y;
        SDL_FPoint target = {-1.0f, -1.0f};
        float zoom = 0.0f;
        camera_target(&snap, &target, &zoom);
        EXPECT_NEAR(target.x, c.x, 1e-5f) << c.name;
        EXPECT_NEAR(target.y, c.y, 1e-5f) << c.name;
        EXPECT_EQ(zoom, c.zoom) << c.name;
    }

    Snapshot empty = make_snapshot(1, 10.0f);
    client.play.own_slot = -1;
    client.focus_until = 0.0;
    SDL_FPoint target = {-1.0f, -1.0f};
    float zoom = 0.0f;
    camera_target(&empty, &target, &zoom);
    EXPECT_EQ(target.x, 0.0f);
    EXPECT_EQ(zoom, 1.0f);
}

TEST_F(WorldViewTest, CameraEasesOnlyWithFrameTime) {
    client.screen = SCREEN_DEMO;
    client.frame.now = 10.0;
    client.focus_until = 20.0;
    client.focus_x = 4.0f;
    store(make_snapshot(1, 10.0f));

    // A frame time of 0 leaves both the camera and the zoom exactly where they were.
    draw_scene(0.0f);  // a hit-stop frame
    EXPECT_EQ(client.camera.x, 0.0f);
    EXPECT_EQ(client.zoom_factor, 1.0f);

    draw_scene(0.1f);
    // The camera eases by the fraction 1 − e^(−2.5 × 0.1) ≈ 0.221. x moves 4k toward 4, and the
    // zoom moves from 1 toward 1.7 by the same fraction.
    float k = 1.0f - expf(-0.25f);
    EXPECT_NEAR(client.camera.x, 4.0f * k, 1e-5f);
    EXPECT_NEAR(client.zoom_factor, 1.0f + 0.7f * k, 1e-5f);
}

TEST_F(WorldViewTest, TitleScreenCountsHumansButDrawsNoWorld) {
    client.screen = SCREEN_TITLE;
    client.camera = SDL_FPoint{1.0f, 1.0f};
    client.particles[0].life = 0.5f;
    Snapshot snap = make_snapshot(1, 10.0f);
    put_goat(&snap, 0, 0.0f, 0.0f, false);
    put_goat(&snap, 3, 0.0f, 0.0f, false);
    snap.slots[3].alive = 0;  // a fallen human still counts
    put_goat(&snap, 4, 0.0f, 0.0f, true);
    store(snap);
    // The count is of human goats present, fallen or not: slots 0 and 3 give 2, and bot slot 4 is
    // not counted. The title screen draws only sky and leaves the camera and particles untouched.
    EXPECT_EQ(draw_scene(0.1f), 2);
    int left = 0, top = 0, right = 0, bottom = 0;
    EXPECT_FALSE(changed_box(SKY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_EQ(client.camera.x, 1.0f);
    EXPECT_EQ(client.particles[0].life, 0.5f);

    client.screen = SCREEN_DEMO;
    // The demo screen reports the same count but draws the world, so pixels change.
    EXPECT_EQ(draw_scene(0.1f), 2);
    EXPECT_TRUE(changed_box(SKY_PIXEL, &left, &top, &right, &bottom));
}

TEST_F(WorldViewTest, TitleScreenShowsOnlyABannerOverTheSky) {
    client.screen = SCREEN_TITLE;
    client.frame.now = 10.0;
    // The banner end at 12 lies after now 10, so the banner is still showing.
    client.banner_until = 12.0;
    SDL_strlcpy(client.banner_text, "Thanks for playing!", BANNER_TEXT_SIZE);
    store(make_snapshot(1, 10.0f));
    draw_scene(0.0f);
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(SKY_PIXEL, &left, &top, &right, &bottom));
    // Centred at 0.32 of the height, 32 px tall, 19 cells wide.
    EXPECT_NEAR(top, 0.32f * HEIGHT, 1.5f);
    EXPECT_LE(bottom, 0.32f * HEIGHT + 32 + 4);
    EXPECT_GE(left, WIDTH / 2 - 19 * 16);
    EXPECT_LE(right, WIDTH / 2 + 19 * 16 + 4);
}

TEST_F(WorldViewTest, BrokenCheeseRadiusIsHeldToAUsableRange) {
    struct Case {
        float radius, drawn;
    };
    // A NaN or negative radius becomes 0, an infinite or huge one becomes 100, and 12.5 passes
    // through unchanged.
    const Case cases[] = {{NAN, 0.0f}, {-3.0f, 0.0f}, {INFINITY, 100.0f}, {1e30f, 100.0f}, {12.5f, 12.5f}};
    for (const Case& c : cases) {
        client.stream.snapshots = SnapshotRing{};
        store(make_snapshot(1, c.radius));
        Snapshot drawn;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        EXPECT_EQ(drawn.cheese_radius, c.drawn) << "radius " << c.radius;
    }
}

TEST_F(WorldViewTest, BrokenPositionsFromTheNetworkAreHeldToTheArenasSurroundings) {
    // Positions, velocities and the facing reach the shapes' pixel positions;
    // a value that is not finite counts 0, a huge one is held to 1000.
    struct Case {
        float value, drawn;
    };
    const Case cases[] = {{NAN, 0.0f},      {INFINITY, 0.0f},  {-INFINITY, 0.0f},
                          {1e30f, 1000.0f}, {-5e6f, -1000.0f}, {12.5f, 12.5f}};
    for (const Case& c : cases) {
        client.stream.snapshots = SnapshotRing{};
        Snapshot snap = make_snapshot(1, 10.0f);
        snap.clover_x = c.value;
        snap.clover_y = c.value;
        put_goat(&snap, 4, c.value, c.value);
        Goat* g = &snap.slots[4];
        g->vx = c.value;
        g->vy = c.value;
        g->hook_state = HOOK_FLYING;
        g->hook_x = c.value;
        g->hook_y = c.value;
        g->facing = c.value;
        store(snap);
        Snapshot drawn;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        const Goat* d = &drawn.slots[4];
        const float got[] = {drawn.clover_x, drawn.clover_y, d->x, d->y, d->vx, d->vy, d->hook_x, d->hook_y};
        for (float v : got) EXPECT_EQ(v, c.drawn) << "value " << c.value;
        // Only finiteness is required of the facing, not any particular value.
        EXPECT_TRUE(isfinite(d->facing)) << "value " << c.value;
    }
    // The predicted own goat online is held alike.
    client.stream.snapshots = SnapshotRing{};
    Snapshot snap = make_snapshot(1, 10.0f);
    put_goat(&snap, 2, 0.0f, 0.0f, false);
    store(snap);
    // Render tick 1.0 matches the stored tick 1. The predicted x is NaN and the correction offset
    // infinite, yet the drawn x is 0.
    client.stream.render_tick = 1.0;
    client.play.own_slot = 2;
    client.stream.prediction.valid = 1;
    client.stream.prediction.goat = snap.slots[2];
    client.stream.prediction.goat.x = NAN;
    client.correction_offset = SDL_FPoint{INFINITY, 0.0f};
    Snapshot drawn;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    EXPECT_EQ(drawn.slots[2].x, 0.0f);
}

TEST_F(WorldViewTest, DrawnSnapshotInterpolatesTheBracketingPair) {
    Snapshot older = make_snapshot(10, 12.0f);
    Snapshot newer = make_snapshot(11, 11.0f);
    newer.clock = 21.0f;
    put_goat(&older, 0, 0.0f, 0.0f);
    put_goat(&newer, 0, 2.0f, 4.0f);
    older.slots[0].score = 1;
    newer.slots[0].score = 2;
    put_goat(&older, 1, 5.0f, 5.0f);  // gone in the newer state
    put_goat(&newer, 2, 7.0f, 7.0f);  // new in the newer state
    put_goat(&older, 3, 0.0f, 0.0f);  // respawned: not alive in the older
    older.slots[3].alive = 0;
    put_goat(&newer, 3, 1.0f, 1.0f);
    put_goat(&older, 4, 0.0f, 0.0f);  // hook flying in both
    put_goat(&newer, 4, 0.0f, 0.0f);
    older.slots[4].hook_state = HOOK_FLYING;
    newer.slots[4].hook_state = HOOK_FLYING;
    older.slots[4].hook_x = 2.0f;
    newer.slots[4].hook_x = 4.0f;
    put_goat(&older, 5, 0.0f, 0.0f);  // hook latched between the two
    put_goat(&newer, 5, 0.0f, 0.0f);
    older.slots[5].hook_state = HOOK_FLYING;
    older.slots[5].hook_x = 2.0f;
    newer.slots[5].hook_state = HOOK_ON_PEG;
    newer.slots[5].hook_peg = 3;
    newer.slots[5].hook_x = 9.0f;
    store(older);
    store(newer);

    client.local_running = 1;
    // f = 0.5 between ticks 10 and 11. x 0→2 gives 1, y 0→4 gives 2 and the radius 12→11 gives
    // 11.5. The clock, tick and score come from the newer entry.
    client.stream.render_tick = 11.5;  // T = 10.5
    Snapshot drawn;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    EXPECT_FLOAT_EQ(drawn.cheese_radius, 11.5f);
    EXPECT_FLOAT_EQ(drawn.clock, 21.0f);
    EXPECT_EQ(drawn.tick, 11u);
    EXPECT_FLOAT_EQ(drawn.slots[0].x, 1.0f);
    EXPECT_FLOAT_EQ(drawn.slots[0].y, 2.0f);
    EXPECT_EQ(drawn.slots[0].score, 2);
    EXPECT_FALSE(drawn.present[1]);
    EXPECT_TRUE(drawn.present[2]);
    EXPECT_FLOAT_EQ(drawn.slots[2].x, 7.0f);
    // Goat 3 was dead in the older entry, so its newer position 1 is used rather than the halfway
    // 0.5.
    EXPECT_FLOAT_EQ(drawn.slots[3].x, 1.0f);
    // A hook flying in both entries is interpolated: 2 → 4 gives 3. Once latched in the newer
    // entry, both state and position come from it: 9, not 5.5.
    EXPECT_FLOAT_EQ(drawn.slots[4].hook_x, 3.0f);
    EXPECT_EQ(drawn.slots[5].hook_state, HOOK_ON_PEG);
    EXPECT_FLOAT_EQ(drawn.slots[5].hook_x, 9.0f);

    // T on the older tick: the pair with f = 0, positions from the older entry.
    client.stream.render_tick = 11.0;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    EXPECT_FLOAT_EQ(drawn.slots[0].x, 0.0f);
    EXPECT_FLOAT_EQ(drawn.cheese_radius, 12.0f);
    // At f = 0 the radius is the older entry's 12, but the clock is still the newer entry's 21.
    EXPECT_FLOAT_EQ(drawn.clock, 21.0f);

    // Online the target is three ticks back: 13.5 - 3 = 10.5 again.
    client.local_running = 0;
    client.stream.render_tick = 13.5;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    EXPECT_FLOAT_EQ(drawn.slots[0].x, 1.0f);

    // Past the newest tick or before the oldest: the newest as stored.
    const double outside[] = {20.0, 5.0};
    for (double tick : outside) {
        client.stream.render_tick = tick;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        // Outside the stored range, in either direction, the newest entry is drawn unblended: x 2
        // and radius 11.
        EXPECT_FLOAT_EQ(drawn.slots[0].x, 2.0f) << "render tick " << tick;
        EXPECT_FLOAT_EQ(drawn.cheese_radius, 11.0f);
    }
}

TEST_F(WorldViewTest, InterpolationFindsThePairAfterTheRingWrapped) {
    for (uint32_t tick = 1; tick <= 40; ++tick) {
        Snapshot snap = make_snapshot(tick, 10.0f);
        // Each goat's x equals its tick, so the interpolated x equals T. For example, T = 25.5
        // falls between ticks 25 and 26 and gives 25.5.
        put_goat(&snap, 0, (float)tick, 0.0f);
        store(snap);
    }
    client.local_running = 1;
    const double ticks[] = {10.25, 25.5, 39.75};  // T = render tick - 1
    for (double t : ticks) {
        client.stream.render_tick = t + 1.0;
        Snapshot drawn;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        EXPECT_FLOAT_EQ(drawn.slots[0].x, (float)t) << "T " << t;
    }
    // Tick 8 is older than the 32 kept entries: the newest is drawn.
    client.stream.render_tick = 9.0;
    Snapshot drawn;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    EXPECT_FLOAT_EQ(drawn.slots[0].x, 40.0f);
}

TEST_F(WorldViewTest, OnlineOwnGoatIsThePredictedOneWithTheServersScore) {
    Snapshot snap = make_snapshot(5, 10.0f);
    put_goat(&snap, 2, 1.0f, 1.0f, false);
    snap.slots[2].score = 7;
    store(snap);
    client.stream.render_tick = 5.0;
    client.play.own_slot = 2;
    client.stream.prediction.valid = 1;
    client.stream.prediction.goat = snap.slots[2];
    client.stream.prediction.goat.x = 5.0f;
    client.stream.prediction.goat.facing = 2.0f;
    client.stream.prediction.goat.score = 1;
    client.correction_offset = SDL_FPoint{0.5f, -0.25f};

    Snapshot drawn;
    ASSERT_TRUE(build_drawn_snapshot(&drawn));
    // The predicted x 5 plus the offset 0.5 gives 5.5; the stored y 1 minus 0.25 gives 0.75. The
    // facing comes from the prediction, while the score comes from the server (7, not 1).
    EXPECT_FLOAT_EQ(drawn.slots[2].x, 5.5f);
    EXPECT_FLOAT_EQ(drawn.slots[2].y, 0.75f);
    EXPECT_FLOAT_EQ(drawn.slots[2].facing, 2.0f);
    EXPECT_EQ(drawn.slots[2].score, 7);

    // The stored goat is drawn instead when the match is local, the prediction
    // is not valid, or the own slot is not in the snapshot.
    struct Case {
        const char* name;
        uint8_t local_running, prediction_valid;
        int32_t own_slot;
        bool present;
    };
    const Case cases[] = {
        {"local match", 1, 1, 2, true},
        {"no prediction yet", 0, 0, 2, true},
        {"own slot not in the snapshot", 0, 1, 2, false},
        {"not in a match", 0, 1, -1, true},
    };
    for (const Case& c : cases) {
        client.local_running = c.local_running;
        client.stream.prediction.valid = c.prediction_valid;
        client.play.own_slot = c.own_slot;
        // The single stored snapshot sits in entries[0], so toggling its present flag takes the
        // own slot in and out of the snapshot.
        client.stream.snapshots.entries[0].present[2] = c.present ? 1 : 0;
        ASSERT_TRUE(build_drawn_snapshot(&drawn));
        // x 1 and facing 0 are the stored goat's values, not the prediction's 5 and 2.
        EXPECT_FLOAT_EQ(drawn.slots[2].x, 1.0f) << c.name;
        EXPECT_FLOAT_EQ(drawn.slots[2].facing, 0.0f) << c.name;
    }
}

// Leaving out what the opaque cheese rim paints over later must not change a
// single pixel of the finished frame.
TEST_F(WorldViewTest, FrameIsTheSameWithAndWithoutSkippingCoveredPixels) {
    struct Case {
        const char* name;
        float radius, camera_x, camera_y, zoom_factor;
        double now;
        SDL_PixelFormat format;
    };
    const Case cases[] = {
        {"arena, clouds across the rim", 12.0f, 0.0f, 0.0f, 1.0f, 12.5, SDL_PIXELFORMAT_RGBA32},
        {"arena, other clouds", 12.0f, 0.0f, 0.0f, 1.0f, 41.0, SDL_PIXELFORMAT_XRGB8888},
        {"small cheese", 4.0f, 0.0f, 0.0f, 1.0f, 77.25, SDL_PIXELFORMAT_RGBA32},
        {"no cheese left", 0.0f, 0.0f, 0.0f, 1.0f, 5.0, SDL_PIXELFORMAT_RGBA32},
        {"zoomed off centre", 12.0f, 6.0f, -5.0f, 1.7f, 23.0, SDL_PIXELFORMAT_XRGB8888},
    };
    for (const Case& c : cases) {
        // XRGB8888 cases check the comparison on a format without alpha as well.
        open_canvas(WIDTH, HEIGHT, c.format);
        client.stream.snapshots = SnapshotRing{};
        Snapshot snap = make_snapshot(100, c.radius);
        snap.clock = 70.0f;
        put_goat(&snap, 0, 3.0f, 1.0f, false);
        put_goat(&snap, 1, -4.0f, -2.0f);
        store(snap);
        client.screen = SCREEN_DEMO;
        client.stream.render_tick = 101.0;
        client.frame.now = c.now;
        for (int i = 0; i < 40; ++i) {
            Particle* p = &client.particles[i];
            *p = Particle{};
            // The particles form an 8 × 5 grid, x from −9 to 8.5 in steps of 2.5 and y from −7 to
            // 5 in steps of 3, spread across the arena.
            p->x = (float)(i % 8) * 2.5f - 9.0f;
            p->y = (float)(i / 8) * 3.0f - 7.0f;
            p->life = 0.5f;
            p->life_span = 1.0f;
            p->size = 0.2f;
            p->colour = SDL_FColor{1.0f, 0.8f, 0.3f, 1.0f};
        }
        std::vector<Uint8> frames[2];
        for (int skip = 0; skip < 2; ++skip) {
            draw_skip_hidden = skip == 1;
            // The camera and zoom are reset before each render, so both frames start from the same
            // state.
            client.camera = SDL_FPoint{c.camera_x, c.camera_y};
            client.zoom_factor = c.zoom_factor;
            // A frame time of 0 keeps the camera, particles and crumbs as they are.
            draw_scene(0.0f);
            ASSERT_TRUE(SDL_FlushRenderer(renderer)) << SDL_GetError();
            const Uint8* p = (const Uint8*)surface->pixels;
            frames[skip].assign(p, p + (size_t)surface->pitch * (size_t)surface->h);
        }
        // The switch is left on after the comparison, so later cases and tests draw with skipping.
        draw_skip_hidden = true;
        EXPECT_TRUE(frames[0] == frames[1]) << c.name;
    }
}

}  // namespace
