/*
 * Carries out the commands that open, extend and end a session. Ids from the packet are joined
 * into a track key, under which the registry holds the record; starting a session stores nothing,
 * and adding or removing a track writes no reply.
 */
#include "streams/session_commands.h"

#include <string>

#include "shell/message_keys.h"
#include "shell/output.h"
#include "streams/track_registry.h"
#include "streams/transcript_emission.h"

void handle_start_session(const nlohmann::json& metadata) {
    const std::string session_id = read_string_key(read_object_key(metadata, "session"), "id");
    write_json_line({{"type", "session_started"}, {"session_id", session_id}});
}

void handle_add_track(const nlohmann::json& metadata) {
    const std::string session_id = read_string_key(metadata, "session_id");
    const std::string track_id = read_string_key(read_object_key(metadata, "track"), "source_uuid");
    find_or_create_track(make_track_key(session_id, track_id));
}

void handle_remove_track(const nlohmann::json& metadata) {
    const std::string session_id = read_string_key(metadata, "session_id");
    const std::string track_id = read_string_key(metadata, "track_id");
    erase_track(make_track_key(session_id, track_id));
}

void handle_stop_session(const nlohmann::json& metadata) {
    const std::string session_id = read_string_key(metadata, "session_id");
    const std::string prefix = session_key_prefix(session_id);
    // Finals come before the erase, which destroys the buffers they are decoded from. The session
    // id is passed on unescaped, and the track id is cut from the key: "s\nmic" with prefix "s\n"
    // gives "mic".
    visit_tracks([&](const track_key& key, track_state& track) {
        if (!track.in_speech || !key_has_prefix(key, prefix)) return;
        emit_transcript(session_id, key.substr(prefix.size()), track, true);
    });
    erase_session_tracks(prefix);
    write_json_line({{"type", "session_stopped"}, {"session_id", session_id}});
}
