// Start-up, options and shut-down, and the shared steps on the client record.
#include <stdlib.h>

#include "client/client.h"

// This is the one global record. Its member initialisers give the values that every module expects
// before app_init runs.
ClientState client;

static const char DEFAULT_SERVER_URL[] = "wss://peglash.example.net/ws";

// Both tables hold 8 words, which matches the SDL_rand(8) draws, whose range is 0..7.
static const char* const NAME_FIRST_WORDS[8] = {
    "Woolly", "Sneaky", "Fuzzy", "Hoppy", "Wiggly", "Mighty", "Dizzy", "Turbo",
};
static const char* const NAME_SECOND_WORDS[8] = {
    "Kid", "Horns", "Hoof", "Bleat", "Ram", "Yak", "Billy", "Muffin",
};

// ---- Options ----------------------------------------------------------------

bool option_flag(int argc, char* argv[], const char* name) {
    // The loop starts at 1, so the program name in argv[0] is never taken for an option.
    for (int i = 1; i < argc; ++i) {
        if (SDL_strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

const char* option_value(int argc, char* argv[], const char* name) {
    // The bound i + 1 < argc means a value option in the last place has no value and is not found.
    // For example, with {prog, "--name"} the loop does not run and the result is null.
    for (int i = 1; i + 1 < argc; ++i) {
        if (SDL_strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

// These lists must name the same options that app_init looks up, or a valid option gets logged as
// unknown.
static const char* const FLAG_OPTIONS[] = {"--kiosk", "--pads", "--offline", "--autoplay", "--demo"};
static const char* const VALUE_OPTIONS[] = {"--server", "--name", "--quit-after"};

static bool spelled_in(const char* text, const char* const* names, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        if (SDL_strcmp(text, names[k]) == 0) return true;
    }
    return false;
}

bool option_is_unknown(int argc, char* argv[], int index) {
    if (index < 1 || index >= argc || argv[index][0] != '-') return false;
    const char* text = argv[index];
    if (spelled_in(text, FLAG_OPTIONS, SDL_arraysize(FLAG_OPTIONS))) return false;
    if (spelled_in(text, VALUE_OPTIONS, SDL_arraysize(VALUE_OPTIONS))) return false;
    // An argument right after a value option is that option's value, so "--name -Bob" reports
    // nothing. index >= 2 keeps argv[0] out of the check.
    return !(index >= 2 && spelled_in(argv[index - 1], VALUE_OPTIONS, SDL_arraysize(VALUE_OPTIONS)));
}

double parse_quit_after(const char* text) {
    if (text == nullptr) return 0;
    char* end = nullptr;
    double seconds = strtod(text, &end);
    // strtod stops at the first byte it cannot read, so "2.5s" gives 2.5. "abc", "0" and "-3" all
    // give 0.
    if (end == text || !(seconds > 0)) return 0;  // also rejects NaN
    return seconds;
}

void choose_server_url(int argc, char* argv[]) {
    // Each later source overwrites the earlier one, which gives the precedence. strlcpy cuts any
    // source to 511 characters.
    SDL_strlcpy(client.server_url, DEFAULT_SERVER_URL, sizeof client.server_url);
    const char* env = SDL_getenv("GAME_SERVER");
    if (env != nullptr && env[0] != '\0') {
        SDL_strlcpy(client.server_url, env, sizeof client.server_url);
    }
    const char* given = option_value(argc, argv, "--server");
    if (given != nullptr) SDL_strlcpy(client.server_url, given, sizeof client.server_url);
}

static void choose_player_name(int argc, char* argv[]) {
    // Two separate draws, first word by the second draw, as the name tables pair them.
    Sint32 i = SDL_rand(8);
    Sint32 j = SDL_rand(8);
    SDL_snprintf(client.player_name, sizeof client.player_name, "%s%s", NAME_FIRST_WORDS[j],
                 NAME_SECOND_WORDS[i]);
    const char* given = option_value(argc, argv, "--name");
    // An empty --name keeps the generated name. copy_name cuts the given name to whole characters
    // within 16 bytes.
    if (given != nullptr && given[0] != '\0') copy_name(client.player_name, sizeof client.player_name, given);
}

// Length of the well-formed UTF-8 character that starts at `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0. A NUL ends any
// sequence, so nothing past the string's end is read.
static int utf8_character_length(const unsigned char* s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    // Lead bytes C0 and C1 could only begin overlong two-byte forms, so the range starts at C2.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // E0 needs a second byte of at least A0, which excludes overlong forms. ED allows at most
        // 9F, which excludes surrogates.
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        // F0 needs at least 90, which excludes overlong forms. F4 allows at most 8F, which stops
        // at U+10FFFF.
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (s[1] < low || s[1] > high) return 0;
    // The third and fourth bytes must be plain continuation bytes.
    for (int k = 2; k < length; ++k) {
        if (s[k] < 0x80 || s[k] > 0xBF) return 0;
    }
    return length;
}

void copy_name(char* out, size_t size, const char* name) {
    // With size 0 there is no room even for the NUL, so nothing is written.
    if (size == 0) return;
    static const char REPLACEMENT[] = "?";
    size_t used = 0;
    const unsigned char* p = (const unsigned char*)name;
    while (*p != '\0') {
        int length = utf8_character_length(p);
        const char* piece = (const char*)p;
        size_t piece_length = (size_t)length;
        // A bad lead byte uses up one byte and the scan resumes at the next one. For example,
        // "\xC3(" becomes "?(".
        if (length == 0 || (length == 1 && (*p < 0x20 || *p == 0x7F))) {
            piece = REPLACEMENT;
            piece_length = 1;
            length = 1;
        }
        // The value size - 1 - used is the room left before the NUL, and used never exceeds size -
        // 1, so it cannot wrap. For example, size 17 with 15 bytes used leaves 1, so a 2-byte
        // character ends the copy. The loop stops there instead of skipping, so nothing after the
        // cut is kept.
        if (piece_length > size - 1 - used) break;
        SDL_memcpy(out + used, piece, piece_length);
        used += piece_length;
        p += length;
    }
    // An empty or wholly cut name still ends up as a valid empty string.
    out[used] = '\0';
}

// ---- Shared steps -------------------------------------------------------------

void set_screen(int32_t screen) {
    // Every screen change re-centres the camera, resets the zoom, ends any focus and stamps the
    // time from the frame clock.
    client.screen = screen;
    client.camera = SDL_FPoint{0.0f, 0.0f};
    client.zoom_factor = 1.0f;
    client.focus_until = 0;
    client.screen_time = client.frame.now;
}

void set_connection(int32_t state) {
    client.conn.state = state;
    client.conn.time = client.frame.now;
}

void reset_play() {
    // Only the stint and the prediction are wiped here; the snapshot stream survives.
    renew(&client.play);
    renew(&client.stream.prediction);
    set_screen(SCREEN_TITLE);
}

void reset_snapshots() { renew(&client.stream); }

void start_local_match(uint32_t seed) {
    client.local_running = 1;
    reset_snapshots();
    offline_reset(seed);
    client.local_acc = 0;
}

uint32_t frame_clock_seed() {
    // Seconds times 1e9 gives nanoseconds, then the low 32 bits are kept. For example, 12.5 s
    // gives 12,500,000,000, which becomes 3,910,065,408. A clock at 0 or below gives 0 and avoids
    // converting a negative value to an unsigned type.
    return client.frame.now > 0 ? (uint32_t)(uint64_t)(client.frame.now * 1e9) : 0;
}

// ---- App callbacks --------------------------------------------------------------

SDL_AppResult app_init(void** appstate, int argc, char* argv[]) {
    (void)appstate;
    // This runs before SDL_Init, as the header requires.
    draw_keep_fills_cached();
    // A failure here is only logged, and start-up continues.
    if (!SDL_SetAppMetadata("Peglash", "0.1", nullptr)) {
        SDL_Log("SDL_SetAppMetadata: %s", SDL_GetError());
    }
    // Audio starts inside audio_init: a machine without any usable audio driver
    // should still get a silent game, not a failed start.
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD)) {
        SDL_Log("SDL_Init: %s", SDL_GetError());
        return SDL_APP_FAILURE;
    }

    // Kiosk mode is read before the window is made, because it sets the fullscreen flag and hides
    // the cursor.
    client.opt_kiosk = option_flag(argc, argv, "--kiosk") ? 1 : 0;
    SDL_WindowFlags flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIGH_PIXEL_DENSITY;
    if (client.opt_kiosk) flags |= SDL_WINDOW_FULLSCREEN;
    if (!SDL_CreateWindowAndRenderer("Peglash", 1280, 720, flags, &client.window, &client.renderer)) {
        SDL_Log("window: %s", SDL_GetError());
        return SDL_APP_FAILURE;
    }
    if (client.opt_kiosk && !SDL_HideCursor()) {
        SDL_Log("SDL_HideCursor: %s", SDL_GetError());
    }
    // A failure of vsync or blending is logged, and the game still runs.
    if (!SDL_SetRenderVSync(client.renderer, 1)) {
        SDL_Log("SDL_SetRenderVSync: %s", SDL_GetError());
    }
    if (!SDL_SetRenderDrawBlendMode(client.renderer, SDL_BLENDMODE_BLEND)) {
        SDL_Log("SDL_SetRenderDrawBlendMode: %s", SDL_GetError());
    }
    audio_init();  // a missing device leaves the game silent

    choose_server_url(argc, argv);
    choose_player_name(argc, argv);
    client.pad_overlay = option_flag(argc, argv, "--pads") ? 1 : 0;
    client.opt_offline = option_flag(argc, argv, "--offline") ? 1 : 0;
    client.opt_autoplay = option_flag(argc, argv, "--autoplay") ? 1 : 0;
    client.quit_after = parse_quit_after(option_value(argc, argv, "--quit-after"));

    // prev_time is set equal to now, so the first frame's time counts from this point and not from
    // 0.
    double t = (double)SDL_GetTicksNS() / 1e9;
    client.start_time = t;
    client.frame.now = t;
    client.frame.prev_time = t;

    // Unknown options are only logged, after all options have been read.
    for (int i = 1; i < argc; ++i) {
        if (option_is_unknown(argc, argv, i)) SDL_Log("unknown option %s, ignored", argv[i]);
    }
    SDL_Log("server %s, name %s%s%s%s", client.server_url, client.player_name,
            client.opt_offline ? ", offline" : "", client.opt_kiosk ? ", kiosk" : "",
            client.opt_autoplay ? ", autoplay" : "");

    // reset_play comes first because it returns to the title. Otherwise it would overwrite the
    // demo screen chosen below.
    reset_play();
    if (option_flag(argc, argv, "--demo")) {
        client.forced_demo = 1;
        set_screen(SCREEN_DEMO);
    } else {
        client.forced_demo = 0;
    }

    // Offline starts make no connection attempt, so the stream is not wiped here.
    if (client.opt_offline) {
        set_connection(CONN_OFFLINE);
        return SDL_APP_CONTINUE;
    }
    // A new connection attempt starts a fresh stream. If the connection cannot start, the game
    // falls back to the offline state.
    reset_snapshots();
    bool started = net_connect(client.server_url);
    set_connection(started ? CONN_CONNECTING : CONN_OFFLINE);
    return SDL_APP_CONTINUE;
}

void app_quit(void* appstate, SDL_AppResult result) {
    (void)appstate;
    (void)result;
    // The network link closes before audio shuts down.
    net_disconnect();
    audio_shutdown();
}
