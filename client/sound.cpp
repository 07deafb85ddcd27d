// Sound: ten short sounds, loaded from optional WAV files next to the program
// or synthesised, played on sixteen audio streams bound to the default device.
#include <math.h>

#include "client/client.h"

static constexpr int SYNTH_RATE = 48000;

struct SoundShape {
    const char* name;  // file stem
    float seconds;
    uint32_t samples;  // seconds x 48000
};

static constexpr SoundShape SOUND_SHAPES[SOUND_COUNT] = {
    {"hook", 0.16f, 7680},    {"latch", 0.12f, 5760},    {"yank", 0.35f, 16800},  {"fling", 0.3f, 14400},
    {"bump", 0.22f, 10560},   {"ring-out", 0.9f, 43200}, {"clover", 0.3f, 14400}, {"save", 0.5f, 24000},
    {"crumble", 0.5f, 24000}, {"round", 0.9f, 43200},
};

// Room for all ten synthesised sounds at once, so that synthesis never fails.
static constexpr uint32_t synth_pool_samples() {
    uint32_t total = 0;
    for (const SoundShape& shape : SOUND_SHAPES) total += shape.samples;
    return total;
}
static constexpr uint32_t SYNTH_POOL_SAMPLES = synth_pool_samples();

// Each sample count is its length at the synthesis rate, so that a length
// changed in the table cannot leave its count (and the pool) behind.
static constexpr bool sample_counts_match_lengths() {
    for (const SoundShape& shape : SOUND_SHAPES) {
        if (shape.samples != (uint32_t)(shape.seconds * (float)SYNTH_RATE + 0.5f)) return false;
    }
    return true;
}
static_assert(sample_counts_match_lengths(), "a sound's sample count is not seconds x 48000");

struct AudioState {
    SDL_AudioDeviceID device;  // 0: no device
    Sound sounds[SOUND_COUNT];
    Voice voices[VOICE_COUNT];
    bool from_file[SOUND_COUNT];  // samples allocated by SDL_LoadWAV
    float synth_pool[SYNTH_POOL_SAMPLES];
};

static AudioState audio;

const char* (*sound_base_path)() = SDL_GetBasePath;

// ---- Synthesis ----------------------------------------------------------------

uint32_t sound_sample_count(uint32_t sound) { return sound < SOUND_COUNT ? SOUND_SHAPES[sound].samples : 0; }

// Position in the sound, from 0 at the first sample to just under 1 at the last.
static float sound_progress(uint32_t sound, uint32_t sample) {
    return (float)sample / (float)SYNTH_RATE / SOUND_SHAPES[sound].seconds;
}

float sound_frequency(uint32_t sound, uint32_t sample) {
    if (sound >= SOUND_COUNT) return 0.0f;
    float h = sound_progress(sound, sample);
    switch (sound) {
    case SOUND_HOOK: return 1400.0f + 1800.0f * h;
    case SOUND_LATCH: return 220.0f - 120.0f * h;
    case SOUND_YANK: return 300.0f + 900.0f * h * h;
    case SOUND_FLING: return 500.0f - 300.0f * h;
    case SOUND_BUMP: return 140.0f - 90.0f * h;
    case SOUND_RING_OUT: return 700.0f * (1.0f - 0.85f * h);
    case SOUND_CLOVER: return h < 0.3f ? 1320.0f : h < 0.6f ? 1660.0f : 1980.0f;
    case SOUND_SAVE: {
        static const float steps[3] = {660.0f, 880.0f, 1320.0f};
        int step = (int)(3.0f * h);
        return steps[step < 0 ? 0 : step > 2 ? 2 : step];
    }
    case SOUND_CRUMBLE: return 90.0f + 40.0f * sinf(40.0f * h);
    default: {  // SOUND_ROUND
        static const float steps[4] = {523.0f, 659.0f, 784.0f, 1047.0f};
        return steps[(int)(4.0f * h) % 4];
    }
    }
}

static float square_wave(float s, float amplitude) { return s > 0.0f ? amplitude : -amplitude; }

void sound_synthesise(uint32_t sound, float* out) {
    if (sound >= SOUND_COUNT) return;
    const uint32_t n = SOUND_SHAPES[sound].samples;
    uint32_t noise_state = 12345u;
    float phase = 0.0f;
    for (uint32_t j = 0; j < n; ++j) {
        noise_state = noise_state * 1664525u + 1013904223u;
        float noise = (float)(noise_state >> 8) * (1.0f / 8388608.0f) - 1.0f;
        float h = sound_progress(sound, j);
        float l = 1.0f - h;
        float m = l * l;
        float s = sinf(phase);
        float v = 0.0f;
        switch (sound) {
        case SOUND_HOOK: v = 0.12f * l * s + 0.25f * m * noise; break;
        case SOUND_LATCH: v = 0.9f * m * s + (h < 0.08f ? 0.6f * noise : 0.0f); break;
        case SOUND_YANK: v = square_wave(s, 0.3f * l) + 0.15f * m * noise; break;
        case SOUND_FLING: v = 0.1f * m * s + 0.45f * noise * sinf(PI * h); break;
        case SOUND_BUMP: v = 1.2f * m * s + (h < 0.1f ? 0.3f * m * noise : 0.0f); break;
        case SOUND_RING_OUT: v = square_wave(s, 0.3f * l); break;
        case SOUND_CLOVER: v = 0.4f * l * s; break;
        case SOUND_SAVE: v = square_wave(s, 0.22f * (1.0f - 0.6f * h)); break;
        case SOUND_CRUMBLE: v = 0.3f * m * s + 0.5f * m * noise; break;
        default: v = square_wave(s, 0.25f * (1.0f - 0.7f * h)); break;  // SOUND_ROUND
        }
        out[j] = v;
        phase += sound_frequency(sound, j) * TWO_PI / (float)SYNTH_RATE;
    }
}

