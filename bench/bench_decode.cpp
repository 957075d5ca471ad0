// The decode as the worker reports it ("inference_ms" of the final for a 1 s, 5 s and
// 15 s voiced buffer) against whisper_full on the same model, buffer, parameters and
// thread count in this process, alternating run by run. Prints Markdown table rows.
//
//   bench-decode --worker BIN --model FILE [--runs N] [--lengths 1,5,15] [--utterance-s S]
//
// Last, it derives how many live tracks one worker keeps up with from the decode time.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "whisper.h"
#include "worker_driver.h"

namespace {

struct options {
    std::string worker;
    std::string model;
    int runs = 5;
    std::vector<int> lengths = {1, 5, 15};
    double utterance_s = 3.0;
};

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "bench-decode: %s\nusage: bench-decode --worker BIN --model FILE [--runs N] "
                 "[--lengths 1,5,15] [--utterance-s S]\n",
                 problem.c_str());
    std::exit(2);
}

options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(arg + " needs a value");
        const std::string value = argv[++i];
        if (arg == "--worker") o.worker = value;
        else if (arg == "--model") o.model = value;
        else if (arg == "--runs") o.runs = std::max(1, std::stoi(value));
        else if (arg == "--utterance-s") o.utterance_s = std::stod(value);
        else if (arg == "--lengths") {
            o.lengths.clear();
            std::stringstream list(value);
            for (std::string item; std::getline(list, item, ',');) o.lengths.push_back(std::stoi(item));
        } else usage("unknown option " + arg);
    }
    if (o.worker.empty() || o.model.empty()) usage("--worker and --model are required");
    return o;
}

// The worker's decoding parameters, written out here rather than taken from its code,
// so that this is whisper.cpp's own call.
whisper_full_params reference_parameters() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    params.translate = false;
    params.no_context = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = true;
    params.split_on_word = true;
    params.max_tokens = 96;
    params.language = "en";
    params.suppress_blank = true;
    params.suppress_nst = true;
    return params;
}

void silent_log(ggml_log_level, const char*, void*) {}

double time_whisper_full(whisper_context* ctx, const std::vector<float>& samples) {
    const whisper_full_params params = reference_parameters();
    const double started = steady_ms();
    if (whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size())) != 0) {
        throw std::runtime_error("whisper_full failed");
    }
    return steady_ms() - started;
}

// The worker decodes a partial of the first 0.5 s just before each of these finals;
// the reference does the same, so that both time a decode that follows a decode.
double time_partial_then_full(whisper_context* ctx, const std::string& pcm) {
    time_whisper_full(ctx, pcm_to_floats(pcm.substr(0, 16000)));
    return time_whisper_full(ctx, pcm_to_floats(pcm));
}

}  // namespace

int main(int argc, char** argv) {
    const options o = parse_options(argc, argv);
    try {
        whisper_log_set(silent_log, nullptr);
        whisper_context* ctx =
            whisper_init_from_file_with_params(o.model.c_str(), whisper_context_default_params());
        if (!ctx) throw std::runtime_error("cannot load " + o.model);

        worker_child child = start_worker(o.worker);
        line_reader reader{child.output, {}};
        write_all(child.input, load_model_packet(o.model));
        read_until_type(reader, "model_loaded");

        // One decode on each side first: the first one touches its buffers.
        const std::string warm = voiced_pcm(1.0);
        worker_final_inference(child, reader, warm, "warm-up");
        time_whisper_full(ctx, pcm_to_floats(warm));

        std::vector<std::vector<double>> worker_ms(o.lengths.size()), reference_ms(o.lengths.size());
        for (int r = 0; r < o.runs; ++r) {
            for (std::size_t i = 0; i < o.lengths.size(); ++i) {
                const std::string pcm = voiced_pcm(o.lengths[i]);
                const std::string session = "run" + std::to_string(r) + "-" + std::to_string(o.lengths[i]);
                // Alternate which side goes first, so a drift of the machine's load
                // does not fall on one side only.
                if (r % 2 == 0) {
                    worker_ms[i].push_back(worker_final_inference(child, reader, pcm, session));
                    reference_ms[i].push_back(time_partial_then_full(ctx, pcm));
                } else {
                    reference_ms[i].push_back(time_partial_then_full(ctx, pcm));
                    worker_ms[i].push_back(worker_final_inference(child, reader, pcm, session));
                }
            }
        }
        write_all(child.input, shutdown_packet());
        if (finish_worker(child) != 0) throw std::runtime_error("the worker did not exit cleanly");
        whisper_free(ctx);

        const int threads = reference_parameters().n_threads;
        std::vector<double> all_worker;
        for (std::size_t i = 0; i < o.lengths.size(); ++i) {
            const double w = median(worker_ms[i]), ref = median(reference_ms[i]);
            // Each run's pair was measured back to back: the median of their ratios
            // moves less with the machine's load than the ratio of the medians.
            std::vector<double> ratios;
            for (std::size_t r = 0; r < worker_ms[i].size(); ++r) {
                ratios.push_back(worker_ms[i][r] / reference_ms[i][r]);
            }
            all_worker.insert(all_worker.end(), worker_ms[i].begin(), worker_ms[i].end());
            const std::string length = std::to_string(o.lengths[i]) + " s";
            row("5", "Decode " + length + " buffer, " + std::to_string(threads) + " threads",
                fmt("inference_ms %.0f", w), fmt("whisper_full %.0f ms", ref), fmt("%.3f", median(ratios)) + " (median of " + std::to_string(ratios.size()) + " paired runs)",
                "≤ 1.02");
        }
        // A speaking track is decoded once every 600 ms plus the decode (the partial
        // cadence: 600 ms from the end of its last decode), and once more at its final.
        // Tracks that speak half the time, in utterances of U seconds plus the 0.75 s of
        // silence that ends them, need
        //   load = 0.5 × D × (1 / (0.6 + D) + 1 / (U + 0.75))  worker-seconds a second,
        // so on average one worker has room for 1 / load of them. But decodes run one at
        // a time: k tracks speaking at once keep their cadence only while the other k − 1
        // decodes fit in the 600 ms, (k − 1) × D < 0.6 s; past that every packet of a
        // speaking track finds its partial due and the worker falls far behind (the
        // "Keeping up" rows measure it).
        const double d = median(all_worker) / 1000.0;
        const double u = o.utterance_s;
        const double load = 0.5 * d * (1.0 / (0.6 + d) + 1.0 / (u + 0.75));
        const double at_once = 1.0 + 0.6 / d;
        row("5", fmt("Live tracks one worker keeps up with (each speaking half the time, %.0f s utterances)", u),
            fmt("%.1f tracks by average load, ", 1.0 / load) +
                fmt("but fewer than %.1f speaking at the same moment", at_once),
            fmt("D = %.2f s a decode; load a track = 0.5·D·(1/(0.6+D) + 1/(U+0.75))", d),
            "speaking at once: (k−1)·D < 0.6 s", "—");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench-decode: %s\n", e.what());
        return 1;
    }
    return 0;
}
