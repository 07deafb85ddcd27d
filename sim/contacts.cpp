// The goat-by-goat passes of a match step: moving every goat, yanks, bumps,
// ring-outs with their scoring, and the clover pickup. Each pass walks the
// slots in order and changes the records in place, so a lower slot acts first.
#include "contacts.h"
#include "events.h"

#include <cmath>

namespace {

constexpr float YANK_REACH_SQ = 0.5625f;
constexpr float YANKED_SPEED = 17.0f;
constexpr float YANKED_STUN = 0.55f;
constexpr float YANKED_FLING = 0.85f;
constexpr float YANK_PASS_THROUGH = 0.6f;
constexpr float YANKER_PULL = 3.5f;
constexpr float YANKER_COOLDOWN = 0.8f;
constexpr float LOST_HOOK_COOLDOWN = 0.25f;

// Goats closer than 1.0 overlap. Below the tiny minimum the pair is skipped, because the normal is
// found by dividing by the distance.
constexpr float BUMP_MIN_SQ = 0.000001f;
constexpr float BUMP_DISTANCE_SQ = 1.0f;
constexpr float HARD_BUMP_SPEED = 4.0f;
constexpr float BUMPED_STUN = 0.35f;
constexpr float BUMPED_FLING = 0.4f;
constexpr float HOOK_LOSING_STRENGTH = 9.0f;

constexpr float FLING_EVENT_SPEED = 8.0f;

constexpr float RING_OUT_TIME = 0.45f;
constexpr float RING_OUT_MARGIN = 5.0f;
constexpr float SCORER_WINDOW = 3.5f;
constexpr float RESPAWN_DELAY = 1.6f;
constexpr float CLOVER_REACH_SQ = 1.05f * 1.05f;

float length(float x, float y) { return sqrtf(x * x + y * y); }

// Only a hook that is out sets the cooldown. A goat that is already idle keeps whatever cooldown
// it had.
void drop_hook(Goat* goat, float cooldown) {
    if (goat->hook_state == HOOK_IDLE) return;
    goat->hook_state = HOOK_IDLE;
    goat->hook_cooldown = cooldown;
}

// Compares the hook state from before goat_step with the state after it, so each event is pushed
// on the step where the change happens. Latching while the goat was already off the cheese counts
// as a save. A fling is reported only when leaving a peg, judged by the speed from before the
// step.
void report_hook_change(Goat* goat, uint8_t slot, uint8_t before, float speed_before, float off_cheese_before,
                        EventList* events) {
    uint8_t after = goat->hook_state;
    if (before == HOOK_IDLE && after == HOOK_FLYING) {
        event_push(events, EVENT_HOOK_THROWN, slot, 0, 0, goat->x, goat->y);
    } else if (before == HOOK_FLYING && after == HOOK_ON_PEG) {
        event_push(events, EVENT_HOOK_LATCHED, slot, goat->hook_peg, 0, goat->hook_x, goat->hook_y);
        if (off_cheese_before > 0.0f) {
            goat->saves++;
            event_push(events, EVENT_SAVE, slot, 0, 0, goat->x, goat->y);
        }
    } else if (before == HOOK_ON_PEG && after == HOOK_IDLE && speed_before > FLING_EVENT_SPEED) {
        event_push(events, EVENT_FLING, slot, 0, cut_to_byte(speed_before), goat->x, goat->y);
    }
}

// The unit vector points from the yanked goat toward the yanker. The yanked goat is sent toward
// the yanker at 17, stunned, and made to pass through the yanker for 0.6 s. The yanker's hook is
// cleared directly rather than through drop_hook, so its 0.8 cooldown is set every time, and its
// velocity gains 3.5 toward the yanked goat.
void yank(MatchState* match, int yanker_slot, int yanked_slot, EventList* events) {
    Goat* yanker = &match->slots[yanker_slot];
    Goat* yanked = &match->slots[yanked_slot];
    float dx = yanker->x - yanked->x;
    float dy = yanker->y - yanked->y;
    float distance = length(dx, dy) + LENGTH_GUARD;
    float ux = dx / distance;
    float uy = dy / distance;

    yanked->stun_time = YANKED_STUN;
    yanked->fling_time = YANKED_FLING;
    yanked->vx = YANKED_SPEED * ux;
    yanked->vy = YANKED_SPEED * uy;
    drop_hook(yanked, LOST_HOOK_COOLDOWN);
    yanked->yank_time = YANK_PASS_THROUGH;
    yanked->yanked_by = static_cast<uint8_t>(yanker_slot);
    yanked->last_toucher = static_cast<uint8_t>(yanker_slot);
    yanked->touch_time = match->clock;

    yanker->hook_state = HOOK_IDLE;
    yanker->hook_cooldown = YANKER_COOLDOWN;
    yanker->vx = yanker->vx - YANKER_PULL * ux;
    yanker->vy = yanker->vy - YANKER_PULL * uy;
    yanker->yanks++;

    event_push(events, EVENT_YANK, static_cast<uint8_t>(yanker_slot), static_cast<uint8_t>(yanked_slot), 0,
               yanked->x, yanked->y);
}

bool passes_through(const Goat* goat, int other_slot) {
    return goat->yank_time > 0.0f && goat->yanked_by == other_slot;
}

// Overlapping goats are first pushed apart by equal halves, so they end exactly 1.0 apart: at
// distance 0.6 each moves 0.2. Velocities change only if the goats are closing along the normal; a
// separating pair gets the position fix alone.
void bump_pair(MatchState* match, int first_slot, int second_slot, EventList* events) {
    Goat* first = &match->slots[first_slot];
    Goat* second = &match->slots[second_slot];
    float dx = second->x - first->x;
    float dy = second->y - first->y;
    float distance_sq = dx * dx + dy * dy;
    if (!(distance_sq >= BUMP_MIN_SQ && distance_sq < BUMP_DISTANCE_SQ)) return;
    float distance = sqrtf(distance_sq);
    float nx = dx / distance;
    float ny = dy / distance;

    float push_x = ((1.0f - distance) * nx) * 0.5f;
    float push_y = ((1.0f - distance) * ny) * 0.5f;
    first->x -= push_x;
    first->y -= push_y;
    second->x += push_x;
    second->y += push_y;

    float first_along = first->vx * nx + first->vy * ny;
    float second_along = second->vx * nx + second->vy * ny;
    float closing = first_along - second_along;
    if (closing <= 0.0f) return;

    if (closing < HARD_BUMP_SPEED) {
        // Soft bump: both end with the same speed along the line; no touch.
        float share_x = (closing * nx) * 0.5f;
        float share_y = (closing * ny) * 0.5f;
        first->vx -= share_x;
        first->vy -= share_y;
        second->vx += share_x;
        second->vy += share_y;
        return;
    }

    // The bumper is the goat the pair's net motion along the normal comes from, so the sum
    // first_along + second_along decides. With 5 and -1, closing is 6 and the sum is 4, so first
    // bumps. Strength is 0.95·6+3 = 8.7, below 9, so the bumped goat keeps its hook.
    bool first_bumps = first_along > -second_along;
    Goat* bumper = first_bumps ? first : second;
    Goat* bumped = first_bumps ? second : first;
    uint8_t bumper_slot = static_cast<uint8_t>(first_bumps ? first_slot : second_slot);
    uint8_t bumped_slot = static_cast<uint8_t>(first_bumps ? second_slot : first_slot);
    float ex = first_bumps ? nx : -nx;
    float ey = first_bumps ? ny : -ny;
    float strength = 0.95f * closing + 3.0f;

    // The bumped goat keeps 20% of its velocity plus the strength directed away from the bumper.
    // The bumper keeps 35% of its own velocity.
    bumped->vx = bumped->vx * 0.2f + strength * ex;
    bumped->vy = bumped->vy * 0.2f + strength * ey;
    bumped->stun_time = BUMPED_STUN;
    bumped->fling_time = BUMPED_FLING;
    if (strength > HOOK_LOSING_STRENGTH) drop_hook(bumped, LOST_HOOK_COOLDOWN);
    bumped->last_toucher = bumper_slot;
    bumped->touch_time = match->clock;
    bumper->vx = bumper->vx * 0.35f;
    bumper->vy = bumper->vy * 0.35f;

    event_push(events, EVENT_BUMP, bumper_slot, bumped_slot, cut_to_byte(strength),
               (bumper->x + bumped->x) * 0.5f, (bumper->y + bumped->y) * 0.5f);
}

// The goat that scores a ring-out of goat: its last toucher, if the touch is
// recent and that toucher is still in the match; else NO_SLOT.
uint8_t ring_out_scorer(const MatchState* match, const Goat* goat) {
    uint8_t toucher = goat->last_toucher;
    // A toucher index outside the slot table gets no credit. Neither does a touch 3.5 s old or
    // older, nor a toucher whose slot is no longer active.
    if (toucher >= GOAT_SLOTS) return NO_SLOT;
    if (!(match->clock - goat->touch_time < SCORER_WINDOW)) return NO_SLOT;
    if (!match->slots[toucher].active) return NO_SLOT;
    return toucher;
}

void ring_out(MatchState* match, int slot, EventList* events) {
    Goat* goat = &match->slots[slot];
    uint8_t scorer = ring_out_scorer(match, goat);
    // Ringing out the bell holder is worth 5, or 10 from DOUBLE_POINTS_TIME on; any other goat is
    // worth 3, or 6. With no scorer the fall costs the goat one point, but this never takes its
    // score below zero.
    uint8_t points = 0;
    if (scorer != NO_SLOT) {
        bool bell = match->bell_slot == slot;
        if (match->clock >= DOUBLE_POINTS_TIME) {
            points = bell ? 10 : 6;
        } else {
            points = bell ? 5 : 3;
        }
        Goat* winner = &match->slots[scorer];
        winner->score = static_cast<int16_t>(winner->score + points);
        winner->ring_outs++;
    } else {
        if (goat->score > 0) goat->score--;
        goat->own_falls++;
    }
    // The goat stays active, and contacts_goat_pass counts its respawn_time down on later steps.
    goat->alive = 0;
    goat->respawn_time = RESPAWN_DELAY;
    goat->hook_state = HOOK_IDLE;
    event_push(events, EVENT_RING_OUT, static_cast<uint8_t>(slot), scorer, points, goat->x, goat->y);
}

}  // namespace

