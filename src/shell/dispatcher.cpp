#include "shell/dispatcher.h"

#include <exception>
#include <string>
#include <string_view>

#include "engine/model_commands.h"
#include "shell/message_keys.h"
#include "shell/output.h"
#include "streams/audio_ingest.h"
#include "streams/session_commands.h"

namespace {

using json = nlohmann::json;

struct route {
    std::string_view type;
    void (*handle)(const json& metadata, const payload_bytes& payload, bool& keep_running);
};

// Compared in this order; a name matches only byte for byte over its whole length.
const route routes[] = {
    {"load_model", [](const json& m, const payload_bytes&, bool&) { handle_load_model(m); }},
    {"benchmark", [](const json&, const payload_bytes&, bool&) { handle_benchmark(); }},
    {"start_session", [](const json& m, const payload_bytes&, bool&) { handle_start_session(m); }},
    {"add_track", [](const json& m, const payload_bytes&, bool&) { handle_add_track(m); }},
    {"audio", [](const json& m, const payload_bytes& p, bool&) { handle_audio(m, p); }},
    {"remove_track", [](const json& m, const payload_bytes&, bool&) { handle_remove_track(m); }},
    {"stop_session", [](const json& m, const payload_bytes&, bool&) { handle_stop_session(m); }},
    {"shutdown", [](const json&, const payload_bytes&, bool& keep_running) { keep_running = false; }},
};

const route* find_route(const json& metadata) {
    const auto type = metadata.find("type");
    if (type == metadata.end() || !type->is_string()) return nullptr;
    const std::string& name = type->get_ref<const std::string&>();
    for (const route& r : routes) {
        if (r.type == name) return &r;
    }
    return nullptr;
}

}  // namespace

void dispatch_message(const json& metadata, const payload_bytes& payload, bool& keep_running) {
    const route* r = find_route(metadata);
    if (!r) {
        emit_diagnostic(packet_rejected_state, "Unknown worker message type.");
        return;
    }
    // Nothing a command meets may end the worker and lose the audio of other tracks:
    // a command that throws is answered with one diagnostic and the loop goes on.
    // Handlers read and check their keys before they change any state.
    try {
        r->handle(metadata, payload, keep_running);
    } catch (const bad_message_key&) {
        emit_diagnostic(packet_rejected_state, "Worker message had a key of the wrong type.");
    } catch (const json::type_error&) {
        emit_diagnostic(packet_rejected_state, "Worker message had a key of the wrong type.");
    } catch (const std::exception&) {
        emit_diagnostic(packet_rejected_state, "Worker message could not be handled.");
    }
}
