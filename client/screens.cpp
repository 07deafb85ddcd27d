// Screens: the title screen, the demo overlay, the hint during a match, the
// full help and the gamepad test overlay, all in output pixels over the world.
// A frame's texts are first laid out into a ScreenPlan and then drawn.
#include <math.h>

#include "client/client.h"

// Its length sets the title's size in plan_title.
static const char TITLE_TEXT[] = "Peglash";

static const char SHORT_HELP[] = "HOW TO PLAY\n\n"
                                 "Hold to hook a peg and swing. Let go to fling!\n"
                                 "Hook a goat to yank it past you, off the cheese: +3\n"
                                 "The goat with the bell is worth +5\n"
                                 "Over the edge? Hook a peg, quick!";

// The column layout relies on the fixed-width font.
static const char FULL_HELP_FORMAT[] = "HOW TO PLAY\n\n"
                                       "Hold the button to throw your hook; let go to fling.\n"
                                       "Hook a peg: swing around it, faster and faster.\n"
                                       "Hook a goat: yank it toward you and past you.\n"
                                       "Throw goats off the cheese: +3 (the one with the bell: +5).\n"
                                       "Golden clover: +1. Falling off on your own: -1.\n"
                                       "Over the edge? Hook a peg, quick! Last 15 s: double points.\n\n"
                                       "            keyboard + mouse      gamepad\n"
                                       "move        WASD / arrows         left stick / d-pad\n"
                                       "aim         mouse, or move dir    left stick\n"
                                       "hook        Space / click (hold)  %s / RB / RT (hold)\n"
                                       "help        F1                    Start\n"
                                       "title       Esc\n"
                                       "pad test    F3\n"
                                       "fullscreen  F11 / Alt+Enter";

static const SDL_FColor TITLE_COLOUR = {1.0f, 0.85f, 0.35f, 1.0f};
static const SDL_FColor DEMO_TITLE_COLOUR = {1.0f, 0.85f, 0.35f, 0.9f};
static const SDL_FColor PROMPT_COLOUR = {1.0f, 1.0f, 1.0f, 1.0f};
static const SDL_FColor DEMO_PROMPT_COLOUR = {1.0f, 1.0f, 1.0f, 0.9f};
static const SDL_FColor HIGH_SCORE_COLOUR = {1.0f, 0.95f, 0.6f, 1.0f};
static const SDL_FColor SHORT_HELP_COLOUR = {1.0f, 1.0f, 1.0f, 0.95f};
static const SDL_FColor STATUS_COLOUR = {1.0f, 1.0f, 1.0f, 0.6f};
static const SDL_FColor HINT_COLOUR = {1.0f, 1.0f, 1.0f, 0.45f};
static const SDL_FColor HELP_COLOUR = {1.0f, 1.0f, 1.0f, 0.95f};
static const SDL_FColor OVERLAY_PANEL_COLOUR = {0.04f, 0.03f, 0.08f, 0.85f};
static const SDL_FColor OVERLAY_TEXT_COLOUR = {0.75f, 1.0f, 0.8f, 1.0f};

// The prompt blinks: it shows for the first 0.65 of each second.
static const float PROMPT_SHOWN = 0.65f;  // of every second on screen
// Periods of 6 seconds alternate: help in even ones, high scores in odd ones.
static const float PANEL_SECONDS = 6.0f;  // help and high scores take turns

// ---- Layout -------------------------------------------------------------------

static ScreenItem* add_item(ScreenPlan* plan, int32_t kind, const char* text, float x, float y, float size,
                            SDL_FColor colour) {
    // When the plan is full the item is dropped and nullptr returned; callers that set more fields
    // must check for it.
    if (plan->count >= SCREEN_ITEMS_MAX) return nullptr;
    ScreenItem* item = &plan->items[plan->count++];
    // The plan is static and reused, so zeroing stops fields such as panel keeping an earlier
    // frame's values.
    SDL_zerop(item);
    item->kind = kind;
    item->text = text;
    item->x = x;
    item->y = y;
    item->size = size;
    item->colour = colour;
    return item;
}

static const char* prompt_text() {
    // A pending join overrides the input-specific prompts.
    if (client.play.join_pending) return "JOINING...";
    if (client.input_mode == INPUT_GAMEPAD) return "PRESS ANY BUTTON";
    if (client.input_mode == INPUT_TOUCH) return "TAP TO PLAY";
    return "PRESS ANY KEY";
}

