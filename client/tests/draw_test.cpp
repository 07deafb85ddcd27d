// Drawing primitives: the view transform, shapes and text, read back from a
// software renderer.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "client/tests/software_canvas.h"

namespace {

const SDL_FColor GREY = {0.5f, 0.5f, 0.5f, 1.0f};
const SDL_FColor WHITE = {1.0f, 1.0f, 1.0f, 1.0f};
const SDL_FColor RED = {1.0f, 0.0f, 0.0f, 1.0f};
const Rgba GREY_PIXEL = {128, 128, 128, 255};

class DrawTest : public SoftwareCanvasTest {};

TEST_F(DrawTest, ViewTransformMapsWorldToPixelsAndBack) {
    view = ViewTransform{10.0f, 640.0f, 360.0f};
    client.camera = SDL_FPoint{1.0f, 2.0f};
    SDL_FPoint p = world_to_screen(3.0f, 2.0f);
    EXPECT_FLOAT_EQ(p.x, 660.0f);
    EXPECT_FLOAT_EQ(p.y, 360.0f);
    SDL_FPoint w = screen_to_world(660.0f, 360.0f);
    EXPECT_FLOAT_EQ(w.x, 3.0f);
    EXPECT_FLOAT_EQ(w.y, 2.0f);
    // y grows downwards in both spaces: no mirror.
    EXPECT_GT(world_to_screen(1.0f, 3.0f).y, 360.0f);
}

TEST_F(DrawTest, EllipseFillsItsAreaAndNothingOutside) {
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    clear(GREY);
    draw_ellipse(0.0f, 0.0f, 4.0f, 2.0f, RED);
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 0.0f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(3.8f, 0.0f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 1.8f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 2.3f), 128, 128, 128));
    EXPECT_TRUE(colour_is(world_pixel(3.0f, 1.8f), 128, 128, 128));
}

TEST_F(DrawTest, QuarterTurnedEllipseMatchesTheSwappedRadii) {
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    clear(GREY);
    draw_rotated_ellipse(0.0f, 0.0f, 2.0f, 1.0f, 1.5707964f, RED);
    // Long along the screen's y axis after a quarter turn clockwise.
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 1.85f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(0.0f, -1.85f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(1.5f, 0.0f), 128, 128, 128));
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_NEAR(right - left, 40, 2);
    EXPECT_NEAR(bottom - top, 80, 2);
}

TEST_F(DrawTest, EllipsesKeepTheirShapeAtEveryZoom) {
    // Tiny and huge ellipses both cover their centre: no minimum size, no culling.
    struct Case {
        float zoom, radius;
    };
    const Case cases[] = {{1.0f, 2.0f}, {100.0f, 10.0f}};
    for (const Case& c : cases) {
        view = ViewTransform{c.zoom, 320.0f, 240.0f};
        clear(GREY);
        draw_ellipse(0.0f, 0.0f, c.radius, c.radius, RED);
        EXPECT_TRUE(colour_is(pixel(320, 240), 255, 0, 0)) << "zoom " << c.zoom;
        EXPECT_TRUE(colour_is(pixel(0, 0), c.radius * c.zoom > 400 ? 255 : 128,
                              c.radius * c.zoom > 400 ? 0 : 128, c.radius * c.zoom > 400 ? 0 : 128))
            << "zoom " << c.zoom;
    }
}

TEST_F(DrawTest, ShapesLeaveTheDrawColourAndScaleAlone) {
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    ASSERT_TRUE(SDL_SetRenderDrawColorFloat(renderer, 0.25f, 0.5f, 0.75f, 1.0f));
    ASSERT_TRUE(SDL_SetRenderScale(renderer, 2.0f, 2.0f));
    draw_ellipse(0.0f, 0.0f, 1.0f, 1.0f, RED);
    draw_thick_line(0.0f, 0.0f, 3.0f, 0.0f, 0.5f, RED);
    float r = 0, g = 0, b = 0, a = 0;
    ASSERT_TRUE(SDL_GetRenderDrawColorFloat(renderer, &r, &g, &b, &a));
    EXPECT_FLOAT_EQ(g, 0.5f);
    float sx = 0, sy = 0;
    ASSERT_TRUE(SDL_GetRenderScale(renderer, &sx, &sy));
    EXPECT_FLOAT_EQ(sx, 2.0f);
    SDL_BlendMode mode = SDL_BLENDMODE_NONE;
    ASSERT_TRUE(SDL_GetRenderDrawBlendMode(renderer, &mode));
    EXPECT_EQ(mode, SDL_BLENDMODE_BLEND);
}

