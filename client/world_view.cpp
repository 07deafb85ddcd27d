// World view: the sky, the match state shown this frame (interpolated from
// the snapshot ring at the render tick, with the predicted own goat online),
// the eased camera and zoom, then the scene and the HUD over it.
#include <math.h>

#include "client/client.h"

static const SDL_FColor SKY = {0.45f, 0.65f, 0.9f, 1.0f};
static const float CAMERA_REACH = 0.6f;         // of the cheese radius
static const float MIN_VIEW_SPAN = 17.0f;       // m across the shorter output side
static const float VIEW_MARGIN = 1.5f;          // m beside the cheese
static const float MAX_CHEESE_RADIUS = 100.0f;  // m, far beyond the largest arena

// ---- Drawn snapshot -----------------------------------------------------------------

static void interpolate(const Snapshot* older, const Snapshot* newer, float f, Snapshot* out) {
    *out = *newer;
    out->cheese_radius = older->cheese_radius + f * (newer->cheese_radius - older->cheese_radius);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (!older->present[s] || !newer->present[s]) continue;
        const Goat* a = &older->slots[s];
        const Goat* b = &newer->slots[s];
        if (!a->alive || !b->alive) continue;
        Goat* g = &out->slots[s];
        g->x = a->x + f * (b->x - a->x);
        g->y = a->y + f * (b->y - a->y);
        if (a->hook_state == HOOK_FLYING && b->hook_state == HOOK_FLYING) {
            g->hook_x = a->hook_x + f * (b->hook_x - a->hook_x);
            g->hook_y = a->hook_y + f * (b->hook_y - a->hook_y);
        }
    }
}

// The snapshot's floats come from the network as they are; what the shapes
// and labels turn into pixels must be a finite, moderate number.
static void hold_drawn_values(Snapshot* drawn) {
    drawn->clover_x = network_float_held(drawn->clover_x);
    drawn->clover_y = network_float_held(drawn->clover_y);
    for (Goat& g : drawn->slots) {
        g.x = network_float_held(g.x);
        g.y = network_float_held(g.y);
        g.vx = network_float_held(g.vx);
        g.vy = network_float_held(g.vy);
        g.hook_x = network_float_held(g.hook_x);
        g.hook_y = network_float_held(g.hook_y);
        if (!isfinite(g.facing)) g.facing = 0.0f;
    }
}

bool build_drawn_snapshot(Snapshot* out) {
    const SnapshotRing* ring = &client.stream.snapshots;
    if (ring->count <= 0) return false;
    int32_t count = ring->count;
    *out = ring->entries[(count - 1) % SNAPSHOT_RING_SIZE];

    double target = client.stream.render_tick - (client.local_running ? 1.0 : 3.0);
    int32_t stored = count < SNAPSHOT_RING_SIZE ? count : SNAPSHOT_RING_SIZE;
    for (int32_t j = count - 2; j >= count - stored; --j) {
        const Snapshot* older = &ring->entries[j % SNAPSHOT_RING_SIZE];
        const Snapshot* newer = &ring->entries[(j + 1) % SNAPSHOT_RING_SIZE];
        double older_tick = (double)older->tick;
        double newer_tick = (double)newer->tick;
        if (!(older_tick <= target && target <= newer_tick)) continue;
        double span = (double)(uint32_t)(newer->tick - older->tick);
        float f = (float)((target - older_tick) / span);
        interpolate(older, newer, f, out);
        break;
    }

    // A radius from the network that is not a number or far beyond any arena
    // would turn every shape's pixel position into nonsense.
    if (!(out->cheese_radius >= 0.0f)) out->cheese_radius = 0.0f;
    if (out->cheese_radius > MAX_CHEESE_RADIUS) out->cheese_radius = MAX_CHEESE_RADIUS;

    int32_t own = client.play.own_slot;
    if (!client.local_running && own >= 0 && own < GOAT_SLOTS && client.stream.prediction.valid &&
        out->present[own]) {
        Goat* goat = &out->slots[own];
        int16_t score = goat->score;
        *goat = client.stream.prediction.goat;
        goat->x += client.correction_offset.x;
        goat->y += client.correction_offset.y;
        goat->score = score;
    }
    hold_drawn_values(out);
    return true;
}

