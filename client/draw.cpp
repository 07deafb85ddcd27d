// Drawing primitives and text: the view transform from world metres to output
// pixels, filled shapes made of triangles, and the 8 x 8 debug font scaled to
// any size with a drop shadow.
#include <math.h>
#include <string.h>

#include "client/client.h"
#include "client/render_calls.h"
#include "client/spans.h"

ViewTransform view = {1.0f, 0.0f, 0.0f};
bool draw_software_spans = true;

static const int RIM_VERTICES = 48;
static const int ELLIPSE_VERTICES = RIM_VERTICES + 1;
static const int ELLIPSE_INDICES = RIM_VERTICES * 3;
static const int TEXT_LINE_SIZE = 256;  // 255 bytes and a NUL
static const SDL_FColor PANEL_COLOUR = {0.04f, 0.03f, 0.08f, 0.85f};

// ---- Fills that stay in the cache ---------------------------------------------

// SDL's SSE rect fill (and its SSE copy) write with streaming stores, which
// send the frame past the caches. On the software renderer every opaque layer
// is such a fill, and the translucent layers right after it (clouds on the
// sky, particles and shadows on the cheese) then read each pixel back from
// memory: that more than doubled the cost of a busy frame. Without SSE, SDL
// fills with plain stores; its other vector paths check their own features.
// CPU features are read once, on first use, so this comes before SDL_Init.
void draw_keep_fills_cached() {
    if (SDL_GetHint(SDL_HINT_CPU_FEATURE_MASK) != nullptr) return;
    if (!SDL_SetHint(SDL_HINT_CPU_FEATURE_MASK, "all,-sse")) {
        SDL_Log("SDL_SetHint: %s", SDL_GetError());
    }
}

// ---- View transform ---------------------------------------------------------------

SDL_FPoint world_to_screen(float x, float y) {
    return SDL_FPoint{(x - client.camera.x) * view.zoom + view.centre_x,
                      (y - client.camera.y) * view.zoom + view.centre_y};
}

SDL_FPoint screen_to_world(float x, float y) {
    return SDL_FPoint{(x - view.centre_x) / view.zoom + client.camera.x,
                      (y - view.centre_y) / view.zoom + client.camera.y};
}

// ---- Shapes -------------------------------------------------------------------------

// The unit circle at the 48 rim parameters, the same for every ellipse.
struct RimTable {
    float cos_t[RIM_VERTICES];
    float sin_t[RIM_VERTICES];
    int indices[ELLIPSE_INDICES];
};

static RimTable make_rim_table() {
    RimTable table = {};
    table.cos_t[0] = 1.0f;
    table.sin_t[0] = 0.0f;
    for (int k = 1; k < RIM_VERTICES; ++k) {
        float t = (float)k * TWO_PI / (float)RIM_VERTICES;
        sincosf(t, &table.sin_t[k], &table.cos_t[k]);
    }
    for (int k = 0; k < RIM_VERTICES; ++k) {
        table.indices[3 * k] = 0;
        table.indices[3 * k + 1] = k + 1;
        table.indices[3 * k + 2] = (k + 1) % RIM_VERTICES + 1;
    }
    return table;
}

static const RimTable RIM = make_rim_table();

// SDL's triangle path, opaque shapes without blending (begin_opaque).
static void render_triangles(const SDL_Vertex* vertices, int vertex_count, const int* indices,
                             int index_count, float alpha) {
    bool switched = begin_opaque(alpha);
    draw_ok(SDL_RenderGeometry(client.renderer, nullptr, vertices, vertex_count, indices, index_count),
            "SDL_RenderGeometry");
    end_opaque(switched);
}

static bool query_output(OutputState* output) {
    output->software = false;
    if (!draw_ok(SDL_GetCurrentRenderOutputSize(client.renderer, &output->w, &output->h),
                 "SDL_GetCurrentRenderOutputSize") ||
        !draw_ok(SDL_GetRenderScale(client.renderer, &output->scale_x, &output->scale_y),
                 "SDL_GetRenderScale")) {
        return false;
    }
    output->software = renderer_is_software();
    return true;
}