// Shapes skip changing the draw colour when it already is theirs; whatever
// colour other code left set, each shape is drawn in its own and the caller's
// colour is back afterwards.
TEST_F(DrawTest, ShapesDrawInTheirOwnColourWhateverColourWasSet) {
    const SDL_FColor HALF_RED = {1.0f, 0.0f, 0.0f, 0.5f};
    const SDL_FColor BLUE = {0.0f, 0.0f, 1.0f, 1.0f};
    struct Case {
        SDL_FColor set;  // the draw colour before the shapes
        const char* name;
    };
    const Case cases[] = {
        {RED, "the opaque shape's colour"},
        {HALF_RED, "the translucent shape's colour"},
        {BLUE, "another colour"},
    };
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    for (const Case& c : cases) {
        clear(GREY);
        ASSERT_TRUE(SDL_SetRenderDrawColorFloat(renderer, c.set.r, c.set.g, c.set.b, c.set.a));
        draw_ellipse(-3.0f, 0.0f, 2.0f, 2.0f, RED);
        draw_ellipse(3.0f, 0.0f, 2.0f, 2.0f, HALF_RED);
        float r = 0, g = 0, b = 0, a = 0;
        ASSERT_TRUE(SDL_GetRenderDrawColorFloat(renderer, &r, &g, &b, &a));
        EXPECT_FLOAT_EQ(r, c.set.r) << c.name;
        EXPECT_FLOAT_EQ(b, c.set.b) << c.name;
        EXPECT_FLOAT_EQ(a, c.set.a) << c.name;
        // Another module draws in a colour of its own between shapes.
        const SDL_FRect corner = {0.0f, 0.0f, 4.0f, 4.0f};
        ASSERT_TRUE(SDL_SetRenderDrawColorFloat(renderer, 0.0f, 1.0f, 0.0f, 1.0f));
        ASSERT_TRUE(SDL_RenderFillRect(renderer, &corner));
        draw_ellipse(0.0f, 4.0f, 1.0f, 1.0f, RED);
        ASSERT_TRUE(SDL_RenderFillRect(renderer, &corner));
        EXPECT_TRUE(colour_is(world_pixel(-3.0f, 0.0f), 255, 0, 0)) << c.name;
        EXPECT_TRUE(colour_is(world_pixel(3.0f, 0.0f), 191, 64, 64)) << c.name;
        EXPECT_TRUE(colour_is(world_pixel(0.0f, 4.0f), 255, 0, 0)) << c.name;
        EXPECT_TRUE(colour_is(pixel(1, 1), 0, 255, 0)) << c.name;
        ASSERT_TRUE(SDL_GetRenderDrawColorFloat(renderer, &r, &g, &b, &a));
        EXPECT_FLOAT_EQ(g, 1.0f) << c.name;
        EXPECT_FLOAT_EQ(r, 0.0f) << c.name;
    }
}

TEST_F(DrawTest, OpaqueAndTranslucentShapesBothBlendCorrectly) {
    view = ViewTransform{20.0f, 320.0f, 240.0f};
    clear(GREY);
    draw_ellipse(-3.0f, 0.0f, 2.0f, 2.0f, RED);
    draw_ellipse(3.0f, 0.0f, 2.0f, 2.0f, SDL_FColor{1.0f, 0.0f, 0.0f, 0.5f});
    draw_thick_line(-1.0f, 4.0f, 1.0f, 4.0f, 1.0f, SDL_FColor{0.0f, 0.0f, 1.0f, 0.25f});
    EXPECT_TRUE(colour_is(world_pixel(-3.0f, 0.0f), 255, 0, 0));
    EXPECT_TRUE(colour_is(world_pixel(3.0f, 0.0f), 191, 64, 64));
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 4.0f), 96, 96, 160));
}

TEST_F(DrawTest, LineShorterThanHalfAPixelDrawsNothing) {
    view = ViewTransform{1.0f, 0.0f, 0.0f};
    struct Case {
        float length;
        bool drawn;
    };
    const Case cases[] = {{0.4f, false}, {0.49f, false}, {0.5f, true}, {3.0f, true}};
    for (const Case& c : cases) {
        clear(GREY);
        // Wide across, and centred where the software rasteriser samples (whole
        // pixel coordinates), so that even a 0.5 px run covers a sample.
        draw_thick_line(100.0f - c.length * 0.5f, 100.5f, 100.0f + c.length * 0.5f, 100.5f, 20.0f, RED);
        int left = 0, top = 0, right = 0, bottom = 0;
        EXPECT_EQ(changed_box(GREY_PIXEL, &left, &top, &right, &bottom), c.drawn) << "length " << c.length;
    }
}

