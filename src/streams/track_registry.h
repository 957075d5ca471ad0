#pragma once
// The registry of live tracks, keyed by session and track id.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// A session id (with any line feed in it escaped), one line feed, then the track id.
using track_key = std::string;

struct track_state {
    std::vector<float> samples;        // current utterance, 16 kHz mono, -1..1
    std::uint64_t audio_start_us = 0;  // capture clock: first buffered sample
    std::uint64_t audio_end_us = 0;    // capture clock: just past the last buffered sample
    std::uint64_t captured_at_ms = 0;  // wall clock: capture of the first buffered sample
    std::uint64_t last_voice_us = 0;   // capture clock: audio_end_us after the last voiced packet
    std::int64_t last_emit_ns = 0;     // monotonic clock: last transcription; 0 = none this utterance
    bool in_speech = false;
    bool new_utterance = true;
};

using track_registry = std::unordered_map<track_key, track_state>;

extern track_registry g_tracks;

// The common beginning of the keys of every track of a session. Line feeds (and the
// escape byte, NUL) in the session id are escaped, so the prefix ends at the first
// line feed of every key and no two (session, track) pairs share a key. Session ids
// without a line feed or NUL byte are kept as they are.
std::string session_key_prefix(const std::string& session_id);

track_key make_track_key(const std::string& session_id, const std::string& track_id);

// True when key belongs to the session whose prefix this is.
bool key_has_prefix(const track_key& key, const std::string& prefix);

// The record under key, created with its creation values when there is none.
track_state& find_or_create_track(const track_key& key);

void erase_track(const track_key& key);

// Removes every track whose key begins with prefix, without a transcript.
void erase_session_tracks(const std::string& prefix);

void clear_tracks();

// Visits every entry once, in the map's order. The visitor may change the record but
// must not insert or remove entries.
template <typename Visitor>
void visit_tracks(Visitor&& visit) {
    for (auto& [key, track] : g_tracks) visit(key, track);
}
