// The frame loop: clock, network events, connection policy, stepping, attract
// and idle timers, effect decay, drawing, and the timed end.
#include <math.h>

#include "client/client.h"

// Runs one frame per app_iterate call, in a fixed order: frame_begin reads the clock and clamps
// the step, frame_update drains network events, applies the reconnect and local-start policy,
// joins for autoplay, steps the match, runs screen timers and decays effects, then frame_draw
// renders and presents, and frame_end decides whether to quit. All state is shared through the
// global client, so each step sees what the earlier steps wrote this frame. The draw time handed
// on can differ from the step time, because a hit-stop holds it at zero.
static const double LOCAL_START_DELAY = 1.5;                              // s after start-up
static const double RETRY_OFFLINE = NET_RETRY_OFFLINE_MS / 1000.0;        // s after the last attempt or loss
static const double RETRY_CONNECTING = NET_RETRY_CONNECTING_MS / 1000.0;  // s without a slot message
static const double TITLE_TO_DEMO = 15.0;
static const double DEMO_TO_TITLE = 45.0;
static const double IDLE_LIMIT = 60.0;
static const double IDLE_LIMIT_KIOSK = 20.0;
static const float MAX_FRAME_TIME = 0.1f;

// ---- Policy decisions -------------------------------------------------------

bool reconnect_due() {
    if (client.opt_offline || client.conn.state == CONN_ONLINE) return false;
    double limit = client.conn.state == CONN_OFFLINE ? RETRY_OFFLINE : RETRY_CONNECTING;
    // conn.time marks the last attempt or loss, so an offline client waits RETRY_OFFLINE and one
    // stuck connecting waits RETRY_CONNECTING before trying again.
    return client.frame.now - client.conn.time > limit;
}

bool local_start_due() {
    // For example, a client still connecting 1.6 s after start-up with no local match starts one;
    // reaching online first prevents it.
    return client.conn.state != CONN_ONLINE && !client.local_running &&
           client.frame.now - client.start_time > LOCAL_START_DELAY;
}

bool idle_kick_due() {
    // Only a player holding a slot can be kicked, and never under autoplay; kiosk mode allows 20 s
    // without input instead of 60 s.
    if (client.play.own_slot < 0 || client.opt_autoplay) return false;
    double limit = client.opt_kiosk ? IDLE_LIMIT_KIOSK : IDLE_LIMIT;
    return client.frame.now - client.last_input_time > limit;
}

// ---- Frame steps ---------------------------------------------------------------

static void handle_net_events() {
    NetEvent event;
    // Drains every queued event before any policy runs, so a disconnect seen here is already in
    // the state reconnect_due reads.
    while (net_poll(&event)) {
        switch (event.kind) {
        case NET_EVENT_CONNECTED: send_hello(); break;
        case NET_EVENT_DISCONNECTED:
            set_connection(CONN_OFFLINE);
            // A running local match is left alone, and a client that was only watching gets no
            // banner.
            if (!client.local_running && (client.play.own_slot >= 0 || client.play.join_pending)) {
                reset_play();
                show_banner("Connection lost", 2.0);
            }
            break;
        case NET_EVENT_MESSAGE: handle_message(event.data, event.length); break;
        default: break;
        }
    }
}

static void run_connection_policy() {
    if (reconnect_due()) {
        if (!client.local_running) reset_snapshots();
        bool started = net_connect(client.server_url);
        set_connection(started ? CONN_CONNECTING : CONN_OFFLINE);
    }
    if (local_start_due()) start_local_match(frame_clock_seed());
}

static void join_for_autoplay() {
    if (!client.opt_autoplay || client.play.own_slot >= 0 || client.play.join_pending) return;
    if (client.local_running) {
        // Clearing the hook press and stamping the input time keeps a held button from acting at
        // once and stops idle_kick_due from firing straight after the join.
        client.hook_pressed = 0;
        client.hook_suppress = 1;
        client.last_input_time = client.frame.now;
        client.play.own_slot = offline_add_player();
        if (client.play.own_slot >= 0) {
            show_banner(client.conn.state == CONN_ONLINE ? "GO!" : "OFFLINE: YOU VS THE BOTS", 2.0);
        }
    } else if (client.conn.state == CONN_ONLINE) {
        client.hook_pressed = 0;
        client.hook_suppress = 1;
        client.last_input_time = client.frame.now;
        send_join();
        // Set after sending so later frames do not send another join while the reply is awaited.
        client.play.join_pending = 1;
    }
}

static void run_input_tick() {
    PlayerInput input = sample_input();
    InputHistory* history = &client.input_history;
    // The ring slot comes from the sequence masked by INPUT_HISTORY_MASK; next_sequence wraps at
    // 65536 through the uint16_t cast.
    history->inputs[input.sequence & INPUT_HISTORY_MASK] = input;
    history->next_sequence = (uint16_t)(history->next_sequence + 1);
    // A prediction always has a snapshot behind it; the check keeps an empty
    // ring from ever being read.
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    if (client.stream.prediction.valid && newest != nullptr) {
        PredictionArena arena = prediction_arena(newest);
        prediction_apply_input(&input, &arena);
    }
    send_input();
}

