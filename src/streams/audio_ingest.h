#pragma once
// "audio": live PCM in, and the rules that decide when a track is transcribed.

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "shell/packet_reader.h"

constexpr std::uint64_t sample_rate_hz = 16000;
constexpr double voice_rms_threshold = 0.012;          // full scale 1.0
constexpr std::size_t preroll_samples = 6400;          // 400 ms kept while silent
constexpr std::size_t max_utterance_samples = 240000;  // 15 s: final by size
constexpr std::uint64_t final_silence_us = 750000;     // capture clock: final by silence
constexpr std::int64_t partial_interval_ns = 600000000;  // monotonic: spacing of partials

// Microseconds that k samples last at 16 kHz, rounded down.
constexpr std::uint64_t samples_to_us(std::uint64_t k) { return k * 1000000 / sample_rate_hz; }

// Appends one packet to its track and transcribes when a partial is due or the
// utterance is final: at most one transcription per packet.
void handle_audio(const nlohmann::json& metadata, const payload_bytes& payload);
