// Event presentation and effects: every match event becomes sounds, particles,
// floating texts, banners, screen shake, hit-stop, flash, wobble, rumble and a
// camera focus request; awards and the double-points flag are kept for the HUD.
#include <math.h>

#include "client/client.h"

// Multiplies every sound on the demo screen. For example, a bump between others plays at 0.5 ×
// 0.35 = 0.175.
static const float SPECTATOR_GAIN = 0.35f;

// Bundles spawn_burst's arguments. Each particle's speed, life and size are randomized around
// these values.
struct BurstStyle {
    int count;
    float speed;      // m/s
    float life_span;  // s
    float size;       // m
    SDL_FColor colour;
};

// Counts are particles per event: a fallen peg takes 24 + 10 = 34 particle slots from its two
// bursts.
static const BurstStyle BURST_BUMP = {18, 9.0f, 0.35f, 0.12f, {1.0f, 1.0f, 1.0f, 1.0f}};
static const BurstStyle BURST_CLOVER = {14, 5.0f, 0.5f, 0.1f, {1.0f, 0.9f, 0.4f, 1.0f}};
static const BurstStyle BURST_LATCH = {6, 4.0f, 0.3f, 0.07f, {0.75f, 0.55f, 0.3f, 1.0f}};
static const BurstStyle BURST_YANK = {16, 8.0f, 0.35f, 0.1f, {1.0f, 1.0f, 0.9f, 1.0f}};
static const BurstStyle BURST_FLING = {8, 3.0f, 0.4f, 0.1f, {1.0f, 1.0f, 1.0f, 0.8f}};
static const BurstStyle BURST_SAVE = {20, 5.0f, 0.6f, 0.1f, {0.6f, 1.0f, 0.6f, 1.0f}};
static const BurstStyle BURST_PEG_CRUMBS = {24, 5.0f, 0.8f, 0.14f, {0.95f, 0.75f, 0.3f, 1.0f}};
static const BurstStyle BURST_PEG_DUST = {10, 4.0f, 0.6f, 0.1f, {0.5f, 0.32f, 0.18f, 1.0f}};
// The ring-out burst takes the fallen goat's colour.
static const int RING_OUT_COUNT = 40;
static const float RING_OUT_SPEED = 7.0f;
static const float RING_OUT_LIFE = 0.9f;
static const float RING_OUT_SIZE = 0.18f;

static const SDL_FColor WHITE = {1.0f, 1.0f, 1.0f, 1.0f};
static const SDL_FColor GOLD = {1.0f, 0.9f, 0.4f, 1.0f};
static const SDL_FColor YANK_TEXT = {1.0f, 0.95f, 0.7f, 1.0f};
static const SDL_FColor SAVE_TEXT = {0.6f, 1.0f, 0.6f, 1.0f};

// ---- The four operations ---------------------------------------------------------

void spawn_burst(float x, float y, int count, float speed, float life_span, float size, SDL_FColor colour) {
    // The scan resumes from the last slot it found, so one burst walks the array at most once. A
    // slot is free when its life is 0 or less.
    int next_free = 0;  // every slot below it is known to be in use
    for (int n = 0; n < count; ++n) {
        while (next_free < MAX_PARTICLES && client.particles[next_free].life > 0.0f) ++next_free;
        // When the pool is full the burst is cut short; live particles are never replaced.
        if (next_free >= MAX_PARTICLES) return;  // the rest of the burst finds no slot either
        Particle* p = &client.particles[next_free];
        float angle = TWO_PI * SDL_randf();
        // The direction is uniform and the speed lies between 20% and 100% of the given speed: 9
        // m/s gives 1.8 to 9 m/s.
        float v = speed * (0.2f + 0.8f * SDL_randf());
        p->x = x;
        p->y = y;
        p->vx = v * cosf(angle);
        p->vy = v * sinf(angle);
        // life starts at 60% to 100% of life_span (0.35 s gives 0.21 to 0.35 s), while life_span
        // keeps the full value.
        p->life = life_span * (0.6f + 0.4f * SDL_randf());
        p->life_span = life_span;
        // The size ranges from 60% to 120% of the given size.
        p->size = size * (0.6f + 0.6f * SDL_randf());
        p->colour = colour;
    }
}