// A vertex that is not a finite number makes no sensible shape, and SDL's
// software filler would turn it, or one beyond the pixel range it can hold,
// into an overflowing integer; such shapes are left out (VERTICES_UNUSABLE). No shape
// of the game comes near that range: the drawn values are held far inside it.
// A shape whose every vertex lies beyond one side of the output covers no
// pixel (VERTICES_OUTSIDE). Both come from one pass over the vertices.
enum VertexCheck { VERTICES_DRAWABLE, VERTICES_UNUSABLE, VERTICES_OUTSIDE };

static VertexCheck check_vertices(const SDL_Vertex* vertices, int vertex_count, const OutputState* output,
                                  bool queried) {
    float sx = output->scale_x > 1.0f ? output->scale_x : 1.0f;
    float sy = output->scale_y > 1.0f ? output->scale_y : 1.0f;
    float min_x = vertices[0].position.x;
    float max_x = min_x;
    float min_y = vertices[0].position.y;
    float max_y = min_y;
    // A NaN or an infinity anywhere makes the sum a NaN or an infinity; the
    // box of the rest bounds every vertex, so testing its corners tests them all.
    float sum = 0.0f;
    for (int i = 0; i < vertex_count; ++i) {
        const SDL_FPoint& p = vertices[i].position;
        sum += p.x + p.y;
        min_x = p.x < min_x ? p.x : min_x;
        max_x = p.x > max_x ? p.x : max_x;
        min_y = p.y < min_y ? p.y : min_y;
        max_y = p.y > max_y ? p.y : max_y;
    }
    // Also true for NaN.
    bool within = fabsf(sum) < INFINITY && fabsf(min_x * sx) < SPAN_COORD_LIMIT &&
                  fabsf(max_x * sx) < SPAN_COORD_LIMIT && fabsf(min_y * sy) < SPAN_COORD_LIMIT &&
                  fabsf(max_y * sy) < SPAN_COORD_LIMIT;
    if (!within) return VERTICES_UNUSABLE;
    if (!queried || !(output->scale_x > 0.0f && output->scale_y > 0.0f)) return VERTICES_DRAWABLE;
    bool outside = max_x * output->scale_x < 0.0f || max_y * output->scale_y < 0.0f ||
                   min_x * output->scale_x > (float)output->w || min_y * output->scale_y > (float)output->h;
    return outside ? VERTICES_OUTSIDE : VERTICES_DRAWABLE;
}

// Within a shape batch the output cannot change: it is asked once.
struct BatchOutput {
    bool active;
    bool queried;
    OutputState output;
};
static BatchOutput batch_output = {false, false, {0, 0, 1.0f, 1.0f, false}};

void begin_shape_batch() {
    end_shape_batch();
    batch_output.output = OutputState{0, 0, 1.0f, 1.0f, false};
    batch_output.queried = query_output(&batch_output.output);
    batch_output.active = true;
    span_batch_begin();
}

void end_shape_batch() {
    span_batch_end();
    batch_output.active = false;
}

// Vertices and indices make a fan around vertex 0 over the ring 1..ring_count,
// closed or open (see client/spans.h). `cover`, if not null, is an ellipse
// fan drawn opaque right after this shape.
static void render_geometry(const SDL_Vertex* vertices, int vertex_count, const int* indices, int index_count,
                            int ring_count, bool closed, SDL_FColor colour, const SDL_Vertex* cover) {
    OutputState output = {0, 0, 1.0f, 1.0f, false};
    bool queried = false;
    if (batch_output.active) {
        output = batch_output.output;
        queried = batch_output.queried;
    } else {
        queried = query_output(&output);
    }
    if (check_vertices(vertices, vertex_count, &output, queried) != VERTICES_DRAWABLE) return;
    if (queried) {
        // check_vertices has held every vertex within SPAN_COORD_LIMIT.
        if (fill_as_spans(vertices, vertex_count, indices, index_count, ring_count, closed, colour, &output,
                          cover, RIM_VERTICES)) {
            return;
        }
    }
    // The triangles go after the rects a batch keeps waiting, under the
    // caller's own blend mode, which begin_opaque reads.
    span_batch_restore();
    render_triangles(vertices, vertex_count, indices, index_count, colour.a);
}

