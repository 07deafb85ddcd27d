// The scene: what it draws where, how it ages particles and floating texts,
// and what it refuses to draw from broken snapshots.
#include <math.h>
#include <string.h>

#include <vector>

#include "client/tests/software_canvas.h"

namespace {

class SceneTest : public SoftwareCanvasTest {
protected:
    void SetUp() override {
        SoftwareCanvasTest::SetUp();
        view = ViewTransform{40.0f, 320.0f, 240.0f};  // 16 m by 12 m
        drawn = Snapshot{};
        drawn.cheese_radius = 10.0f;
        drawn.bell_slot = NO_SLOT;
        drawn.clover_x = -5.0f;
        drawn.clover_y = -3.0f;
    }

    // Draws the scene over a cleared canvas and returns a copy of its pixels.
    std::vector<uint8_t> frame(float dt) {
        clear(SDL_FColor{0.45f, 0.65f, 0.9f, 1.0f});
        scene_draw(&drawn, dt);
        EXPECT_TRUE(SDL_FlushRenderer(renderer));
        const uint8_t* bytes = (const uint8_t*)surface->pixels;
        return std::vector<uint8_t>(bytes, bytes + surface->pitch * surface->h);
    }

    Snapshot drawn;
};

TEST_F(SceneTest, CountsHumansPresentAliveOrNot) {
    put_goat(&drawn, 0, 0.0f, 2.0f, false);
    put_goat(&drawn, 4, 2.0f, 2.0f, true);
    put_goat(&drawn, 9, -2.0f, 2.0f, false)->alive = 0;
    EXPECT_EQ(scene_draw(&drawn, 0.0f), 2);
}

struct PegCase {
    const char* name;
    uint16_t fallen, crumbling;
    int r, g, b;
    bool peg;
};

TEST_F(SceneTest, PegsSkipFallenOnesAndFlashWhileCrumbling) {
    const PegCase cases[] = {
        {"standing", 0, 0, 158, 107, 61, true},
        {"crumbling", 0, 1u << 1, 217, 89, 51, true},
        {"fallen", 1u << 1, 0, 0, 0, 0, false},
    };
    client.frame.now = 0.0;
    for (const PegCase& c : cases) {
        drawn.fallen_pegs = c.fallen;
        drawn.crumbling_pegs = c.crumbling;
        frame(0.0f);
        // Peg 1 stands at (4.8, 0); its top covers 0.2 m below that.
        Rgba p = world_pixel(4.8f, 0.2f);
        if (c.peg) {
            EXPECT_TRUE(colour_is(p, c.r, c.g, c.b)) << c.name;
        } else {
            EXPECT_FALSE(near_colour(p, 158, 107, 61, 20)) << c.name;
            EXPECT_FALSE(near_colour(p, 92, 56, 31, 20)) << c.name;
        }
    }
}

TEST_F(SceneTest, CloverHidesDuringTheIntermission) {
    client.frame.now = 0.0;
    struct Case {
        float clock;
        bool shown;
    };
    const Case cases[] = {{0.0f, true}, {40.0f, true}, {-3.0f, false}};
    for (const Case& c : cases) {
        drawn.clock = c.clock;
        frame(0.0f);
        EXPECT_EQ(near_colour(world_pixel(-5.0f, -3.0f), 255, 255, 179), c.shown) << "clock " << c.clock;
    }
}

struct RopeCase {
    const char* name;
    uint8_t hook_state;
    uint8_t hook_peg;
    bool alive;
    float check_y;  // where the middle of the rope passes at now = 0
    bool drawn;
};

TEST_F(SceneTest, RopesRunToTheHookOrPegAndIgnorePegsThatDoNotExist) {
    // Goat at (-4, 0), hook or peg 0 at the centre: the rope's middle point is
    // lifted by sin(3) x amplitude x 4.
    const float on_peg_y = sinf(3.0f) * 0.04f * 4.0f;
    const float flying_y = sinf(3.0f) * 0.18f * 4.0f;
    const RopeCase cases[] = {
        {"on a peg", HOOK_ON_PEG, 0, true, on_peg_y, true},
        {"flying", HOOK_FLYING, 0, true, flying_y, true},
        {"peg byte 200 on a peg", HOOK_ON_PEG, 200, true, on_peg_y, false},
        {"peg byte 14 while flying", HOOK_FLYING, 14, true, flying_y, false},
        {"fallen goat", HOOK_ON_PEG, 0, false, on_peg_y, false},
    };
    client.frame.now = 0.0;
    for (const RopeCase& c : cases) {
        drawn = Snapshot{};
        drawn.cheese_radius = 10.0f;
        drawn.bell_slot = NO_SLOT;
        drawn.clock = -1.0f;  // no clover in the way
        Goat* g = put_goat(&drawn, 0, -4.0f, 0.0f);
        g->alive = c.alive ? 1 : 0;
        g->hook_state = c.hook_state;
        g->hook_peg = c.hook_peg;
        g->hook_x = 0.0f;
        g->hook_y = 0.0f;
        frame(0.0f);
        EXPECT_EQ(near_colour(world_pixel(-2.0f, c.check_y), 219, 189, 133, 3), c.drawn) << c.name;
    }
}

TEST_F(SceneTest, AimGuideDotsOnlyForTheOwnIdleGoatWithoutAutoplay) {
    struct Case {
        const char* name;
        int32_t own_slot;
        uint8_t autoplay;
        uint8_t hook_state;
        bool dots;
    };
    const Case cases[] = {
        {"own goat", 0, 0, HOOK_IDLE, true},
        {"autoplay", 0, 1, HOOK_IDLE, false},
        {"hook out", 0, 0, HOOK_FLYING, false},
        {"not in a match", -1, 0, HOOK_IDLE, false},
    };
    client.frame.now = 0.0;
    drawn.clock = -1.0f;
    put_goat(&drawn, 0, -2.0f, 4.0f, false);
    drawn.slots[0].hook_x = -2.0f;  // a flying hook's rope stays at the goat
    drawn.slots[0].hook_y = 4.0f;
    client.assist_angle = 0.0f;
    for (const Case& c : cases) {
        client.play.own_slot = c.own_slot;
        client.opt_autoplay = c.autoplay;
        drawn.slots[0].hook_state = c.hook_state;
        frame(0.0f);
        // Without a target: sixteen dots from 0.9 m to 7.65 m along the aim.
        Rgba dot = world_pixel(-2.0f + 3.15f, 4.0f);
        Rgba past = world_pixel(-2.0f + 8.1f, 4.0f);
        clear(SDL_FColor{0.45f, 0.65f, 0.9f, 1.0f});
        client.assist_angle = 3.14159f;  // the same frame aiming the other way
        scene_draw(&drawn, 0.0f);
        Rgba bare = world_pixel(-2.0f + 3.15f, 4.0f);
        Rgba bare_past = world_pixel(-2.0f + 8.1f, 4.0f);
        client.assist_angle = 0.0f;
        EXPECT_EQ(dot.r != bare.r || dot.g != bare.g, c.dots) << c.name;
        EXPECT_TRUE(past.r == bare_past.r && past.g == bare_past.g) << c.name;
    }
}

TEST_F(SceneTest, AimTargetMarkerShowsThePegOrElseTheGoat) {
    struct Case {
        const char* name;
        int32_t assist_peg, assist_goat;
        uint16_t fallen;
        uint8_t target_alive;
        float cooldown;
        bool marker;
        float r0;
        SDL_FColor colour;
    };
    const SDL_FColor WHITE = {1.0f, 1.0f, 1.0f, 0.8f};
    const SDL_FColor RED = {1.0f, 0.35f, 0.3f, 0.8f};
    const SDL_FColor DIM_WHITE = {1.0f, 1.0f, 1.0f, 0.32f};
    const Case cases[] = {
        {"standing peg", 0, 1, 0, 1, 0.0f, true, 0.5f, WHITE},
        {"peg while cooling down", 0, -1, 0, 1, 0.5f, true, 0.5f, DIM_WHITE},
        {"fallen peg: the goat instead", 0, 1, 1u, 1, 0.0f, true, 0.75f, RED},
        {"goat only", -1, 1, 0, 1, 0.0f, true, 0.75f, RED},
        {"goat not alive", -1, 1, 0, 0, 0.0f, false, 0.75f, RED},
        {"peg beyond the table", 40, -1, 0, 1, 0.0f, false, 0.5f, WHITE},
    };
    client.frame.now = 0.0;  // ring radius r0, first chord from a quarter turn on
    client.play.own_slot = 0;
    client.assist_angle = 0.0f;
    drawn.clock = -1.0f;
    put_goat(&drawn, 0, -4.0f, 0.0f, false);
    for (const Case& c : cases) {
        drawn.fallen_pegs = c.fallen;
        drawn.slots[0].hook_cooldown = c.cooldown;
        // The target goat stands 3 m above peg 0, facing +x, clear of the chord
        // checked below; the ring goes around peg 0 or around that goat.
        put_goat(&drawn, 1, 0.0f, -3.0f)->alive = c.target_alive;
        float cy = c.r0 == 0.5f ? 0.0f : -3.0f;
        // Middle of the chord from 1.5708 to 2.4708 radians on the ring.
        float mid = 1.5708f + 0.45f;
        float reach = c.r0 * cosf(0.45f);
        float px = reach * cosf(mid);
        float py = cy + reach * sinf(mid);
        client.assist_peg = -1;
        client.assist_goat = -1;
        frame(0.0f);
        Rgba under = world_pixel(px, py);
        client.assist_peg = c.assist_peg;
        client.assist_goat = c.assist_goat;
        frame(0.0f);
        Rgba got = world_pixel(px, py);
        if (!c.marker) {
            EXPECT_TRUE(colour_is(got, under.r, under.g, under.b, 0)) << c.name;
            continue;
        }
        float a = c.colour.a;
        EXPECT_TRUE(colour_is(got, (int)lroundf(255.0f * c.colour.r * a + under.r * (1.0f - a)),
                              (int)lroundf(255.0f * c.colour.g * a + under.g * (1.0f - a)),
                              (int)lroundf(255.0f * c.colour.b * a + under.b * (1.0f - a)), 3))
            << c.name;
    }
}

TEST_F(SceneTest, ParticlesAndFloatingTextsAgeWithTheFrameTime) {
    Particle& p = client.particles[3];
    p.life = 1.0f;
    p.life_span = 2.0f;
    p.vx = 10.0f;
    p.size = 0.2f;
    p.colour = SDL_FColor{1.0f, 0.0f, 0.0f, 1.0f};
    FloatingText& label = client.floating_texts[1];
    label.life = 1.0f;
    label.vy = -2.0f;
    SDL_strlcpy(label.text, "+3", FLOATING_TEXT_SIZE);

    scene_draw(&drawn, 0.0f);  // a hit-stop: nothing moves
    EXPECT_EQ(p.life, 1.0f);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(label.life, 1.0f);
    EXPECT_EQ(label.y, 0.0f);

    scene_draw(&drawn, 0.1f);
    EXPECT_FLOAT_EQ(p.life, 0.9f);
    EXPECT_FLOAT_EQ(p.x, 1.0f);  // moved at the velocity before damping
    EXPECT_FLOAT_EQ(p.vx, 7.0f);
    EXPECT_FLOAT_EQ(label.life, 0.9f);
    EXPECT_FLOAT_EQ(label.y, -0.2f);
    EXPECT_FLOAT_EQ(label.vy, -1.5f);
    EXPECT_EQ(label.x, 0.0f);
}

TEST_F(SceneTest, FloatingTextOnItsLastFrameIsNotDrawn) {
    drawn.clock = -1.0f;
    client.frame.now = 0.0;
    std::vector<uint8_t> without = frame(0.02f);
    struct Case {
        float life;
        bool visible;
    };
    // 0.01 s left and a frame of 0.02 s: the life ends below 0 in this frame.
    const Case cases[] = {{0.01f, false}, {0.02f, false}, {0.5f, true}};
    for (const Case& c : cases) {
        FloatingText& label = client.floating_texts[0];
        label = FloatingText{};
        label.life = c.life;
        label.colour = SDL_FColor{1.0f, 1.0f, 1.0f, 1.0f};
        SDL_strlcpy(label.text, "YANK!", FLOATING_TEXT_SIZE);
        std::vector<uint8_t> with = frame(0.02f);
        EXPECT_EQ(with != without, c.visible) << "life " << c.life;
    }
}

TEST_F(SceneTest, ParticleOnItsLastFrameIsNotDrawn) {
    drawn.clock = -1.0f;
    client.frame.now = 0.0;
    std::vector<uint8_t> without = frame(0.02f);
    Particle& p = client.particles[0];
    p.life = 0.01f;
    p.life_span = 0.5f;
    p.size = 1.0f;
    p.colour = SDL_FColor{1.0f, 0.0f, 0.0f, 1.0f};
    std::vector<uint8_t> with = frame(0.02f);
    EXPECT_TRUE(with == without);
}

TEST_F(SceneTest, CrumbsFallFromTheRimOnlyWhileTheRoundRuns) {
    SDL_srand(7);
    drawn.clock = 89.0f;  // about a 59 % chance per frame
    scene_draw(&drawn, 0.0f);
    for (const Particle& p : client.particles) ASSERT_LE(p.life, 0.0f) << "crumb in a hit-stop";

    const float dt = 0.016f;
    int frames = 0;
    while (client.particles[0].life <= 0.0f && frames < 100) {
        scene_draw(&drawn, dt);
        ++frames;
    }
    const Particle& crumb = client.particles[0];
    ASSERT_GT(crumb.life, 0.0f);
    float distance = sqrtf(crumb.x * crumb.x + crumb.y * crumb.y);
    EXPECT_NEAR(distance, 10.0f, 1.5f * dt + 1e-3f);
    EXPECT_EQ(crumb.life_span, 0.8f);
    EXPECT_LE(crumb.life, 0.8f);
    EXPECT_GE(crumb.size, 0.12f * 0.6f);
    EXPECT_LE(crumb.size, 0.12f * 1.2f);

    // Every particle alive: the crumb has nowhere to go.
    for (Particle& p : client.particles) {
        p.life = 100.0f;
        p.life_span = 100.0f;
        p.colour = SDL_FColor{0.0f, 0.0f, 1.0f, 1.0f};
    }
    for (int i = 0; i < 20; ++i) scene_draw(&drawn, dt);
    for (const Particle& p : client.particles) {
        ASSERT_EQ(p.colour.b, 1.0f) << "a live particle was taken for a crumb";
        ASSERT_NEAR(p.life, 100.0f - 20 * dt, 1e-3f);
    }

    // In the intermission no crumbs at all.
    client = ClientState{};
    client.renderer = renderer;
    drawn.clock = -2.0f;
    for (int i = 0; i < 100; ++i) scene_draw(&drawn, dt);
    for (const Particle& p : client.particles) ASSERT_LE(p.life, 0.0f);
}

TEST_F(SceneTest, CheeseRimReddensTowardsTheEndAndSurvivesBrokenClocks) {
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    client.frame.now = 0.0;  // heat (0.6 + 0.4 sin 0) x c^2 = 0.6 c^2
    struct Case {
        float clock;
        int r, g, b;
    };
    const Case cases[] = {
        {0.0f, 224, 148, 41},   // (0.88, 0.58, 0.16)
        {90.0f, 235, 105, 39},  // q = 0.6
        {1e30f, 235, 105, 39},  // a clock from the network, held at the round's end
        {INFINITY, 235, 105, 39}, {NAN, 224, 148, 41},
    };
    for (const Case& c : cases) {
        drawn.clock = c.clock;
        frame(0.0f);
        // The rim band lies between the face (10 m) and 10.35 m, at the bottom.
        EXPECT_TRUE(colour_is(world_pixel(0.0f, 10.2f), c.r, c.g, c.b, 3)) << "clock " << c.clock;
    }
}

}  // namespace