static void format_high_scores(char* buffer, int size) {
    SDL_strlcpy(buffer, "HIGH SCORES\n", (size_t)size);
    const HighScoreTable* table = &client.high_scores;
    // The count is clamped so that a negative or oversized count reads no entry beyond the table.
    int count = SDL_min(SDL_max(table->count, 0), HIGH_SCORE_ENTRIES);
    for (int i = 0; i < count; ++i) {
        size_t used = SDL_strlen(buffer);
        // Stops once the buffer is full; otherwise each entry is appended, cut short if needed.
        if (used + 1 >= (size_t)size) break;
        // A name from the server may lack its end: read no more than its 16 bytes.
        SDL_snprintf(buffer + used, (size_t)size - used, "\n%d. %-16.16s %4d", i + 1, table->entries[i].name,
                     (int)table->entries[i].score);
    }
}

static void format_status(char* buffer, int size, int32_t humans) {
    // Playing locally without a connection takes precedence over the human count.
    if (client.local_running && client.conn.state != CONN_ONLINE) {
        SDL_strlcpy(buffer, "OFFLINE - you'll play against the bots", (size_t)size);
    } else if (humans == 0) {
        SDL_strlcpy(buffer, "Only bots playing - be the first human!", (size_t)size);
    } else if (humans == 1) {
        SDL_strlcpy(buffer, "1 human playing now", (size_t)size);
    } else {
        SDL_snprintf(buffer, (size_t)size, "%d humans playing now", (int)humans);
    }
}

static void plan_title(ScreenPlan* plan, int32_t humans, float w, float h, float t) {
    float n = (float)SDL_strlen(TITLE_TEXT);
    // The title fits 1.1 character widths per letter into the width less 40 pixels, up to 64. For
    // 7 letters at w = 400 that is 360 / 7.7 ≈ 46.8.
    float title_size = fminf(64.0f, (w - 40.0f) / (1.1f * n));
    if (title_size > 0.0f) {  // no room at all: no title
        // The title bobs 6 pixels up and down.
        add_item(plan, SCREEN_ITEM_TEXT, TITLE_TEXT, w / 2.0f, 0.18f * h + 6.0f * sinf(2.0f * t), title_size,
                 TITLE_COLOUR);
    }
    if (fmodf(t, 1.0f) < PROMPT_SHOWN) {
        add_item(plan, SCREEN_ITEM_TEXT, prompt_text(), w / 2.0f, 0.78f * h, 24.0f, PROMPT_COLOUR);
    }
    // Example: t = 7 gives period 1, which is odd, so high scores show if there are any.
    bool scores_turn = ((long)(t / PANEL_SECONDS)) % 2 == 1;
    if (client.high_scores.count > 0 && scores_turn) {
        // The formatted text lives in the plan, so the item's pointer is still valid when the plan
        // is drawn.
        format_high_scores(plan->panel_text, (int)sizeof plan->panel_text);
        add_item(plan, SCREEN_ITEM_PANEL, plan->panel_text, w / 2.0f, h / 2.0f, 16.0f, HIGH_SCORE_COLOUR);
    } else {
        add_item(plan, SCREEN_ITEM_PANEL, SHORT_HELP, w / 2.0f, h / 2.0f, 14.0f, SHORT_HELP_COLOUR);
    }
    format_status(plan->status_text, (int)sizeof plan->status_text, humans);
    add_item(plan, SCREEN_ITEM_TEXT, plan->status_text, w / 2.0f, 0.78f * h + 36.0f, 11.0f, STATUS_COLOUR);
}

static void plan_demo(ScreenPlan* plan, float w, float h, float t) {
    add_item(plan, SCREEN_ITEM_TEXT, TITLE_TEXT, w / 2.0f, 16.0f, 24.0f, DEMO_TITLE_COLOUR);
    float phase = fmodf(t, 1.0f);
    // The DEMO marker blinks between full and 0.3 alpha every half second.
    SDL_FColor marker = {1.0f, 0.4f, 0.4f, phase < 0.5f ? 1.0f : 0.3f};
    add_item(plan, SCREEN_ITEM_TEXT, "DEMO", w - 60.0f, 20.0f, 14.0f, marker);
    if (phase < PROMPT_SHOWN) {
        add_item(plan, SCREEN_ITEM_TEXT, prompt_text(), w / 2.0f, h - 46.0f, 18.0f, DEMO_PROMPT_COLOUR);
    }
}

static void plan_hint(ScreenPlan* plan, float w, float h) {
    if (client.input_mode == INPUT_GAMEPAD) {
        // The gamepad hint names the button bound to the hook.
        SDL_snprintf(plan->hint_text, sizeof plan->hint_text, "stick move+aim   hold %s hook   Start help",
                     hook_button_label(PAD_ACTION_HOOK));
    } else {
        SDL_strlcpy(plan->hint_text, "WASD move   mouse aim   hold click/Space hook   F1 help   Esc title",
                    sizeof plan->hint_text);
    }
    add_item(plan, SCREEN_ITEM_TEXT, plan->hint_text, w / 2.0f, h - 22.0f, 10.0f, HINT_COLOUR);
}

