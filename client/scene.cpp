// The world of one frame, back to front: clouds, the cheese with its holes
// and crumbling rim, the golden clover, pegs, particles, the aim guide, hook
// ropes, goat figures and floating texts.
#include <math.h>
#include <string.h>

#include "client/client.h"

// Each cloud is two ellipses, a body and a smaller puff, so the loop below makes 18 ellipse calls
// a frame.
static const int CLOUD_COUNT = 9;
// Each hook rope is cut into this many straight pieces, and each piece is drawn twice, once as
// shadow and once as rope.
static const int ROPE_SEGMENTS = 10;
// Dots of the aim guide; more than reach across the widest view, so that a
// target far outside the arena cannot keep the loop going.
static const int AIM_DOTS_MAX = 128;

// ---- Background ------------------------------------------------------------------------

bool draw_skip_hidden = true;

// Circle at the origin, 0.35 wider than the cheese (radius 10 gives 10.35). draw_clouds gets it as
// the cover the clouds lie under, and draw_cheese paints it as the opaque rim, so what the clouds
// leave out is exactly what the rim fills.
EllipseCover cheese_rim(float cheese_radius) {
    return EllipseCover{0.0f, 0.0f, cheese_radius + 0.35f, cheese_radius + 0.35f};
}

// The clouds lie under the cheese, whose opaque rim follows in the same frame.
static void draw_clouds(float t, EllipseCover rim) {
    for (int i = 0; i < CLOUD_COUNT; ++i) {
        // Drift speeds cycle through 0.3, 0.45 and 0.6 with i % 3.
        float drift = 0.3f + 0.15f * (float)(i % 3);
        // fmodf wraps the distance into 0 to 60, and the shift puts it in -30 to 30, so a cloud
        // leaving the right side comes back at the left. Example: i = 2, t = 10 gives 0.6 * 10 +
        // 14.6 = 20.6, so x = -9.4.
        float x = fmodf(drift * t + 7.3f * (float)i, 60.0f) - 30.0f;
        // Rows are 3.6 apart, from -14 for cloud 0 to 14.8 for cloud 8.
        float y = 3.6f * (float)i - 14.0f;
        SDL_FColor colour = {1.0f, 1.0f, 1.0f, 0.25f + 0.08f * (float)(i % 3)};
        float rx = 3.2f + (float)(i % 4);
        float ry = 1.2f + 0.4f * (float)(i % 2);
        // With draw_skip_hidden set, each cloud ellipse is handed the rim it lies under, so the
        // part the rim later covers can be left out; otherwise both ellipses are drawn whole.
        if (draw_skip_hidden) {
            draw_ellipse_under(x, y, rx, ry, colour, rim);
            draw_ellipse_under(x + 1.6f, y - 0.5f, 1.8f, 1.0f, colour, rim);
        } else {
            draw_ellipse(x, y, rx, ry, colour);
            draw_ellipse(x + 1.6f, y - 0.5f, 1.8f, 1.0f, colour);
        }
    }
}

// Share of the round gone, 0 to 1. The clock may come from the network: a
// value that is not a number or far beyond the round counts as 0 or 1.
static float round_progress(float clock) {
    // Written as a negated comparison so that NaN fails it and gives 0. Half of ROUND_LENGTH gives
    // 0.5, and infinity is cut to 1 by fminf.
    if (!(clock > 0.0f)) return 0.0f;
    return fminf(clock / ROUND_LENGTH, 1.0f);
}

static void draw_cheese(float radius, float clock, float t) {
    float c = round_progress(clock);
    // The pulse factor swings from 0.2 to 1.0 and is scaled by the square of the progress, so the
    // rim barely changes early on. At q = 1 the rim colour is 0.95, 0.30, 0.15 instead of 0.88,
    // 0.58, 0.16.
    float q = (0.6f + 0.4f * sinf(6.0f * t)) * c * c;
    // Each layer is opaque over the one before it: what it covers of the
    // lower layer need not be filled first.
    EllipseCover rim = cheese_rim(radius);
    EllipseCover top = {0.0f, 0.0f, radius, radius};
    EllipseCover light = {-0.15f * radius, -0.15f * radius, 0.75f * radius, 0.75f * radius};
    // Shadow, offset by 0.15 and 0.5 and larger than the rim; only the ring that sticks out past
    // the rim shows.
    draw_ellipse_under(0.15f, 0.5f, radius + 0.5f, radius + 0.5f, SDL_FColor{0.2f, 0.25f, 0.4f, 0.35f}, rim);
    draw_ellipse_under(rim.cx, rim.cy, rim.rx, rim.ry,
                       SDL_FColor{0.88f + 0.07f * q, 0.58f - 0.28f * q, 0.16f - 0.01f * q, 1.0f}, top);
    draw_ellipse_under(top.cx, top.cy, top.rx, top.ry, SDL_FColor{1.0f, 0.84f, 0.38f, 1.0f}, light);
    // The highlight is the top layer, with nothing over it, so it is drawn whole.
    draw_ellipse(light.cx, light.cy, light.rx, light.ry, SDL_FColor{1.0f, 0.87f, 0.45f, 1.0f});
}

