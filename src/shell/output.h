#pragma once
// The worker's one output path: every message is one JSON line on standard output.

#include <nlohmann/json.hpp>

#include <string>

#include "ggml.h"

// Writes the message as one compact JSON line and flushes, so the host sees each
// message the moment it is built. A failed write (the host closed its end) goes unnoticed.
void write_json_line(const nlohmann::json& message);

// Writes {"message":...,"state":...,"type":"diagnostic"}.
void emit_diagnostic(const std::string& state, const std::string& message);

// The log sink given to whisper.cpp (which passes it on to ggml): drops everything.
void silent_log_callback(ggml_log_level level, const char* text, void* user_data);

// Given to ggml for its fatal errors, which end the process all the same: without it
// ggml writes the error to standard error and attaches a debugger for a backtrace.
void silent_abort_callback(const char* error_message);

inline const std::string packet_rejected_state = "packet_rejected";
