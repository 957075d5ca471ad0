#pragma once
// The one place where the worker's command set is defined.

#include <nlohmann/json.hpp>

#include "shell/packet_reader.h"

// Routes one packet by its "type" to the command's handler and returns when the
// handler has finished. "shutdown" clears keep_running; a type that names no command
// is answered with a diagnostic.
void dispatch_message(const nlohmann::json& metadata, const payload_bytes& payload,
                      bool& keep_running);
