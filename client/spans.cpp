// Shapes on SDL's software renderer as horizontal runs of rects.
//
// SDL's software triangle filler tests every pixel of each triangle's bounding
// box, and blends each translucent triangle through a temporary surface; a
// 48-triangle fan of a large circle costs milliseconds. The same pixels come
// much cheaper as horizontal runs filled with SDL_RenderFillRects: for each
// triangle and row the covered run is solved from SDL's own edge functions
// (vertices cut to whole pixels and doubled, samples at pixel centres, the
// top-left rule), so the runs cover exactly the pixels the filler would.
// Opaque runs give the very same pixels. Translucent ones are blended by SDL's
// rect blender, which rounds down where the filler's surface blit rounds to
// nearest: at most 2 in 255 apart, too little to see.
#include <math.h>

#include "client/client.h"
#include "client/render_calls.h"
#include "client/spans.h"

static const int SPAN_ROWS_MAX = 4320;  // outputs up to 8K high take this path
static const int SPAN_RECTS = 256;      // rects per SDL_RenderFillRects call

struct SpanEdge {
    int64_t ax, ay, bx, by;  // fixed-point end points, a to b
    int64_t sign;            // +1 for clockwise triangles, -1 otherwise
    int64_t bias;            // 0 on top and left edges, -1 elsewhere
};

struct SpanTriangle {
    SpanEdge edges[3];
    int left, top, right, bottom;  // covered box in pixels, right and bottom excluded
};

// The runs of one row so far, joined where they meet edge to edge: up to two
// pieces. A run that overlaps a piece, or a third piece, makes the row irregular.
struct SpanRow {
    int lo[2], hi[2];
    int pieces;  // -1 for an irregular row
};

static SpanRow span_rows[SPAN_ROWS_MAX];
static SpanRow cover_rows[SPAN_ROWS_MAX];
static SDL_FRect span_rects[SPAN_RECTS];
static int span_rect_count = 0;

// d > 0. Shapes of a few pixels have small fixed-point values: those divide
// in 32 bits, several times faster than in 64.
static int64_t floor_div(int64_t n, int64_t d) {
    int64_t q = n == (int32_t)n && d == (int32_t)d ? (int64_t)((int32_t)n / (int32_t)d) : n / d;
    return q - (int64_t)(q * d != n && n < 0);
}