int32_t count_humans(const Snapshot* drawn) {
    int32_t humans = 0;
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (drawn->present[s] && !drawn->slots[s].is_bot) ++humans;
    }
    return humans;
}

// ---- Camera ---------------------------------------------------------------------------

void camera_target(const Snapshot* drawn, SDL_FPoint* target, float* zoom_target) {
    SDL_FPoint aim = {0.0f, 0.0f};
    float zoom = 1.0f;
    if (client.play.own_slot < 0 && drawn->clock >= 0.0f) {
        if (client.focus_until > client.frame.now) {
            aim = SDL_FPoint{client.focus_x, client.focus_y};
            zoom = 1.7f;
        } else {
            int leader = -1;
            for (int s = 0; s < GOAT_SLOTS; ++s) {
                if (!drawn->present[s] || !drawn->slots[s].alive) continue;
                if (leader < 0 || drawn->slots[s].score > drawn->slots[leader].score) leader = s;
            }
            if (leader >= 0) {
                aim =
                    SDL_FPoint{CAMERA_REACH * drawn->slots[leader].x, CAMERA_REACH * drawn->slots[leader].y};
                zoom = 1.3f;
            }
        }
    }
    // A position that is not a finite number (from a broken event or snapshot)
    // would stick in the eased camera for good: aim at the centre instead.
    if (!isfinite(aim.x) || !isfinite(aim.y)) aim = SDL_FPoint{0.0f, 0.0f};
    float reach = fmaxf(0.0f, CAMERA_REACH * drawn->cheese_radius);
    float distance = sqrtf(aim.x * aim.x + aim.y * aim.y);
    if (distance > reach) {
        aim.x *= reach / distance;
        aim.y *= reach / distance;
    }
    *target = aim;
    *zoom_target = zoom;
}

float view_span(float cheese_radius) {
    float span = 2.0f * (cheese_radius + VIEW_MARGIN);
    return cheese_radius + VIEW_MARGIN > MIN_VIEW_SPAN * 0.5f ? span : MIN_VIEW_SPAN;
}

static void move_camera(const Snapshot* drawn, float dt, int w, int h) {
    SDL_FPoint target = {0.0f, 0.0f};
    float zoom_target = 1.0f;
    camera_target(drawn, &target, &zoom_target);
    float k = 1.0f - expf(-2.5f * dt);
    client.camera.x += (target.x - client.camera.x) * k;
    client.camera.y += (target.y - client.camera.y) * k;
    client.zoom_factor += (zoom_target - client.zoom_factor) * k;

    float shorter = (float)(w < h ? w : h);
    view.zoom = shorter / view_span(drawn->cheese_radius) * client.zoom_factor;
    float jitter = 14.0f * client.shake * client.shake;
    float u1 = SDL_randf();
    float u2 = SDL_randf();
    view.centre_x = (float)w * 0.5f + (2.0f * u1 - 1.0f) * jitter;
    view.centre_y = (float)h * 0.5f + (2.0f * u2 - 1.0f) * jitter;
}

// ---- The frame ------------------------------------------------------------------------

int32_t draw_scene(float dt) {
    int w = 0;
    int h = 0;
    draw_ok(SDL_GetRenderOutputSize(client.renderer, &w, &h), "SDL_GetRenderOutputSize");
    draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, SKY.r, SKY.g, SKY.b, SKY.a),
            "SDL_SetRenderDrawColorFloat");
    draw_ok(SDL_RenderClear(client.renderer), "SDL_RenderClear");

    Snapshot drawn;
    if (!build_drawn_snapshot(&drawn)) return 0;

    if (client.play.own_slot < 0 && client.screen == SCREEN_TITLE) {
        // No world behind the title; only a banner set on the way back to it
        // ("Thanks for playing!", "Connection lost") is shown.
        draw_banner(w, h);
        return count_humans(&drawn);
    }

    move_camera(&drawn, dt, w, h);
    int32_t humans = scene_draw(&drawn, dt);
    draw_hud(&drawn, w, h);
    return humans;
}
