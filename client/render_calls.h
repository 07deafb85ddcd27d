// Renderer calls that both the drawing primitives (client/draw.cpp) and the
// run filler (client/spans.cpp) make, kept apart so that neither calls back
// into the other (client/render_calls.cpp). draw_ok is declared with the
// drawing primitives in client/client.h.
#pragma once

// Whether client.renderer is SDL's software renderer. Its name is looked up
// once per renderer: asking for it costs more than the rest of a small shape's
// SDL calls together.
bool renderer_is_software();

// An opaque colour is drawn with blending off, which gives the same pixels
// cheaper; returns whether the blend mode was switched, for end_opaque to
// put back.
bool begin_opaque(float alpha);
void end_opaque(bool switched);
