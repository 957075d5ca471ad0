// Writes the fuzzer's seed inputs: streams of framed packets like those a host and the
// protocol tests send, one file per seed.
//
//   make-fuzz-seeds OUT_DIR
//
// The "load_model" seeds name no real model file: a load costs a quarter of a second,
// and the fuzzer's variant with a model has one loaded already.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Builds the eight bytes before each packet: metadata length, then payload length, each as 32 bits
// with the low byte first, so 65537 becomes 01 00 01 00. The lengths are taken as given and need
// not match what follows, which the framing seeds below depend on.
std::string header(std::uint32_t metadata_length, std::uint32_t payload_length) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(metadata_length >> (8 * i) & 0xFF);
        bytes[4 + i] = static_cast<char>(payload_length >> (8 * i) & 0xFF);
    }
    return bytes;
}

// Frames any text with correct lengths, whether or not it is JSON, so a seed can carry broken
// metadata inside sound framing.
std::string raw_packet(const std::string& metadata_text, const std::string& payload = {}) {
    return header(static_cast<std::uint32_t>(metadata_text.size()),
                  static_cast<std::uint32_t>(payload.size())) +
           metadata_text + payload;
}

// Dumping escapes control characters, so ids with a line feed or a NUL still give valid JSON.
std::string packet(const json& metadata, const std::string& payload = {}) {
    return raw_packet(metadata.dump(), payload);
}

// ms of 16 kHz PCM: a 220 Hz tone well above the voice threshold, or silence.
std::string pcm(unsigned ms, bool voiced) {
    std::string bytes;
    // Sixteen samples a millisecond: 100 ms is 1600 samples, or 3200 bytes. The tone starts at
    // phase zero in each call.
    const unsigned count = ms * 16;
    for (unsigned i = 0; i < count; ++i) {
        const double value = voiced ? 6000.0 * std::sin(2.0 * M_PI * 220.0 * i / 16000.0) : 0.0;
        // Going through int16 to uint16 keeps the two's complement bits and makes the shift below
        // act on a non-negative value: -2 becomes 0xFFFE, stored as FE FF.
        const auto sample = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        bytes += static_cast<char>(sample & 0xFF);
        bytes += static_cast<char>(sample >> 8);
    }
    return bytes;
}

// The wall time is a fixed base plus the capture time in milliseconds, so the seeds come out the
// same on every run: 1000000 us gives 1700000001000.
json audio(const std::string& session, const std::string& track, std::uint64_t capture_us) {
    return {{"type", "audio"},
            {"session_id", session},
            {"track_id", track},
            {"capture_timestamp_us", capture_us},
            {"captured_at", 1700000000000 + capture_us / 1000}};
}

// The id is nested under "session" here, while the other session messages carry a top-level
// "session_id".
json start_session(const std::string& session) {
    return {{"type", "start_session"}, {"session", {{"id", session}}}};
}

// The track is named by "source_uuid" inside "track"; audio and remove_track refer to it by
// "track_id".
json add_track(const std::string& session, const std::string& track) {
    return {{"type", "add_track"}, {"session_id", session}, {"track", {{"source_uuid", track}}}};
}

json stop_session(const std::string& session) {
    return {{"type", "stop_session"}, {"session_id", session}};
}

// One utterance on a track: voiced packets, then silence until it is final.
std::string utterance(const std::string& session, const std::string& track,
                      std::uint64_t& clock_us, unsigned voiced_ms, unsigned silence_ms,
                      unsigned packet_ms) {
    std::string bytes;
    // A length that is not a multiple of packet_ms rounds up to whole packets: 250 ms in steps of
    // 100 makes three. packet_ms must not be zero, or the loop never ends. clock_us belongs to the
    // caller and moves on with each packet, so successive calls continue one timeline.
    for (unsigned t = 0; t < voiced_ms; t += packet_ms) {
        bytes += packet(audio(session, track, clock_us), pcm(packet_ms, true));
        clock_us += packet_ms * 1000;
    }
    for (unsigned t = 0; t < silence_ms; t += packet_ms) {
        bytes += packet(audio(session, track, clock_us), pcm(packet_ms, false));
        clock_us += packet_ms * 1000;
    }
    return bytes;
}

}  // namespace

