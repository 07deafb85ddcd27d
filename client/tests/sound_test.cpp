// Sound synthesis and voice handling, on SDL's dummy audio driver.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include "client/client.h"

namespace {

// The first value of the sounds' noise generator: one step from 12345.
const uint32_t FIRST_STATE = 12345u * 1664525u + 1013904223u;
// The top 24 bits of the 32-bit state, scaled by 1/2^23, fall in [0, 2); subtracting 1 gives a
// noise value in [-1, 1).
const float FIRST_NOISE = (float)(FIRST_STATE >> 8) * (1.0f / 8388608.0f) - 1.0f;

// Pins the formula above, which the expected first samples of several sounds below are built on.
TEST(SoundSynthesis, FirstNoiseValue) { EXPECT_NEAR(FIRST_NOISE, -0.9592f, 5e-5f); }

// The buffer is sized for the longest sounds, 43200 samples. Every call returns the same static
// buffer, so each call overwrites the previous result.
float* synthesise(uint32_t sound) {
    static float samples[43200];
    EXPECT_LE(sound_sample_count(sound), 43200u);
    sound_synthesise(sound, samples);
    return samples;
}

// At 48000 Hz, 43200 samples last 0.9 s. For SOUND_HOOK the oscillator term is 0 at the first
// sample, leaving only 0.25 times the noise. An index equal to SOUND_COUNT reports zero samples.
TEST(SoundSynthesis, SampleCountsAndFirstSamples) {
    // At the first sample the oscillator reads 0 (a square wave gives its
    // negative amplitude), every envelope is 1 and the noise is FIRST_NOISE.
    struct Case {
        uint32_t sound;
        uint32_t samples;
        float first;
    } cases[] = {
        {SOUND_HOOK, 7680, 0.25f * FIRST_NOISE},
        {SOUND_LATCH, 5760, 0.6f * FIRST_NOISE},
        {SOUND_YANK, 16800, -0.3f + 0.15f * FIRST_NOISE},
        {SOUND_FLING, 14400, 0.0f},
        {SOUND_BUMP, 10560, 0.3f * FIRST_NOISE},
        {SOUND_RING_OUT, 43200, -0.3f},
        {SOUND_CLOVER, 14400, 0.0f},
        {SOUND_SAVE, 24000, -0.22f},
        {SOUND_CRUMBLE, 24000, 0.5f * FIRST_NOISE},
        {SOUND_ROUND, 43200, -0.25f},
    };
    for (const Case& c : cases) {
        // Tags any failure inside the loop with the sound index being checked.
        SCOPED_TRACE(c.sound);
        EXPECT_EQ(sound_sample_count(c.sound), c.samples);
        EXPECT_FLOAT_EQ(synthesise(c.sound)[0], c.first);
    }
    EXPECT_EQ(sound_sample_count(SOUND_COUNT), 0u);
}

// The bump's peak lies between 1.0 and 1.5: samples are left above full scale rather than clamped
// to [-1, 1].
TEST(SoundSynthesis, BumpIsNotClipped) {
    const float* bump = synthesise(SOUND_BUMP);
    float peak = 0.0f;
    for (uint32_t j = 0; j < sound_sample_count(SOUND_BUMP); ++j) peak = fmaxf(peak, fabsf(bump[j]));
    EXPECT_GT(peak, 1.0f);
    EXPECT_LT(peak, 1.5f);
}

// Each case sits on either side of a note boundary. The clover changes note every 4320 samples
// (0.09 s), the save every 8000 and the round every 10800. So sample 4319 still carries the
// clover's first note, and 4320 already carries the second.
TEST(SoundSynthesis, FrequencyStepsFallOnTheirSamples) {
    struct Case {
        uint32_t sound;
        uint32_t sample;
        float hz;
    } cases[] = {
        {SOUND_CLOVER, 0, 1320},    {SOUND_CLOVER, 4319, 1320}, {SOUND_CLOVER, 4320, 1660},
        {SOUND_CLOVER, 8639, 1660}, {SOUND_CLOVER, 8640, 1980}, {SOUND_CLOVER, 14399, 1980},
        {SOUND_SAVE, 7999, 660},    {SOUND_SAVE, 8000, 880},    {SOUND_SAVE, 15999, 880},
        {SOUND_SAVE, 16000, 1320},  {SOUND_SAVE, 23999, 1320},  {SOUND_ROUND, 10799, 523},
        {SOUND_ROUND, 10800, 659},  {SOUND_ROUND, 21599, 659},  {SOUND_ROUND, 21600, 784},
        {SOUND_ROUND, 32399, 784},  {SOUND_ROUND, 32400, 1047}, {SOUND_ROUND, 43199, 1047},
        {SOUND_HOOK, 0, 1400},      {SOUND_RING_OUT, 0, 700},   {SOUND_CRUMBLE, 0, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sound " << c.sound << " sample " << c.sample);
        EXPECT_FLOAT_EQ(sound_frequency(c.sound, c.sample), c.hz);
    }
}

// The round's square wave changes sign twice per cycle: each quarter of
// 10800 samples (0.225 s) carries its own note.
TEST(SoundSynthesis, RoundQuartersSoundTheirNotes) {
    const float* round = synthesise(SOUND_ROUND);
    const float notes[4] = {523, 659, 784, 1047};
    for (int q = 0; q < 4; ++q) {
        int changes = 0;
        // Starting at q × 10800 + 1 compares each sample with its predecessor within the same
        // quarter. The crossing at the boundary into the next quarter is not counted.
        for (int j = q * 10800 + 1; j < (q + 1) * 10800; ++j) {
            if ((round[j] > 0) != (round[j - 1] > 0)) ++changes;
        }
        // A square wave crosses zero twice per cycle. For 523 Hz over 0.225 s, 2 × 0.225 × 523 ≈
        // 235 changes. The tolerance of 3 absorbs the partial cycles at each end of a quarter.
        EXPECT_NEAR(changes, 2 * 0.225 * notes[q], 3) << "quarter " << q;
    }
}

class SoundVoices : public ::testing::Test {
protected:
    // The dummy driver lets the audio subsystem open without real hardware. The hint has to be set
    // before SDL_InitSubSystem reads it.
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

    // Audio is initialised per test, so every test starts with idle voices and freshly built
    // sounds.
    void SetUp() override {
        client = ClientState{};
        ASSERT_TRUE(audio_init());
    }
    void TearDown() override {
        audio_shutdown();
        // Restores the default base path, so a test that redirected sound lookup does not affect
        // the next one.
        sound_base_path = SDL_GetBasePath;
    }

    static int queued(int v) { return SDL_GetAudioStreamQueued(voice_table()[v].stream); }
    static int voices_started() {
        int n = 0;
        // A voice whose sound equals SOUND_COUNT counts as idle. Each comparison adds 0 or 1.
        for (int v = 0; v < VOICE_COUNT; ++v) n += voice_table()[v].sound != SOUND_COUNT;
        return n;
    }
};

// Every sound is stored as mono 32-bit float at 48 kHz, so its length in bytes is 4 × its sample
// count. For example, the hook's 7680 samples take 30720 bytes.
TEST_F(SoundVoices, InitSynthesisesMonoFloatSoundsWithoutFiles) {
    for (uint32_t i = 0; i < SOUND_COUNT; ++i) {
        const Sound& sound = sound_table()[i];
        EXPECT_EQ(sound.spec.format, SDL_AUDIO_F32);
        EXPECT_EQ(sound.spec.channels, 1);
        EXPECT_EQ(sound.spec.freq, 48000);
        EXPECT_EQ(sound.length, 4 * sound_sample_count(i));
    }
    for (int v = 0; v < VOICE_COUNT; ++v) EXPECT_NE(voice_table()[v].stream, nullptr);
}

// Any index at or above SOUND_COUNT, including 0xffffffff, starts no voice. After audio_shutdown,
// even a valid sound starts none.
TEST_F(SoundVoices, UnknownIndexAndClosedDevicePlayNothing) {
    play_sound(SOUND_COUNT, 1.0f, 1.0f);
    play_sound(0xffffffffu, 1.0f, 1.0f);
    EXPECT_EQ(voices_started(), 0);
    audio_shutdown();
    play_sound(SOUND_BUMP, 1.0f, 1.0f);
    EXPECT_EQ(voices_started(), 0);
}

// The gain and pitch arguments become the stream's gain and frequency ratio. The stream's input
// format follows the sound's own spec.
TEST_F(SoundVoices, SoundIsQueuedWithItsGainPitchAndFormat) {
    play_sound(SOUND_BUMP, 0.175f, 1.1f);
    const Voice& voice = voice_table()[0];
    EXPECT_EQ(voice.sound, SOUND_BUMP);
    EXPECT_GT(queued(0), 0);
    EXPECT_FLOAT_EQ(SDL_GetAudioStreamGain(voice.stream), 0.175f);
    EXPECT_FLOAT_EQ(SDL_GetAudioStreamFrequencyRatio(voice.stream), 1.1f);
    SDL_AudioSpec input;
    ASSERT_TRUE(SDL_GetAudioStreamFormat(voice.stream, &input, nullptr));
    EXPECT_EQ(input.format, SDL_AUDIO_F32);
    EXPECT_EQ(input.channels, 1);
    EXPECT_EQ(input.freq, 48000);
}

// Reads a voice's stream out completely, as the device would while playing.
void drain(int v) {
    // Each read takes up to 16384 bytes. The 10000-read cap turns a stream that never empties into
    // a failure rather than a hang. A failed ASSERT returns only from drain.
    SDL_AudioStream* stream = voice_table()[v].stream;
    float scratch[4096];
    for (int reads = 0; reads < 10000; ++reads) {
        int got = SDL_GetAudioStreamData(stream, scratch, (int)sizeof scratch);
        ASSERT_GE(got, 0) << SDL_GetError();
        if (got == 0) return;
    }
    FAIL() << "voice " << v << " never ran dry";
}

TEST_F(SoundVoices, LowestIdleVoiceIsTakenAndBecomesIdleAgain) {
    // The device stands still: only the test reads the streams.
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(voice_table()[0].stream)) << SDL_GetError();
    play_sound(SOUND_LATCH, 1.0f, 0.9f);  // resampled: the stream holds frames back
    play_sound(SOUND_HOOK, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[0].sound, SOUND_LATCH);
    EXPECT_EQ(voice_table()[1].sound, SOUND_HOOK);
    EXPECT_GT(queued(0), 0);
    EXPECT_GT(queued(1), 0);
    // Once played out, a voice reads as idle again, resampled or not.
    drain(0);
    drain(1);
    EXPECT_EQ(queued(0), 0);
    EXPECT_EQ(queued(1), 0);
    // With both voices idle again, the lowest one is taken: the clover goes to voice 0. Voice 0 is
    // then busy, so the save goes to voice 1.
    play_sound(SOUND_CLOVER, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[0].sound, SOUND_CLOVER);
    play_sound(SOUND_SAVE, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[1].sound, SOUND_SAVE);
}

TEST_F(SoundVoices, AllBusyTakesTheEarliestStartedVoice) {
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(voice_table()[0].stream)) << SDL_GetError();
    for (int v = 0; v < VOICE_COUNT; ++v) {
        play_sound(SOUND_RING_OUT, 1.0f, 1.0f);
        // Without the pause, several voices could share a start_ms, and the earliest-started voice
        // would be ambiguous.
        SDL_Delay(2);  // distinct start times
    }
    for (int v = 0; v < VOICE_COUNT; ++v) ASSERT_EQ(voice_table()[v].sound, SOUND_RING_OUT);
    uint64_t second_start = voice_table()[1].start_ms;

