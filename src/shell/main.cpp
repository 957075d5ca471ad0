// The worker process: binary packets in on standard input, JSON lines out on
// standard output, until the input ends or "shutdown" comes.

#include <iostream>

#include "engine/engine_state.h"
#include "shell/dispatcher.h"
#include "shell/output.h"
#include "shell/packet_reader.h"
#include "shell/platform.h"
#include "streams/track_registry.h"
#include "whisper.h"

int main() {
    if (!set_stdin_binary()) return 2;
    ignore_broken_pipe();
    std::ios_base::sync_with_stdio(false);
    whisper_log_set(silent_log_callback, nullptr);
    ggml_set_abort_callback(silent_abort_callback);
    write_json_line({{"type", "ready"}, {"protocol_version", 1}, {"backend", g_backend}});

    bool keep_running = true;
    while (std::cin.good()) {
        nlohmann::json metadata;
        payload_bytes payload;
        if (!read_packet(metadata, payload)) break;
        if (metadata.is_object()) dispatch_message(metadata, payload, keep_running);
        if (!keep_running) break;
    }

    clear_tracks();
    g_whisper_ctx.reset();
    return 0;
}