static int64_t cross(int64_t ax, int64_t ay, int64_t bx, int64_t by, int64_t cx, int64_t cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

static bool top_left(int64_t ax, int64_t ay, int64_t bx, int64_t by, bool clockwise) {
    if (clockwise) return (ay == by && ax < bx) || by < ay;
    return (ay == by && bx < ax) || ay < by;
}

// Sets up a triangle as SDL's filler sees it; false for a flat one, which it skips.
static bool span_triangle(const SDL_FPoint* p0, const SDL_FPoint* p1, const SDL_FPoint* p2, int out_w,
                          int out_h, SpanTriangle* out) {
    int64_t x[3] = {2 * (int64_t)(int)p0->x, 2 * (int64_t)(int)p1->x, 2 * (int64_t)(int)p2->x};
    int64_t y[3] = {2 * (int64_t)(int)p0->y, 2 * (int64_t)(int)p1->y, 2 * (int64_t)(int)p2->y};
    int64_t area = cross(x[0], y[0], x[1], y[1], x[2], y[2]);
    if (area == 0) return false;
    bool clockwise = area > 0;
    static const int EDGE_ENDS[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    for (int e = 0; e < 3; ++e) {
        int a = EDGE_ENDS[e][0];
        int b = EDGE_ENDS[e][1];
        out->edges[e] = SpanEdge{
            x[a], y[a], x[b], y[b], clockwise ? 1 : -1, top_left(x[a], y[a], x[b], y[b], clockwise) ? 0 : -1};
    }
    int64_t min_x = x[0] < x[1] ? x[0] : x[1];
    int64_t max_x = x[0] > x[1] ? x[0] : x[1];
    int64_t min_y = y[0] < y[1] ? y[0] : y[1];
    int64_t max_y = y[0] > y[1] ? y[0] : y[1];
    min_x = x[2] < min_x ? x[2] : min_x;
    max_x = x[2] > max_x ? x[2] : max_x;
    min_y = y[2] < min_y ? y[2] : min_y;
    max_y = y[2] > max_y ? y[2] : max_y;
    out->left = (int)SDL_max(min_x / 2, (int64_t)0);
    out->top = (int)SDL_max(min_y / 2, (int64_t)0);
    out->right = (int)SDL_min(max_x / 2, (int64_t)out_w);
    out->bottom = (int)SDL_min(max_y / 2, (int64_t)out_h);
    return out->left < out->right && out->top < out->bottom;
}

// Walks the rows [from, to) of a triangle's box and hands each row's run
// [lo, hi) of pixels whose centres pass all three edge tests to `emit`. Along
// a row an edge function is c + d * x; each edge bound is a floor of c / |d|,
// kept as quotient and remainder and stepped from row to row without dividing.
template <typename Emit>
static void walk_runs(const SpanTriangle* t, int from, int to, Emit emit) {
    struct Bound {
        int64_t q, r, m;  // floor(c / m) and c mod m, m = |d| > 0
        int64_t step_q, step_r;
        int kind;  // 1: lower bound on x, -1: upper bound, 0: none
    };
    Bound bounds[3];
    for (int k = 0; k < 3; ++k) {
        const SpanEdge& e = t->edges[k];
        int64_t d = -(e.by - e.ay) * 2 * e.sign;
        int64_t py = 2 * (int64_t)from + 1;
        int64_t c = ((e.bx - e.ax) * (py - e.ay) - (e.by - e.ay) * (1 - e.ax)) * e.sign + e.bias;
        int64_t step = 2 * (e.bx - e.ax) * e.sign;  // change of c per row
        Bound* b = &bounds[k];
        if (d == 0) {
            // A level edge takes a whole row or none: c itself is stepped and tested.
            b->kind = 0;
            b->q = c;
            b->step_q = step;
            b->r = 0;
            b->m = 1;
            b->step_r = 0;
            continue;
        }
        b->kind = d > 0 ? 1 : -1;
        b->m = d > 0 ? d : -d;
        b->q = floor_div(c, b->m);
        b->r = c - b->q * b->m;
        b->step_q = floor_div(step, b->m);
        b->step_r = step - b->step_q * b->m;
    }
    for (int row = from; row < to; ++row) {
        int64_t first = t->left;
        int64_t last = t->right - 1;
        for (Bound& b : bounds) {
            if (b.kind > 0) {
                first = SDL_max(first, -b.q);
            } else if (b.kind < 0) {
                last = SDL_min(last, b.q);
            } else if (b.q < 0) {
                last = first - 1;
            }
            b.q += b.step_q;
            b.r += b.step_r;
            if (b.r >= b.m) {
                b.r -= b.m;
                ++b.q;
            }
        }
        if (last >= first) emit(row, (int)first, (int)(last + 1));
    }
}

static void add_run(SpanRow* r, int lo, int hi) {
    if (r->pieces < 0) return;
    for (int k = 0; k < r->pieces; ++k) {
        if (lo < r->hi[k] && r->lo[k] < hi) {
            r->pieces = -1;
            return;
        }
    }
    for (int k = 0; k < r->pieces; ++k) {
        if (hi == r->lo[k]) {
            r->lo[k] = lo;
        } else if (lo == r->hi[k]) {
            r->hi[k] = hi;
        } else {
            continue;
        }
        // The grown piece may now meet the other one.
        if (r->pieces == 2 && (r->hi[0] == r->lo[1] || r->hi[1] == r->lo[0])) {
            r->lo[0] = SDL_min(r->lo[0], r->lo[1]);
            r->hi[0] = SDL_max(r->hi[0], r->hi[1]);
            r->pieces = 1;
        }
        return;
    }
    if (r->pieces == 2) {
        r->pieces = -1;
        return;
    }
    r->lo[r->pieces] = lo;
    r->hi[r->pieces] = hi;
    ++r->pieces;
}

static void flush_span_rects() {
    if (span_rect_count > 0) {
        draw_ok(SDL_RenderFillRects(client.renderer, span_rects, span_rect_count), "SDL_RenderFillRects");
    }
    span_rect_count = 0;
}

static void add_span_rect(int left, int top, int right, int bottom) {
    if (span_rect_count == SPAN_RECTS) flush_span_rects();
    span_rects[span_rect_count++] =
        SDL_FRect{(float)left, (float)top, (float)(right - left), (float)(bottom - top)};
}

// The fan fast path. Shapes here are fans around vertex 0 over the ring of
// vertices 1..ring_count, closed (vertex 0 inside) or open (vertex 0 on the
// outline, at most two triangles). When every triangle that is not flat
// turns the same way, the triangles sweep round vertex 0 without overlapping
// and split the outline's area. The top-left rule gives each pixel centre on
// an inner edge to one triangle only (pixel centres never fall on vertices:
// those are even in fixed point, centres odd), so a pixel is covered exactly
// when it passes the outline's own edges. When the outline also goes down
// once and up once (true of every ellipse, even with its vertices cut to
// whole pixels), each row crosses one edge bounding it on the left and one
// on the right. Returns false when the fan is not like that; *empty when no
// triangle has an area.
static const int FAN_OUTLINE_MAX = 64;

// Vertices first..last as an outline without repeated neighbours (the
// closing repeat of the first vertex included); returns how many are left.
// Written without branches: on small shapes, which vertices repeat is
// anybody's guess.
static int outline_without_repeats(const int64_t* x, const int64_t* y, int first, int last, int64_t* ox,
                                   int64_t* oy) {
    ox[0] = x[first];
    oy[0] = y[first];
    int n = 1;
    for (int i = first + 1; i <= last; ++i) {
        ox[n] = x[i];
        oy[n] = y[i];
        // The last vertex kept always equals the one before this.
        n += (int)(x[i] != x[i - 1] || y[i] != y[i - 1]);
    }
    while (n > 1 && ox[n - 1] == ox[0] && oy[n - 1] == oy[0]) --n;
    return n;
}

// The outline of an open fan (at most two triangles, vertex 0 on the
// outline) without repeated neighbours, in doubled whole-pixel coordinates,
// and sigma, the way its triangles turn (0 when none has an area). False when
// they turn both ways.
static bool open_fan_outline(const int64_t* x, const int64_t* y, int ring_count, int64_t* ox, int64_t* oy,
                             int* count, int* sigma) {
    *sigma = 0;
    for (int a = 1; a < ring_count; ++a) {
        int b = a + 1;
        int64_t area = cross(x[0], y[0], x[a], y[a], x[b], y[b]);
        if (area == 0) {
            bool repeated = (x[0] == x[a] && y[0] == y[a]) || (x[0] == x[b] && y[0] == y[b]) ||
                            (x[a] == x[b] && y[a] == y[b]);
            if (!repeated) return false;
            continue;
        }
        int turn = area > 0 ? 1 : -1;
        if (*sigma == 0) *sigma = turn;
        if (turn != *sigma) return false;
    }
    *count = outline_without_repeats(x, y, 0, ring_count, ox, oy);
    return true;
}

// The same for a closed fan (vertex 0 inside): the outline is its ring.
// A triangle whose rim vertices repeat has no area and drops out with the
// repeat, so the turns are read off the outline's own edges, seen from the
// centre, without branches: which triangles are flat is as hard to guess.
// False also when a rim vertex lies on the centre, which breaks the sweep.
static bool closed_fan_outline(const int64_t* x, const int64_t* y, int ring_count, int64_t* ox, int64_t* oy,
                               int* count, int* sigma) {
    const int64_t cx = x[0];
    const int64_t cy = y[0];
    bool on_centre = false;
    for (int i = 1; i <= ring_count; ++i) on_centre |= x[i] == cx && y[i] == cy;
    int n = outline_without_repeats(x, y, 1, ring_count, ox, oy);
    bool clockwise = false;
    bool counter = false;
    bool broken = false;
    for (int i = 0; i < n; ++i) {
        int j = i + 1 < n ? i + 1 : 0;
        int64_t ax = ox[i] - cx, ay = oy[i] - cy, bx = ox[j] - cx, by = oy[j] - cy;
        int64_t area = ax * by - ay * bx;
        clockwise |= area > 0;
        counter |= area < 0;
        // Two rim vertices cut onto one ray from the centre (common on small
        // circles) make a flat triangle that adds no area and no turn: the
        // outline edge between them lies along the neighbours' shared inner
        // edge and runs the same way as theirs, so the top-left rule gives the
        // pixel centres on it to the same side in both tests. Flat on a line
        // through the centre, the two sides are not the same.
        bool touches_centre = (ax == 0 && ay == 0) || (bx == 0 && by == 0);
        broken |= area == 0 && ax * bx + ay * by <= 0 && !touches_centre;
    }
    *sigma = clockwise ? 1 : counter ? -1 : 0;
    *count = n;
    if (broken || (clockwise && counter)) return false;
    // Nothing to fill is fine even with a vertex on the centre.
    return !on_centre || *sigma == 0;
}

static bool simple_fan_rows(const SDL_Vertex* vertices, int ring_count, bool closed, int out_w, int out_h,
                            SpanRow* rows, int* first_row, int* end_row, bool* empty) {
    int64_t x[FAN_OUTLINE_MAX];
    int64_t y[FAN_OUTLINE_MAX];
    if (ring_count + 1 > FAN_OUTLINE_MAX || ring_count < 2 || (!closed && ring_count > 3)) {
        return false;
    }
    for (int i = 0; i <= ring_count; ++i) {
        x[i] = 2 * (int64_t)(int)vertices[i].position.x;
        y[i] = 2 * (int64_t)(int)vertices[i].position.y;
    }
    int64_t ox[FAN_OUTLINE_MAX];
    int64_t oy[FAN_OUTLINE_MAX];
    int n = 0;
    int sigma = 0;
    if (!(closed ? closed_fan_outline : open_fan_outline)(x, y, ring_count, ox, oy, &n, &sigma)) {
        return false;
    }
    *empty = sigma == 0;
    if (*empty) return true;
    if (n < 3) return false;
    int direction_changes = 0;
    int first_direction = 0;
    int last_direction = 0;
    for (int i = 0; i < n; ++i) {
        int j = i + 1 < n ? i + 1 : 0;
        int direction = (int)(oy[j] > oy[i]) - (int)(oy[j] < oy[i]);
        direction_changes += (int)(direction != 0 && last_direction != 0 && direction != last_direction);
        first_direction = first_direction != 0 ? first_direction : direction;
        last_direction = direction != 0 ? direction : last_direction;
    }
    if (last_direction != first_direction) ++direction_changes;
    if (direction_changes != 2) return false;

    int64_t top = oy[0];
    int64_t bottom = oy[0];
    for (int i = 1; i < n; ++i) {
        top = SDL_min(top, oy[i]);
        bottom = SDL_max(bottom, oy[i]);
    }
    *first_row = (int)SDL_max(top / 2, (int64_t)0);
    *end_row = (int)SDL_min(bottom / 2, (int64_t)out_h);
    for (int row = *first_row; row < *end_row; ++row) {
        rows[row] = SpanRow{{0, 0}, {out_w, 0}, 1};
    }
    for (int i = 0; i < n; ++i) {
        int j = i + 1 < n ? i + 1 : 0;
        if (oy[i] == oy[j]) continue;
        int64_t ax = ox[i], ay = oy[i], bx = ox[j], by = oy[j];
        int from = (int)SDL_max(SDL_min(ay, by) / 2, (int64_t)*first_row);
        int to = (int)SDL_min(SDL_max(ay, by) / 2, (int64_t)*end_row);
        if (from >= to) continue;
        int64_t bias = top_left(ax, ay, bx, by, sigma > 0) ? 0 : -1;
        int64_t d = -(by - ay) * 2 * sigma;
        int64_t m = d > 0 ? d : -d;
        int64_t c = ((bx - ax) * (2 * (int64_t)from + 1 - ay) - (by - ay) * (1 - ax)) * sigma + bias;
        int64_t step = 2 * (bx - ax) * sigma;
        int64_t q = floor_div(c, m);
        auto bound_row = [d, out_w](SpanRow* span, int64_t bound) {
            if (d > 0) {
                // Pixels x >= -bound pass.
                span->lo[0] = (int)SDL_max((int64_t)span->lo[0], SDL_min(-bound, (int64_t)out_w));
            } else {
                // Pixels x <= bound pass.
                span->hi[0] = (int)SDL_min((int64_t)span->hi[0], SDL_max(bound + 1, (int64_t)0));
            }
        };
        if (to - from == 1) {
            // Most edges of a small shape cross one row: no stepping to set up.
            bound_row(&rows[from], q);
            continue;
        }
        int64_t r = c - q * m;
        int64_t step_q = floor_div(step, m);
        int64_t step_r = step - step_q * m;
        for (int row = from; row < to; ++row) {
            bound_row(&rows[row], q);
            q += step_q;
            r += step_r;
            if (r >= m) {
                r -= m;
                ++q;
            }
        }
    }
    for (int row = *first_row; row < *end_row; ++row) {
        if (rows[row].hi[0] <= rows[row].lo[0]) rows[row].pieces = 0;
    }
    return true;
}

// Takes the pixels of the opaque ellipse fan `cover` out of the rows
// [first_row, end_row) of span_rows. Rows whose runs are irregular, and every
// row when the cover's own runs are not simple, keep all their pixels: the
// cover paints over them anyway.
// One cover often lies over several shapes in a row (the cheese rim over the
// clouds and the shadow): its rows are kept for the next shape under it.
struct CoverMemo {
    SDL_FPoint ring[FAN_OUTLINE_MAX];
    int ring_count;  // 0 when nothing is kept
    int out_w, out_h;
    bool usable;  // simple rows that cover something
    int first, end;
};
static CoverMemo cover_memo = {};

static bool same_cover(const SDL_Vertex* cover, int cover_ring_count, int out_w, int out_h) {
    if (cover_memo.ring_count != cover_ring_count || cover_memo.out_w != out_w || cover_memo.out_h != out_h) {
        return false;
    }
    for (int i = 0; i <= cover_ring_count; ++i) {
        if (cover[i].position.x != cover_memo.ring[i].x || cover[i].position.y != cover_memo.ring[i].y) {
            return false;
        }
    }
    return true;
}

static void leave_out_cover(const SDL_Vertex* cover, int cover_ring_count, int out_w, int out_h,
                            int first_row, int end_row) {
    if (cover_ring_count + 1 > FAN_OUTLINE_MAX) return;
    if (!same_cover(cover, cover_ring_count, out_w, out_h)) {
        bool empty = false;
        cover_memo.usable = simple_fan_rows(cover, cover_ring_count, true, out_w, out_h, cover_rows,
                                            &cover_memo.first, &cover_memo.end, &empty) &&
                            !empty;
        for (int i = 0; i <= cover_ring_count; ++i) cover_memo.ring[i] = cover[i].position;
        cover_memo.ring_count = cover_ring_count;
        cover_memo.out_w = out_w;
        cover_memo.out_h = out_h;
    }
    if (!cover_memo.usable) return;
    int cover_first = cover_memo.first;
    int cover_end = cover_memo.end;
    int from = SDL_max(first_row, cover_first);
    int to = SDL_min(end_row, cover_end);
    for (int row = from; row < to; ++row) {
        SpanRow* r = &span_rows[row];
        const SpanRow* c = &cover_rows[row];
        if (r->pieces != 1 || c->pieces != 1) continue;
        int lo = r->lo[0];
        int hi = r->hi[0];
        SpanRow kept = {{0, 0}, {0, 0}, 0};
        if (SDL_min(hi, c->lo[0]) > lo) {
            kept.lo[kept.pieces] = lo;
            kept.hi[kept.pieces] = SDL_min(hi, c->lo[0]);
            ++kept.pieces;
        }
        if (hi > SDL_max(lo, c->hi[0])) {
            kept.lo[kept.pieces] = SDL_max(lo, c->hi[0]);
            kept.hi[kept.pieces] = hi;
            ++kept.pieces;
        }
        *r = kept;
    }
}

// ---- Shape batches -------------------------------------------------------------------
//
// Between span_batch_begin and span_batch_end nothing but the shape paths
// touches the renderer, so the draw colour and blend mode they set stay set:
// each is changed only when a shape needs another, and the caller's are put
// back once at the end. A small disc's own rows cost little next to the
// several SDL calls each shape otherwise makes.
struct SpanBatch {
    bool active;
    SDL_FColor caller_colour;
    SDL_BlendMode caller_mode;
    SDL_FColor colour;   // the renderer's draw colour now
    SDL_BlendMode mode;  // the renderer's blend mode now
};
static SpanBatch span_batch = {};

static bool same_colour(SDL_FColor a, SDL_FColor b) {
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

// Sets the renderer's colour and blend mode to what begin_opaque would give
// `colour` under the caller's blend mode, flushing the waiting rects first.
static void batch_state_for(SDL_FColor colour) {
    SDL_BlendMode mode = colour.a >= 1.0f && span_batch.caller_mode == SDL_BLENDMODE_BLEND
                             ? SDL_BLENDMODE_NONE
                             : span_batch.caller_mode;
    bool recolour = !same_colour(colour, span_batch.colour);
    if (!recolour && mode == span_batch.mode) return;
    flush_span_rects();
    if (recolour &&
        draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, colour.r, colour.g, colour.b, colour.a),
                "SDL_SetRenderDrawColorFloat")) {
        span_batch.colour = colour;
    }
    if (mode != span_batch.mode &&
        draw_ok(SDL_SetRenderDrawBlendMode(client.renderer, mode), "SDL_SetRenderDrawBlendMode")) {
        span_batch.mode = mode;
    }
}

void span_batch_begin() {
    span_batch_end();
    SDL_FColor colour = {0.0f, 0.0f, 0.0f, 0.0f};
    SDL_BlendMode mode = SDL_BLENDMODE_NONE;
    // Without the caller's state to put back, each shape keeps its own calls.
    if (!draw_ok(SDL_GetRenderDrawColorFloat(client.renderer, &colour.r, &colour.g, &colour.b, &colour.a),
                 "SDL_GetRenderDrawColorFloat") ||
        !draw_ok(SDL_GetRenderDrawBlendMode(client.renderer, &mode), "SDL_GetRenderDrawBlendMode")) {
        return;
    }
    span_batch = SpanBatch{true, colour, mode, colour, mode};
}

void span_batch_restore() {
    if (!span_batch.active) return;
    flush_span_rects();
    SDL_FColor c = span_batch.caller_colour;
    if (!same_colour(c, span_batch.colour) &&
        draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, c.r, c.g, c.b, c.a),
                "SDL_SetRenderDrawColorFloat")) {
        span_batch.colour = c;
    }
    if (span_batch.mode != span_batch.caller_mode &&
        draw_ok(SDL_SetRenderDrawBlendMode(client.renderer, span_batch.caller_mode),
                "SDL_SetRenderDrawBlendMode")) {
        span_batch.mode = span_batch.caller_mode;
    }
}

