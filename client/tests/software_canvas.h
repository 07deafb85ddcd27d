// A software renderer over an SDL_Surface, installed as client.renderer, so
// that drawing tests can read back what was drawn.
#pragma once

#include <gtest/gtest.h>

#include "client/client.h"

// Channels are plain ints, so the differences taken in near_colour cannot wrap the way Uint8
// arithmetic would. Values read back from the surface fall in 0 to 255.
struct Rgba {
    int r, g, b, a;
};

// Each test starts from a fresh ClientState, a reset view transform and a 640×480 canvas. Tests
// that need another pixel format reopen the canvas themselves.
class SoftwareCanvasTest : public ::testing::Test {
protected:
    static const int WIDTH = 640;
    static const int HEIGHT = 480;

    void SetUp() override {
        // The client must be reset before open_canvas. Resetting it afterwards would wipe the
        // client.renderer pointer that open_canvas installs.
        client = ClientState{};
        view = ViewTransform{1.0f, 0.0f, 0.0f};
        open_canvas(WIDTH, HEIGHT);
    }

    void TearDown() override { close_canvas(); }

    // A live goat at (x, y) in a snapshot's slot: a bot unless told otherwise.
    static Goat* put_goat(Snapshot* snap, int slot, float x, float y, bool bot = true) {
        // Besides filling in the goat, the slot is flagged in present. The goat's fields alone do
        // not put it in the snapshot.
        snap->present[slot] = 1;
        Goat* g = &snap->slots[slot];
        g->active = 1;
        g->alive = 1;
        g->is_bot = bot ? 1 : 0;
        g->slot = (uint8_t)slot;
        g->x = x;
        g->y = y;
        return g;
    }

    // Any canvas already open is closed first, so a test may call this again with another format.
    // A failed ASSERT here returns only from open_canvas, not from the test body. The blend mode
    // lets translucent shapes mix with what lies beneath them.
    void open_canvas(int w, int h, SDL_PixelFormat format = SDL_PIXELFORMAT_RGBA32) {
        close_canvas();
        surface = SDL_CreateSurface(w, h, format);
        ASSERT_NE(surface, nullptr) << SDL_GetError();
        renderer = SDL_CreateSoftwareRenderer(surface);
        ASSERT_NE(renderer, nullptr) << SDL_GetError();
        ASSERT_TRUE(SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND)) << SDL_GetError();
        client.renderer = renderer;
    }

    // The renderer is destroyed before the surface it draws into. The pointers are then nulled, so
    // a second call does nothing.
    void close_canvas() {
        if (renderer != nullptr) SDL_DestroyRenderer(renderer);
        if (surface != nullptr) SDL_DestroySurface(surface);
        renderer = nullptr;
        surface = nullptr;
        client.renderer = nullptr;
    }

    void clear(SDL_FColor colour) {
        ASSERT_TRUE(SDL_SetRenderDrawColorFloat(renderer, colour.r, colour.g, colour.b, colour.a));
        ASSERT_TRUE(SDL_RenderClear(renderer));
    }

    // The renderer may batch draw commands, so it is flushed before the read. SDL_ReadSurfacePixel
    // converts from whatever format the surface has, so this also works on XRGB canvases.
    Rgba pixel(int x, int y) {
        EXPECT_TRUE(SDL_FlushRenderer(renderer)) << SDL_GetError();
        Uint8 r = 0, g = 0, b = 0, a = 0;
        EXPECT_TRUE(SDL_ReadSurfacePixel(surface, x, y, &r, &g, &b, &a)) << SDL_GetError();
        return Rgba{r, g, b, a};
    }

    // The pixel under a world point, through the current view transform.
    Rgba world_pixel(float x, float y) {
        SDL_FPoint p = world_to_screen(x, y);
        // The screen coordinates are truncated toward zero, not rounded.
        return pixel((int)p.x, (int)p.y);
    }

    // Bounding box of the pixels that differ from `background`; false if none do.
    bool changed_box(Rgba background, int* left, int* top, int* right, int* bottom) {
        EXPECT_TRUE(SDL_FlushRenderer(renderer)) << SDL_GetError();
        bool any = false;
        for (int y = 0; y < surface->h; ++y) {
            for (int x = 0; x < surface->w; ++x) {
                Rgba p = pixel_fast(x, y);
                if (p.r == background.r && p.g == background.g && p.b == background.b) continue;
                // The first differing pixel seeds all four bounds; later ones only widen them. For
                // example, pixels differing at (3, 5) and (10, 2) give left 3, right 10, top 2 and
                // bottom 5.
                if (!any) {
                    *left = *right = x;
                    *top = *bottom = y;
                    any = true;
                }
                *left = x < *left ? x : *left;
                *right = x > *right ? x : *right;
                *top = y < *top ? y : *top;
                *bottom = y > *bottom ? y : *bottom;
            }
        }
        return any;
    }

    Rgba pixel_fast(int x, int y) {
        // Rows are stepped by pitch rather than 4 × width, since a row may be padded. The bytes
        // are read in memory order and taken as r, g, b, a, which is their order in RGBA32.
        const Uint8* row = (const Uint8*)surface->pixels + y * surface->pitch;
        const Uint8* p = row + 4 * x;
        return Rgba{p[0], p[1], p[2], p[3]};
    }

    SDL_Surface* surface = nullptr;
    SDL_Renderer* renderer = nullptr;
};

// Alpha is not compared, and the tolerance is inclusive on each channel. Against 115 with
// tolerance 2, a reading of 117 passes and 118 fails.
inline bool near_colour(Rgba got, int r, int g, int b, int tolerance = 2) {
    return abs(got.r - r) <= tolerance && abs(got.g - g) <= tolerance && abs(got.b - b) <= tolerance;
}

// Returning an AssertionResult lets EXPECT_TRUE print the colour found next to the one wanted.
inline ::testing::AssertionResult colour_is(Rgba got, int r, int g, int b, int tolerance = 2) {
    if (near_colour(got, r, g, b, tolerance)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << got.r << ", " << got.g << ", " << got.b
                                         << ") is not (" << r << ", " << g << ", " << b << ")";
}