// Linear congruential step; unsigned arithmetic wraps modulo 2^32, which is defined behaviour.
static uint32_t hole_step(uint32_t* state) {
    *state = 1664525u * *state + 1013904223u;
    return *state;
}

static void draw_holes(float radius) {
    // Starts from the same seed every call, so the holes come out in the same places every frame
    // without being stored.
    uint32_t state = CHEESE_HOLE_SEED;
    for (int i = 0; i < CHEESE_HOLE_COUNT; ++i) {
        uint32_t x1 = hole_step(&state);
        uint32_t x2 = hole_step(&state);
        uint32_t x3 = hole_step(&state);
        // Bits 8 to 23 of the state give a fraction in [0, 1), which is scaled to an angle of 0 to
        // 2π.
        float a = (float)((x1 >> 8) & 0xffff) / 65536.0f * TWO_PI;
        // Taking the square root of the fraction spreads the holes evenly over the disc's area
        // instead of bunching them at the centre.
        float d = START_RADIUS * sqrtf((float)((x2 >> 8) & 0xffff) / 65536.0f);
        // Eight bits give a size from 0.2 (byte 0) to 0.75 (byte 255).
        float s = (float)((x3 >> 8) & 0xff) / 255.0f * 0.55f + 0.2f;
        // A hole that would reach within 0.15 of the shrinking edge is skipped. Its three steps
        // were already taken, so later holes keep their places. Example: radius 5, d 4.5, s 0.4
        // gives 4.9 > 4.85, so the hole is skipped.
        if (!(d + s <= radius - 0.15f)) continue;
        float hx = d * cosf(a);
        float hy = d * sinf(a);
        // A darker rotated ellipse, then a lighter, smaller one shifted by 0.15 s, both turned by
        // the hole's own angle.
        draw_rotated_ellipse(hx, hy, s, 0.85f * s, a, SDL_FColor{0.9f, 0.66f, 0.22f, 1.0f});
        draw_rotated_ellipse(hx + 0.15f * s, hy + 0.15f * s, 0.8f * s, 0.65f * s, a,
                             SDL_FColor{0.96f, 0.76f, 0.3f, 1.0f});
    }
}

static void add_crumb(float radius, float clock, float dt) {
    // No crumbs before the round starts or on a frame with no time step; NaN also fails these
    // tests.
    if (!(clock > 0.0f) || !(dt > 0.0f)) return;
    // The chance per frame grows from 0 at the start of the round to 0.6 at the end. It is per
    // frame, so a higher frame rate sheds more crumbs.
    if (!(SDL_randf() < 0.6f * round_progress(clock))) return;
    // Reuses the first dead particle; when all are alive the crumb is simply not made.
    Particle* crumb = nullptr;
    for (Particle& p : client.particles) {
        if (p.life <= 0.0f) {
            crumb = &p;
            break;
        }
    }
    if (crumb == nullptr) return;
    // b places the crumb on the cheese edge; e is an independent direction of flight.
    float b = TWO_PI * SDL_randf();
    float e = TWO_PI * SDL_randf();
    // Speed lies between 0.3 and 1.5.
    float speed = 1.5f * (0.2f + 0.8f * SDL_randf());
    crumb->x = radius * cosf(b);
    crumb->y = radius * sinf(b);
    crumb->vx = cosf(e) * speed;
    crumb->vy = sinf(e) * speed;
    // Life lies between 0.48 and 0.8 against a span of 0.8, so a crumb can start partly faded:
    // life 0.48 gives alpha 0.6 in draw_particles.
    crumb->life = 0.8f * (0.6f + 0.4f * SDL_randf());
    crumb->life_span = 0.8f;
    crumb->size = 0.12f * (0.6f + 0.6f * SDL_randf());
    crumb->colour = SDL_FColor{0.95f, 0.72f, 0.28f, 1.0f};
}

