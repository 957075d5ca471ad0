#include "shell/output.h"

#include <iostream>

void write_json_line(const nlohmann::json& message) {
    // Transcript text is made of the model's byte pieces and need not be valid UTF-8;
    // replacing bad bytes with U+FFFD keeps the line whole where the strict handler
    // would throw. Valid text is written exactly as the strict handler writes it.
    std::cout << message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
              << std::flush;
}

void emit_diagnostic(const std::string& state, const std::string& message) {
    write_json_line({{"type", "diagnostic"}, {"state", state}, {"message", message}});
}

void silent_log_callback(ggml_log_level, const char*, void*) {}

void silent_abort_callback(const char*) {}
