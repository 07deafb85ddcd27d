// Input sampling. Placeholder body: an idle input carrying the next sequence.
#include "client/client.h"

PlayerInput sample_input() {
  PlayerInput input = {};
  input.sequence = client.input_history.next_sequence;
  return input;
}
