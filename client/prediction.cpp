// Prediction and reconciliation. Placeholder bodies: nothing is predicted yet.
#include "client/client.h"

void prediction_apply_input(const PlayerInput* input) { (void)input; }

void prediction_reconcile(const Goat* server_goat, uint16_t ack_sequence,
                          float cheese_radius, uint16_t fallen_pegs) {
  (void)server_goat, (void)ack_sequence, (void)cheese_radius, (void)fallen_pegs;
}
