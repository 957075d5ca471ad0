// The worker process: binary packets in on standard input, JSON lines out on
// standard output, until the input ends or "shutdown" comes.

#include <iostream>

#include "engine/engine_state.h"
#include "shell/output.h"
#include "shell/packet_loop.h"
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

    run_packet_loop();

    clear_tracks();
    g_whisper_ctx.reset();
    return 0;
}
