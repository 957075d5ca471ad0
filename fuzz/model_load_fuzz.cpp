// libFuzzer target: the model file check and the load, over damaged copies of a good
// model. Each input is an edit script (model_edit.h) applied to the model named by
// STT_FUZZ_MODEL; the damaged file is written to one scratch file, rewritten for each
// input, and loaded as "load_model" loads it. A context that comes back decodes one
// second of a synthetic signal with the worker's decoding parameters, then is freed.
//
// Besides crashes, sanitizer reports and leaks, these abort, so the fuzzer keeps them:
// a file the check accepted that does not load, and a loaded model whose decode fails
// or throws.

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/model_file_check.h"
#include "engine/model_loader.h"
#include "engine/transcribe.h"
#include "model_edit.h"
#include "shell/output.h"
#include "whisper.h"

namespace {

base_model g_base;
std::string g_scratch_path;
std::vector<float> g_signal;  // 1 s at 16 kHz

void print_ggml_abort(const char* message) {
    std::fprintf(stderr, "ggml abort: %s\n", message);
}

[[noreturn]] void finding(const char* what, const char* reason) {
    std::fprintf(stderr, "model load fuzz: %s%s%s\n", what, reason ? ": " : "", reason ? reason : "");
    std::abort();
}

void write_scratch(const std::string& bytes) {
    const int fd = ::open(g_scratch_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) finding("cannot write the scratch file", g_scratch_path.c_str());
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) finding("cannot write the scratch file", g_scratch_path.c_str());
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void remove_scratch() { ::unlink(g_scratch_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    whisper_log_set(silent_log_callback, nullptr);
    ggml_set_abort_callback(print_ggml_abort);
    const char* path = std::getenv("STT_FUZZ_MODEL");
    if (path == nullptr || *path == '\0') finding("STT_FUZZ_MODEL must name the model to damage", nullptr);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!parse_base_model(bytes, g_base)) finding("STT_FUZZ_MODEL is not a model file with f32/f16 tensors", path);

    const char* tmp = std::getenv("TMPDIR");
    g_scratch_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/stt-model-fuzz-" + std::to_string(::getpid()) + ".bin";
    std::atexit(remove_scratch);

    g_signal.resize(16000);
    for (std::size_t i = 0; i < g_signal.size(); ++i) {
        g_signal[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_scratch(apply_edit_script(g_base, data, size));

    const char* refusal = model_file_refusal(g_scratch_path);
    whisper_context* ctx = load_model_file(g_scratch_path, whisper_context_default_params());
    if (refusal == nullptr && ctx == nullptr) finding("the check accepted a file that did not load", nullptr);
    if (ctx == nullptr) return 0;

    // Without the temperature fallback: on output that looks degenerate, as it often is
    // with damaged weights, it repeats the decode with sampling up to five more times,
    // which costs time here and reaches nothing the first decode does not.
    whisper_full_params params = decoding_parameters();
    params.temperature_inc = 0.0f;
    if (whisper_full(ctx, params, g_signal.data(), static_cast<int>(g_signal.size())) != 0) {
        finding("a loaded model did not decode", nullptr);
    }
    read_transcript(ctx);
    whisper_free(ctx);
    return 0;
}