// ---- Device, sounds and voices ----------------------------------------------------

const Sound* sound_table() { return audio.sounds; }
const Voice* voice_table() { return audio.voices; }

static void load_or_synthesise(uint32_t index, float* pool_slot) {
    Sound* sound = &audio.sounds[index];
    if (audio.from_file[index]) SDL_free(sound->samples);  // a repeated start-up
    audio.from_file[index] = false;
    const char* base = sound_base_path();
    char path[512];
    SDL_snprintf(path, sizeof path, "%sassets/sfx/%s.wav", base != nullptr ? base : "",
                 SOUND_SHAPES[index].name);
    if (SDL_LoadWAV(path, &sound->spec, &sound->samples, &sound->length)) {
        audio.from_file[index] = true;
        return;
    }

    // No readable file: make the sound ourselves, mono f32 at 48 kHz.
    sound_synthesise(index, pool_slot);
    sound->spec.format = SDL_AUDIO_F32;
    sound->spec.channels = 1;
    sound->spec.freq = SYNTH_RATE;
    sound->samples = (uint8_t*)pool_slot;
    sound->length = 4u * SOUND_SHAPES[index].samples;
}

bool audio_init() {
    if (audio.device != 0) return true;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && !SDL_InitSubSystem(SDL_INIT_AUDIO)) {
        SDL_Log("no audio: %s", SDL_GetError());
        return false;
    }
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, nullptr);
    if (device == 0) {
        SDL_Log("no audio: %s", SDL_GetError());
        return false;
    }
    audio.device = device;

    SDL_AudioSpec device_spec;
    if (!SDL_GetAudioDeviceFormat(device, &device_spec, nullptr)) {
        SDL_Log("SDL_GetAudioDeviceFormat: %s", SDL_GetError());
        device_spec.format = SDL_AUDIO_F32;
        device_spec.channels = 2;
        device_spec.freq = SYNTH_RATE;
    }

    float* pool_slot = audio.synth_pool;
    for (uint32_t i = 0; i < SOUND_COUNT; ++i) {
        load_or_synthesise(i, pool_slot);
        pool_slot += SOUND_SHAPES[i].samples;
    }

    for (int v = 0; v < VOICE_COUNT; ++v) {
        Voice* voice = &audio.voices[v];
        voice->start_ms = 0;
        voice->sound = SOUND_COUNT;
        voice->stream = SDL_CreateAudioStream(&audio.sounds[0].spec, &device_spec);
        if (voice->stream == nullptr) {
            SDL_Log("SDL_CreateAudioStream: %s", SDL_GetError());
            continue;
        }
        if (!SDL_BindAudioStream(device, voice->stream)) {
            SDL_Log("SDL_BindAudioStream: %s", SDL_GetError());
            SDL_DestroyAudioStream(voice->stream);
            voice->stream = nullptr;
        }
    }
    return true;
}

// The first idle voice, else the one that started earliest (the lower on a
// tie); -1 when no voice could be created.
static int choose_voice() {
    int earliest = -1;
    for (int v = 0; v < VOICE_COUNT; ++v) {
        const Voice* voice = &audio.voices[v];
        if (voice->stream == nullptr) continue;
        if (SDL_GetAudioStreamQueued(voice->stream) == 0) return v;
        if (earliest < 0 || voice->start_ms < audio.voices[earliest].start_ms) earliest = v;
    }
    return earliest;
}

void play_sound(uint32_t sound, float gain, float pitch) {
    if (audio.device == 0 || sound >= SOUND_COUNT) return;
    const Sound* source = &audio.sounds[sound];
    if (source->samples == nullptr || source->length == 0) return;
    int v = choose_voice();
    if (v < 0) return;
    Voice* voice = &audio.voices[v];
    SDL_AudioStream* stream = voice->stream;

    // Each step can only fail on a broken stream; say so once, not per sound.
    static bool reported = false;
    bool ok = SDL_ClearAudioStream(stream) && SDL_SetAudioStreamFormat(stream, &source->spec, nullptr) &&
              SDL_SetAudioStreamGain(stream, gain) && SDL_SetAudioStreamFrequencyRatio(stream, pitch) &&
              SDL_PutAudioStreamData(stream, source->samples, (int)source->length) &&
              // A resampling stream holds back a few frames until flushed; without
              // the flush the voice would never read as idle again.
              SDL_FlushAudioStream(stream);
    if (!ok && !reported) {
        SDL_Log("play_sound: %s", SDL_GetError());
        reported = true;
    }
    voice->start_ms = SDL_GetTicks();
    voice->sound = sound;
}

void audio_shutdown() {
    for (int v = 0; v < VOICE_COUNT; ++v) {
        Voice* voice = &audio.voices[v];
        if (voice->stream != nullptr) SDL_DestroyAudioStream(voice->stream);
        voice->stream = nullptr;
        voice->start_ms = 0;
        voice->sound = SOUND_COUNT;
    }
    if (audio.device != 0) SDL_CloseAudioDevice(audio.device);
    audio.device = 0;
}