TEST_F(DrawTest, ShapesWithBrokenOrOverflowingVerticesDrawNothing) {
    const float NaN = NAN;
    const float INF = INFINITY;
    struct Case {
        const char* name;
        bool line;
        float x, y, size;  // centre and radius, or the line's start and width
    };
    const Case cases[] = {
        {"ellipse, NaN centre", false, NaN, 5.0f, 3.0f},   {"ellipse, +inf centre", false, INF, 5.0f, 3.0f},
        {"ellipse, -inf centre", false, 5.0f, -INF, 3.0f}, {"ellipse, 1e30 centre", false, 1e30f, 5.0f, 3.0f},
        {"ellipse, NaN radius", false, 5.0f, 5.0f, NaN},   {"ellipse, +inf radius", false, 5.0f, 5.0f, INF},
        {"ellipse, -inf radius", false, 5.0f, 5.0f, -INF}, {"ellipse, 1e30 radius", false, 5.0f, 5.0f, 1e30f},
        {"line, NaN start", true, NaN, 5.0f, 1.0f},        {"line, +inf start", true, INF, 5.0f, 1.0f},
        {"line, -1e30 start", true, -1e30f, 5.0f, 1.0f},   {"line, NaN width", true, 1.0f, 5.0f, NaN},
        {"line, +inf width", true, 1.0f, 5.0f, INF},       {"line, 1e30 width", true, 1.0f, 5.0f, 1e30f},
    };
    view = ViewTransform{20.0f, 0.0f, 0.0f};
    for (int spans = 0; spans < 2; ++spans) {
        draw_software_spans = spans == 1;
        for (const Case& c : cases) {
            clear(GREY);
            if (c.line) {
                draw_thick_line(c.x, c.y, 20.0f, 12.0f, c.size, RED);
            } else {
                draw_ellipse(c.x, c.y, c.size, c.size, RED);
                draw_rotated_ellipse(c.x, c.y, c.size, 0.5f * c.size, 0.3f, RED);
                draw_ellipse_under(c.x, c.y, c.size, c.size, RED,
                                   EllipseCover{c.x, c.y, 0.5f * c.size, 0.5f * c.size});
            }
            int left = 0, top = 0, right = 0, bottom = 0;
            EXPECT_FALSE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom))
                << c.name << (spans == 1 ? ", runs" : ", triangles");
        }
        // The same calls with sound values do draw.
        clear(GREY);
        draw_ellipse(5.0f, 5.0f, 3.0f, 3.0f, RED);
        draw_thick_line(1.0f, 5.0f, 20.0f, 12.0f, 1.0f, RED);
        EXPECT_TRUE(colour_is(world_pixel(5.0f, 5.0f), 255, 0, 0));
        EXPECT_TRUE(colour_is(world_pixel(10.5f, 8.5f), 255, 0, 0));
    }
    draw_software_spans = true;
}

TEST_F(DrawTest, ThickLineWidthIsInMetres) {
    view = ViewTransform{10.0f, 0.0f, 0.0f};
    clear(GREY);
    draw_thick_line(5.0f, 10.0f, 30.0f, 10.0f, 2.0f, RED);  // 20 px wide, 250 px long
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_NEAR(left, 50, 1);
    EXPECT_NEAR(right, 299, 1);
    EXPECT_NEAR(top, 90, 1);
    EXPECT_NEAR(bottom, 109, 1);
}

TEST_F(DrawTest, EveryTextCallLeavesTheRenderScaleAtOne) {
    ASSERT_TRUE(SDL_SetRenderScale(renderer, 3.0f, 3.0f));
    draw_text("abc", 10.0f, 10.0f, 16.0f, WHITE);
    float sx = 0, sy = 0;
    ASSERT_TRUE(SDL_GetRenderScale(renderer, &sx, &sy));
    EXPECT_EQ(sx, 1.0f);
    EXPECT_EQ(sy, 1.0f);

    const char* calls[] = {"centered", "lines", "panel"};
    for (const char* call : calls) {
        ASSERT_TRUE(SDL_SetRenderScale(renderer, 0.5f, 2.0f));
        std::string which = call;
        if (which == "centered") draw_text_centered("abc", 100.0f, 10.0f, 12.0f, WHITE);
        if (which == "lines") draw_text_lines("a\nbc", 100.0f, 10.0f, 12.0f, WHITE);
        if (which == "panel") draw_message_panel("a\nbc", 100.0f, 100.0f, 12.0f, WHITE);
        ASSERT_TRUE(SDL_GetRenderScale(renderer, &sx, &sy));
        EXPECT_EQ(sx, 1.0f) << call;
        EXPECT_EQ(sy, 1.0f) << call;
    }
}

TEST_F(DrawTest, CentredTextSpansItsCellsWithTheShadowOneFontPixelOff) {
    clear(GREY);
    draw_text_centered("HHH", 100.0f, 40.0f, 16.0f, WHITE);
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    // Three 16 px cells from 76 to 124, the shadow reaching 2 px further.
    EXPECT_GE(left, 76);
    EXPECT_LE(right, 124 + 2);
    EXPECT_GE(top, 40);
    EXPECT_LE(bottom, 40 + 16 + 2);
    EXPECT_LE(left, 80);
    EXPECT_GE(right, 118);

    // Shadow: wherever a white pixel has a background pixel 2 px right and
    // down of it in a blank cell, the shadow is black there.
    clear(GREY);
    draw_text("H", 200.0f, 200.0f, 16.0f, WHITE);
    pixel(0, 0);  // flushes the renderer
    int white_x = -1, white_y = -1;
    for (int y = 200; y < 216 && white_x < 0; ++y) {
        for (int x = 200; x < 216; ++x) {
            if (near_colour(pixel_fast(x, y), 255, 255, 255, 0)) {
                white_x = x;
                white_y = y;
                break;
            }
        }
    }
    ASSERT_GE(white_x, 0) << "no text pixel drawn";
    EXPECT_TRUE(colour_is(pixel(white_x + 17, white_y), 128, 128, 128));
    Rgba shadow_candidate = pixel(white_x + 2, white_y + 2);
    EXPECT_TRUE(near_colour(shadow_candidate, 255, 255, 255, 0) ||
                near_colour(shadow_candidate, 51, 51, 51, 2))
        << "2 px right and down of text is text or shadow (black at 0.6)";
}

