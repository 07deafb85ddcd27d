// The event list a match step appends to, and the cut of a measure to an
// event's value byte: used by the round flow (step.cpp) and by the passes
// between goats (contacts.cpp) alike. Not part of the sim interface.
#pragma once

#include "match.h"

// Appends one event; drops it when the list is absent, full, or its count is
// out of range (a caller's list is never written outside its array).
void event_push(EventList* events, uint8_t kind, uint8_t a, uint8_t b, uint8_t value, float x, float y);

// Cuts a non-negative float to a whole number in 0..255.
uint8_t cut_to_byte(float value);