void contacts_goat_pass(MatchState* match, const PlayerInput* inputs, const CheeseState* cheese,
                        HookPaths* paths, EventList* events) {
    // A respawned goat does not move until the next step, and its path start is not written on
    // this step.
    for (int s = 0; s < GOAT_SLOTS; s++) {
        Goat* goat = &match->slots[s];
        if (!goat->active) continue;
        if (!goat->alive) {
            goat->respawn_time -= SIM_DT;
            if (goat->respawn_time <= 0.0f) respawn_goat(match, s);
            continue;
        }
        float speed_before = length(goat->vx, goat->vy);
        uint8_t hook_before = goat->hook_state;
        float off_cheese_before = goat->off_cheese_time;
        // The start of this step's hook path is recorded before goat_step moves anything. For a
        // hook already out it is the previous tip; otherwise it is the goat itself. contacts_yanks
        // sweeps from this point to the new tip, so it must run after this pass.
        if (hook_before != HOOK_IDLE) {
            paths->start_x[s] = goat->hook_x;
            paths->start_y[s] = goat->hook_y;
        } else {
            paths->start_x[s] = goat->x;
            paths->start_y[s] = goat->y;
        }
        goat_step(goat, &inputs[s], cheese);
        report_hook_change(goat, static_cast<uint8_t>(s), hook_before, speed_before, off_cheese_before,
                           events);
    }
}