    play_sound(SOUND_CLOVER, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[0].sound, SOUND_CLOVER);
    // Voice 0 started first, so it is the one replaced. Its new start time is no earlier than the
    // last voice's start.
    EXPECT_GE(voice_table()[0].start_ms, voice_table()[VOICE_COUNT - 1].start_ms);
    // The ring-out that voice played is dropped: only the clover is queued.
    EXPECT_EQ(queued(0), (int)sound_table()[SOUND_CLOVER].length);

    // After the replacement, voice 1 holds the earliest start, so it gives way next. Voices 2 and
    // up keep their ring-outs.
    play_sound(SOUND_SAVE, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[1].sound, SOUND_SAVE);
    EXPECT_GT(voice_table()[1].start_ms, second_start);
    for (int v = 2; v < VOICE_COUNT; ++v) EXPECT_EQ(voice_table()[v].sound, SOUND_RING_OUT);
}

// All voices may start within the same millisecond. A tie keeps the lowest index because the
// comparison below is strict. For example, starts of 5, 5, 6, … expect voice 0.
TEST_F(SoundVoices, VoicesStartedInTheSameMillisecondGiveWayLowestFirst) {
    ASSERT_TRUE(SDL_PauseAudioStreamDevice(voice_table()[0].stream)) << SDL_GetError();
    for (int v = 0; v < VOICE_COUNT; ++v) play_sound(SOUND_HOOK, 1.0f, 1.0f);
    // Whatever the clock did meanwhile: the earliest start, the lowest voice on a tie.
    int expected = 0;
    for (int v = 1; v < VOICE_COUNT; ++v) {
        if (voice_table()[v].start_ms < voice_table()[expected].start_ms) expected = v;
    }
    play_sound(SOUND_BUMP, 1.0f, 1.0f);
    EXPECT_EQ(voice_table()[expected].sound, SOUND_BUMP);
    for (int v = 0; v < VOICE_COUNT; ++v) {
        if (v == expected) continue;
        EXPECT_EQ(voice_table()[v].sound, SOUND_HOOK) << v;
    }
}