TEST_F(DrawTest, TextLinesStepByOnePointFourSizes) {
    clear(GREY);
    draw_text_lines("H\n\nH", 10.0f, 0.0f, 10.0f, WHITE);
    // First line in rows 0..11, second line empty, third at 28.
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_LE(top, 2);
    EXPECT_GE(bottom, 28);
    EXPECT_LE(bottom, 28 + 10 + 2);
    for (int y = 13; y < 28; ++y) {
        for (int x = 0; x < 40; ++x) {
            ASSERT_TRUE(near_colour(pixel_fast(x, y), 128, 128, 128, 0)) << "row " << y;
        }
    }

    clear(GREY);
    draw_text_lines("", 10.0f, 0.0f, 10.0f, WHITE);
    EXPECT_FALSE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
}

TEST_F(DrawTest, LongTextLineIsCutAt255Bytes) {
    open_canvas(1280, 64);
    clear(GREY);
    std::string text(300, 'H');
    text += "\nH";
    draw_text_lines(text.c_str(), 0.0f, 0.0f, 4.0f, WHITE);
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_GE(right, 254 * 4);
    EXPECT_LE(right, 255 * 4 + 1);
    // The next line still follows, 5.6 px lower.
    EXPECT_GE(bottom, 6);
}

TEST_F(DrawTest, MessagePanelShrinksItsTextToFitTheOutput) {
    open_canvas(1000, 400);
    clear(GREY);
    std::string line(50, 'H');
    draw_message_panel(line.c_str(), 500.0f, 200.0f, 24.0f, WHITE);
    // Size 18.4: panel 50 x 18.4 + 40 = 960 wide, 18.4 x 1.4 + 34 high.
    int left = 0, top = 0, right = 0, bottom = 0;
    ASSERT_TRUE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
    EXPECT_NEAR(left, 20, 1);
    EXPECT_NEAR(right, 979, 1);
    float height = 18.4f * 1.4f + 34.0f;
    EXPECT_NEAR(top, 200.0f - height * 0.5f, 1.0f);
    EXPECT_NEAR(bottom, 200.0f + height * 0.5f, 2.0f);
    // The panel colour (0.04, 0.03, 0.08) at 0.85 over grey, in the margin.
    EXPECT_TRUE(colour_is(pixel(25, 200), 28, 26, 36, 3));
}

TEST_F(DrawTest, MessagePanelInAnOutputWithoutRoomDrawsNothing) {
    open_canvas(80, 80);
    clear(GREY);
    draw_message_panel("hello", 40.0f, 40.0f, 12.0f, WHITE);
    int left = 0, top = 0, right = 0, bottom = 0;
    EXPECT_FALSE(changed_box(GREY_PIXEL, &left, &top, &right, &bottom));
}

// Shapes on the software renderer are filled as runs of rects; they must
// cover exactly the pixels of SDL's triangle filler, blended the same way.
class SpanFillTest : public SoftwareCanvasTest {
protected:
    void TearDown() override {
        draw_software_spans = true;
        SoftwareCanvasTest::TearDown();
    }

    std::vector<Uint8> snapshot() {
        EXPECT_TRUE(SDL_FlushRenderer(renderer)) << SDL_GetError();
        const Uint8* p = (const Uint8*)surface->pixels;
        return std::vector<Uint8>(p, p + (size_t)surface->pitch * (size_t)surface->h);
    }

    // A backdrop with every channel value, so that blending is checked over
    // many colours.
    void draw_backdrop() {
        clear(GREY);
        for (int k = 0; k < 16; ++k) {
            SDL_FRect band = {0.0f, (float)(k * 30), (float)WIDTH, 30.0f};
            ASSERT_TRUE(SDL_SetRenderDrawColor(renderer, (Uint8)(k * 17), (Uint8)(255 - k * 13),
                                               (Uint8)(k * 41 % 256), 255));
            ASSERT_TRUE(SDL_RenderFillRect(renderer, &band));
        }
    }

    // Pixels covered (changed from `backdrop`) in one result and not the
    // other, or whose colours differ by more than `tolerance`; *worst is the
    // largest channel difference.
    static int count_differing(const std::vector<Uint8> results[2], const std::vector<Uint8>& backdrop,
                               SDL_PixelFormat format, int tolerance, int* worst) {
        const SDL_PixelFormatDetails* details = SDL_GetPixelFormatDetails(format);
        EXPECT_NE(details, nullptr);
        if (details == nullptr) return -1;
        int differing = 0;
        *worst = 0;
        for (size_t i = 0; i + 4 <= results[0].size(); i += 4) {
            Uint32 a = 0;
            Uint32 b = 0;
            Uint32 under = 0;
            memcpy(&a, &results[0][i], 4);
            memcpy(&b, &results[1][i], 4);
            memcpy(&under, &backdrop[i], 4);
            Uint8 ra = 0, ga = 0, ba = 0, rb = 0, gb = 0, bb = 0, ru = 0, gu = 0, bu = 0;
            SDL_GetRGB(a, details, nullptr, &ra, &ga, &ba);
            SDL_GetRGB(b, details, nullptr, &rb, &gb, &bb);
            SDL_GetRGB(under, details, nullptr, &ru, &gu, &bu);
            bool covered_a = ra != ru || ga != gu || ba != bu;
            bool covered_b = rb != ru || gb != gu || bb != bu;
            int d = SDL_max(abs(ra - rb), SDL_max(abs(ga - gb), abs(ba - bb)));
            *worst = SDL_max(*worst, d);
            if (covered_a != covered_b || d > tolerance) ++differing;
        }
        return differing;
    }

    // Draws the same picture over the backdrop once through SDL's own paths and
    // once as runs, and counts the pixels where the two differ as
    // count_differing does.
    template <typename Draw>
    int differing_between_paths(Draw draw, SDL_PixelFormat format, int tolerance, int* worst) {
        std::vector<Uint8> results[2];
        std::vector<Uint8> backdrop;
        for (int spans = 0; spans < 2; ++spans) {
            draw_software_spans = spans == 1;
            draw_backdrop();
            backdrop = snapshot();
            draw();
            results[spans] = snapshot();
        }
        return count_differing(results, backdrop, format, tolerance, worst);
    }
};

struct ShapeCase {
    const char* name;
    bool line;
    float x0, y0, x1, y1;  // ellipse: centre, radii; line: end points
    float angle;           // ellipse turn; line: width
    float alpha;
};

const ShapeCase SHAPE_CASES[] = {
    {"cheese-sized circle", false, 320.3f, 240.6f, 317.0f, 317.0f, 0.0f, 1.0f},
    {"translucent cheese shadow", false, 324.7f, 254.2f, 331.4f, 331.4f, 0.0f, 0.35f},
    {"turned hole", false, 101.25f, 77.5f, 18.0f, 15.3f, 2.3f, 1.0f},
    {"particle", false, 200.4f, 150.7f, 3.1f, 3.1f, 0.0f, 0.5f},
    {"smaller than a pixel", false, 50.5f, 50.5f, 0.7f, 0.7f, 0.0f, 0.8f},
    {"thin turned sliver", false, 400.2f, 300.9f, 40.0f, 0.6f, 0.7f, 0.6f},
    {"straddles the left edge", false, -5.3f, 100.2f, 30.0f, 20.0f, 0.4f, 0.7f},
    {"straddles the top edge", false, 300.0f, -12.6f, 25.0f, 25.0f, 0.0f, 1.0f},
    {"straddles the right and bottom", false, 635.5f, 478.2f, 12.0f, 9.0f, 1.1f, 0.4f},
    {"outside the output", false, -60.0f, 200.0f, 20.0f, 20.0f, 0.0f, 1.0f},
    {"rope piece", true, 100.3f, 200.8f, 141.7f, 230.1f, 2.6f, 1.0f},
    {"rope shadow", true, 100.3f, 202.5f, 141.7f, 231.8f, 2.9f, 0.15f},
    {"aim marker arc", true, 500.0f, 100.0f, 512.5f, 108.2f, 2.0f, 0.8f},
    {"line across the corner", true, -10.0f, 30.0f, 30.0f, -10.0f, 6.0f, 0.5f},
};

void draw_case(const ShapeCase& c) {
    SDL_FColor colour = {0.9f, 0.3f, 0.6f, c.alpha};
    if (c.line) {
        draw_thick_line(c.x0, c.y0, c.x1, c.y1, c.angle, colour);
    } else {
        draw_rotated_ellipse(c.x0, c.y0, c.x1, c.y1, c.angle, colour);
    }
}

TEST_F(SpanFillTest, RunsCoverExactlyTheTriangleFillersPixels) {
    const SDL_PixelFormat formats[] = {SDL_PIXELFORMAT_RGBA32, SDL_PIXELFORMAT_XRGB8888};
    for (SDL_PixelFormat format : formats) {
        open_canvas(WIDTH, HEIGHT, format);
        for (const ShapeCase& c : SHAPE_CASES) {
            // Opaque shapes match exactly. Translucent ones cover the same pixels;
            // SDL blends a rect (rounding down) and a triangle's temporary surface
            // (rounding to nearest) a little differently, by at most 2 in 255.
            int tolerance = c.alpha >= 1.0f ? 0 : 2;
            int worst = 0;
            int differing = differing_between_paths(
                [&] {
                    draw_case(c);
                    // Twice over itself: a translucent shape blends onto its own colour.
                    draw_case(c);
                },
                format, tolerance, &worst);
            EXPECT_EQ(differing, 0) << c.name << " in " << SDL_GetPixelFormatName(format)
                                    << ": largest difference " << worst;
        }
    }
}