void add_floating_text(float x, float y, const char* text, SDL_FColor colour) {
    // Takes the first entry whose life has run out. When every entry is live, the text is dropped.
    // The text is cut to the entry's field size.
    for (int i = 0; i < MAX_FLOATING_TEXTS; ++i) {
        FloatingText* t = &client.floating_texts[i];
        if (t->life > 0.0f) continue;
        t->x = x;
        t->y = y;
        t->vy = -2.5f;
        t->life = 1.1f;
        SDL_zero(t->text);
        SDL_strlcpy(t->text, text, sizeof t->text);
        t->colour = colour;
        return;
    }
}

void show_banner(const char* text, double seconds) {
    // The newest banner replaces any shown one, along with its duration.
    SDL_strlcpy(client.banner_text, text, sizeof client.banner_text);
    client.banner_until = client.frame.now + seconds;
}

void request_focus(float x, float y, int32_t priority, double seconds) {
    // A lower priority cannot displace an unexpired higher one; an equal or higher one takes over.
    // For example, a ring-out's priority 2 held for 2.5 s blocks bump focus (priority 1) until it
    // expires.
    if (client.focus_until > client.frame.now && client.focus_priority > priority) return;
    client.focus_x = x;
    client.focus_y = y;
    client.focus_priority = priority;
    client.focus_until = client.frame.now + seconds;
}

// ---- Helpers ------------------------------------------------------------------------

static void burst(const GameEvent* e, const BurstStyle& style) {
    spawn_burst(e->x, e->y, style.count, style.speed, style.life_span, style.size, style.colour);
}

// SDL_randf is in [0, 1), so the pitch falls in [lo, hi).
static float random_pitch(float lo, float hi) { return lo + (hi - lo) * SDL_randf(); }

// A slot byte from the network names one of the sixteen colours only after masking.
static SDL_FColor slot_colour(uint8_t slot) { return GOAT_COLORS[slot & (GOAT_SLOTS - 1)]; }

static void floating_text(float x, float y, SDL_FColor colour, const char* format, int value) {
    char text[BANNER_TEXT_SIZE];
    // Formats the single integer into a banner-sized buffer before copying it into a floating
    // text.
    SDL_snprintf(text, sizeof text, format, value);
    add_floating_text(x, y, text, colour);
}

// Who the event concerns, seen from the local player.
struct Viewpoint {
    // Set when the event's first or second slot byte equals the own slot.
    bool a_own;
    bool b_own;
    bool involved;
    bool spectating;  // the demo screen
    float gain;       // factor on every sound's gain
};

// ---- Per kind --------------------------------------------------------------------

static void present_bump(const GameEvent* e, const Viewpoint& view) {
    burst(e, BURST_BUMP);
    play_sound(SOUND_BUMP, (view.involved ? 1.0f : 0.5f) * view.gain, random_pitch(0.85f, 1.15f));
    // Strength is value / 10, capped at 1.5. Value 20 gives 1.5, so an involved player gets 0.75
    // shake.
    float strength = fminf((float)e->value / 10.0f, 1.5f);
    if (view.involved) {
        client.shake += 0.5f * strength;
        client.hit_stop = 0.06f;
        client.wobble = 1.0f;
        gamepad_rumble(120, 0.7f, 0.4f);
    } else {
        client.shake += 0.15f * strength;
    }
    // BONK appears only for hard bumps, above 11, and only when the player is involved or watching
    // the demo.
    if (e->value > 11 && (view.involved || view.spectating)) {
        add_floating_text(e->x, e->y - 0.5f, "BONK!", WHITE);
    }
    request_focus(e->x, e->y, 1, 1.5);
}

