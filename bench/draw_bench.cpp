// Cost of drawing one full frame on SDL's software renderer at 1280 x 720:
// sixteen goats with ropes, every particle and floating text alive, and the
// HUD, rasterised into a surface.
#include <benchmark/benchmark.h>

#include "client/client.h"

namespace {

// The 1280 x 720 size matches the window that app_init asks for, so the software renderer fills as
// many pixels as a default game window.
const int WIDTH = 1280;
const int HEIGHT = 720;

// Builds a snapshot with all GOAT_SLOTS slots present and alive. The hook state depends on s % 3:
// slots 1, 4, 7… hang on a peg, slots 2, 5, 8… have a hook in flight, and the rest keep the hook
// fields of the cleared snapshot. This way each kind of rope is drawn.
void fill_match(Snapshot* snap) {
    *snap = Snapshot{};
    snap->tick = 100;
    snap->clock = 80.0f;  // last seconds: orange timer, hot rim
    snap->cheese_radius = 11.0f;
    snap->bell_slot = 4;
    snap->clover_x = 2.0f;
    snap->clover_y = -3.0f;
    // One fallen peg (bit 7) and one crumbling peg (bit 9), so both peg looks are drawn.
    snap->fallen_pegs = 1u << 7;
    snap->crumbling_pegs = 1u << 9;
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        snap->present[s] = 1;
        Goat* g = &snap->slots[s];
        g->active = 1;
        g->alive = 1;
        g->is_bot = s != 0;
        g->slot = (uint8_t)s;
        // 0.3927 times 16 slots is about 2π, so the goats sit evenly on a 7 m circle. For example,
        // slot 4 has angle 1.571 and sits near (0, 7).
        float angle = 0.3927f * (float)s;
        g->x = 7.0f * SDL_cosf(angle);
        g->y = 7.0f * SDL_sinf(angle);
        g->vx = 3.0f;
        g->vy = -2.0f;
        g->facing = angle;
        // Scores repeat 0..4, which gives ties for the scoreboard order.
        g->score = (int16_t)(s % 5);
        if (s % 3 == 1) {
            g->hook_state = HOOK_ON_PEG;
            g->hook_peg = (uint8_t)(s % PEG_COUNT);
        } else if (s % 3 == 2) {
            g->hook_state = HOOK_FLYING;
            g->hook_x = g->x + 3.0f;
            g->hook_y = g->y;
        }
        // This writes into the global client record, so it must run after the record is reset.
        SDL_snprintf(client.goat_names[s], PLAYER_NAME_SIZE, "Goat %d", s);
    }
}

// Every particle and text gets a life above 0, so none counts as free. The texts form a 4 x 4 grid
// at -4.5, -1.5, 1.5 and 4.5 m. For example, text 5 lands at (-1.5, -1.5).
void fill_effects() {
    for (int i = 0; i < MAX_PARTICLES; ++i) {
        Particle* p = &client.particles[i];
        p->x = (SDL_randf() * 2.0f - 1.0f) * 9.0f;
        p->y = (SDL_randf() * 2.0f - 1.0f) * 9.0f;
        p->life = 0.5f;
        p->life_span = 1.0f;
        p->size = 0.08f + 0.12f * SDL_randf();
        p->colour = SDL_FColor{1.0f, 0.8f, 0.3f, 1.0f};
    }
    for (int i = 0; i < MAX_FLOATING_TEXTS; ++i) {
        FloatingText* t = &client.floating_texts[i];
        t->x = (float)(i % 4) * 3.0f - 4.5f;
        t->y = (float)(i / 4) * 3.0f - 4.5f;
        t->life = 1.0f;
        SDL_strlcpy(t->text, "+3 YANK!", FLOATING_TEXT_SIZE);
        t->colour = SDL_FColor{1.0f, 1.0f, 1.0f, 1.0f};
    }
}

void BM_DrawFullFrameSoftware(benchmark::State& state) {
    draw_keep_fills_cached();  // as the game does at start
    // This reset must come before fill_match, which writes goat_names into the record, and before
    // the renderer is stored in it.
    client = ClientState{};
    // The software renderer draws into this plain surface, so no window or display is needed.
    SDL_Surface* surface = SDL_CreateSurface(WIDTH, HEIGHT, SDL_PIXELFORMAT_XRGB8888);
    SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    // The blend mode matches the one app_init sets, so translucent shapes cost what they cost in
    // the game.
    if (renderer == nullptr || !SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND)) {
        state.SkipWithError(SDL_GetError());
        return;
    }
    client.renderer = renderer;
    client.play.own_slot = 0;
    client.frame.now = 12.5;
    client.local_running = 1;
    client.stream.render_tick = 101.0;
    client.screen = SCREEN_DEMO;
    SDL_strlcpy(client.banner_text, "DOUBLE POINTS!", BANNER_TEXT_SIZE);
    // frame.now stays at 12.5 in every iteration, so a banner that lasts until 14.0 is drawn each
    // time.
    client.banner_until = 14.0;
    client.double_points = 1;
    Snapshot snap;
    fill_match(&snap);
    // The ring is empty after the reset, so the store accepts this snapshot as the newest.
    snapshot_ring_store(&client.stream.snapshots, &snap);
    fill_effects();

    for (auto _ : state) {
        // A hit-stop frame time of 0 keeps every particle and text alive, so
        // that each iteration draws the same full frame.
        int32_t humans = draw_scene(0.0f);
        benchmark::DoNotOptimize(humans);
        // Flushing makes the renderer rasterise the queued commands inside the timed iteration.
        if (!SDL_FlushRenderer(renderer)) {
            state.SkipWithError(SDL_GetError());
            break;
        }
    }

    // The global pointer is cleared before the renderer is destroyed, so the record keeps no
    // dangling renderer.
    client.renderer = nullptr;
    SDL_DestroyRenderer(renderer);
    SDL_DestroySurface(surface);
}
// Nine repetitions with only their aggregates reported.
BENCHMARK(BM_DrawFullFrameSoftware)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace
