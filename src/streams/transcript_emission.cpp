#include "streams/transcript_emission.h"

#include <cctype>
#include <chrono>
#include <exception>

#include <nlohmann/json.hpp>

#include "engine/engine_state.h"
#include "shell/output.h"

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t system_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

nlohmann::json word_object(const transcript_word& word, std::uint64_t track_captured_at_ms,
                           std::uint64_t emitted_at_ms) {
    const std::uint64_t captured_at_ms =
        track_captured_at_ms + static_cast<std::uint64_t>(word.t0) * 10;
    const double confidence =
        word.token_count == 0 ? 0.0 : word.probability_sum / static_cast<double>(word.token_count);
    return {
        {"text", word.text},
        {"audio_start_ms", static_cast<double>(word.t0) * 10.0},
        {"audio_end_ms", static_cast<double>(word.t1) * 10.0},
        {"captured_at_ms", captured_at_ms},
        {"confidence", confidence},
        // The host's clock may run ahead of the worker's: no negative latency.
        {"latency_ms", emitted_at_ms < captured_at_ms ? 0 : emitted_at_ms - captured_at_ms},
    };
}

// Decodes the buffer and writes the "hypothesis" when text comes out. May throw: a
// decode that fails inside whisper.cpp, or an allocation for the buffer or the line.
void transcribe_and_write(const std::string& session_id, const std::string& track_id,
                          track_state& track, bool final) {
    double inference_ms = 0.0;
    const transcript_result result = g_stream_seams.recognize(track.samples, inference_ms);
    if (result.text.empty()) return;

    const bool incomplete_word =
        !final && std::isalnum(static_cast<unsigned char>(result.text.back())) != 0;
    const std::uint64_t emitted_at_ms = g_stream_seams.wall_now_ms();
    nlohmann::json words = nlohmann::json::array();
    for (const transcript_word& word : result.words) {
        words.push_back(word_object(word, track.captured_at_ms, emitted_at_ms));
    }
    write_json_line({
        {"type", "hypothesis"},
        {"session_id", session_id},
        {"track_id", track_id},
        {"text", result.text},
        {"final", final},
        {"incomplete_word", incomplete_word},
        {"new_utterance", track.new_utterance},
        {"audio_start_us", track.audio_start_us},
        {"audio_end_us", track.audio_end_us},
        {"emitted_at_ms", emitted_at_ms},
        {"inference_ms", inference_ms},
        {"model_id", g_model_id},
        {"backend", g_backend},
        {"words", std::move(words)},
    });
    track.new_utterance = false;
}

}  // namespace

stream_seams real_stream_seams() { return {steady_now_ns, system_now_ms, transcribe}; }

stream_seams g_stream_seams = real_stream_seams();

void emit_transcript(const std::string& session_id, const std::string& track_id,
                     track_state& track, bool final) {
    if (!g_whisper_ctx || track.samples.size() < min_transcribe_samples) return;

    // An attempt that throws has failed, like a decode that returns an error: one
    // diagnostic stands where the hypothesis would have been (a line is written only once
    // it is whole) and the track moves on as after an attempt without text. Let through,
    // it would skip the spacing and the reset below: the track would be decoded again at
    // every packet and its buffer never emptied.
    try {
        transcribe_and_write(session_id, track_id, track, final);
    } catch (const std::exception&) {
        emit_diagnostic(packet_rejected_state, "Worker message could not be handled.");
    }

    // Read after the write, so partials are spaced from the end of the last attempt.
    track.last_emit_ns = g_stream_seams.monotonic_now_ns();

    if (final) {
        track.samples.clear();  // keeps its storage for the next utterance
        track.in_speech = false;
        track.new_utterance = true;
        track.audio_start_us = 0;
        track.captured_at_ms = 0;
        track.last_emit_ns = 0;
    }
}