static void present_ring_out(const GameEvent* e, const Viewpoint& view) {
    client.ring_outs_seen += 1;
    // Slot a is the fallen goat, so the burst takes its colour.
    spawn_burst(e->x, e->y, RING_OUT_COUNT, RING_OUT_SPEED, RING_OUT_LIFE, RING_OUT_SIZE, slot_colour(e->a));
    play_sound(SOUND_RING_OUT, (view.involved ? 1.0f : 0.5f) * view.gain, random_pitch(0.95f, 1.05f));
    client.shake += view.involved ? 0.8f : 0.3f;
    // The player's own fall gets a flash and a long, strong rumble; the player's score gets a
    // short light one.
    if (view.a_own) {
        client.flash = 0.5f;
        gamepad_rumble(350, 1.0f, 0.2f);
    } else if (view.b_own) {
        gamepad_rumble(90, 0.1f, 0.6f);
    }
    // The +value appears in the scorer's colour only when slot b names a goat.
    if (e->b < GOAT_SLOTS) floating_text(e->x, e->y, GOAT_COLORS[e->b], "+%d", e->value);
    if (view.b_own) {
        // The simulation always names the fallen goat; a stray byte names nobody.
        const char* fallen = e->a < GOAT_SLOTS ? client.goat_names[e->a] : "";
        char text[BANNER_TEXT_SIZE];
        // A value of 4 or less gives the short cry. %.16s caps the name at 16 bytes.
        SDL_snprintf(text, sizeof text, e->value <= 4 ? "BAA! +%d  %.16s" : "BAAAH! +%d  %.16s",
                     (int)e->value, fallen);
        show_banner(text, 1.4);
    }
    if (view.spectating) {
        client.hit_stop = 0.08f;
        request_focus(e->x, e->y, 2, 2.5);
    }
}

static void present_yank(const GameEvent* e, const Viewpoint& view) {
    play_sound(SOUND_YANK, (view.involved ? 1.0f : 0.45f) * view.gain, random_pitch(0.92f, 1.08f));
    burst(e, BURST_YANK);
    if (view.involved) {
        client.shake += 0.5f;
        client.hit_stop = 0.05f;
        gamepad_rumble(140, view.b_own ? 0.8f : 0.3f, 0.5f);
    } else {
        client.shake += 0.15f;
    }
    if (view.involved || view.spectating) add_floating_text(e->x, e->y - 0.6f, "YANK!", YANK_TEXT);
    request_focus(e->x, e->y, 1, 1.6);
}

static void present_round_over(const GameEvent* e, const Viewpoint& view) {
    // Slot a is the winner. A byte past the slot tables names no one, so the banner shows no name.
    if (view.a_own) {
        show_banner("YOU WIN!", 6.0);
        gamepad_rumble(600, 0.5f, 0.5f);
    } else if (e->a >= GOAT_SLOTS) {
        show_banner("Round over", 6.0);
    } else {
        char text[BANNER_TEXT_SIZE];
        SDL_snprintf(text, sizeof text, "%.16s wins!", client.goat_names[e->a]);
        show_banner(text, 6.0);
    }
    play_sound(SOUND_ROUND, 0.8f * view.gain, 1.0f);
}

// Awards, round start and double points are followed in every state.
static void keep_books(const GameEvent* e) {
    switch (e->kind) {
    case EVENT_AWARD:
        // The HUD looks the winner's name up by this slot.
        if (e->b < AWARD_KINDS && e->a < GOAT_SLOTS) {
            client.award_goat[e->b] = e->a;
            client.award_value[e->b] = e->value;
        }
        break;
    case EVENT_ROUND_START:
        client.double_points = 0;
        // -1 marks each award as having no winner yet.
        for (int k = 0; k < AWARD_KINDS; ++k) client.award_goat[k] = -1;
        break;
    case EVENT_DOUBLE_POINTS: client.double_points = 1; break;
    default: break;
    }
}

