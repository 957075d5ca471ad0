#pragma once
// Turns a track's buffered audio into a "hypothesis" message.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/transcribe.h"
#include "streams/track_registry.h"

constexpr std::size_t min_transcribe_samples = 8000;  // 0.5 s at 16 kHz

// The clocks and the recognizer that subsystem 3 uses, replaceable by tests.
struct stream_seams {
    std::int64_t (*monotonic_now_ns)();   // spacing of partial transcripts
    std::uint64_t (*wall_now_ms)();       // "emitted_at_ms", ms since the Unix epoch
    transcript_result (*recognize)(const std::vector<float>& samples, double& inference_ms);
};

extern stream_seams g_stream_seams;

// The seams of the production path.
stream_seams real_stream_seams();

// Transcribes the track's whole buffer and writes a "hypothesis" when text comes out.
// A final resets the track for a new utterance, text or not. An attempt that throws
// writes one diagnostic in place of the hypothesis and otherwise counts as one without
// text; nothing the attempt throws leaves this function. With no model loaded or fewer than
// min_transcribe_samples buffered, nothing happens at all.
void emit_transcript(const std::string& session_id, const std::string& track_id,
                     track_state& track, bool final);
