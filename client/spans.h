// Shapes and debug-font text on SDL's software renderer, filled as runs of
// rects that cover exactly the pixels of SDL's triangle filler and of its
// scaled glyph copies (client/spans.cpp).
#pragma once

#include <SDL3/SDL.h>

// Largest pixel coordinate (either sign) that SDL's software triangle filler
// and the runs can turn into integers without overflow.
constexpr float SPAN_COORD_LIMIT = 1048576.0f;

// What the shape paths need to know of the renderer, asked once per shape.
struct OutputState {
    int w, h;
    float scale_x, scale_y;
    bool software;  // SDL's software renderer, the one the runs reproduce
};

// Fills the triangles (given as vertices and indices) as runs; false when this
// renderer or state needs the triangle path (another renderer, a render
// scale). Every vertex lies within SPAN_COORD_LIMIT: the caller has checked.
// The triangles make a fan around vertex 0
// over the ring of vertices 1..ring_count, closed (vertex 0 inside) or open
// (vertex 0 on the outline). `cover`, if not null, is a closed fan over
// cover_ring_count rim vertices drawn opaque right after this shape: pixels
// it paints anyway may be left out.
bool fill_as_spans(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count,
                   int ring_count, bool closed, SDL_FColor colour, const OutputState* output,
                   const SDL_Vertex* cover, int cover_ring_count);

// Whether the renderer's state lets text be drawn as runs at all: the software
// renderer at scale 1 with no clip rect, viewport or logical presentation.
// Asked once for the several passes of one text.
bool text_runs_allowed(const OutputState* output);

// Draws `text` in SDL's debug font as SDL_RenderDebugText(x, y) would at
// render scale `scale`, the renderer's own scale being 1 (output->scale_*):
// the same pixels, filled as rects of the inked font pixels in `colour`.
// Only after text_runs_allowed said yes. False, having drawn nothing, when
// the text needs SDL's own path.
bool fill_text_as_runs(const char* text, float x, float y, float scale, SDL_FColor colour,
                       const OutputState* output);

// A batch of shapes with no other SDL call in between (begin_shape_batch in
// client/client.h): the draw colour and blend mode are set only when a shape
// needs other ones, and the caller's are put back by span_batch_restore
// (which keeps the batch open) or span_batch_end (which closes it). The end
// and the restore also fill the rects still waiting. Without an open batch
// both do nothing.
void span_batch_begin();
void span_batch_restore();
void span_batch_end();