static void step_match(float dt) {
    const double tick_length = (double)SIM_DT;
    if (client.local_running) {
        client.local_acc += dt;
        // Fixed-step accumulator: with 2.5 tick lengths stored, two ticks run and half a tick
        // remains, so render_tick becomes the match tick plus 0.5.
        while (client.local_acc >= tick_length) {
            client.local_acc -= tick_length;
            offline_tick();
        }
        client.stream.render_tick = (double)offline_match()->tick + client.local_acc / tick_length;
        client.stream.render_tick_valid = 1;
    } else if (client.conn.state == CONN_ONLINE) {
        // Between snapshots the render tick advances smoothly by dt times TICK_RATE.
        if (client.stream.render_tick_valid) client.stream.render_tick += (double)(dt * (float)TICK_RATE);
        client.input_acc += dt;
        while (client.input_acc >= tick_length) {
            client.input_acc -= tick_length;
            // Ticks are consumed even without a slot, so the accumulator never builds a backlog
            // that would burst on joining.
            if (client.play.own_slot >= 0) run_input_tick();
        }
    }
}

static void run_timers() {
    if (idle_kick_due()) leave_play("Thanks for playing!");
    // Screen timers pause while the player is in a match or waiting to join.
    if (client.play.own_slot >= 0 || client.play.join_pending) return;
    double on_screen = client.frame.now - client.screen_time;
    if (client.screen == SCREEN_TITLE) {
        // Both conditions are needed: 15 s on the title and 15 s without input.
        if (on_screen > TITLE_TO_DEMO && client.frame.now - client.last_input_time > TITLE_TO_DEMO) {
            set_screen(SCREEN_DEMO);
        }
    } else if (client.screen == SCREEN_DEMO && !client.forced_demo) {
        if (on_screen > DEMO_TO_TITLE) set_screen(SCREEN_TITLE);
    }
}

// Returns the draw time: the frame time, or 0 while a hit-stop lasts.
static float decay_effects(float dt) {
    // At a 0.1 s step the fade factor is about 0.37, independent of frame rate in total effect.
    float fade = expf(-10.0f * dt);
    client.correction_offset.x *= fade;
    client.correction_offset.y *= fade;
    // Clamped to 1.2 before decaying at 2.5 per second, shake lasts at most 0.48 s.
    client.shake = fmaxf(0.0f, fminf(client.shake, 1.2f) - 2.5f * dt);
    client.flash = fmaxf(0.0f, client.flash - 2.0f * dt);
    client.wobble = fmaxf(0.0f, client.wobble - 3.0f * dt);
    if (client.hit_stop > 0.0f) {
        client.hit_stop -= dt;
        // hit_stop may end slightly negative; the next frame then returns dt again.
        return 0.0f;
    }
    return dt;
}

// ---- The frame -------------------------------------------------------------------

float frame_begin(double now_seconds) {
    client.frame.now = now_seconds;
    double elapsed = client.frame.now - client.frame.prev_time;
    // A 0.5 s stall yields a step of 0.1 s, so a stall is dropped rather than caught up.
    float dt = elapsed < (double)MAX_FRAME_TIME ? (float)elapsed : MAX_FRAME_TIME;
    client.frame.prev_time = client.frame.now;
    return dt;
}

float frame_update(float dt) {
    handle_net_events();
    run_connection_policy();
    join_for_autoplay();
    step_match(dt);
    run_timers();
    return decay_effects(dt);
}

void frame_draw(float draw_time) {
    int32_t humans = draw_scene(draw_time);
    draw_screens(humans);
    if (!SDL_RenderPresent(client.renderer)) {
        // A renderer that cannot present fails every frame: say so once.
        static bool reported = false;
        if (!reported) SDL_Log("SDL_RenderPresent: %s", SDL_GetError());
        reported = true;
    }
}

SDL_AppResult frame_end() {
    // A quit_after of zero or less disables the timed end.
    if (client.quit_after > 0 && client.frame.now - client.start_time > client.quit_after) {
        const char* mode = client.local_running ? "local" : "online";
        const char* where = client.play.own_slot >= 0      ? "playing"
                            : client.screen == SCREEN_DEMO ? "demo"
                                                           : "title";
        SDL_Log("quit-after: %s, %s, %d local ticks, %d ring-outs, %d snapshots, %d/%d big "
                "prediction corrections",
                mode, where, (int)client.offline_ticks, (int)client.ring_outs_seen,
                (int)client.stream.snapshots.count, (int)client.big_corrections, (int)client.corrections);
        return SDL_APP_SUCCESS;
    }
    return SDL_APP_CONTINUE;
}

SDL_AppResult app_iterate(void* appstate) {
    (void)appstate;
    // SDL_GetTicksNS counts nanoseconds; dividing by 1e9 gives the seconds frame_begin expects.
    float dt = frame_begin((double)SDL_GetTicksNS() / 1e9);
    float draw_time = frame_update(dt);
    frame_draw(draw_time);
    return frame_end();
}
