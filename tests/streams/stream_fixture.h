#pragma once
// A fixture for the track rules: a real (generated) model is loaded so the worker
// counts as ready, the recognizer and clocks are replaced by scripted fakes, and
// everything written to standard output is captured.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_state.h"
#include "engine/transcribe.h"
#include "streams/track_registry.h"
#include "streams/transcript_emission.h"

struct fake_streams {
    std::int64_t monotonic_ns = 1'000'000'000;
    std::uint64_t wall_ms = 1'700'000'000'000;
    std::deque<transcript_result> results;  // handed out in order; empty result when none left
    double inference_ms = 12.5;
    std::vector<std::size_t> recognized_sizes;  // buffer size at each recognizer call
    std::set<std::size_t> failing_calls;  // recognizer calls, counted from 0, that throw
    bool every_call_fails = false;
    bool wall_clock_fails = false;  // the hypothesis cannot be built once text came out
};

extern fake_streams g_fake;

class StreamRules : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Lines written since SetUp (or since the last call), parsed.
    std::vector<nlohmann::json> take_messages();
    std::vector<std::string> take_lines();

    static transcript_result text_result(const std::string& text,
                                         std::vector<transcript_word> words = {});

    // Runs the packet through the worker's dispatcher, as the packet loop does.
    static void dispatch(const nlohmann::json& metadata, const std::vector<std::uint8_t>& payload = {});

private:
    std::ostringstream captured_;
    std::streambuf* saved_cout_ = nullptr;
    static whisper_context* model_;
};

// The one line a transcription that throws is answered with.
inline const std::string failed_attempt_line =
    R"({"message":"Worker message could not be handled.","state":"packet_rejected","type":"diagnostic"})";

// An "audio" packet's metadata.
nlohmann::json audio_metadata(const std::string& session, const std::string& track,
                              std::uint64_t capture_us, std::uint64_t captured_at = 0);

// count 16-bit samples, all equal to value (alternating in sign when alternate is set).
std::vector<std::uint8_t> constant_pcm(std::size_t count, std::int16_t value, bool alternate = false);
