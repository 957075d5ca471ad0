#pragma once
// A table of protocol cases run through one worker process. Each case's packets are
// followed by a marker packet, a "start_session" whose reply carries the case's label,
// so the output splits into one group of lines per case, and the marker's reply shows
// that the worker answered the packet after the case.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness/worker_process.h"

inline const std::string forced_model = STT_TEST_MODEL_DIR "/forced-hello.bin";
inline const std::string minimal_model = STT_TEST_MODEL_DIR "/minimal.bin";
inline const std::string forced_text = "Hello world.";  // what the forced model decodes

// A line the case must write: the whole line when exact, else the keys of the pattern
// (hypotheses carry clocks). When check_word_capture_base is set, every word's
// "captured_at_ms" minus its "audio_start_ms" must be word_capture_base: the track's
// "captured_at".
struct expected_line {
    nlohmann::json pattern;
    bool exact = true;
    bool check_word_capture_base = false;
    std::uint64_t word_capture_base = 0;
};

struct table_case {
    std::string label;
    std::string packets;
    std::vector<expected_line> expected;
};

inline expected_line line(nlohmann::json message) { return {std::move(message)}; }

expected_line model_loaded(const std::string& id);
expected_line benchmark_reply(bool accepted, const std::string& id);

// A "load_model" packet.
std::string load(const std::string& path, const std::string& id);

// 16 kHz PCM: a tone far above the voice threshold.
std::string voiced_pcm(unsigned ms);

// The metadata of an "audio" packet for track "t" of session, captured at capture_us.
nlohmann::json audio_metadata(const std::string& session, std::uint64_t capture_us);

// A "stop_session" packet, and its reply.
std::string stop(const std::string& session);
expected_line session_stopped(const std::string& session);

// The forced model's hypothesis for track "t" over the given capture span.
expected_line hypothesis(const std::string& session, bool final, std::uint64_t start_us,
                         std::uint64_t end_us);

// Runs the setup packets and every case in one worker, which must leave standard error
// empty and exit with status 0; setup's lines are checked as one more group, "setup".
void run_table(const std::string& setup_packets, const std::vector<expected_line>& setup_expected,
               const std::vector<table_case>& cases);
