// The HUD over the finished world, in output pixels: round timer,
// scoreboard, awards panel, banner, touch-stick outline and the red flash.
// Each text is first laid out in a HudLine so that it can be checked
// without a renderer.
#include <math.h>

#include "client/client.h"

// Lays out each HUD text in a HudLine or a plain buffer, then draws it in output pixels. draw_hud
// calls the builders in turn: timer, score-sorted scoreboard, awards panel while the clock is
// negative, banner, touch-stick square and red flash. The builders read the snapshot passed in and
// client state. Clock and slot values are clamped, masked or skipped before they choose text or
// table entries.
static const int AWARD_VALUE_SIZE = 48;
// Far beyond any round; a clock from the network can be anything, and the
// conversion to an integer must see a number that fits.
static const float CLOCK_SECONDS_LIMIT = 999999.0f;

// Rounds up, so 2.1 s left shows 3.
static int whole_seconds_up(float seconds) { return (int)ceilf(seconds); }

static void draw_line(const HudLine* line) {
    draw_text_centered(line->text, line->x, line->y, line->size, line->colour);
}

// ---- Round timer ----------------------------------------------------------------------------

bool hud_timer_line(float clock, int w, HudLine* out) {
    // No timer is shown without an own goat.
    if (client.play.own_slot < 0) return false;
    bool finite = isfinite(clock);
    // Clamping keeps the integer conversion in range. A non-finite clock shows 0.
    float held = fminf(fmaxf(clock, -CLOCK_SECONDS_LIMIT), CLOCK_SECONDS_LIMIT);
    // A negative clock counts down to the next round; -2.3 gives "next round in 3".
    if (clock < 0.0f) {
        int seconds = finite ? whole_seconds_up(-held) : 0;
        SDL_snprintf(out->text, sizeof out->text, "next round in %d", seconds);
    } else {
        // A non-negative clock shows the seconds left in the round.
        int seconds = finite ? whole_seconds_up(ROUND_LENGTH - held) : 0;
        SDL_snprintf(out->text, sizeof out->text, "%d%s", seconds, client.double_points ? "  x2" : "");
    }
    out->x = (float)w * 0.5f;
    out->y = 14.0f;
    // From DOUBLE_POINTS_TIME on, the timer is larger and orange.
    if (clock >= DOUBLE_POINTS_TIME) {
        out->size = 24.0f;
        out->colour = SDL_FColor{1.0f, 0.5f, 0.3f, 1.0f};
    } else {
        out->size = 20.0f;
        out->colour = SDL_FColor{1.0f, 1.0f, 1.0f, 0.9f};
    }
    return true;
}

// ---- Scoreboard --------------------------------------------------------------------------------

int hud_scoreboard_order(const Snapshot* drawn, int32_t order[GOAT_SLOTS]) {
    // Present slots are collected in slot order before sorting.
    int count = 0;
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        if (drawn->present[s]) order[count++] = s;
    }
    // Insertion sort: an entry moves ahead only past strictly lower scores, so
    // equal scores keep their slot order.
    for (int i = 1; i < count; ++i) {
        int32_t slot = order[i];
        int16_t score = drawn->slots[slot].score;
        int j = i;
        // The comparison is strict. Scores 5, 7, 5 in slots 0, 1, 2 give the order 1, 0, 2.
        while (j > 0 && drawn->slots[order[j - 1]].score < score) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = slot;
    }
    return count;
}

void hud_scoreboard_line(const Snapshot* drawn, int32_t slot, int k, HudLine* out) {
    // Masking with 15 keeps the index to sixteen values, as in draw_goat.
    slot &= 15;
    SDL_snprintf(out->text, sizeof out->text, "%3d %s%s", (int)drawn->slots[slot].score,
                 client.goat_names[slot], drawn->bell_slot == slot ? " (bell)" : "");
    out->x = 12.0f;
    // Rows are 16 px apart, starting 12 px from the top.
    out->y = 12.0f + 16.0f * (float)k;
    out->size = 12.0f;
    SDL_FColor colour = GOAT_COLORS[slot];
    colour.a = (client.play.own_slot >= 0 && slot == client.play.own_slot) ? 1.0f : 0.85f;
    out->colour = colour;
}

// ---- Awards panel ---------------------------------------------------------------------------------

static void award_value_text(int kind, int32_t v, char* out, int size) {
    switch (kind) {
    case AWARD_YANKS: SDL_snprintf(out, size, "%d yanks", (int)v); break;
    case AWARD_SAVES:
        SDL_snprintf(out, size, v == 1 ? "%d last-second save" : "%d last-second saves", (int)v);
        break;
    case AWARD_FLING_SPEED: SDL_snprintf(out, size, "flung at %d m/s", (int)v); break;
    // The default case covers the remaining kind, the jump-off count.
    default: SDL_snprintf(out, size, v == 1 ? "jumped off %d time" : "jumped off %d times", (int)v); break;
    }
}