void contacts_yanks(MatchState* match, const HookPaths* paths, EventList* events) {
    for (int k = 0; k < GOAT_SLOTS; k++) {
        const Goat* thrower = &match->slots[k];
        if (!thrower->active || !thrower->alive || thrower->hook_state != HOOK_FLYING) continue;
        float start_x = paths->start_x[k];
        float start_y = paths->start_y[k];
        float seg_x = thrower->hook_x - start_x;
        float seg_y = thrower->hook_y - start_y;
        // A zero-length segment means the hook did not move, and only its start point is tested.
        float seg_sq = seg_x * seg_x + seg_y * seg_y;

        for (int l = 0; l < GOAT_SLOTS; l++) {
            const Goat* other = &match->slots[l];
            if (l == k || !other->active || !other->alive) continue;
            float closest_x = start_x;
            float closest_y = start_y;
            if (seg_sq > 0.0f) {
                float t = ((other->x - start_x) * seg_x + (other->y - start_y) * seg_y) / seg_sq;
                // Same order as the peg test of goat_step: a t that is not
                // a number gives no closest point and reaches nobody.
                if (t < 0.0f) {
                    // closest stays at the start
                } else if (t > 1.0f) {
                    closest_x = thrower->hook_x;
                    closest_y = thrower->hook_y;
                } else {
                    closest_x = start_x + t * seg_x;
                    closest_y = start_y + t * seg_y;
                }
            }
            float miss_x = closest_x - other->x;
            float miss_y = closest_y - other->y;
            if (miss_x * miss_x + miss_y * miss_y < YANK_REACH_SQ) {
                yank(match, k, l, events);
                // Each thrower yanks at most one goat per step. Because slots go in order, a goat
                // yanked by a lower slot loses its flying hook before its own turn comes, so it
                // cannot yank back on the same step.
                break;
            }
        }
    }
}

