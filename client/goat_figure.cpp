// The goat figure, seen from above: body, tufts, head, ears, horns and eyes
// out of ellipses, with the cues for speed, flings, yanks, stuns, falls, the
// bell and the own goat's hook readiness, and its name above it.
#include <math.h>

#include "client/client.h"

// Draws one goat in world coordinates from ellipses and circles, layered back to front. The layers
// are shadow, bell glow, fling ghosts, rim and body, light tufts, a small light ellipse behind,
// paired side ellipses and horns, head and pink front ellipse, eyes, bell, and the own goat's dot
// ring. Warning and name text follow at a screen point above the goat. Every size is multiplied by
// s, which shrinks the figure while it falls. Positions are laid out along the facing vector (fx,
// fy) and its perpendicular (qx, qy). The colour comes from the goat's own slot byte masked with
// 15. The slot argument decides ownership and the name.
const SDL_FColor GOAT_COLORS[GOAT_SLOTS] = {
    {1.0f, 0.42f, 0.42f, 1.0f},  {0.35f, 0.75f, 1.0f, 1.0f}, {1.0f, 0.83f, 0.3f, 1.0f},
    {0.5f, 0.9f, 0.45f, 1.0f},   {0.85f, 0.5f, 1.0f, 1.0f},  {1.0f, 0.6f, 0.25f, 1.0f},
    {0.3f, 0.95f, 0.85f, 1.0f},  {1.0f, 0.55f, 0.8f, 1.0f},  {0.7f, 0.7f, 1.0f, 1.0f},
    {0.95f, 0.95f, 0.55f, 1.0f}, {0.55f, 1.0f, 0.65f, 1.0f}, {1.0f, 0.7f, 0.6f, 1.0f},
    {0.6f, 0.85f, 0.95f, 1.0f},  {0.9f, 0.65f, 0.45f, 1.0f}, {0.75f, 0.95f, 0.4f, 1.0f},
    {0.95f, 0.45f, 0.65f, 1.0f},
};

static const float FULL_SPEED = 19.0f;  // m/s at which the body stops stretching
static const SDL_FColor SHADOW = {0.0f, 0.0f, 0.0f, 0.22f};
static const SDL_FColor BELL_GLOW = {1.0f, 0.85f, 0.25f, 0.35f};
static const SDL_FColor EYE_WHITE = {1.0f, 1.0f, 0.9f, 1.0f};
static const SDL_FColor EYE_DARK = {0.12f, 0.1f, 0.12f, 1.0f};
static const SDL_FColor BELL = {0.75f, 0.55f, 0.1f, 1.0f};
static const SDL_FColor BELL_SHINE = {1.0f, 0.85f, 0.3f, 1.0f};

static SDL_FColor toward(SDL_FColor from, float r, float g, float b, float amount, float alpha) {
    return SDL_FColor{from.r + (r - from.r) * amount, from.g + (g - from.g) * amount,
                      from.b + (b - from.b) * amount, alpha};
}

static void draw_circle(float x, float y, float radius, SDL_FColor colour) {
    draw_ellipse(x, y, radius, radius, colour);
}