bool hud_awards_text(char* buffer, int size) {
    static const char* const LABELS[AWARD_KINDS] = {"Yank Master", "Daredevil", "Rocket Goat", "Kamikaze"};
    // The buffer is started here, and each award is appended at its current end. SDL_snprintf
    // truncates once the buffer is full.
    SDL_snprintf(buffer, size, "AWARDS\n");
    bool any = false;
    for (int kind = 0; kind < AWARD_KINDS; ++kind) {
        int32_t goat = client.award_goat[kind];
        // The goat comes from an event's slot byte: a slot outside the table
        // names no goat.
        if (goat < 0 || goat >= GOAT_SLOTS) continue;
        char value[AWARD_VALUE_SIZE];
        award_value_text(kind, client.award_value[kind], value, (int)sizeof value);
        size_t used = SDL_strlen(buffer);
        SDL_snprintf(buffer + used, size - (int)used, "\n%-12s %-16s %s", LABELS[kind],
                     client.goat_names[goat], value);
        any = true;
    }
    return any;
}

// ---- Banner ------------------------------------------------------------------------------------------

bool hud_banner_line(int w, int h, HudLine* out) {
    // The banner lasts 6 seconds and ends at banner_until.
    double until = client.banner_until;
    // The negated test also hides the banner when either time is NaN.
    if (!(client.frame.now < until)) return false;
    // Fades over the last third of a second.
    float fade = fminf(3.0f * (float)(until - client.frame.now), 1.0f);
    float since = (float)(client.frame.now - (until - 6.0));
    // The text pops in over the first sixth of a second. At 0.05 s, e is 0.7, g is 1.21 and the
    // size is about 38.7; at the start it is 41.6.
    float e = 1.0f - 6.0f * since;
    float size = 32.0f;
    if (e >= 0.0f) {
        float g = 1.0f + 0.3f * e;
        size = g < 1.3f ? 32.0f * g : 41.6f;
    }
    SDL_strlcpy(out->text, client.banner_text, sizeof out->text);
    out->x = (float)w * 0.5f;
    // Sits higher on screen while the player has an own goat.
    out->y = (float)h * (client.play.own_slot >= 0 ? 0.28f : 0.32f);
    out->size = size;
    out->colour = SDL_FColor{1.0f, 0.95f, 0.6f, fade};
    return true;
}

void draw_banner(int w, int h) {
    HudLine line;
    if (hud_banner_line(w, h, &line)) draw_line(&line);
}

// ---- The HUD ---------------------------------------------------------------------------------------------

void draw_hud(const Snapshot* drawn, int w, int h) {
    HudLine line;
    if (hud_timer_line(drawn->clock, w, &line)) draw_line(&line);

    int32_t order[GOAT_SLOTS];
    int count = hud_scoreboard_order(drawn, order);
    for (int k = 0; k < count; ++k) {
        hud_scoreboard_line(drawn, order[k], k, &line);
        draw_text(line.text, line.x, line.y, line.size, line.colour);
    }

    // The awards panel appears only between rounds, when the clock is negative.
    if (drawn->clock < 0.0f) {
        char panel[HUD_AWARDS_SIZE];
        if (hud_awards_text(panel, (int)sizeof panel)) {
            draw_message_panel(panel, (float)w * 0.5f, 0.6f * (float)h, 14.0f,
                               SDL_FColor{1.0f, 0.95f, 0.8f, 1.0f});
        }
    }

    draw_banner(w, h);

    if (client.stick_down && client.play.own_slot >= 0) {
        draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, 1.0f, 1.0f, 1.0f, 0.15f),
                "SDL_SetRenderDrawColorFloat");
        // An 80 px square is centred on the stick origin, which is stored as a fraction of the
        // output size.
        SDL_FRect square = {client.stick_origin.x * (float)w - 40.0f,
                            client.stick_origin.y * (float)h - 40.0f, 80.0f, 80.0f};
        draw_ok(SDL_RenderRect(client.renderer, &square), "SDL_RenderRect");
    }

    // A full-screen fill whose alpha is half the flash value.
    if (client.flash > 0.0f) {
        draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, 1.0f, 0.3f, 0.3f, 0.5f * client.flash),
                "SDL_SetRenderDrawColorFloat");
        draw_ok(SDL_RenderFillRect(client.renderer, nullptr), "SDL_RenderFillRect");
    }
}