// Builds the seeds in memory and then writes them out. Exits with 2 on wrong usage and 1 on a
// failed write.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fuzz-seeds OUT_DIR\n");
        return 2;
    }
    const std::string out_dir = argv[1];
    const std::string model = "missing-model.bin";
    const std::string shutdown = packet(json{{"type", "shutdown"}});
    const std::string benchmark = packet(json{{"type", "benchmark"}});

    // Each name becomes a file name in OUT_DIR, so names must be distinct and free of slashes; a
    // repeated one would overwrite the earlier seed.
    std::vector<std::pair<std::string, std::string>> seeds;
    auto add = [&](const std::string& name, const std::string& bytes) { seeds.emplace_back(name, bytes); };

    add("benchmark", benchmark + shutdown);
    add("load-model", packet(json{{"type", "load_model"}, {"model", {{"path", model}, {"id", "m"}}}}) +
                          benchmark);
    // One load after another with a "model" of an unexpected shape: no "path", a numeric
    // "filename", a string in place of the object, a numeric id. The closing benchmark is a
    // well-formed packet after the odd ones.
    add("load-model-keys",
        packet(json{{"type", "load_model"}, {"model", {{"file", model}}}}) +
            packet(json{{"type", "load_model"}, {"model", {{"filename", 7}, {"path", model}}}}) +
            packet(json{{"type", "load_model"}, {"model", "path"}}) +
            packet(json{{"type", "load_model"}, {"model", {{"path", model}, {"id", 1}}}}) +
            packet(json{{"type", "load_model"}, {"model", {{"path", "/nonexistent/model.bin"}}}}) +
            benchmark);

    // Fifteen packets of 100 ms, seven voiced and eight silent, take this clock from 1000000 to
    // 2500000.
    std::uint64_t clock = 1000000;
    add("session", packet(start_session("s1")) + packet(add_track("s1", "t1")) +
                       utterance("s1", "t1", clock, 700, 800, 100) + packet(stop_session("s1")) +
                       shutdown);
    // With no silence after the three voiced packets, the stop arrives in mid-speech. Track "a" is
    // never announced with add_track, and the removed track "b" never had audio.
    clock = 0;
    add("stop-in-speech", packet(start_session("s1")) + utterance("s1", "a", clock, 600, 0, 200) +
                              packet(json{{"type", "remove_track"}, {"session_id", "s1"}, {"track_id", "b"}}) +
                              packet(stop_session("s1")));
    // The two tracks alternate packet by packet on separate clocks that start five seconds apart,
    // so capture times jump back and forth within the session.
    clock = 5000000;
    std::string two_tracks = packet(start_session("s\n1"));
    std::uint64_t clock_b = 0;
    for (int i = 0; i < 6; ++i) {
        two_tracks += utterance("s\n1", "x", clock, 100, 0, 100);
        // The explicit length keeps the NUL inside the id; built from the bare literal, the string
        // would end at "y".
        two_tracks += utterance("s\n1", std::string("y\0z", 3), clock_b, 100, 0, 100);
    }
    two_tracks += packet(json{{"type", "remove_track"}, {"session_id", "s\n1"}, {"track_id", "x"}});
    two_tracks += packet(stop_session("s\n1")) + packet(stop_session(std::string("s\0", 2)));
    add("two-tracks", two_tracks);

    // Timestamps at the edges of what a 64-bit integer can hold: negative, fractional, the largest
    // unsigned value, and 1.5e19, which fits unsigned (up to about 1.8e19) but not signed (about
    // 9.2e18). A numeric session id and an audio packet without samples follow, and no session is
    // started first.
    add("audio-keys",
        packet(json{{"type", "audio"}, {"session_id", "s"}, {"track_id", "t"}, {"capture_timestamp_us", -5}},
               pcm(40, true)) +
            packet(json{{"type", "audio"}, {"session_id", "s"}, {"track_id", "t"}, {"capture_timestamp_us", 1.5e19}},
                   pcm(40, true)) +
            packet(json{{"type", "audio"}, {"session_id", "s"}, {"track_id", "t"}, {"captured_at", -0.5}},
                   pcm(40, true)) +
            packet(json{{"type", "audio"}, {"session_id", 1}, {"track_id", "t"}}, pcm(40, true)) +
            packet(json{{"type", "audio"}, {"session_id", "s"}, {"track_id", "t"},
                        {"capture_timestamp_us", 18446744073709551615ull}},
                   pcm(40, true)) +
            packet(json{{"type", "audio"}, {"session_id", "s"}, {"track_id", "t"}}) +
            packet(stop_session("s")));
    // Puts an array, null, false and an object where ids belong, with one well-formed add_track
    // among them for a session that was never properly started.
    add("session-keys",
        packet(json{{"type", "start_session"}, {"session", "s"}}) +
            packet(json{{"type", "start_session"}, {"session", {{"id", json::array()}}}}) +
            packet(json{{"type", "add_track"}, {"session_id", "s"}, {"track", {{"source_uuid", nullptr}}}}) +
            packet(json{{"type", "add_track"}, {"session_id", "s"}, {"track", {{"source_uuid", "t"}}}}) +
            packet(json{{"type", "remove_track"}, {"session_id", "s"}, {"track_id", false}}) +
            packet(json{{"type", "stop_session"}, {"session_id", json::object()}}) +
            packet(stop_session("s")));
    // An array rather than a pointer, so that sizeof counts past the embedded NUL; subtracting one
    // drops just the terminator.
    const char nul_text[] = "{\"type\":\"load_model\"\0}";
    const std::string nul_in_metadata(nul_text, sizeof nul_text - 1);
    // These go through raw_packet because a json value cannot hold broken text or a repeated key.
    // The lengths are right throughout, so each next packet can still be found.
    add("bad-metadata", raw_packet("not json") + raw_packet("[1,2]") + raw_packet("{\"type\":7}") +
                            raw_packet("{\"type\":\"no_such\"}") + raw_packet("{\"type\":\"benchmark\",}") +
                            raw_packet(R"({"type":"benchmark","type":"load_model"})") +
                            raw_packet(nul_in_metadata) + benchmark);
    // Commands that carry samples they have no use for: 320 bytes on the first, 64 on the second.
    add("payload-with-commands", packet(json{{"type", "benchmark"}}, pcm(10, true)) +
                                     packet(json{{"type", "start_session"}}, pcm(2, false)) + benchmark);
    // The header announces 65537 bytes of metadata but none is supplied, so the next packet's
    // bytes stand where the metadata should be.
    add("framing-too-long", benchmark + header(65537, 0) + benchmark);
    // The body matches its header, two bytes and three, but three bytes cannot be whole 16-bit
    // samples.
    add("framing-odd-payload", benchmark + header(2, 3) + "{}abc" + benchmark);
    add("framing-zero-metadata", header(0, 0) + benchmark);
    // The header promises 20 bytes of metadata and 100 of payload; 16 bytes follow, so the stream
    // ends inside the metadata.
    add("truncated", benchmark + header(20, 100) + "{\"type\":\"audio\"}");
    add("shutdown-then-more", shutdown + benchmark);

    for (const auto& [name, bytes] : seeds) {
        // The directory must exist already, as ofstream does not create one; a failed open shows
        // up in the check after the write.
        std::ofstream file(out_dir + "/" + name, std::ios::binary);
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!file) {
            std::fprintf(stderr, "make-fuzz-seeds: cannot write %s/%s\n", out_dir.c_str(), name.c_str());
            return 1;
        }
    }
    return 0;
}