static void draw_clover(const Snapshot* drawn, float t) {
    // A negative or NaN clock hides the clover.
    if (!(drawn->clock >= 0.0f)) return;
    // Pulse swings between 0.88 and 1.12; the glow and the leaves scale with it.
    float pulse = 1.0f + 0.12f * sinf(7.0f * t);
    float cx = drawn->clover_x;
    float cy = drawn->clover_y + 0.06f * sinf(3.0f * t);
    float glow = 0.8f * pulse;
    draw_ellipse(cx, cy, glow, glow, SDL_FColor{1.0f, 0.9f, 0.3f, 0.2f});
    float leaf = 0.17f * pulse;
    // Four leaves a quarter turn apart, turning at 0.8 rad/s. Each is centred one leaf radius from
    // the middle, so they all touch at the centre.
    for (int k = 0; k < 4; ++k) {
        float angle = 1.5708f * (float)k + 0.8f * t;
        draw_ellipse(cx + leaf * cosf(angle), cy + leaf * sinf(angle), leaf, leaf,
                     SDL_FColor{0.95f, 0.75f, 0.1f, 1.0f});
    }
    draw_ellipse(cx, cy, 0.08f, 0.08f, SDL_FColor{1.0f, 1.0f, 0.7f, 1.0f});
}

// A peg outside 0 to 15 reads as clear, so the shift never goes past the mask's width.
static bool peg_bit(uint16_t mask, int peg) { return peg >= 0 && peg < 16 && (mask & (1u << peg)) != 0; }

static void draw_pegs(const Snapshot* drawn, float t) {
    int count = peg_count();
    for (int i = 0; i < count; ++i) {
        if (peg_bit(drawn->fallen_pegs, i)) continue;
        float x = 0.0f;
        float y = 0.0f;
        // A peg whose position cannot be looked up is not drawn.
        if (!peg_position(i, &x, &y)) continue;
        bool crumbling = peg_bit(drawn->crumbling_pegs, i);
        if (crumbling) {
            // Crumbling pegs shake, each with its own phase from its index.
            x += 0.06f * sinf(47.0f * t + (float)i);
            y += 0.04f * cosf(39.0f * t + (float)i);
        }
        SDL_FColor top = {0.62f, 0.42f, 0.24f, 1.0f};
        // The top flashes red for 0.15 of every 0.3 seconds.
        if (crumbling && fmodf(t, 0.3f) < 0.15f) top = SDL_FColor{0.85f, 0.35f, 0.2f, 1.0f};
        // Back to front: offset shadow, dark rim, top, and a small highlight up and to the left.
        draw_ellipse(x + 0.12f, y + 0.18f, 0.36f, 0.3f, SDL_FColor{0.0f, 0.0f, 0.0f, 0.25f});
        draw_ellipse(x, y, 0.37f, 0.37f, SDL_FColor{0.36f, 0.22f, 0.12f, 1.0f});
        draw_ellipse(x, y, 0.3f, 0.3f, top);
        draw_ellipse(x - 0.06f, y - 0.06f, 0.135f, 0.135f, SDL_FColor{0.72f, 0.52f, 0.32f, 1.0f});
    }
}

static void draw_particles(float dt) {
    // Hundreds of small discs: one batch spares each its own colour and blend
    // mode calls.
    begin_shape_batch();
    // Particles move here, while drawing, so their motion is tied to drawn frames; dead ones are
    // neither moved nor drawn.
    for (Particle& p : client.particles) {
        if (!(p.life > 0.0f)) continue;
        p.life -= dt;
        p.x += p.vx * dt;
        p.y += p.vy * dt;
        // Drag scales the speed by 1 - 3 dt each frame; at dt = 1/60 that is 0.95.
        p.vx *= 1.0f - 3.0f * dt;
        p.vy *= 1.0f - 3.0f * dt;
        // On its last frame the life is below 0: an alpha under 0 would not be
        // transparent once the renderer turns it into a byte.
        float alpha = fminf(fmaxf(p.life / p.life_span, 0.0f), 1.0f);
        draw_ellipse(p.x, p.y, p.size, p.size, SDL_FColor{p.colour.r, p.colour.g, p.colour.b, alpha});
    }
    end_shape_batch();
}

// ---- Aim guide and ropes -----------------------------------------------------------------