void span_batch_end() {
    span_batch_restore();
    span_batch.active = false;
}

// Fills the triangles as runs; false when this renderer or state needs the
// triangle path (another renderer, a render scale).
bool fill_as_spans(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count,
                   int ring_count, bool closed, SDL_FColor colour, const OutputState* output,
                   const SDL_Vertex* cover, int cover_ring_count) {
    (void)vertex_count;
    if (!draw_software_spans || !output->software || output->scale_x != 1.0f || output->scale_y != 1.0f ||
        output->h > SPAN_ROWS_MAX) {
        return false;
    }
    int out_w = output->w;
    int out_h = output->h;

    int first_row = 0;
    int end_row = 0;
    bool empty = false;
    if (!simple_fan_rows(vertices, ring_count, closed, out_w, out_h, span_rows, &first_row, &end_row,
                         &empty)) {
        // Rows any triangle can reach, from the vertices as the filler cuts them.
        first_row = out_h;
        end_row = 0;
        for (int i = 0; i < index_count; ++i) {
            int y = (int)vertices[indices[i]].position.y;
            first_row = SDL_min(first_row, y);
            end_row = SDL_max(end_row, y);
        }
        first_row = SDL_max(first_row, 0);
        end_row = SDL_min(end_row, out_h);
        for (int row = first_row; row < end_row; ++row) span_rows[row].pieces = 0;

        // Pass 1: every triangle's run in every row, joined into pieces.
        for (int i = 0; i + 2 < index_count; i += 3) {
            SpanTriangle t;
            if (!span_triangle(&vertices[indices[i]].position, &vertices[indices[i + 1]].position,
                               &vertices[indices[i + 2]].position, out_w, out_h, &t)) {
                continue;
            }
            walk_runs(&t, t.top, t.bottom, [](int row, int lo, int hi) { add_run(&span_rows[row], lo, hi); });
        }
    } else if (empty) {
        return true;
    }
    if (first_row >= end_row) return true;
    if (cover != nullptr) {
        leave_out_cover(cover, cover_ring_count, out_w, out_h, first_row, end_row);
    }

    bool batched = span_batch.active;
    SDL_FColor before = {0.0f, 0.0f, 0.0f, 0.0f};
    bool read = false;
    bool recolour = false;
    bool switched = false;
    if (batched) {
        batch_state_for(colour);
    } else {
        // The caller's draw colour is put back afterwards; when it already is the
        // shape's colour neither change is needed.
        read =
            draw_ok(SDL_GetRenderDrawColorFloat(client.renderer, &before.r, &before.g, &before.b, &before.a),
                    "SDL_GetRenderDrawColorFloat");
        recolour = !read || before.r != colour.r || before.g != colour.g || before.b != colour.b ||
                   before.a != colour.a;
        if (recolour) {
            draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, colour.r, colour.g, colour.b, colour.a),
                    "SDL_SetRenderDrawColorFloat");
        }
        switched = begin_opaque(colour.a);
    }

    // Pass 2: equal single pieces of neighbouring rows become one rect. Where
    // runs overlap (rounded vertices can fold a thin triangle over its
    // neighbour) each run is filled on its own, as the filler would; overlaps
    // of one colour blend the same in any order.
    int open_lo = 0;
    int open_hi = 0;
    int open_top = 0;
    bool open = false;
    for (int row = first_row; row < end_row; ++row) {
        const SpanRow* r = &span_rows[row];
        bool single = r->pieces == 1;
        if (open && !(single && r->lo[0] == open_lo && r->hi[0] == open_hi)) {
            add_span_rect(open_lo, open_top, open_hi, row);
            open = false;
        }
        if (single) {
            if (!open) {
                open = true;
                open_lo = r->lo[0];
                open_hi = r->hi[0];
                open_top = row;
            }
            continue;
        }
        if (r->pieces == 2) {
            add_span_rect(r->lo[0], row, r->hi[0], row + 1);
            add_span_rect(r->lo[1], row, r->hi[1], row + 1);
            continue;
        }
        if (r->pieces == 0) continue;
        for (int i = 0; i + 2 < index_count; i += 3) {
            SpanTriangle t;
            if (!span_triangle(&vertices[indices[i]].position, &vertices[indices[i + 1]].position,
                               &vertices[indices[i + 2]].position, out_w, out_h, &t) ||
                row < t.top || row >= t.bottom) {
                continue;
            }
            walk_runs(&t, row, row + 1, [](int y, int lo, int hi) { add_span_rect(lo, y, hi, y + 1); });
        }
    }
    if (open) add_span_rect(open_lo, open_top, open_hi, end_row);
    // In a batch the rects wait for the next change of colour or blend mode:
    // SDL fills the rects of one call in order, so the pixels are the same.
    if (batched) return true;
    flush_span_rects();

    end_opaque(switched);
    if (recolour && read) {
        draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, before.r, before.g, before.b, before.a),
                "SDL_SetRenderDrawColorFloat");
    }
    return true;
}