void draw_goat(const Goat* goat, int32_t slot, bool has_bell, float now) {
    // A negative own_slot means there is no own goat, so nothing is drawn as own.
    bool own = client.play.own_slot >= 0 && slot == client.play.own_slot;
    bool falling = goat->off_cheese_time > 0.0f;
    // A goat with a positive yank_time is drawn translucent.
    float alpha = goat->yank_time > 0.0f ? 0.65f : 1.0f;
    // Shrinks linearly while falling. At 0.225 s, s is 1 - 0.5 * 0.6 = 0.7, and it reaches the
    // 0.35 floor just after 0.48 s.
    float s = falling ? fmaxf(0.35f, 1.0f - (goat->off_cheese_time / 0.45f) * 0.6f) : 1.0f;

    float theta = goat->facing;
    // Falling goats and, scaled by client.wobble, the own goat rock around their facing.
    if (falling) theta += 0.4f * sinf(30.0f * now);
    if (own) theta += sinf(40.0f * now) * client.wobble * 0.3f;
    float fx = 1.0f;
    float fy = 0.0f;
    // The sine goes into fy and the cosine into fx. (qx, qy) is that direction turned a quarter
    // turn.
    sincosf(theta, &fy, &fx);
    float qx = -fy;
    float qy = fx;

    float speed = sqrtf(goat->vx * goat->vx + goat->vy * goat->vy);
    // Length grows with speed up to 25%. For example, 9.5 m/s gives 1.125.
    float stretch = speed / FULL_SPEED < 1.0f ? 1.0f + 0.25f * speed / FULL_SPEED : 1.25f;
    float hop = 0.0f;
    // The hop applies only when the hook is idle, the goat is moving and it is not flung. Adding
    // the slot shifts the phase, so goats hop out of step.
    if (goat->hook_state == HOOK_IDLE && speed > 1.0f && goat->fling_time <= 0.0f) {
        hop = fabsf(sinf(14.0f * now + (float)slot)) * 0.06f;
    }
    float bx = goat->x;
    float by = goat->y - hop;
    // The body centre sits 0.10 behind the goat's point and the head 0.42 ahead, both scaled by s.
    float mx = bx - 0.10f * s * fx;
    float my = by - 0.10f * s * fy;
    float hx = bx + 0.42f * s * fx;
    float hy = by + 0.42f * s * fy;

    // A slot byte from the network may be anything: the table has 16 entries.
    SDL_FColor base = GOAT_COLORS[goat->slot & 15];
    SDL_FColor body = {base.r, base.g, base.b, alpha};
    SDL_FColor rim = toward(base, 0.1f, 0.05f, 0.1f, 0.35f, alpha);
    SDL_FColor light = toward(base, 1.0f, 1.0f, 1.0f, 0.45f, alpha);

    // The shadow is left out while falling.
    if (!falling) {
        draw_rotated_ellipse(goat->x + 0.06f, goat->y + 0.14f, 0.55f * stretch * s, 0.42f * s, theta, SHADOW);
    }
    if (has_bell) draw_circle(goat->x, goat->y, (0.75f + 0.06f * sinf(6.0f * now)) * s, BELL_GLOW);
    // Three trailing copies are drawn along the velocity at 0.025 s steps, with alpha 0.22, 0.11
    // and about 0.073.
    if (goat->fling_time > 0.0f && speed > 7.0f) {
        for (int i = 1; i <= 3; ++i) {
            SDL_FColor ghost = {base.r, base.g, base.b, 0.22f / (float)i};
            draw_rotated_ellipse(bx - 0.025f * (float)i * goat->vx, by - 0.025f * (float)i * goat->vy,
                                 0.5f * s, 0.4f * s, theta, ghost);
        }
    }
    draw_rotated_ellipse(bx - 0.08f * s * fx, by - 0.08f * s * fy, 0.52f * stretch * s, 0.4f * s, theta, rim);
    draw_rotated_ellipse(mx, my, 0.47f * stretch * s, 0.35f * s, theta, body);

    // Offsets are in the goat's own frame: the first value runs along facing, the second along the
    // perpendicular.
    static const float TUFTS[4][2] = {{-0.18f, 0.14f}, {0.14f, 0.14f}, {-0.18f, -0.14f}, {0.14f, -0.14f}};
    for (const float* tuft : TUFTS) {
        float a = tuft[0];
        float b = tuft[1];
        draw_circle(mx + s * (a * fx + b * qx), my + s * (a * fy + b * qy), 0.14f * s, light);
    }
    draw_rotated_ellipse(bx - 0.56f * s * fx, by - 0.56f * s * fy, 0.09f * s, 0.06f * s, theta, light);

    SDL_FColor horn = {0.42f, 0.34f, 0.27f, alpha};
    // j takes -1 and 1, one pass for each side.
    for (int j = -1; j <= 1; j += 2) {
        float side = (float)j;
        draw_rotated_ellipse(hx - 0.04f * s * fx + 0.25f * side * s * qx,
                             hy - 0.04f * s * fy + 0.25f * side * s * qy, 0.13f * s, 0.06f * s,
                             theta + 1.2f * side, rim);
        draw_rotated_ellipse(hx - 0.12f * s * fx + 0.12f * side * s * qx,
                             hy - 0.12f * s * fy + 0.12f * side * s * qy, 0.16f * s, 0.055f * s,
                             theta + PI - 0.5f * side, horn);
    }
    draw_circle(hx, hy, 0.24f * s, light);
    draw_rotated_ellipse(hx + 0.17f * s * fx, hy + 0.17f * s * fy, 0.09f * s, 0.12f * s, theta,
                         SDL_FColor{0.95f, 0.75f, 0.75f, alpha});

    for (int j = -1; j <= 1; j += 2) {
        float side = (float)j;
        float ex = hx + 0.04f * s * fx + 0.11f * side * s * qx;
        float ey = hy + 0.04f * s * fy + 0.11f * side * s * qy;
        // Stunned eyes become two crossed dark slashes.
        if (goat->stun_time > 0.0f) {
            draw_rotated_ellipse(ex, ey, 0.08f * s, 0.022f * s, theta + 0.8f, EYE_DARK);
            draw_rotated_ellipse(ex, ey, 0.08f * s, 0.022f * s, theta - 0.8f, EYE_DARK);
        } else {
            draw_circle(ex, ey, 0.075f * s, EYE_WHITE);
            // The pupil offset along facing is not scaled by s.
            draw_rotated_ellipse(ex + 0.015f * fx, ey + 0.015f * fy, 0.016f * s, 0.05f * s, theta, EYE_DARK);
        }
    }

    if (has_bell) {
        float nx = bx + 0.22f * s * fx;
        // The extra 0.05 shifts the bell down in world y regardless of facing.
        float ny = by + 0.22f * s * fy + 0.05f;
        draw_circle(nx, ny, 0.13f * s, BELL);
        draw_circle(nx - 0.03f, ny - 0.03f, 0.09f * s, BELL_SHINE);
    }

    if (own && !falling) {
        // Twelve dots at 0.5236 rad (30 degree) spacing circle at 2 rad/s. They are bright only
        // when the hook cooldown is over and the hook is idle.
        bool ready = goat->hook_cooldown <= 0.0f && goat->hook_state == HOOK_IDLE;
        SDL_FColor dot = {1.0f, 1.0f, 1.0f, ready ? 0.8f : 0.24f};
        for (int n = 0; n < 12; ++n) {
            float phi = 0.5236f * (float)n + 2.0f * now;
            draw_circle(goat->x + 0.8f * cosf(phi), goat->y + 0.8f * sinf(phi), 0.045f, dot);
        }
    }

    // The text anchor is 0.9 world units above the goat, converted to screen pixels.
    SDL_FPoint anchor = world_to_screen(goat->x, goat->y - 0.9f);
    if (falling) {
        // Blinks with a 0.2 s period, half bright and half dim.
        float blink = fmodf(now, 0.2f) < 0.1f ? 1.0f : 0.4f;
        draw_text_centered("!!", anchor.x, anchor.y - 22.0f, 18.0f, SDL_FColor{1.0f, 0.3f, 0.2f, blink});
    }
    // A slot outside the table gets an empty name.
    const char* name = (slot >= 0 && slot < GOAT_SLOTS) ? client.goat_names[slot] : "";
    draw_text_centered(name, anchor.x, anchor.y - 6.0f, 10.0f,
                       SDL_FColor{1.0f, 1.0f, 1.0f, own ? 1.0f : 0.75f});
}