static bool slot_in_play(const Snapshot* drawn, int32_t slot) {
    // The slot is range-checked before present and slots are indexed.
    return slot >= 0 && slot < GOAT_SLOTS && drawn->present[slot] && drawn->slots[slot].alive;
}

static void draw_aim_guide(const Snapshot* drawn, float t) {
    int32_t own = client.play.own_slot;
    // The guide shows only for the player's own living goat, and not under autoplay.
    if (!slot_in_play(drawn, own) || client.opt_autoplay) return;
    const Goat* goat = &drawn->slots[own];
    if (goat->hook_state != HOOK_IDLE) return;
    // While the hook cools down or the goat is stunned, both the marker and the dots are drawn
    // fainter.
    bool ready = goat->hook_cooldown <= 0.0f && goat->stun_time <= 0.0f;
    float strong = ready ? 1.0f : 0.4f;
    float dim = ready ? 0.35f : 0.14f;
    // The dots follow the assist angle, not the line to the target; the target sets only how far
    // they reach.
    float ux = cosf(client.assist_angle);
    float uy = sinf(client.assist_angle);

    bool has_target = false;
    bool target_is_peg = false;
    float tx = 0.0f;
    float ty = 0.0f;
    int32_t peg = client.assist_peg;
    // A standing peg with a known position wins over a goat target.
    if (peg >= 0 && !peg_bit(drawn->fallen_pegs, peg) && peg_position(peg, &tx, &ty)) {
        has_target = true;
        target_is_peg = true;
    } else if (slot_in_play(drawn, client.assist_goat)) {
        tx = drawn->slots[client.assist_goat].x;
        ty = drawn->slots[client.assist_goat].y;
        has_target = true;
    }
    // With no target, the dots run 8 units.
    float reach = 8.0f;
    if (has_target) reach = sqrtf((tx - goat->x) * (tx - goat->x) + (ty - goat->y) * (ty - goat->y));

    SDL_FColor dot = {1.0f, 1.0f, 1.0f, dim};
    // Dots sit at 0.9 + 0.45 k. A reach of 8 draws k = 0 to 15 (k = 15 lands at 7.65, k = 16 at
    // 8.1 stops the loop). A NaN reach draws none.
    for (int k = 0; k < AIM_DOTS_MAX; ++k) {
        float s = 0.9f + 0.45f * (float)k;
        if (!(s < reach)) break;
        draw_ellipse(goat->x + s * ux, goat->y + s * uy, 0.045f, 0.045f, dot);
    }
    if (!has_target) return;
    float r0 = target_is_peg ? 0.5f : 0.75f;
    SDL_FColor marker = target_is_peg ? SDL_FColor{1.0f, 1.0f, 1.0f, 0.8f * strong}
                                      : SDL_FColor{1.0f, 0.35f, 0.3f, 0.8f * strong};
    float r = r0 + 0.05f * sinf(10.0f * t);
    // The marker is four chords, each spanning 0.9 rad, a quarter turn apart. They turn at 1.5
    // rad/s while the radius pulses by ±0.05.
    for (int k = 0; k < 4; ++k) {
        float phi = 1.5708f * (float)k + 1.5f * t;
        draw_thick_line(tx + r * cosf(phi), ty + r * sinf(phi), tx + r * cosf(phi + 0.9f),
                        ty + r * sinf(phi + 0.9f), 0.07f, marker);
    }
}

