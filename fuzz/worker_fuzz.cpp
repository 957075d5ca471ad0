// libFuzzer target: arbitrary bytes as the worker's standard input, through the packet
// reader and the dispatcher exactly as main's loop takes them.
//
// With STT_FUZZ_MODEL naming a model file, that model is loaded once at start-up and is
// the loaded model at the start of every input (reloaded when an input replaced or
// dropped it), so the audio rules and transcription run too. Without it, every input
// starts as a fresh worker does: no model, no tracks.
//
// Every line the worker writes must be one JSON object with a string "type"; anything
// else aborts, so the fuzzer keeps it as a crash.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/engine_state.h"
#include "shell/output.h"
#include "shell/packet_loop.h"
#include "streams/track_registry.h"
#include "whisper.h"

namespace {

std::string g_fuzz_model_path;             // empty: inputs start without a model
whisper_context* g_fuzz_model = nullptr;   // the context loaded for the inputs

void print_ggml_abort(const char* message) {
    std::fprintf(stderr, "ggml abort: %s\n", message);
}

void load_fuzz_model() {
    g_fuzz_model = whisper_init_from_file_with_params(g_fuzz_model_path.c_str(),
                                                      whisper_context_default_params());
    if (g_fuzz_model == nullptr) {
        std::fprintf(stderr, "cannot load STT_FUZZ_MODEL=%s\n", g_fuzz_model_path.c_str());
        std::abort();
    }
    g_whisper_ctx.reset(g_fuzz_model);
}

// The engine and the track registry as a freshly started worker (plus the model) has them.
void reset_worker_state() {
    clear_tracks();
    g_model_id = "unknown";
    g_backend = "cpu";
    if (g_fuzz_model_path.empty()) {
        g_whisper_ctx.reset();
    } else if (g_whisper_ctx.get() != g_fuzz_model) {
        load_fuzz_model();  // a "load_model" of the input released or replaced it
    }
}

void check_output(const std::string& out) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        const auto type = message.is_object() ? message.find("type") : message.end();
        if (!message.is_object() || type == message.end() || !type->is_string()) {
            std::fprintf(stderr, "worker wrote a line that is not a message: %s\n", line.c_str());
            std::abort();
        }
    }
    if (!out.empty() && out.back() != '\n') {
        std::fprintf(stderr, "worker output does not end with a line end\n");
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::ios_base::sync_with_stdio(false);
    whisper_log_set(silent_log_callback, nullptr);
    ggml_set_abort_callback(print_ggml_abort);
    if (const char* path = std::getenv("STT_FUZZ_MODEL"); path != nullptr && *path != '\0') {
        g_fuzz_model_path = path;
        load_fuzz_model();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_worker_state();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    std::streambuf* const saved_in = std::cin.rdbuf(in.rdbuf());  // also clears the state
    std::streambuf* const saved_out = std::cout.rdbuf(out.rdbuf());

    run_packet_loop();

    std::cin.rdbuf(saved_in);
    std::cout.rdbuf(saved_out);
    clear_tracks();
    check_output(out.str());
    return 0;
}
