// Event presentation on SDL's dummy audio driver, with a virtual gamepad to
// feel the rumble.
#include <gtest/gtest.h>
#include <math.h>

#include "client/client.h"
#include "client/tests/virtual_pad.h"

namespace {

// The slot that in_match makes the player's own; events naming it in either slot field count as
// the player's own, and the expectations below differ for them.
const int32_t OWN = 3;
// Frame time set in every SetUp, so each deadline is checked as NOW plus a duration, e.g.
// banner_until NOW + 2.2.
const double NOW = 500.0;

// Every event built here stands at (2, -1) unless given a position, which is why BONK is expected
// at y -1.5 and burst particles at exactly (2, -1).
GameEvent make_event(uint8_t kind, uint8_t a, uint8_t b, uint8_t value, float x = 2.0f, float y = -1.0f) {
    GameEvent e;
    e.kind = kind;
    e.a = a;
    e.b = b;
    e.value = value;
    e.x = x;
    e.y = y;
    return e;
}

void present(uint8_t kind, uint8_t a, uint8_t b, uint8_t value) {
    GameEvent e = make_event(kind, a, b, value);
    present_event(&e);
}

// A particle slot counts as live only while its life is above zero; a slot at zero or below is
// free for reuse.
int live_particles() {
    int n = 0;
    for (const Particle& p : client.particles) n += p.life > 0.0f;
    return n;
}

int live_texts() {
    int n = 0;
    for (const FloatingText& t : client.floating_texts) n += t.life > 0.0f;
    return n;
}

// Expired texts are skipped even if their string matches, so a text left in a slot after it runs
// out is not found; returns nullptr when no live text matches.
const FloatingText* find_text(const char* text) {
    for (const FloatingText& t : client.floating_texts) {
        if (t.life > 0.0f && SDL_strcmp(t.text, text) == 0) return &t;
    }
    return nullptr;
}

// A rumble strength as the pad receives it: its share of 65535, truncated.
uint16_t strength(float share) { return (uint16_t)(share * 65535.0f); }

// Exact comparison of all four channels, used where the code is expected to copy a colour straight
// from GOAT_COLORS.
bool same_colour(SDL_FColor a, SDL_FColor b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

class PresentTest : public ::testing::Test {
protected:
    // Dummy drivers let audio streams and gamepads be opened without real hardware; the gamepad
    // subsystem is needed for the virtual pad.
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_Init(SDL_INIT_AUDIO | SDL_INIT_GAMEPAD)) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    // Each test starts from a zeroed ClientState with names "Goat0", "Goat1" and so on, so banners
    // can be checked as exact strings such as "BAA! +3  Goat7".
    void SetUp() override {
        client = ClientState{};
        client.frame.now = NOW;
        for (int s = 0; s < GOAT_SLOTS; ++s)
            SDL_snprintf(client.goat_names[s], PLAYER_NAME_SIZE, "Goat%d", s);
        ASSERT_TRUE(audio_init());
        // A paused device drains nothing, so every voice that started stays busy
        // and the voices fill upwards in the order of the sounds.
        ASSERT_TRUE(SDL_PauseAudioStreamDevice(voice_table()[0].stream)) << SDL_GetError();
    }
    // Table-driven tests call TearDown then SetUp between cases so every case starts with fresh
    // voices, no pad and a reset client.
    void TearDown() override {
        audio_shutdown();
        detach_virtual_pad(&pad);
        pump_pad_events();
    }

    // Pumping events after attaching lets SDL register the pad before find_virtual_joystick looks
    // it up; rumbles then land in pad's counters.
    void plug_pad() {
        attach_virtual_pad(&pad, "Rumble Pad", 0x045e, 0x028e);
        pump_pad_events();
        find_virtual_joystick(&pad);
    }

    // A match is marked only by own_slot; spectating only by the demo screen; a test calling
    // neither stays on the title screen.
    void in_match() { client.play.own_slot = OWN; }
    void spectating() { client.screen = SCREEN_DEMO; }

    // The voice that started last: the highest busy one, as nothing drains.
    static const Voice* newest_voice() {
        // A voice whose sound is SOUND_COUNT is idle; returns nullptr when no voice has started.
        const Voice* newest = nullptr;
        for (int v = 0; v < VOICE_COUNT; ++v) {
            const Voice* voice = &voice_table()[v];
            if (voice->sound != SOUND_COUNT) newest = voice;
        }
        return newest;
    }
    static int voices_started() {
        int n = 0;
        for (int v = 0; v < VOICE_COUNT; ++v) n += voice_table()[v].sound != SOUND_COUNT;
        return n;
    }
    // Gain and pitch are read back from the voice's SDL stream, so they show what was really
    // applied, including the 0.35 spectating factor.
    static float gain_of(const Voice* voice) { return SDL_GetAudioStreamGain(voice->stream); }
    static float pitch_of(const Voice* voice) { return SDL_GetAudioStreamFrequencyRatio(voice->stream); }

    // Records how many rumbles the pad received and the last low and high strengths.
    VirtualPad pad = {};
};

TEST_F(PresentTest, TitleScreenOnlyKeepsTheBooks) {
    // Every kind from 0 to 15 is sent on the title screen, so unknown kinds must be ignored
    // without effect.
    for (uint8_t kind = 0; kind <= 15; ++kind) present(kind, 1, 2, 12);
    present(EVENT_AWARD, 5, AWARD_SAVES, 4);
    present(EVENT_RING_OUT, 4, 1, 3);

    // Both ring-outs, the one in the loop and the explicit one, are counted even off a match,
    // while no sound, particle, text or camera change follows.
    EXPECT_EQ(client.ring_outs_seen, 2);
    EXPECT_EQ(voices_started(), 0);
    EXPECT_EQ(live_particles(), 0);
    EXPECT_EQ(live_texts(), 0);
    EXPECT_STREQ(client.banner_text, "");
    EXPECT_EQ(client.shake, 0.0f);
    EXPECT_EQ(client.hit_stop, 0.0f);
    EXPECT_EQ(client.focus_until, 0.0);
    // Kind 13 (round start) came after 10 (double points) and 11 (award).
    EXPECT_EQ(client.double_points, 0);
    // Awards are recorded on the title screen too; AWARD_YANKS was never named and keeps -1.
    EXPECT_EQ(client.award_goat[AWARD_SAVES], 5);
    EXPECT_EQ(client.award_value[AWARD_SAVES], 4);
    EXPECT_EQ(client.award_goat[AWARD_YANKS], -1);
}

TEST_F(PresentTest, AwardsAndDoublePointsFollowTheRounds) {
    in_match();
    present(EVENT_DOUBLE_POINTS, 0, 0, 0);
    EXPECT_EQ(client.double_points, 1);
    EXPECT_STREQ(client.banner_text, "LAST 15 SECONDS: DOUBLE POINTS!");
    EXPECT_DOUBLE_EQ(client.banner_until, NOW + 2.2);
    EXPECT_FLOAT_EQ(pitch_of(newest_voice()), 1.5f);

    present(EVENT_AWARD, 7, AWARD_FLING_SPEED, 23);
    present(EVENT_AWARD, 2, AWARD_OWN_FALLS, 3);
    // An award kind or a goat slot out of range is ignored entirely, so award_goat stays -1 and
    // award_value stays 0.
    present(EVENT_AWARD, 9, 4, 5);             // no such award
    present(EVENT_AWARD, 16, AWARD_YANKS, 5);  // no such goat: the HUD would read past the names
    present(EVENT_AWARD, 255, AWARD_SAVES, 5);
    EXPECT_EQ(client.award_goat[AWARD_FLING_SPEED], 7);
    EXPECT_EQ(client.award_value[AWARD_FLING_SPEED], 23);
    EXPECT_EQ(client.award_goat[AWARD_OWN_FALLS], 2);
    EXPECT_EQ(client.award_goat[AWARD_YANKS], -1);
    EXPECT_EQ(client.award_goat[AWARD_SAVES], -1);
    EXPECT_EQ(client.award_value[AWARD_YANKS], 0);
    EXPECT_EQ(voices_started(), 1);  // awards make no sound

    // Round start clears every award goat and double points but leaves award values alone, and
    // plays SOUND_ROUND at gain 0.6 and pitch 1.25.
    present(EVENT_ROUND_START, 0, 0, 0);
    EXPECT_EQ(client.double_points, 0);
    for (int k = 0; k < AWARD_KINDS; ++k) EXPECT_EQ(client.award_goat[k], -1);
    EXPECT_EQ(client.award_value[AWARD_FLING_SPEED], 23);  // values stay
    EXPECT_STREQ(client.banner_text, "GO!");
    EXPECT_EQ(newest_voice()->sound, SOUND_ROUND);
    EXPECT_FLOAT_EQ(gain_of(newest_voice()), 0.6f);
    EXPECT_FLOAT_EQ(pitch_of(newest_voice()), 1.25f);
}

TEST_F(PresentTest, BumpGainAndBonk) {
    // Spectating scales the others' gain 0.5 by 0.35, giving 0.175; own bumps play at full gain
    // whichever slot is own; BONK needs a value of at least 12 and either spectating or the own
    // goat.
    struct Case {
        const char* name;
        bool demo;
        uint8_t a, b, value;
        float gain;
        bool bonk;
    } cases[] = {
        {"spectated 12", true, 1, 2, 12, 0.175f, true}, {"spectated 11", true, 1, 2, 11, 0.175f, false},
        {"others 12", false, 1, 2, 12, 0.5f, false},    {"own 12", false, 1, OWN, 12, 1.0f, true},
        {"own 11", false, OWN, 2, 11, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // TearDown before SetUp shuts down the previous case's audio first, so voices never carry
        // over.
        TearDown();
        SetUp();
        if (c.demo)
            spectating();
        else
            in_match();
        present(EVENT_BUMP, c.a, c.b, c.value);
        const Voice* voice = newest_voice();
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(voice->sound, SOUND_BUMP);
        EXPECT_FLOAT_EQ(gain_of(voice), c.gain);
        // Bump pitch varies at random, so only its range 0.85 to 1.15 is checked.
        EXPECT_GE(pitch_of(voice), 0.85f);
        EXPECT_LE(pitch_of(voice), 1.15f);
        const FloatingText* bonk = find_text("BONK!");
        EXPECT_EQ(bonk != nullptr, c.bonk);
        if (bonk != nullptr) {
            // BONK stands half a metre above the event, rises at 2.5 m/s and lives 1.1 s.
            EXPECT_FLOAT_EQ(bonk->x, 2.0f);
            EXPECT_FLOAT_EQ(bonk->y, -1.5f);
            EXPECT_FLOAT_EQ(bonk->vy, -2.5f);
            EXPECT_FLOAT_EQ(bonk->life, 1.1f);
        }
        // The burst size and the camera focus (priority 1 for 1.5 s) do not depend on who bumped
        // or on the value.
        EXPECT_EQ(live_particles(), 18);
        EXPECT_EQ(client.focus_priority, 1);
        EXPECT_DOUBLE_EQ(client.focus_until, NOW + 1.5);
    }
}

// Only bumps involving the own goat rumble the pad; others' bumps only add shake.
TEST_F(PresentTest, OwnBumpShakesStopsWobblesAndRumbles) {
    plug_pad();
    in_match();
    present(EVENT_BUMP, OWN, 5, 12);
    EXPECT_FLOAT_EQ(client.shake, 0.6f);
    EXPECT_FLOAT_EQ(client.hit_stop, 0.06f);
    EXPECT_FLOAT_EQ(client.wobble, 1.0f);
    EXPECT_EQ(pad.rumbles, 1);
    EXPECT_EQ(pad.low, strength(0.7f));
    EXPECT_EQ(pad.high, strength(0.4f));

    present(EVENT_BUMP, 4, 5, 30);  // others': a third of the shake, capped at 1.5 x
    // Shake accumulates across events rather than being replaced.
    EXPECT_FLOAT_EQ(client.shake, 0.6f + 0.225f);
    EXPECT_EQ(pad.rumbles, 1);
}

// Each burst particle starts on the event point with a speed between 20 % and 100 % of 9, a life
// between 60 % and 100 % of its 0.35 s span, and a size between 0.6 and 1.2 times 0.12; the
// tolerances allow for float rounding.
TEST_F(PresentTest, BumpParticlesStayWithinTheirBurst) {
    in_match();
    present(EVENT_BUMP, 1, 2, 5);
    for (const Particle& p : client.particles) {
        if (p.life <= 0.0f) continue;
        EXPECT_EQ(p.x, 2.0f);
        EXPECT_EQ(p.y, -1.0f);
        float speed = SDL_sqrtf(p.vx * p.vx + p.vy * p.vy);
        EXPECT_GE(speed, 9.0f * 0.2f - 1e-4f);
        EXPECT_LE(speed, 9.0f + 1e-4f);
        EXPECT_GE(p.life, 0.35f * 0.6f - 1e-6f);
        EXPECT_LE(p.life, 0.35f);
        EXPECT_EQ(p.life_span, 0.35f);
        EXPECT_GE(p.size, 0.12f * 0.6f - 1e-6f);
        EXPECT_LE(p.size, 0.12f * 1.2f + 1e-6f);
    }
}

// The fallen goat is slot a and is named in the banner; the scorer is slot b; a value of 3 or 4
// shouts "BAA!", 5 and up "BAAAH!", with two spaces before the name.
TEST_F(PresentTest, RingOutScoredByTheOwnGoat) {
    struct Case {
        uint8_t value;
        const char* banner;
    } cases[] = {
        {3, "BAA! +3  Goat7"},   {4, "BAA! +4  Goat7"},     {5, "BAAAH! +5  Goat7"},
        {6, "BAAAH! +6  Goat7"}, {10, "BAAAH! +10  Goat7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.banner);
        TearDown();
        SetUp();
        plug_pad();
        in_match();
        present(EVENT_RING_OUT, 7, OWN, c.value);
        EXPECT_STREQ(client.banner_text, c.banner);
        EXPECT_DOUBLE_EQ(client.banner_until, NOW + 1.4);
        // Eight bytes hold "+" and up to three digits, enough for every value in the table.
        char score[8];
        SDL_snprintf(score, sizeof score, "+%d", c.value);
        const FloatingText* text = find_text(score);
        ASSERT_NE(text, nullptr);
        // The floating score takes the scorer's colour, here the own goat's.
        EXPECT_TRUE(same_colour(text->colour, GOAT_COLORS[OWN]));
        EXPECT_EQ(client.ring_outs_seen, 1);
        EXPECT_FLOAT_EQ(client.shake, 0.8f);
        // The own goat scored rather than fell, so there is shake but no flash; the rumble is
        // light on the low motor and strong on the high one.
        EXPECT_EQ(client.flash, 0.0f);
        EXPECT_EQ(pad.rumbles, 1);
        EXPECT_EQ(pad.low, strength(0.1f));
        EXPECT_EQ(pad.high, strength(0.6f));
        EXPECT_EQ(live_particles(), 40);
        EXPECT_FLOAT_EQ(gain_of(newest_voice()), 1.0f);
    }
}

// Falling with no scorer flashes the screen and rumbles hard on the low motor, but shows neither
// score text nor banner.
TEST_F(PresentTest, OwnFallFlashesAndRumblesWithoutText) {
    plug_pad();
    in_match();
    present(EVENT_RING_OUT, OWN, NO_SLOT, 0);
    EXPECT_FLOAT_EQ(client.flash, 0.5f);
    EXPECT_EQ(pad.rumbles, 1);
    EXPECT_EQ(pad.low, strength(1.0f));
    EXPECT_EQ(pad.high, strength(0.2f));
    EXPECT_EQ(live_texts(), 0);
    EXPECT_STREQ(client.banner_text, "");
    EXPECT_EQ(newest_voice()->sound, SOUND_RING_OUT);
}

// Slot 200 has no name, so the banner ends after its two spaces, and the particle colour index is
// masked to the low four bits: 200 & 15 = 8.
TEST_F(PresentTest, RingOutFromTheNetworkWithAStrayFallenSlot) {
    in_match();
    present(EVENT_RING_OUT, 200, OWN, 3);
    EXPECT_STREQ(client.banner_text, "BAA! +3  ");
    const Particle& first = client.particles[0];
    EXPECT_TRUE(same_colour(first.colour, GOAT_COLORS[200 & 15]));
}

// A save while spectating takes the camera at priority 2 for 2 s; the save's default position
// leaves focus_x at 2.
TEST_F(PresentTest, SpectatedRingOutTakesTheCamera) {
    spectating();
    present(EVENT_SAVE, 1, 0, 0);
    EXPECT_EQ(client.focus_priority, 2);
    EXPECT_DOUBLE_EQ(client.focus_until, NOW + 2.0);
    EXPECT_NE(find_text("SAVED!"), nullptr);

    // Moving the frame clock lets the bump arrive while the save's focus still runs.
    client.frame.now = NOW + 0.5;
    GameEvent bump = make_event(EVENT_BUMP, 2, 3, 5, 8.0f, 8.0f);
    present_event(&bump);
    EXPECT_EQ(client.focus_x, 2.0f);  // a lower priority waits

    GameEvent ring_out = make_event(EVENT_RING_OUT, 2, 3, 3, -6.0f, 4.0f);
    present_event(&ring_out);
    // The ring-out outranks the save's priority 2 and takes the camera 2.5 s after it arrives, at
    // NOW + 3.0.
    EXPECT_EQ(client.focus_x, -6.0f);
    EXPECT_EQ(client.focus_y, 4.0f);
    EXPECT_DOUBLE_EQ(client.focus_until, NOW + 3.0);
    EXPECT_FLOAT_EQ(client.hit_stop, 0.08f);
    EXPECT_NE(find_text("+3"), nullptr);
    // No banner while spectating, and the sound is scaled by 0.35.
    EXPECT_STREQ(client.banner_text, "");
    EXPECT_FLOAT_EQ(gain_of(newest_voice()), 0.5f * 0.35f);

    // Past focus_until even a priority-1 bump takes the camera and lowers focus_priority to 1.
    client.frame.now = NOW + 3.5;  // the focus has run out: any priority may take it
    present_event(&bump);
    EXPECT_EQ(client.focus_x, 8.0f);
    EXPECT_EQ(client.focus_priority, 1);
}

// Winner NO_SLOT and slot 16 both give "Round over"; only a win by the own slot in a match reads
// "YOU WIN!" and rumbles; spectating names the winner and scales gain 0.8 by 0.35 to 0.28.
TEST_F(PresentTest, RoundOverBanners) {
    struct Case {
        const char* name;
        bool demo;
        uint8_t winner;
        const char* banner;
        float gain;
    } cases[] = {
        {"no winner", false, NO_SLOT, "Round over", 0.8f}, {"winner 16", false, 16, "Round over", 0.8f},
        {"own win", false, OWN, "YOU WIN!", 0.8f},         {"other wins", false, 9, "Goat9 wins!", 0.8f},
        {"spectated", true, OWN, "Goat3 wins!", 0.28f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        plug_pad();
        if (c.demo)
            spectating();
        else
            in_match();
        present(EVENT_ROUND_OVER, c.winner, 0, 0);
        EXPECT_STREQ(client.banner_text, c.banner);
        EXPECT_DOUBLE_EQ(client.banner_until, NOW + 6.0);
        EXPECT_EQ(newest_voice()->sound, SOUND_ROUND);
        EXPECT_FLOAT_EQ(gain_of(newest_voice()), c.gain);
        EXPECT_EQ(pad.rumbles, SDL_strcmp(c.banner, "YOU WIN!") == 0 ? 1 : 0);
    }
}

// Each event starts exactly one voice; own events play louder than others', and a fling's pitch is
// fixed by its value, 1.3 at value 20 and 0.8 at value 0.
TEST_F(PresentTest, SoundsOfTheSmallerEvents) {
    struct Case {
        uint8_t kind;
        uint8_t a;
        uint8_t value;
        uint32_t sound;
        float gain;
        float pitch_lo, pitch_hi;
        int particles;
    } cases[] = {
        {EVENT_CLOVER, OWN, 2, SOUND_CLOVER, 0.8f, 0.97f, 1.08f, 14},
        {EVENT_CLOVER, 1, 1, SOUND_CLOVER, 0.3f, 0.97f, 1.08f, 14},
        {EVENT_HOOK_THROWN, OWN, 0, SOUND_HOOK, 0.5f, 0.9f, 1.1f, 0},
        {EVENT_HOOK_THROWN, 1, 0, SOUND_HOOK, 0.15f, 0.9f, 1.1f, 0},
        {EVENT_HOOK_LATCHED, 1, 0, SOUND_LATCH, 0.25f, 0.9f, 1.1f, 6},
        {EVENT_YANK, 1, 0, SOUND_YANK, 0.45f, 0.92f, 1.08f, 16},
        {EVENT_FLING, OWN, 20, SOUND_FLING, 0.7f, 1.3f, 1.3f, 8},
        {EVENT_FLING, 1, 0, SOUND_FLING, 0.2f, 0.8f, 0.8f, 8},
        {EVENT_SAVE, 1, 0, SOUND_SAVE, 0.5f, 1.0f, 1.0f, 20},
        {EVENT_PEG_FELL, 4, 0, SOUND_CRUMBLE, 0.35f, 0.85f, 1.1f, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << (int)c.kind << " a " << (int)c.a);
        TearDown();
        SetUp();
        in_match();
        present(c.kind, c.a, 9, c.value);
        const Voice* voice = newest_voice();
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(voices_started(), 1);
        EXPECT_EQ(voice->sound, c.sound);
        EXPECT_FLOAT_EQ(gain_of(voice), c.gain);
        EXPECT_GE(pitch_of(voice), c.pitch_lo - 1e-6f);
        EXPECT_LE(pitch_of(voice), c.pitch_hi + 1e-6f);
        EXPECT_EQ(live_particles(), c.particles);
    }
}

// Being yanked (b is own) shows YANK!, stops the action for 0.05 s and rumbles harder than yanking
// (a is own); others' yanks in a match add 0.15 shake and no text.
TEST_F(PresentTest, YankTextsAndRumble) {
    plug_pad();
    in_match();
    present(EVENT_YANK, 1, OWN, 0);  // the own goat yanked
    EXPECT_NE(find_text("YANK!"), nullptr);
    EXPECT_FLOAT_EQ(client.hit_stop, 0.05f);
    EXPECT_EQ(pad.low, strength(0.8f));
    EXPECT_EQ(pad.high, strength(0.5f));
    present(EVENT_YANK, OWN, 1, 0);  // the own goat yanks
    EXPECT_EQ(pad.low, strength(0.3f));
    EXPECT_EQ(pad.rumbles, 2);
    EXPECT_FLOAT_EQ(client.shake, 1.0f);

    int texts = live_texts();
    present(EVENT_YANK, 1, 2, 0);  // others' yank: no text in a match
    EXPECT_EQ(live_texts(), texts);
    EXPECT_FLOAT_EQ(client.shake, 1.15f);
}

// When every text slot is live, an event still plays its sound, particles and banner and drops
// only its text.
TEST_F(PresentTest, FullTextTableDropsTheTextOnly) {
    struct Case {
        const char* text;
        uint8_t kind, a, b, value;
        uint32_t sound;
        int particles;
        const char* banner;
    } cases[] = {
        {"+3", EVENT_RING_OUT, 7, OWN, 3, SOUND_RING_OUT, 40, "BAA! +3  Goat7"},
        {"BONK!", EVENT_BUMP, OWN, 7, 12, SOUND_BUMP, 18, ""},
        {"YANK!", EVENT_YANK, OWN, 7, 0, SOUND_YANK, 16, ""},
        {"SAVED!", EVENT_SAVE, OWN, 0, 0, SOUND_SAVE, 20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        in_match();
        // Fills every slot with a live text so no slot is free.
        for (int i = 0; i < MAX_FLOATING_TEXTS; ++i) add_floating_text(0, 0, "x", {1, 1, 1, 1});
        present(c.kind, c.a, c.b, c.value);
        EXPECT_EQ(find_text(c.text), nullptr);
        EXPECT_EQ(live_texts(), MAX_FLOATING_TEXTS);
        EXPECT_EQ(live_particles(), c.particles);
        ASSERT_NE(newest_voice(), nullptr);
        EXPECT_EQ(newest_voice()->sound, c.sound);
        EXPECT_STREQ(client.banner_text, c.banner);

        client.floating_texts[5].life = 0.0f;  // a slot runs out
        present(c.kind, c.a, c.b, c.value);
        // The text goes into the only free slot, which shows texts take whichever slot has run
        // out.
        EXPECT_STREQ(client.floating_texts[5].text, c.text);
    }
}

// Only 11 slots are free, slot 3 and the last ten; the burst fills every one of them, from slot 3
// through to the last, and drops what finds no slot.
TEST_F(PresentTest, BurstsDropWhatFindsNoSlot) {
    for (int i = 0; i < MAX_PARTICLES - 10; ++i) client.particles[i].life = 1.0f;
    client.particles[3].life = 0.0f;
    spawn_burst(1, 1, 18, 5, 0.5f, 0.1f, {1, 0, 0, 1});
    EXPECT_EQ(live_particles(), MAX_PARTICLES);
    EXPECT_EQ(client.particles[3].life_span, 0.5f);
    EXPECT_EQ(client.particles[MAX_PARTICLES - 1].life_span, 0.5f);
}

// Events from the server carry raw floats as their position.
TEST_F(PresentTest, PositionsThatAreNotUsableStayOnTheMap) {
    // NaN and infinite coordinates become the centre; huge finite ones clamp to plus or minus
    // 1000; usable ones stay, and particles, texts and camera all use the same result.
    const float inf = INFINITY;
    struct Case {
        const char* name;
        float x, y;
        float want_x, want_y;  // where the effects stand: no number, the centre
    } cases[] = {
        {"NaN", NAN, NAN, 0.0f, 0.0f},
        {"infinities", inf, -inf, 0.0f, 0.0f},
        {"huge", -1.0e30f, 3.0e38f, -1000.0f, 1000.0f},
        {"far but usable", 25.0f, -40.0f, 25.0f, -40.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        spectating();
        GameEvent bump = make_event(EVENT_BUMP, 1, 2, 12, c.x, c.y);
        present_event(&bump);
        GameEvent ring_out = make_event(EVENT_RING_OUT, 4, 5, 3, c.x, c.y);
        present_event(&ring_out);
        // 18 bump particles plus 40 ring-out particles; spectating with value 12 shows BONK.
        EXPECT_EQ(live_particles(), 18 + 40);
        for (const Particle& p : client.particles) {
            if (p.life <= 0.0f) continue;
            EXPECT_EQ(p.x, c.want_x);
            EXPECT_EQ(p.y, c.want_y);
        }
        const FloatingText* bonk = find_text("BONK!");
        ASSERT_NE(bonk, nullptr);
        EXPECT_EQ(bonk->x, c.want_x);
        // BONK keeps its half-metre lift after clamping, e.g. 1000 - 0.5 for the huge case.
        EXPECT_FLOAT_EQ(bonk->y, c.want_y - 0.5f);
        const FloatingText* score = find_text("+3");
        ASSERT_NE(score, nullptr);
        EXPECT_EQ(score->x, c.want_x);
        EXPECT_EQ(score->y, c.want_y);
        EXPECT_EQ(client.focus_x, c.want_x);
        EXPECT_EQ(client.focus_y, c.want_y);
    }
}

TEST_F(PresentTest, TextsAreCutToTheirBuffers) {
    // A floating text keeps 23 characters of the alphabet; the rest is cut.
    add_floating_text(0, 0, "abcdefghijklmnopqrstuvwxyz", {1, 1, 1, 1});
    EXPECT_STREQ(client.floating_texts[0].text, "abcdefghijklmnopqrstuvw");
    char long_text[100];
    // 99 'b's then the terminator; the banner keeps 63 of them and still takes its duration.
    SDL_memset(long_text, 'b', sizeof long_text - 1);
    long_text[99] = '\0';
    show_banner(long_text, 2.0);
    EXPECT_EQ(SDL_strlen(client.banner_text), 63u);
    EXPECT_DOUBLE_EQ(client.banner_until, NOW + 2.0);
}

}  // namespace