static void ellipse_vertices(float cx, float cy, float rx, float ry, float angle, SDL_FColor colour,
                             SDL_Vertex vertices[ELLIPSE_VERTICES]) {
    SDL_FPoint c = world_to_screen(cx, cy);
    float sin_a = 0.0f;
    float cos_a = 1.0f;
    sincosf(angle, &sin_a, &cos_a);
    vertices[0] = SDL_Vertex{c, colour, SDL_FPoint{0.0f, 0.0f}};
    for (int k = 0; k < RIM_VERTICES; ++k) {
        float ox = rx * RIM.cos_t[k];
        float oy = ry * RIM.sin_t[k];
        float px = ox * cos_a - oy * sin_a;
        float py = ox * sin_a + oy * cos_a;
        vertices[k + 1] = SDL_Vertex{SDL_FPoint{c.x + px * view.zoom, c.y + py * view.zoom}, colour,
                                     SDL_FPoint{0.0f, 0.0f}};
    }
}

void draw_rotated_ellipse(float cx, float cy, float rx, float ry, float angle, SDL_FColor colour) {
    SDL_Vertex vertices[ELLIPSE_VERTICES];
    ellipse_vertices(cx, cy, rx, ry, angle, colour, vertices);
    render_geometry(vertices, ELLIPSE_VERTICES, RIM.indices, ELLIPSE_INDICES, RIM_VERTICES, true, colour,
                    nullptr);
}

void draw_ellipse(float cx, float cy, float rx, float ry, SDL_FColor colour) {
    draw_rotated_ellipse(cx, cy, rx, ry, 0.0f, colour);
}

void draw_ellipse_under(float cx, float cy, float rx, float ry, SDL_FColor colour, EllipseCover cover) {
    SDL_Vertex vertices[ELLIPSE_VERTICES];
    SDL_Vertex covering[ELLIPSE_VERTICES];
    ellipse_vertices(cx, cy, rx, ry, 0.0f, colour, vertices);
    ellipse_vertices(cover.cx, cover.cy, cover.rx, cover.ry, 0.0f, colour, covering);
    render_geometry(vertices, ELLIPSE_VERTICES, RIM.indices, ELLIPSE_INDICES, RIM_VERTICES, true, colour,
                    covering);
}

void draw_thick_line(float x0, float y0, float x1, float y1, float width, SDL_FColor colour) {
    static const int LINE_INDICES[6] = {0, 1, 2, 0, 2, 3};
    SDL_FPoint p0 = world_to_screen(x0, y0);
    SDL_FPoint p1 = world_to_screen(x1, y1);
    float dx = p1.x - p0.x;
    float dy = p1.y - p0.y;
    float length = sqrtf(dx * dx + dy * dy);
    // Also false for a length that is not a number.
    if (!(length >= 0.5f)) return;
    float half = width * view.zoom * 0.5f;
    float hx = -dy / length * half;
    float hy = dx / length * half;
    const SDL_FPoint none = {0.0f, 0.0f};
    SDL_Vertex vertices[4] = {
        {SDL_FPoint{p0.x + hx, p0.y + hy}, colour, none},
        {SDL_FPoint{p0.x - hx, p0.y - hy}, colour, none},
        {SDL_FPoint{p1.x - hx, p1.y - hy}, colour, none},
        {SDL_FPoint{p1.x + hx, p1.y + hy}, colour, none},
    };
    render_geometry(vertices, 4, LINE_INDICES, 6, 3, false, colour, nullptr);
}

// ---- Text ----------------------------------------------------------------------------

static void set_draw_colour(float r, float g, float b, float a) {
    draw_ok(SDL_SetRenderDrawColorFloat(client.renderer, r, g, b, a), "SDL_SetRenderDrawColorFloat");
}