TEST_F(SpanFillTest, ManySmallAndThinShapesMatchTheTriangleFiller) {
    // Tiny, thin and turned shapes, whose vertices cut to whole pixels fold
    // their outlines in every way; opaque, each in its own colour, so that a
    // pixel given to the wrong shape or left out shows.
    std::vector<Uint8> results[2];
    for (int spans = 0; spans < 2; ++spans) {
        draw_software_spans = spans == 1;
        clear(GREY);
        Uint32 state = 12345u;
        auto next = [&state]() {
            state = state * 1664525u + 1013904223u;
            return (float)(state >> 8) / 16777216.0f;
        };
        for (int i = 0; i < 400; ++i) {
            float x = next() * 680.0f - 20.0f;
            float y = next() * 520.0f - 20.0f;
            float size = 0.3f + next() * (i % 4 == 0 ? 30.0f : 6.0f);
            float turn = next() * 6.3f;
            SDL_FColor colour = {(float)(i % 7) / 6.0f, (float)(i % 5) / 4.0f, (float)(i % 3) / 2.0f, 1.0f};
            if (i % 3 == 0) {
                draw_thick_line(x, y, x + size * 3.0f * cosf(turn), y + size * 3.0f * sinf(turn),
                                0.2f + next() * 5.0f, colour);
            } else {
                draw_rotated_ellipse(x, y, size, size * (0.05f + next()), turn, colour);
            }
        }
        results[spans] = snapshot();
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    int differing = 0;
    for (size_t i = 0; i < results[0].size(); i += 4) {
        if (memcmp(&results[0][i], &results[1][i], 3) != 0) ++differing;
    }
    EXPECT_EQ(differing, 0);
}

TEST_F(SpanFillTest, ParticleSizedDiscsMatchTheTriangleFiller) {
    // Small circles at every sub-pixel offset: cut to whole pixels, their rim
    // vertices often fall on one ray from the centre. Opaque, each in its own
    // colour, so that a pixel given to the wrong disc or left out shows; then
    // translucent, blended within the rect blender's rounding.
    for (int translucent = 0; translucent < 2; ++translucent) {
        int worst = 0;
        int differing = differing_between_paths(
            [&] {
                for (int i = 0; i < 900; ++i) {
                    float x = 10.0f + (float)(i % 30) * 21.0f + (float)(i % 7) * 0.143f;
                    float y = 10.0f + (float)(i / 30) * 15.5f + (float)(i % 11) * 0.0911f;
                    float radius = 0.6f + (float)(i % 23) * 0.29f;
                    SDL_FColor colour = {(float)(i % 7) / 6.0f, (float)(i % 5) / 4.0f, (float)(i % 3) / 2.0f,
                                         translucent == 1 ? 0.55f : 1.0f};
                    draw_ellipse(x, y, radius, radius, colour);
                }
            },
            SDL_PIXELFORMAT_RGBA32, translucent == 1 ? 2 : 0, &worst);
        EXPECT_EQ(differing, 0) << (translucent == 1 ? "translucent" : "opaque") << ": largest difference "
                                << worst;
    }
}

// A batch keeps the draw colour and blend mode set from shape to shape and
// lets rects of one colour wait for the next change: the pixels must be the
// very ones of the same shapes drawn one call each, byte for byte, on the
// runs, on SDL's own triangle path and on both in turn, under either caller
// blend mode; and the caller's colour and blend mode must be back afterwards.
TEST_F(SpanFillTest, BatchedShapesMatchTheSameShapesDrawnOneByOne) {
    const SDL_FColor CALLER = {0.2f, 0.4f, 0.6f, 0.8f};
    const SDL_BlendMode modes[] = {SDL_BLENDMODE_BLEND, SDL_BLENDMODE_NONE};
    // 0: triangles, 1: runs, 2: both in turn.
    for (int spans = 0; spans < 3; ++spans) {
        for (SDL_BlendMode caller_mode : modes) {
            std::vector<Uint8> results[2];
            for (int batched = 0; batched < 2; ++batched) {
                draw_software_spans = spans == 1;
                draw_backdrop();
                ASSERT_TRUE(SDL_SetRenderDrawColorFloat(renderer, CALLER.r, CALLER.g, CALLER.b, CALLER.a));
                ASSERT_TRUE(SDL_SetRenderDrawBlendMode(renderer, caller_mode));
                if (batched == 1) begin_shape_batch();
                for (int i = 0; i < 600; ++i) {
                    float x = 10.0f + (float)(i % 30) * 21.0f + (float)(i % 7) * 0.143f;
                    float y = 10.0f + (float)(i / 30) * 23.5f + (float)(i % 11) * 0.0911f;
                    float radius = 0.6f + (float)(i % 19) * 0.7f;
                    // Runs of equal colours, opaque and translucent, and the caller's
                    // own colour now and then; overlapping neighbours show the order.
                    int shade = (i / 3) % 5;
                    float alpha = shade == 4 ? 1.0f : 0.3f + 0.15f * (float)shade;
                    SDL_FColor colour = {(float)(shade % 3) / 2.0f, (float)(i / 15 % 4) / 3.0f, 0.5f, alpha};
                    if (i % 41 == 0) colour = CALLER;
                    draw_software_spans = spans == 1 || (spans == 2 && i % 4 < 2);
                    draw_ellipse(x, y, radius, radius, colour);
                    if (i % 50 == 7) draw_rotated_ellipse(x, y, 30.0f, 2.0f, 0.3f * (float)i, colour);
                    if (i % 60 == 11) draw_thick_line(x, y, x + 40.0f, y + 17.0f, 3.0f, colour);
                }
                if (batched == 1) end_shape_batch();
                float r = 0, g = 0, b = 0, a = 0;
                ASSERT_TRUE(SDL_GetRenderDrawColorFloat(renderer, &r, &g, &b, &a));
                EXPECT_FLOAT_EQ(r, CALLER.r);
                EXPECT_FLOAT_EQ(g, CALLER.g);
                EXPECT_FLOAT_EQ(b, CALLER.b);
                EXPECT_FLOAT_EQ(a, CALLER.a);
                SDL_BlendMode mode = SDL_BLENDMODE_MUL;
                ASSERT_TRUE(SDL_GetRenderDrawBlendMode(renderer, &mode));
                EXPECT_EQ(mode, caller_mode);
                results[batched] = snapshot();
            }
            EXPECT_TRUE(results[0] == results[1])
                << "paths " << spans << ", caller blend mode " << (int)caller_mode;
        }
    }
}

// Text within a batch ends it: the rects still waiting are filled first, in
// their own colour, and the text in its own.
TEST_F(SpanFillTest, TextInABatchComesAfterTheShapesBeforeIt) {
    std::vector<Uint8> results[2];
    for (int batched = 0; batched < 2; ++batched) {
        draw_backdrop();
        if (batched == 1) begin_shape_batch();
        draw_ellipse(100.2f, 100.7f, 20.0f, 20.0f, SDL_FColor{0.1f, 0.9f, 0.2f, 0.6f});
        draw_text("AB", 90.0f, 95.0f, 16.0f, SDL_FColor{1.0f, 1.0f, 1.0f, 1.0f});
        draw_ellipse(110.2f, 100.7f, 5.0f, 5.0f, SDL_FColor{0.9f, 0.1f, 0.2f, 0.6f});
        if (batched == 1) end_shape_batch();
        results[batched] = snapshot();
    }
    EXPECT_TRUE(results[0] == results[1]);
}

struct UnderCase {
    const char* name;
    float cx, cy, r;     // the lower ellipse, in pixels (zoom 1)
    float alpha;         // of the lower ellipse
    EllipseCover cover;  // drawn opaque over it
};

const UnderCase UNDER_CASES[] = {
    {"rim under the cheese", 320.3f, 240.6f, 200.0f, 1.0f, {320.3f, 240.6f, 190.0f, 190.0f}},
    {"offset shadow under the rim", 324.0f, 254.0f, 210.0f, 0.35f, {320.0f, 240.0f, 205.0f, 205.0f}},
    {"highlight off centre", 320.0f, 240.0f, 150.0f, 1.0f, {290.5f, 210.5f, 112.0f, 112.0f}},
    {"cover larger than the shape", 100.0f, 100.0f, 20.0f, 0.5f, {101.0f, 99.0f, 40.0f, 40.0f}},
    {"cover beside the shape", 100.0f, 100.0f, 20.0f, 1.0f, {200.0f, 100.0f, 20.0f, 20.0f}},
    {"cover across the output edge", 10.0f, 400.0f, 60.0f, 0.6f, {-5.0f, 420.0f, 50.0f, 30.0f}},
    {"tiny cover", 400.0f, 100.0f, 30.0f, 1.0f, {400.5f, 100.5f, 0.8f, 0.8f}},
};

TEST_F(SpanFillTest, ShapeUnderAnOpaqueCoverEndsAsIfDrawnWhole) {
    for (const UnderCase& c : UNDER_CASES) {
        SDL_FColor lower = {0.2f, 0.25f, 0.9f, c.alpha};
        SDL_FColor upper = {1.0f, 0.84f, 0.38f, 1.0f};
        std::vector<Uint8> results[2];
        for (int under = 0; under < 2; ++under) {
            clear(GREY);
            if (under == 1) {
                draw_ellipse_under(c.cx, c.cy, c.r, c.r, lower, c.cover);
            } else {
                draw_ellipse(c.cx, c.cy, c.r, c.r, lower);
            }
            draw_ellipse(c.cover.cx, c.cover.cy, c.cover.rx, c.cover.ry, upper);
            results[under] = snapshot();
        }
        EXPECT_TRUE(results[0] == results[1]) << c.name;
    }

    // The covered middle is indeed left to the cover.
    clear(GREY);
    draw_ellipse_under(320.0f, 240.0f, 200.0f, 200.0f, RED, EllipseCover{320.0f, 240.0f, 150.0f, 150.0f});
    EXPECT_TRUE(colour_is(pixel(320, 240), 128, 128, 128));
    EXPECT_TRUE(colour_is(pixel(320, 60), 255, 0, 0));
}

struct TextCase {
    const char* name;
    const char* text;
    float left, top, size;
    float alpha;
};

const TextCase TEXT_CASES[] = {
    {"every printable character", nullptr, 4.0f, 20.0f, 8.0f, 1.0f},
    {"floating score", "+3 YANK!", 100.4f, 60.7f, 22.0f, 1.0f},
    {"fading score", "+3 YANK!", 101.3f, 90.2f, 22.0f, 0.45f},
    {"goat name", "Goat 12", 300.6f, 140.9f, 10.0f, 1.0f},
    {"odd size", "Timer 0:59 [ok] {x}", 20.25f, 170.5f, 13.7f, 0.8f},
    {"size below the font's", "small print ~", 30.0f, 200.0f, 5.0f, 1.0f},
    {"large banner", "DOUBLE POINTS!", 10.0f, 230.0f, 40.0f, 1.0f},
    {"straddles the left edge", "LEFT", -30.6f, 300.3f, 18.0f, 0.9f},
    {"straddles the top edge", "TOP", 200.0f, -9.4f, 27.3f, 1.0f},
    {"straddles the right and bottom", "CORNER", 560.5f, 462.8f, 31.0f, 0.7f},
    {"outside the output", "GONE", -400.0f, 100.0f, 16.0f, 1.0f},
    {"control bytes and spaces", "a\tb  c\x01", 50.0f, 360.0f, 12.0f, 1.0f},
    {"bytes beyond ASCII", "caf\xc3\xa9 \xe2\x98\x85", 50.0f, 400.0f, 16.0f, 1.0f},
    {"transparent", "NONE", 50.0f, 430.0f, 16.0f, 0.0f},
};

TEST_F(SpanFillTest, TextRunsCoverExactlySdlsDebugTextPixels) {
    char printable[128];
    int n = 0;
    for (int c = 33; c < 127; ++c) printable[n++] = (char)c;
    printable[n] = '\0';
    const SDL_PixelFormat formats[] = {SDL_PIXELFORMAT_RGBA32, SDL_PIXELFORMAT_XRGB8888};
    for (SDL_PixelFormat format : formats) {
        open_canvas(WIDTH, HEIGHT, format);
        for (const TextCase& c : TEXT_CASES) {
            const char* text = c.text != nullptr ? c.text : printable;
            SDL_FColor colour = {0.95f, 0.7f, 0.2f, c.alpha};
            // The shadow is translucent whatever the text's alpha.
            int worst = 0;
            int differing = differing_between_paths(
                [&] {
                    // Twice over itself: translucent text blends onto its own colour.
                    draw_text(text, c.left, c.top, c.size, colour);
                    draw_text(text, c.left, c.top, c.size, colour);
                },
                format, 2, &worst);
            EXPECT_EQ(differing, 0) << c.name << " in " << SDL_GetPixelFormatName(format)
                                    << ": largest difference " << worst;
        }
    }
}

TEST_F(SpanFillTest, TextAtManySizesMatchesSdlsDebugText) {
    // Sizes in fine steps give every rounding of the glyph boxes and of the
    // nearest-neighbour pick; opaque text in its own colour over its shadow
    // must come out exactly where SDL puts it.
    const SDL_FColor colour = {0.2f, 1.0f, 0.6f, 1.0f};
    std::vector<Uint8> results[2];
    std::vector<Uint8> backdrop;
    for (int runs = 0; runs < 2; ++runs) {
        draw_software_spans = runs == 1;
        clear(GREY);
        backdrop = snapshot();
        for (int i = 0; i < 40; ++i) {
            float size = 6.0f + (float)i * 0.77f;
            draw_text("Wq#@%&8", 3.3f + (float)(i % 4) * 150.0f, (float)(i / 4) * 47.0f + 0.6f, size, colour);
        }
        results[runs] = snapshot();
    }
    int worst = 0;
    EXPECT_EQ(count_differing(results, backdrop, SDL_PIXELFORMAT_RGBA32, 2, &worst), 0)
        << "largest difference " << worst;
    int text_pixels = 0;
    int text_mismatches = 0;
    for (size_t i = 0; i + 4 <= results[0].size(); i += 4) {
        bool text_sdl = results[0][i] == 51 && results[0][i + 1] == 255 && results[0][i + 2] == 153;
        bool text_runs = results[1][i] == 51 && results[1][i + 1] == 255 && results[1][i + 2] == 153;
        if (text_sdl) ++text_pixels;
        if (text_sdl != text_runs) ++text_mismatches;
    }
    EXPECT_GT(text_pixels, 1000);
    EXPECT_EQ(text_mismatches, 0);
}

}  // namespace
