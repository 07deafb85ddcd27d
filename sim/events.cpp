// The event list of a match step and the value byte of an event.
#include "events.h"

void event_push(EventList* events, uint8_t kind, uint8_t a, uint8_t b, uint8_t value, float x, float y) {
    if (!events) return;
    // A count outside 0..MAX_EVENTS-1 means a full (or corrupt) list: drop.
    if (events->count < 0 || events->count >= MAX_EVENTS) return;
    GameEvent* event = &events->events[events->count];
    event->kind = kind;
    event->a = a;
    event->b = b;
    event->value = value;
    event->x = x;
    event->y = y;
    events->count++;
}

uint8_t cut_to_byte(float value) {
    if (!(value > 0.0f)) return 0;
    if (value >= 255.0f) return 255;
    return static_cast<uint8_t>(value);
}