static void plan_help(ScreenPlan* plan, float w, float h) {
    // FULL_HELP_FORMAT holds one %s, filled with the pad's hook button label.
    SDL_snprintf(plan->help_text, sizeof plan->help_text, FULL_HELP_FORMAT,
                 hook_button_label(PAD_ACTION_HOOK));
    add_item(plan, SCREEN_ITEM_PANEL, plan->help_text, w / 2.0f, h / 2.0f, 12.0f, HELP_COLOUR);
}

static void plan_pad_overlay(ScreenPlan* plan, float w, float h) {
    format_gamepad_overlay(plan->overlay_text, (int)sizeof plan->overlay_text);
    const char* text = plan->overlay_text;
    int lines = 0;
    int longest = 0;
    measure_lines(text, &lines, &longest);
    // Text size fits the longest line into the width less 60 pixels, up to 10: a 50-character line
    // at w = 400 gives 6.8. With no text it stays at 10.
    float size = longest == 0 ? 10.0f : fminf(10.0f, (w - 60.0f) / (float)longest);
    // A window narrower than 60 pixels would give a negative size; it is clamped to 0.
    size = fmaxf(size, 0.0f);
    // The panel height grows with the number of lines, plus 24 pixels of padding, and the panel is
    // anchored to the bottom edge.
    float panel_height = (float)lines * size * LINE_SPACING + 24.0f;
    ScreenItem* item = add_item(plan, SCREEN_ITEM_PAD_OVERLAY, text, 24.0f, h - panel_height + 2.0f, size,
                                OVERLAY_TEXT_COLOUR);
    // The plan was full: there is no item to attach a panel to.
    if (item == nullptr) return;
    // The panel starts 10 pixels from the left and bottom edges and is 28 pixels wider than the
    // longest line.
    item->panel = SDL_FRect{10.0f, h - panel_height - 10.0f, (float)longest * size + 28.0f, panel_height};
}

void screens_plan(int32_t humans, int w, int h, ScreenPlan* plan) {
    // The plan is rebuilt from scratch every frame.
    plan->count = 0;
    float width = (float)w;
    float height = (float)h;
    // Time counts from screen_time, so blinking and panel turns restart with each screen change.
    float t = (float)(client.frame.now - client.screen_time);
    // No own slot means no match: the title or demo screen shows. In a match only the hint shows,
    // and not on touch or under autoplay.
    if (client.play.own_slot < 0) {
        if (client.screen == SCREEN_TITLE) {
            plan_title(plan, humans, width, height, t);
        } else if (client.screen == SCREEN_DEMO) {
            plan_demo(plan, width, height, t);
        }
    } else if (client.input_mode != INPUT_TOUCH && !client.opt_autoplay) {
        plan_hint(plan, width, height);
    }
    // Help and the pad overlay are added last, so they are drawn over everything else.
    if (client.play.help_shown) plan_help(plan, width, height);
    if (client.pad_overlay) plan_pad_overlay(plan, width, height);
}

// ---- Drawing --------------------------------------------------------------------

static void draw_pad_overlay(const ScreenItem* item) {
    const SDL_FColor& c = OVERLAY_PANEL_COLOUR;
    if (!SDL_SetRenderDrawColorFloat(client.renderer, c.r, c.g, c.b, c.a) ||
        !SDL_RenderFillRect(client.renderer, &item->panel)) {
        // A failing panel is reported once; the overlay's text is still drawn.
        static bool reported = false;
        if (!reported) SDL_Log("gamepad overlay panel: %s", SDL_GetError());
        reported = true;
    }
    draw_text_lines(item->text, item->x, item->y, item->size, item->colour);
}

void draw_screens(int32_t humans) {
    int w = 0, h = 0;
    // Without the output size nothing can be placed, so no screen text is drawn this frame.
    if (!SDL_GetRenderOutputSize(client.renderer, &w, &h)) {
        static bool reported = false;
        if (!reported) SDL_Log("SDL_GetRenderOutputSize: %s", SDL_GetError());
        reported = true;
        return;
    }
    // Large text buffers: kept out of the stack and reused every frame.
    static ScreenPlan plan;
    screens_plan(humans, w, h, &plan);
    // Items are drawn in plan order, so later ones cover earlier ones.
    for (int i = 0; i < plan.count; ++i) {
        const ScreenItem* item = &plan.items[i];
        switch (item->kind) {
        case SCREEN_ITEM_TEXT:
            draw_text_centered(item->text, item->x, item->y, item->size, item->colour);
            break;
        case SCREEN_ITEM_PANEL:
            draw_message_panel(item->text, item->x, item->y, item->size, item->colour);
            break;
        case SCREEN_ITEM_PAD_OVERLAY: draw_pad_overlay(item); break;
        default: break;
        }
    }
}
