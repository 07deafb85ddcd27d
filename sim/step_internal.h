// Shared pieces of match_step, split between the round flow (step.cpp) and
// the contacts between goats (contacts.cpp). Not part of the sim interface.
#pragma once

#include "match.h"

// Appends one event; drops it when the list is absent, full, or its count is
// out of range (a caller's list is never written outside its array).
void event_push(EventList* events, uint8_t kind, uint8_t a, uint8_t b, uint8_t value, float x, float y);

// Cuts a non-negative float to a whole number in 0..255.
uint8_t cut_to_byte(float value);

// Where each goat's hook path starts in this step; the yank pass reads it.
struct HookPaths {
    float start_x[GOAT_SLOTS];
    float start_y[GOAT_SLOTS];
};

void contacts_goat_pass(MatchState* match, const PlayerInput* inputs, const CheeseState* cheese,
                        HookPaths* paths, EventList* events);
void contacts_yanks(MatchState* match, const HookPaths* paths, EventList* events);
void contacts_bumps(MatchState* match, EventList* events);
void contacts_ring_outs_and_clover(MatchState* match, EventList* events);
