// The passes between goats (contacts.cpp) that match_step (step.cpp) runs in
// turn. Not part of the sim interface.
#pragma once

#include "match.h"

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
