// Times the speech engine on the tiny-dimension test model: the model load, the decode
// (whisper_full with the worker's parameters and thread count) of 1 s, 5 s and 15 s
// buffers, and the worker's own time around the decode.
//
//   bench-engine [--runs N] [--model FILE]
//
// The worker's own time is transcribe()'s total less the whisper_full time it measures
// itself: parameter set-up, reading the tokens back, word assembly and trimming. Word
// assembly is also timed alone by replaying the token getters over the last decode.
// Every figure is the median of the runs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_state.h"
#include "engine/transcribe.h"
#include "shell/output.h"
#include "whisper.h"

namespace {

using bench_clock = std::chrono::steady_clock;

double ms_since(bench_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(bench_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// A 220 Hz tone rising and falling over noise at 16 kHz, the same every run.
std::vector<float> bench_audio(double seconds) {
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    std::uint32_t state = 20240601;
    for (size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        const float t = static_cast<float>(i) / 16000.0f;
        const float envelope = 0.5f + 0.5f * std::sin(6.2831853f * 0.5f * t);
        samples[i] = 0.3f * envelope * std::sin(6.2831853f * 220.0f * t) + 0.1f * noise;
    }
    return samples;
}

int decoded_token_count(whisper_context* ctx) {
    int count = 0;
    for (int s = 0; s < whisper_full_n_segments(ctx); ++s) count += whisper_full_n_tokens(ctx, s);
    return count;
}

int usage() {
    std::fprintf(stderr, "usage: bench-engine [--runs N] [--model FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::string model_path = STT_BENCH_TINY_MODEL;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
            if (runs < 1) return usage();
        } else if (arg == "--model" && i + 1 < argc) {
            model_path = argv[++i];
        } else {
            return usage();
        }
    }
    whisper_log_set(silent_log_callback, nullptr);

    std::vector<double> load_ms;
    for (int r = 0; r < runs; ++r) {
        g_whisper_ctx.reset();
        const auto started = bench_clock::now();
        g_whisper_ctx.reset(whisper_init_from_file_with_params(model_path.c_str(),
                                                               whisper_context_default_params()));
        load_ms.push_back(ms_since(started));
        if (!g_whisper_ctx) {
            std::fprintf(stderr, "bench-engine: cannot load %s\n", model_path.c_str());
            return 1;
        }
    }
    whisper_context* ctx = g_whisper_ctx.get();

    const int threads = inference_thread_count(std::thread::hardware_concurrency());
    std::printf("bench-engine: %s (width %d, %d+%d layers), %d decode threads, median of %d runs\n",
                model_path.c_str(), whisper_model_n_audio_state(ctx), whisper_model_n_audio_layer(ctx),
                whisper_model_n_text_layer(ctx), threads, runs);
    std::printf("model load: %.1f ms\n\n", median(load_ms));

    double inference_ms = 0.0;
    transcribe(bench_audio(1.0), inference_ms);  // warm-up: first-use allocations

    std::printf("%-6s %6s %5s %15s %13s %12s %14s %17s\n", "buffer", "tokens", "words",
                "whisper_full ms", "worker own ms", "own / decode", "assembly ms",
                "assembly / decode");
    for (const double seconds : {1.0, 5.0, 15.0}) {
        const std::vector<float> samples = bench_audio(seconds);
        std::vector<double> decode_ms, own_ms;
        size_t words = 0;
        for (int r = 0; r < runs; ++r) {
            const auto started = bench_clock::now();
            const transcript_result result = transcribe(samples, inference_ms);
            const double total_ms = ms_since(started);
            decode_ms.push_back(inference_ms);
            own_ms.push_back(total_ms - inference_ms);
            words = result.words.size();
        }
        // Word assembly alone takes microseconds: time many passes over the last decode.
        std::vector<double> assembly_ms;
        for (int r = 0; r < 201; ++r) {
            const auto started = bench_clock::now();
            const transcript_result replayed = read_transcript(ctx);
            assembly_ms.push_back(ms_since(started));
            if (replayed.words.size() != words) {
                std::fprintf(stderr, "bench-engine: the replay gave other words than transcribe()\n");
                return 1;
            }
        }
        const double decode = median(decode_ms);
        const double own = median(own_ms);
        const double assembly = median(assembly_ms);
        char label[16];
        std::snprintf(label, sizeof label, "%.0f s", seconds);
        std::printf("%-6s %6d %5zu %15.1f %13.4f %11.4f%% %14.4f %16.4f%%\n", label,
                    decoded_token_count(ctx), words, decode, own, 100.0 * own / decode, assembly,
                    100.0 * assembly / decode);
    }
    std::printf("\nworker own = transcribe() total - its whisper_full time (goal: below 1%% of the decode)\n");
    g_whisper_ctx.reset();
    return 0;
}
