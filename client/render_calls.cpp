// Renderer calls that both the drawing primitives and the run filler make:
// the once-per-call failure report, the opaque blend set-up, and whether the
// renderer is SDL's software one.
#include "client/client.h"
#include "client/render_calls.h"

// ---- Failure reports ------------------------------------------------------------

// A drawing call that fails usually fails every frame; each call name is
// reported once.
static const int REPORTED_CALLS_MAX = 32;
static const char* reported_calls[REPORTED_CALLS_MAX];
static int reported_count = 0;

bool draw_ok(bool ok, const char* call) {
    if (ok) return true;
    for (int i = 0; i < reported_count; ++i) {
        if (SDL_strcmp(reported_calls[i], call) == 0) return false;
    }
    SDL_Log("%s: %s", call, SDL_GetError());
    if (reported_count < REPORTED_CALLS_MAX) reported_calls[reported_count++] = call;
    return false;
}

// ---- Opaque drawing ----------------------------------------------------------------

// An opaque shape gives the same pixels blended or not, and SDL's software
// rasteriser sends every blended triangle through a temporary surface of its
// bounding box: opaque shapes go without blending. Returns whether the mode
// was switched, so that the caller puts it back.
bool begin_opaque(float alpha) {
    SDL_BlendMode mode = SDL_BLENDMODE_NONE;
    return alpha >= 1.0f &&
           draw_ok(SDL_GetRenderDrawBlendMode(client.renderer, &mode), "SDL_GetRenderDrawBlendMode") &&
           mode == SDL_BLENDMODE_BLEND &&
           draw_ok(SDL_SetRenderDrawBlendMode(client.renderer, SDL_BLENDMODE_NONE),
                   "SDL_SetRenderDrawBlendMode");
}

void end_opaque(bool switched) {
    if (switched) {
        draw_ok(SDL_SetRenderDrawBlendMode(client.renderer, SDL_BLENDMODE_BLEND),
                "SDL_SetRenderDrawBlendMode");
    }
}

// ---- Renderer kind -------------------------------------------------------------------

// The renderer whose name was last looked up, known by its pointer and its
// properties' id: SDL never hands out an id twice, so a new renderer at a
// freed one's address is not mistaken for it.
struct RendererKind {
    SDL_Renderer* renderer;
    SDL_PropertiesID props;
    bool software;
};
static RendererKind renderer_kind = {nullptr, 0, false};

bool renderer_is_software() {
    SDL_PropertiesID props = SDL_GetRendererProperties(client.renderer);
    if (props == 0) return false;
    if (client.renderer != renderer_kind.renderer || props != renderer_kind.props) {
        const char* name = SDL_GetRendererName(client.renderer);
        renderer_kind = RendererKind{client.renderer, props,
                                     name != nullptr && SDL_strcmp(name, SDL_SOFTWARE_RENDERER) == 0};
    }
    return renderer_kind.software;
}
