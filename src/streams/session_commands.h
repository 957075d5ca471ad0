#pragma once
// "start_session", "add_track", "remove_track" and "stop_session".

#include <nlohmann/json.hpp>

// Acknowledges with "session_started"; sessions are not records.
void handle_start_session(const nlohmann::json& metadata);

// Creates the track under "session_id" and track."source_uuid" if it is not there yet.
void handle_add_track(const nlohmann::json& metadata);

// Drops the track and its buffered audio, without a transcript.
void handle_remove_track(const nlohmann::json& metadata);

// Writes a final transcript for each of the session's tracks in speech (a final that
// fails is one diagnostic and does not stop the others), removes all of its tracks,
// then answers "session_stopped".
void handle_stop_session(const nlohmann::json& metadata);