// Writes a 16-bit mono PCM WAV of `frames` samples at 22050 Hz.
bool write_wav(const char* path, int frames) {
    SDL_IOStream* io = SDL_IOFromFile(path, "wb");
    if (io == nullptr) return false;
    uint32_t data_bytes = (uint32_t)frames * 2;
    bool ok = SDL_WriteIO(io, "RIFF", 4) == 4 && SDL_WriteU32LE(io, 36 + data_bytes) &&
              SDL_WriteIO(io, "WAVEfmt ", 8) == 8 && SDL_WriteU32LE(io, 16) && SDL_WriteU16LE(io, 1) &&
              SDL_WriteU16LE(io, 1) && SDL_WriteU32LE(io, 22050) && SDL_WriteU32LE(io, 44100) &&
              SDL_WriteU16LE(io, 2) && SDL_WriteU16LE(io, 16) && SDL_WriteIO(io, "data", 4) == 4 &&
              SDL_WriteU32LE(io, data_bytes);
    // Writing stops at the first failure. The samples form a sawtooth from -10000 rising 400 per
    // frame, repeating every 50 frames.
    for (int i = 0; ok && i < frames; ++i) ok = SDL_WriteS16LE(io, (Sint16)((i % 50) * 400 - 10000));
    // SDL_CloseIO is evaluated first, so the file is closed even after a failed write.
    return SDL_CloseIO(io) && ok;
}