// ---- Debug-font text as runs ---------------------------------------------------------
//
// SDL draws each glyph of its 8 x 8 debug font as a texture copy scaled to
// the render scale, through a generic per-pixel blitter that also walks the
// glyph's blank pixels. The same pixels come cheaper as rects of the inked
// font pixels only. Each glyph lands on the destination box SDL computes (the
// glyph's corner and size scaled, then cut to whole pixels) and every
// destination pixel shows the font pixel SDL's nearest-neighbour scaler picks
// for it: in 16.16 fixed point, step = (8 << 16) / size, and destination pixel
// j samples font pixel (step / 2 + j * step) >> 16. Pixels beyond the output
// are left out, as SDL's clipping does. The font's bitmaps are read back once
// from SDL itself.

static const int GLYPH_FIRST = 33;  // '!'; codes 1..32 are blank in the debug font
static const int GLYPH_LAST = 126;  // '~'; codes from 127 on take SDL's own path
static const int GLYPH_COUNT = GLYPH_LAST - GLYPH_FIRST + 1;
static const int FONT_SIZE = 8;
static const int GLYPH_SIZE_MAX = 4096;  // px; SDL's scaler refuses sizes from 65536

// Bit c of glyph_rows[g][r] is set when font pixel (c, r) of glyph g is inked.
static uint8_t glyph_rows[GLYPH_COUNT][FONT_SIZE];
static int glyphs_state = 0;  // 0 not read yet, 1 read, -1 unreadable

