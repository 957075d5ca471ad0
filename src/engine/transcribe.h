#pragma once
// The worker's one inference call and the records it produces.

#include <cstdint>
#include <string>
#include <vector>

#include "whisper.h"

struct transcript_word {
    std::string text;
    double probability_sum = 0.0;
    std::int32_t token_count = 0;
    std::int64_t t0 = 0;  // 10 ms units from the buffer's first sample
    std::int64_t t1 = 0;
};

struct transcript_result {
    std::string text;
    std::vector<transcript_word> words;
};

// What word assembly needs of one decoded token. text is null where whisper.cpp gave none.
struct decoded_token {
    const char* text;
    std::int32_t id;
    float p;
    std::int64_t t0;
    std::int64_t t1;
};

constexpr unsigned max_inference_threads = 4;

// The decode's CPU threads for a reported hardware thread count (0: unknown).
int inference_thread_count(unsigned hardware_threads);

// Removes the trim bytes (space, tab, CR, LF; no others) at both ends.
std::string trim_transcript_text(const std::string& text);

// Adds one token to the words: a token with leading white space (or the first one
// kept) starts a word, any other joins the last word. Special, timestamp, empty and
// white-space-only tokens are skipped without ending the word being built.
void add_token_to_words(std::vector<transcript_word>& words, const decoded_token& token,
                        std::int32_t eot_id);

// The fixed greedy decoding parameters of every transcription.
whisper_full_params decoding_parameters();

// The text and words of the context's latest decode.
transcript_result read_transcript(whisper_context* ctx);

// Decodes the whole buffer (16 kHz mono floats) with the fixed greedy parameters.
// inference_ms receives the decode's duration whenever a model is loaded.
transcript_result transcribe(const std::vector<float>& samples, double& inference_ms);
