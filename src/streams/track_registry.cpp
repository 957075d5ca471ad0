/*
 * Holds the tracks of all sessions in one map and builds the string keys that tell them apart. The
 * session part of a key is escaped and closed with a line feed, so comparing prefixes is enough to
 * pick out one session's tracks.
 */
#include "streams/track_registry.h"

track_registry g_tracks;

std::string session_key_prefix(const std::string& session_id) {
    std::string prefix;
    prefix.reserve(session_id.size() + 1);
    for (char c : session_id) {
        if (c == '\n') {
            prefix += '\0';
            prefix += 'n';
        } else if (c == '\0') {
            // NUL starts an escape pair, so it needs one itself; otherwise an id holding NUL and
            // "n" would collide with one holding a line feed.
            prefix += '\0';
            prefix += '0';
        } else {
            prefix += c;
        }
    }
    prefix += '\n';
    return prefix;
}

track_key make_track_key(const std::string& session_id, const std::string& track_id) {
    return session_key_prefix(session_id) + track_id;
}

bool key_has_prefix(const track_key& key, const std::string& prefix) {
    return key.size() >= prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

track_state& find_or_create_track(const track_key& key) { return g_tracks[key]; }

void erase_track(const track_key& key) { g_tracks.erase(key); }

void erase_session_tracks(const std::string& prefix) {
    for (auto it = g_tracks.begin(); it != g_tracks.end();) {
        it = key_has_prefix(it->first, prefix) ? g_tracks.erase(it) : std::next(it);
    }
}

void clear_tracks() { g_tracks.clear(); }