static bool read_glyphs_from(SDL_Surface* surface, SDL_Renderer* renderer) {
    char line[GLYPH_COUNT + 1];
    for (int g = 0; g < GLYPH_COUNT; ++g) line[g] = (char)(GLYPH_FIRST + g);
    line[GLYPH_COUNT] = '\0';
    if (!SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255) || !SDL_RenderClear(renderer) ||
        !SDL_SetRenderDrawColor(renderer, 255, 255, 255, 255) ||
        !SDL_RenderDebugText(renderer, 0.0f, 0.0f, line) || !SDL_FlushRenderer(renderer)) {
        return false;
    }
    for (int g = 0; g < GLYPH_COUNT; ++g) {
        for (int r = 0; r < FONT_SIZE; ++r) {
            uint8_t bits = 0;
            for (int c = 0; c < FONT_SIZE; ++c) {
                Uint8 red = 0, green = 0, blue = 0, alpha = 0;
                if (!SDL_ReadSurfacePixel(surface, g * FONT_SIZE + c, r, &red, &green, &blue, &alpha)) {
                    return false;
                }
                if (red != 0) bits |= (uint8_t)(1u << c);
            }
            glyph_rows[g][r] = bits;
        }
    }
    return true;
}

static bool glyphs_ready() {
    if (glyphs_state == 0) {
        SDL_Surface* surface = SDL_CreateSurface(GLYPH_COUNT * FONT_SIZE, FONT_SIZE, SDL_PIXELFORMAT_RGBA32);
        SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
        bool ok = renderer != nullptr && read_glyphs_from(surface, renderer);
        draw_ok(ok, "reading the debug font");
        if (renderer != nullptr) SDL_DestroyRenderer(renderer);
        if (surface != nullptr) SDL_DestroySurface(surface);
        glyphs_state = ok ? 1 : -1;
    }
    return glyphs_state == 1;
}

