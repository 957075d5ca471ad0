/*
 * Runs one greedy decode on the shared context g_whisper_ctx and turns its tokens into trimmed
 * text and timed words. transcribe drives the rest: it builds the parameters, times whisper_full,
 * then has read_transcript walk the segments and tokens. The results live in the context until its
 * next decode, so they are copied out before transcribe returns. Nothing here takes a lock, so
 * calls that share the context must not overlap.
 */
#include "engine/transcribe.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/engine_state.h"
#include "whisper.h"

namespace {

bool is_trim_byte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The steady clock never steps back, so a change of the system time cannot distort a measured
// duration.
std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

whisper_full_params decoding_parameters() {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = inference_thread_count(std::thread::hardware_concurrency());
    params.translate = false;
    // The context outlives a call; this keeps text from an earlier decode from prompting the next
    // one.
    params.no_context = true;
    params.single_segment = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    // The words take their t0 and t1 from these per-token times.
    params.token_timestamps = true;
    params.split_on_word = true;
    params.max_tokens = 96;
    params.language = "en";
    params.suppress_blank = true;
    params.suppress_nst = true;
    return params;
}

int inference_thread_count(unsigned hardware_threads) {
    // An unknown count of 0 gives 1 thread, 2 gives 2, and 16 gives 4.
    return static_cast<int>(std::clamp(hardware_threads, 1u, max_inference_threads));
}

std::string trim_transcript_text(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && is_trim_byte(text[first])) ++first;
    while (last > first && is_trim_byte(text[last - 1])) --last;
    return text.substr(first, last - first);
}

void add_token_to_words(std::vector<transcript_word>& words, const decoded_token& token,
                        std::int32_t eot_id) {
    if (token.text == nullptr || token.text[0] == '\0') return;
    // Ordinary text tokens have ids below the end-of-text token; special and timestamp tokens
    // start at it.
    if (token.id >= eot_id) return;
    const size_t length = std::strlen(token.text);
    if (length >= 2 && token.text[0] == '<' && token.text[1] == '|') return;

    size_t first = 0;
    size_t last = length;
    while (first < last && is_trim_byte(token.text[first])) ++first;
    while (last > first && is_trim_byte(token.text[last - 1])) --last;
    if (first == last) return;

    // " hel" then "lo" make one word, "hello"; a following " you" has first == 1 and starts
    // another.
    if (first != 0 || words.empty()) words.emplace_back();
    transcript_word& word = words.back();
    word.text.append(token.text + first, last - first);
    // Only the sum is kept: tokens at 0.9 and 0.7 leave 1.6 with a token_count of 2, a mean of
    // 0.8.
    word.probability_sum += std::clamp(static_cast<double>(token.p), 0.0, 1.0);
    word.token_count += 1;
    if (word.token_count == 1) word.t0 = std::max<std::int64_t>(token.t0, 0);
    // The end follows the newest token but never precedes the start: times of -1 and -1 become 0
    // and 0.
    word.t1 = std::max(word.t0, token.t1);
}

transcript_result read_transcript(whisper_context* ctx) {
    transcript_result result;
    const std::int32_t eot_id = whisper_token_eot(ctx);
    const int segments = whisper_full_n_segments(ctx);
    for (int s = 0; s < segments; ++s) {
        if (const char* text = whisper_full_get_segment_text(ctx, s)) result.text += text;
        const int tokens = whisper_full_n_tokens(ctx, s);
        for (int t = 0; t < tokens; ++t) {
            const whisper_token_data data = whisper_full_get_token_data(ctx, s, t);
            add_token_to_words(result.words,
                               {whisper_full_get_token_text(ctx, s, t), data.id, data.p, data.t0,
                                data.t1},
                               eot_id);
        }
    }
    // Trimmed only after joining, so the white space between segments survives.
    result.text = trim_transcript_text(result.text);
    return result;
}

transcript_result transcribe(const std::vector<float>& samples, double& inference_ms) {
    whisper_context* ctx = g_whisper_ctx.get();
    if (ctx == nullptr) return {};

    const whisper_full_params params = decoding_parameters();
    const std::int64_t started = monotonic_ns();
    const int status = whisper_full(ctx, params, samples.data(), static_cast<int>(samples.size()));
    // Taken before the status is looked at, so a failed decode reports its time too; without a
    // context inference_ms keeps the caller's value.
    inference_ms = static_cast<double>(monotonic_ns() - started) / 1e6;
    if (status != 0) return {};
    return read_transcript(ctx);
}