void contacts_bumps(MatchState* match, EventList* events) {
    // Each unordered pair is tried once, with the lower slot as first. Positions are corrected in
    // place, so later pairs see where earlier bumps moved the goats.
    for (int k = 0; k < GOAT_SLOTS - 1; k++) {
        for (int l = k + 1; l < GOAT_SLOTS; l++) {
            Goat* first = &match->slots[k];
            Goat* second = &match->slots[l];
            if (!first->active || !first->alive || !second->active || !second->alive) continue;
            // A yanked goat passes through its yanker while the yank lasts.
            if (passes_through(first, l) || passes_through(second, k)) continue;
            bump_pair(match, k, l, events);
        }
    }
}

void contacts_ring_outs_and_clover(MatchState* match, EventList* events) {
    for (int s = 0; s < GOAT_SLOTS; s++) {
        Goat* goat = &match->slots[s];
        if (!goat->active || !goat->alive) continue;
        // A goat latched on a peg never rings out here, however long it has been off the cheese or
        // however far out it is.
        if (goat->hook_state != HOOK_ON_PEG &&
            (goat->off_cheese_time >= RING_OUT_TIME ||
             length(goat->x, goat->y) > match->cheese_radius + RING_OUT_MARGIN)) {
            ring_out(match, s, events);
            continue;
        }
        float dx = match->clover_x - goat->x;
        float dy = match->clover_y - goat->y;
        // The clover is only collected with the goat on the cheese. place_clover moves it at once,
        // so higher slots later in this pass test against the new spot.
        if (dx * dx + dy * dy < CLOVER_REACH_SQ && goat->off_cheese_time <= 0.0f) {
            uint8_t points = match->clock >= DOUBLE_POINTS_TIME ? 2 : 1;
            goat->score = static_cast<int16_t>(goat->score + points);
            event_push(events, EVENT_CLOVER, static_cast<uint8_t>(s), 0, points, match->clover_x,
                       match->clover_y);
            place_clover(match);
        }
    }
}