// starts[c], c = 0..8: the first of `size` destination pixels that shows font
// pixel c or a later one (size when none does).
static void font_pixel_starts(int size, int starts[FONT_SIZE + 1]) {
    uint64_t step = ((uint64_t)FONT_SIZE << 16) / (uint64_t)size;
    int c = 0;
    for (int j = 0; j < size && c <= FONT_SIZE; ++j) {
        int shown = (int)((step / 2 + (uint64_t)j * step) >> 16);
        while (c <= shown && c <= FONT_SIZE) starts[c++] = j;
    }
    while (c <= FONT_SIZE) starts[c++] = size;
}

bool text_runs_allowed(const OutputState* output) {
    if (!draw_software_spans || !output->software || output->scale_x != 1.0f || output->scale_y != 1.0f) {
        return false;
    }
    // SDL clips scaled copies to the clip rect and viewport in its own way, and
    // a logical presentation scales them once more.
    SDL_RendererLogicalPresentation presentation = SDL_LOGICAL_PRESENTATION_DISABLED;
    return !SDL_RenderClipEnabled(client.renderer) && !SDL_RenderViewportSet(client.renderer) &&
           SDL_GetRenderLogicalPresentation(client.renderer, nullptr, nullptr, &presentation) &&
           presentation == SDL_LOGICAL_PRESENTATION_DISABLED;
}