void draw_text(const char* text, float left, float top, float size, SDL_FColor colour) {
    // Text sets the renderer's state itself: a batch left open ends here, its
    // waiting rects filled first.
    end_shape_batch();
    float scale = size * 0.125f;
    // The shadow sits one font pixel right of and below the text.
    SDL_FColor shadow = {0.0f, 0.0f, 0.0f, 0.6f * colour.a};
    OutputState output = {0, 0, 1.0f, 1.0f, false};
    if (query_output(&output) && text_runs_allowed(&output) &&
        fill_text_as_runs(text, left / scale + 1.0f, top / scale + 1.0f, scale, shadow, &output)) {
        fill_text_as_runs(text, left / scale, top / scale, scale, colour, &output);
        return;
    }
    if (draw_ok(SDL_SetRenderScale(client.renderer, scale, scale), "SDL_SetRenderScale")) {
        set_draw_colour(shadow.r, shadow.g, shadow.b, shadow.a);
        draw_ok(SDL_RenderDebugText(client.renderer, left / scale + 1.0f, top / scale + 1.0f, text),
                "SDL_RenderDebugText");
        set_draw_colour(colour.r, colour.g, colour.b, colour.a);
        draw_ok(SDL_RenderDebugText(client.renderer, left / scale, top / scale, text), "SDL_RenderDebugText");
    } else {
        set_draw_colour(colour.r, colour.g, colour.b, colour.a);
    }
    draw_ok(SDL_SetRenderScale(client.renderer, 1.0f, 1.0f), "SDL_SetRenderScale");
}

void draw_text_centered(const char* text, float centre_x, float top, float size, SDL_FColor colour) {
    float width = (float)SDL_strlen(text) * size;
    draw_text(text, centre_x - width * 0.5f, top, size, colour);
}

void draw_text_lines(const char* text, float left, float top, float size, SDL_FColor colour) {
    char line[TEXT_LINE_SIZE];
    float line_top = top;
    const char* rest = text;
    while (*rest != '\0') {
        size_t length = strcspn(rest, "\n");
        // Copies at most 255 bytes of the line; strlcpy stops at the NUL or the
        // buffer's end, so the newline itself must be cut off by hand.
        size_t kept = length < (size_t)(TEXT_LINE_SIZE - 1) ? length : (size_t)(TEXT_LINE_SIZE - 1);
        SDL_strlcpy(line, rest, kept + 1);
        draw_text(line, left, line_top, size, colour);
        rest += length;
        if (*rest == '\n') ++rest;
        line_top += LINE_SPACING * size;
    }
}

void measure_lines(const char* text, int* lines, int* longest) {
    int count = 1;
    int widest = 0;
    int run = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\n') {
            ++count;
            run = 0;
        } else {
            ++run;
            if (run > widest) widest = run;
        }
    }
    *lines = count;
    *longest = widest;
}

void draw_message_panel(const char* text, float centre_x, float centre_y, float size, SDL_FColor colour) {
    int output_w = 0;
    int output_h = 0;
    if (!draw_ok(SDL_GetRenderOutputSize(client.renderer, &output_w, &output_h), "SDL_GetRenderOutputSize")) {
        return;
    }
    int lines = 0;
    int longest = 0;
    measure_lines(text, &lines, &longest);
    float fitted = size;
    if (longest > 0) {
        float room = (float)output_w - 80.0f;
        // An output too narrow for the margins leaves no size at which any text
        // could be read: draw nothing rather than a panel with invisible text.
        if (room <= 0.0f) return;
        fitted = fminf(size, room / (float)longest);
    }
    float panel_w = (float)longest * fitted + 40.0f;
    float panel_h = (float)lines * fitted * LINE_SPACING + 34.0f;
    SDL_FRect panel = {centre_x - panel_w * 0.5f, centre_y - panel_h * 0.5f, panel_w, panel_h};
    end_shape_batch();
    set_draw_colour(PANEL_COLOUR.r, PANEL_COLOUR.g, PANEL_COLOUR.b, PANEL_COLOUR.a);
    draw_ok(SDL_RenderFillRect(client.renderer, &panel), "SDL_RenderFillRect");
    draw_text_lines(text, panel.x + 20.0f, panel.y + 20.0f, fitted, colour);
}