// A base directory of this process's own: other test processes running at
// the same time look for their sounds under the executable's directory.
char test_base[64];
// Has the same signature as SDL_GetBasePath, so it can be assigned to sound_base_path.
const char* test_base_path() { return test_base; }

TEST_F(SoundVoices, AFilePresentForOneSoundOnlyReplacesThatSound) {
    // mkdtemp replaces the XXXXXX with a unique name and creates the directory. The slash is
    // appended because paths are formed as "%sassets…" with no separator, just as with
    // SDL_GetBasePath's result.
    SDL_strlcpy(test_base, "/tmp/peglash-sfx-XXXXXX", sizeof test_base);
    ASSERT_NE(mkdtemp(test_base), nullptr);
    SDL_strlcat(test_base, "/", sizeof test_base);
    char dir[128], path[160];
    SDL_snprintf(dir, sizeof dir, "%sassets/sfx", test_base);
    SDL_snprintf(path, sizeof path, "%s/bump.wav", dir);
    ASSERT_TRUE(SDL_CreateDirectory(dir)) << SDL_GetError();
    ASSERT_TRUE(write_wav(path, 1000));

    // Sound files are looked up during audio_init, so the base path is swapped between a shutdown
    // and a fresh init.
    audio_shutdown();
    sound_base_path = test_base_path;
    bool opened = audio_init();
    ASSERT_TRUE(opened);

    const Sound& bump = sound_table()[SOUND_BUMP];
    EXPECT_EQ(bump.spec.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(bump.spec.channels, 1);
    EXPECT_EQ(bump.spec.freq, 22050);
    // The file's own format is kept as loaded: 1000 frames × 2 bytes = 2000 bytes of S16 data at
    // 22050 Hz.
    EXPECT_EQ(bump.length, 2000u);
    for (uint32_t i = 0; i < SOUND_COUNT; ++i) {
        if (i == SOUND_BUMP) continue;
        EXPECT_EQ(sound_table()[i].spec.format, SDL_AUDIO_F32) << i;
        EXPECT_EQ(sound_table()[i].length, 4 * sound_sample_count(i)) << i;
    }

    play_sound(SOUND_BUMP, 1.0f, 1.0f);
    SDL_AudioSpec input;
    // The voice's stream takes its input format from the loaded sound, so no conversion to F32
    // happens before queuing.
    ASSERT_TRUE(SDL_GetAudioStreamFormat(voice_table()[0].stream, &input, nullptr));
    EXPECT_EQ(input.format, SDL_AUDIO_S16LE);
    EXPECT_EQ(input.freq, 22050);

    // Without the file the next start-up synthesises the bump again.
    SDL_RemovePath(path);
    audio_shutdown();
    ASSERT_TRUE(audio_init());
    EXPECT_EQ(sound_table()[SOUND_BUMP].spec.format, SDL_AUDIO_F32);
    EXPECT_EQ(sound_table()[SOUND_BUMP].length, 4 * sound_sample_count(SOUND_BUMP));

    // The base path is restored before cleanup. Directories are removed innermost first, since
    // SDL_RemovePath removes only empty directories.
    sound_base_path = SDL_GetBasePath;
    SDL_RemovePath(dir);
    SDL_snprintf(dir, sizeof dir, "%sassets", test_base);
    SDL_RemovePath(dir);
    SDL_RemovePath(test_base);
}

}  // namespace