bool fill_text_as_runs(const char* text, float x, float y, float scale, SDL_FColor colour,
                       const OutputState* output) {
    for (const char* p = text; *p != '\0'; ++p) {
        if ((unsigned char)*p > GLYPH_LAST) return false;
    }
    // Glyphs from 1 to GLYPH_SIZE_MAX pixels; the range is checked on the float
    // so that no conversion overflows.
    if (!(scale * (float)FONT_SIZE >= 1.0f && scale * (float)FONT_SIZE < (float)GLYPH_SIZE_MAX)) {
        return false;
    }
    int size = (int)((float)FONT_SIZE * scale);
    float top_f = y * scale;
    if (!(fabsf(top_f) < SPAN_COORD_LIMIT) || !(fabsf(x * scale) < SPAN_COORD_LIMIT)) return false;
    if (!glyphs_ready()) return false;

    int starts[FONT_SIZE + 1];
    font_pixel_starts(size, starts);
    draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, colour.r, colour.g, colour.b, colour.a),
            "SDL_SetRenderDrawColorFloat");
    bool switched = begin_opaque(colour.a);
    int top = (int)top_f;
    int out_w = output->w;
    int out_h = output->h;
    if (top < out_h && top + size > 0) {
        float pen = x;
        for (const char* p = text; *p != '\0'; ++p, pen += (float)FONT_SIZE) {
            int code = (unsigned char)*p;
            if (code < GLYPH_FIRST) continue;
            int left = (int)(pen * scale);
            if (left >= out_w || left + size <= 0) continue;
            const uint8_t* rows = glyph_rows[code - GLYPH_FIRST];
            for (int r = 0; r < FONT_SIZE;) {
                uint8_t bits = rows[r];
                int r_end = r + 1;
                while (r_end < FONT_SIZE && rows[r_end] == bits) ++r_end;
                int y0 = SDL_max(top + starts[r], 0);
                int y1 = SDL_min(top + starts[r_end], out_h);
                for (int c = 0; bits != 0 && c < FONT_SIZE && y0 < y1;) {
                    if ((bits & (1u << c)) == 0) {
                        ++c;
                        continue;
                    }
                    int c_end = c + 1;
                    while (c_end < FONT_SIZE && (bits & (1u << c_end)) != 0) ++c_end;
                    int x0 = SDL_max(left + starts[c], 0);
                    int x1 = SDL_min(left + starts[c_end], out_w);
                    if (x0 < x1) add_span_rect(x0, y0, x1, y1);
                    c = c_end;
                }
                r = r_end;
            }
        }
    }
    flush_span_rects();
    end_opaque(switched);
    return true;
}
