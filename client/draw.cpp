// Drawing primitives and text. Placeholder bodies: nothing is drawn yet.
#include "client/client.h"

ViewTransform view = {1.0f, 0.0f, 0.0f};

SDL_FPoint world_to_screen(float x, float y) {
  (void)x;
  (void)y;
  return SDL_FPoint{0.0f, 0.0f};
}

SDL_FPoint screen_to_world(float x, float y) {
  (void)x;
  (void)y;
  return SDL_FPoint{0.0f, 0.0f};
}

void draw_ellipse(float cx, float cy, float rx, float ry, SDL_FColor colour) {
  (void)cx, (void)cy, (void)rx, (void)ry, (void)colour;
}

void draw_rotated_ellipse(float cx, float cy, float rx, float ry, float angle,
                          SDL_FColor colour) {
  (void)cx, (void)cy, (void)rx, (void)ry, (void)angle, (void)colour;
}

void draw_thick_line(float x0, float y0, float x1, float y1, float width,
                     SDL_FColor colour) {
  (void)x0, (void)y0, (void)x1, (void)y1, (void)width, (void)colour;
}

void draw_text_centered(const char* text, float centre_x, float top, float size,
                        SDL_FColor colour) {
  (void)text, (void)centre_x, (void)top, (void)size, (void)colour;
}

void draw_text(const char* text, float left, float top, float size,
               SDL_FColor colour) {
  (void)text, (void)left, (void)top, (void)size, (void)colour;
}

void draw_text_lines(const char* text, float left, float top, float size,
                     SDL_FColor colour) {
  (void)text, (void)left, (void)top, (void)size, (void)colour;
}

void draw_message_panel(const char* text, float centre_x, float centre_y,
                        float size, SDL_FColor colour) {
  (void)text, (void)centre_x, (void)centre_y, (void)size, (void)colour;
}
