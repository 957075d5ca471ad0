#include "shell/packet_loop.h"

#include <iostream>

#include "shell/dispatcher.h"
#include "shell/packet_reader.h"

void run_packet_loop() {
    bool keep_running = true;
    while (std::cin.good()) {
        // Fresh for every packet: nothing of one packet survives into the next.
        nlohmann::json metadata;
        payload_bytes payload;
        if (!read_packet(metadata, payload)) break;
        if (metadata.is_object()) dispatch_message(metadata, payload, keep_running);
        if (!keep_running) break;
    }
}