void present_event(const GameEvent* event) {
    GameEvent bounded = *event;
    // An event from the server carries its position as raw floats.
    bounded.x = network_float_held(event->x);
    bounded.y = network_float_held(event->y);
    const GameEvent* e = &bounded;
    // The books are kept before the viewpoint check, so the HUD's awards and double points stay
    // current even when nothing is presented.
    keep_books(e);

    Viewpoint view = {};
    // In a match, the player sees events by involvement. On the demo screen events play as a
    // spectator at reduced gain. On any other screen only ring-outs are counted.
    if (client.play.own_slot >= 0) {
        view.a_own = e->a == client.play.own_slot;
        view.b_own = e->b == client.play.own_slot;
        view.involved = view.a_own || view.b_own;
        view.gain = 1.0f;
    } else if (client.screen == SCREEN_DEMO) {
        view.spectating = true;
        view.gain = SPECTATOR_GAIN;
    } else {
        if (e->kind == EVENT_RING_OUT) client.ring_outs_seen += 1;
        return;
    }

    switch (e->kind) {
    case EVENT_BUMP: present_bump(e, view); break;
    case EVENT_RING_OUT: present_ring_out(e, view); break;
    case EVENT_CLOVER:
        burst(e, BURST_CLOVER);
        // The clover sound is louder when the player's own goat, slot a, took it.
        play_sound(SOUND_CLOVER, (view.a_own ? 0.8f : 0.3f) * view.gain, random_pitch(0.97f, 1.08f));
        floating_text(e->x, e->y, GOLD, "+%d", e->value);
        break;
    case EVENT_HOOK_THROWN:
        play_sound(SOUND_HOOK, (view.a_own ? 0.5f : 0.15f) * view.gain, random_pitch(0.9f, 1.1f));
        break;
    case EVENT_HOOK_LATCHED:
        play_sound(SOUND_LATCH, (view.a_own ? 0.8f : 0.25f) * view.gain, random_pitch(0.9f, 1.1f));
        burst(e, BURST_LATCH);
        if (view.a_own) gamepad_rumble(60, 0.2f, 0.3f);
        break;
    case EVENT_YANK: present_yank(e, view); break;
    case EVENT_FLING:
        // The pitch rises with the value: a value of 8 plays at 1.0.
        play_sound(SOUND_FLING, (view.a_own ? 0.7f : 0.2f) * view.gain, 0.8f + (float)e->value / 40.0f);
        burst(e, BURST_FLING);
        break;
    case EVENT_SAVE:
        play_sound(SOUND_SAVE, (view.a_own ? 1.0f : 0.5f) * view.gain, 1.0f);
        add_floating_text(e->x, e->y - 0.6f, "SAVED!", SAVE_TEXT);
        burst(e, BURST_SAVE);
        if (view.a_own) gamepad_rumble(200, 0.3f, 0.8f);
        request_focus(e->x, e->y, 2, 2.0);
        break;
    case EVENT_PEG_FELL:
        burst(e, BURST_PEG_CRUMBS);
        burst(e, BURST_PEG_DUST);
        // The crumble is equally loud for everyone apart from the spectator gain.
        play_sound(SOUND_CRUMBLE, 0.35f * view.gain, random_pitch(0.85f, 1.1f));
        break;
    case EVENT_DOUBLE_POINTS:
        show_banner("LAST 15 SECONDS: DOUBLE POINTS!", 2.2);
        play_sound(SOUND_ROUND, 0.6f * view.gain, 1.5f);
        break;
    case EVENT_ROUND_OVER: present_round_over(e, view); break;
    case EVENT_ROUND_START:
        show_banner("GO!", 1.2);
        play_sound(SOUND_ROUND, 0.6f * view.gain, 1.25f);
        break;
    default:  // kind 0, awards and unknown kinds show nothing
        break;
    }
}
