#include "streams/audio_ingest.h"

#include <cmath>
#include <string>

#include "engine/engine_state.h"
#include "shell/message_keys.h"
#include "streams/track_registry.h"
#include "streams/transcript_emission.h"

namespace {

// Converts and appends the packet's samples; returns the sum of their squares, which
// is exact in double precision for any packet within the framing limits.
double append_samples(std::vector<float>& samples, const payload_bytes& payload, size_t count) {
    constexpr float pcm_scale = 1.0f / 32768.0f;  // 2^-15, so the conversion is exact
    double sum_of_squares = 0.0;
    // resize grows the storage geometrically, so an utterance is not copied once a packet.
    const size_t first = samples.size();
    samples.resize(first + count);
    float* out = samples.data() + first;
    for (size_t i = 0; i < count; ++i) {
        const auto pcm = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(payload[2 * i] | payload[2 * i + 1] << 8));
        const float sample = static_cast<float>(pcm) * pcm_scale;
        out[i] = sample;
        sum_of_squares += static_cast<double>(sample) * static_cast<double>(sample);
    }
    return sum_of_squares;
}

// While a track is silent only the newest pre-roll stays; its stamps move with it.
void trim_to_preroll(track_state& track) {
    if (track.samples.size() <= preroll_samples) return;
    const size_t dropped = track.samples.size() - preroll_samples;
    track.samples.erase(track.samples.begin(), track.samples.begin() + dropped);
    const std::uint64_t dropped_us = samples_to_us(dropped);
    track.audio_start_us += dropped_us;
    track.captured_at_ms += dropped_us / 1000;
}

bool utterance_is_final(const track_state& track) {
    if (!track.in_speech) return false;
    if (track.samples.size() >= max_utterance_samples) return true;
    // A time stamp at or behind the last voice never counts as silence.
    return track.audio_end_us > track.last_voice_us &&
           track.audio_end_us - track.last_voice_us >= final_silence_us;
}

bool partial_is_due(const track_state& track, std::int64_t now_ns) {
    return track.last_emit_ns == 0 || now_ns - track.last_emit_ns >= partial_interval_ns;
}

}  // namespace

void handle_audio(const nlohmann::json& metadata, const payload_bytes& payload) {
    // Every key is checked before anything changes, also those read only sometimes.
    const std::string session_id = read_string_key(metadata, "session_id");
    const std::string track_id = read_string_key(metadata, "track_id");
    const std::uint64_t capture_us = read_u64_key(metadata, "capture_timestamp_us");
    const std::uint64_t captured_at_ms = read_u64_key(metadata, "captured_at");

    if (!g_whisper_ctx) return;
    if (payload.empty()) return;
    if (session_id.empty() || track_id.empty()) return;

    track_state& track = find_or_create_track(make_track_key(session_id, track_id));
    if (track.samples.empty()) {
        track.audio_start_us = capture_us;
        track.captured_at_ms = captured_at_ms;
    }
    const size_t count = payload.size() / 2;
    const double sum_of_squares = append_samples(track.samples, payload, count);
    track.audio_end_us = capture_us + samples_to_us(count);

    const double rms = std::sqrt(sum_of_squares / static_cast<double>(count == 0 ? 1 : count));
    if (rms >= voice_rms_threshold) {
        track.in_speech = true;
        track.last_voice_us = track.audio_end_us;
    } else if (!track.in_speech) {
        trim_to_preroll(track);
    }

    const bool final = utterance_is_final(track);
    const bool due = partial_is_due(track, g_stream_seams.monotonic_now_ns());
    if (final) {
        emit_transcript(session_id, track_id, track, true);
    } else if (track.in_speech && due) {
        emit_transcript(session_id, track_id, track, false);
    }
}