static void draw_rope(const Goat* goat, float t) {
    // The peg byte may come from the network: only the 14 pegs exist.
    if (goat->hook_peg >= PEG_COUNT) return;
    float hx = goat->hook_x;
    float hy = goat->hook_y;
    // A hook on a peg is drawn at the peg's own position rather than at hook_x and hook_y; if that
    // position cannot be found, no rope is drawn.
    if (goat->hook_state == HOOK_ON_PEG && !peg_position(goat->hook_peg, &hx, &hy)) return;
    float dx = hx - goat->x;
    float dy = hy - goat->y;
    // The 0.001 keeps the divisions finite when the hook sits on the goat.
    float length = sqrtf(dx * dx + dy * dy) + 0.001f;
    // Unit normal to the rope, along which the wave bends it.
    float nx = -dy / length;
    float ny = dx / length;
    float amplitude = goat->hook_state == HOOK_FLYING ? 0.18f : 0.04f;
    // The wave grows with rope length up to 4 units, and a flying hook waves far more than a
    // hooked one.
    float lambda = fminf(length, 4.0f);

    float prev_x = goat->x;
    float prev_y = goat->y;
    for (int k = 1; k <= ROPE_SEGMENTS; ++k) {
        float along = (float)k / (float)ROPE_SEGMENTS;
        // The factor sin(π along) is zero at both ends, so the rope leaves the goat and meets the
        // hook without offset.
        float wave = sinf(6.0f * along + 25.0f * t) * sinf(PI * along) * amplitude * lambda;
        float qx = goat->x + dx * along + nx * wave;
        float qy = goat->y + dy * along + ny * wave;
        // Shadow 0.06 lower, drawn before the rope piece so it lies underneath.
        draw_thick_line(prev_x, prev_y + 0.06f, qx, qy + 0.06f, 0.09f, SDL_FColor{0.0f, 0.0f, 0.0f, 0.15f});
        draw_thick_line(prev_x, prev_y, qx, qy, 0.08f, SDL_FColor{0.86f, 0.74f, 0.52f, 1.0f});
        prev_x = qx;
        prev_y = qy;
    }
    draw_ellipse(hx, hy, 0.13f, 0.13f, SDL_FColor{0.45f, 0.47f, 0.52f, 1.0f});
    draw_ellipse(hx - 0.03f, hy - 0.03f, 0.06f, 0.06f, SDL_FColor{0.8f, 0.82f, 0.86f, 1.0f});
}

static void draw_ropes(const Snapshot* drawn, float t) {
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (!slot_in_play(drawn, s) || drawn->slots[s].hook_state == HOOK_IDLE) continue;
        draw_rope(&drawn->slots[s], t);
    }
}

// ---- Goats and labels ------------------------------------------------------------------------

static int32_t draw_goats(const Snapshot* drawn, float t) {
    // Humans are counted over every present slot, living or not; the count goes back to the caller
    // through scene_draw.
    int32_t humans = 0;
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (!drawn->present[s]) continue;
        if (!drawn->slots[s].is_bot) ++humans;
        if (drawn->slots[s].alive && s != client.play.own_slot) {
            // The player's own goat is skipped here and drawn after all the others, so it stays on
            // top.
            draw_goat(&drawn->slots[s], s, drawn->bell_slot == s, t);
        }
    }
    int32_t own = client.play.own_slot;
    if (slot_in_play(drawn, own)) draw_goat(&drawn->slots[own], own, drawn->bell_slot == own, t);
    return humans;
}

static void draw_floating_texts(float dt) {
    for (FloatingText& label : client.floating_texts) {
        if (!(label.life > 0.0f)) continue;
        label.life -= dt;
        label.y += label.vy * dt;
        label.vy *= 1.0f - 2.5f * dt;
        SDL_FPoint at = world_to_screen(label.x, label.y);
        // A label older than life 0.8 starts larger and shrinks to 20: life 1.3 gives 32.
        float size = label.life > 0.8f ? 20.0f + 24.0f * (label.life - 0.8f) : 20.0f;
        // SDL's debug text turns a negative alpha into an almost opaque flash.
        float alpha = fmaxf(fminf(3.0f * label.life, 1.0f), 0.0f);
        char text[FLOATING_TEXT_SIZE];
        // The text is copied and its last byte forced to the terminator, so a label whose text
        // lacks one is still cut off; the label itself is left unchanged.
        memcpy(text, label.text, sizeof text);
        text[FLOATING_TEXT_SIZE - 1] = '\0';
        draw_text_centered(text, at.x, at.y, size,
                           SDL_FColor{label.colour.r, label.colour.g, label.colour.b, alpha});
    }
}

// ---- The scene ----------------------------------------------------------------------------------

int32_t scene_draw(const Snapshot* drawn, float dt) {
    // Frame time in seconds drives every animation in the scene.
    float t = (float)client.frame.now;
    float radius = drawn->cheese_radius;
    // Back-to-front order; later calls draw over earlier ones.
    draw_clouds(t, cheese_rim(radius));
    draw_cheese(radius, drawn->clock, t);
    draw_holes(radius);
    // A crumb added here is moved and drawn by draw_particles in this same frame.
    add_crumb(radius, drawn->clock, dt);
    draw_clover(drawn, t);
    draw_pegs(drawn, t);
    draw_particles(dt);
    draw_aim_guide(drawn, t);
    draw_ropes(drawn, t);
    int32_t humans = draw_goats(drawn, t);
    draw_floating_texts(dt);
    return humans;
}
