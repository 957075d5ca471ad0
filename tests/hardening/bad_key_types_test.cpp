// Every key of every command given every JSON type but its own, one worker process per
// command (see case_table.h), each case answered and the packet after it too. Where a command has
// state to change, the case's probe shows it did not: the track a refused packet aimed
// at still holds exactly the audio sent before it (see probe_packets).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_table.h"
#include "harness/worker_process.h"

namespace {

using json = nlohmann::json;

const expected_line wrong_key_type = line({{"type", "diagnostic"},
                                           {"state", "packet_rejected"},
                                           {"message", "Worker message had a key of the wrong type."}});
const expected_line unknown_type = line({{"type", "diagnostic"},
                                         {"state", "packet_rejected"},
                                         {"message", "Unknown worker message type."}});
const expected_line path_required =
    line({{"type", "model_error"},
          {"code", "MODEL_PATH_REQUIRED"},
          {"message", "The model packet did not include a local path."}});

// Every JSON type, some twice (empty and not).
const std::vector<json> every_type = {nullptr, true, false, 7, -7, 2.5, "text",
                                      json::array(), json::array({"text"}), json::object(),
                                      json::object({{"k", "text"}})};

std::vector<json> all_but(bool (json::*is_own_type)() const noexcept) {
    std::vector<json> values;
    for (const json& value : every_type) {
        if (!(value.*is_own_type)()) values.push_back(value);
    }
    return values;
}

std::string label_of(const std::string& key, const json& value) { return key + "=" + value.dump(); }

// The probe of a live track. 0.4 s of speech on track "t" from 1 s on the capture clock
// leaves it in speech with 6400 samples, too few to transcribe. After the packet under
// test, two packets of 800 samples bring it to exactly 8000, the least that is
// transcribed: the partial then comes only after the second one, spanning 1.0 s to
// 1.5 s, and the stop gives the same span as a final. Audio that a refused packet had
// added would bring the partial one packet early; a track that it had dropped or
// restamped would show another span or none.
constexpr std::uint64_t speech_start_us = 1'000'000;
constexpr std::uint64_t speech_end_us = 1'400'000;
constexpr std::uint64_t probe_end_us = 1'500'000;

std::string speech_on_track(const std::string& session) {
    return packet(audio_metadata(session, speech_start_us), voiced_pcm(400));
}

std::string probe_packets(const std::string& session) {
    return packet(audio_metadata(session, speech_end_us), voiced_pcm(50)) +
           packet(audio_metadata(session, speech_end_us + 50'000), voiced_pcm(50)) + stop(session);
}

table_case refused_against_live_track(const std::string& label, const std::string& session,
                                      const std::string& refused_packet,
                                      const expected_line& refusal = wrong_key_type) {
    return {label,
            speech_on_track(session) + refused_packet + probe_packets(session),
            {refusal, hypothesis(session, false, speech_start_us, probe_end_us),
             hypothesis(session, true, speech_start_us, probe_end_us), session_stopped(session)}};
}

TEST(BadKeyTypes, TypeThatIsNotAStringIsAnUnknownType) {
    std::vector<table_case> cases;
    for (const json& value : all_but(&json::is_string)) {
        cases.push_back({label_of("type", value),
                         packet(json{{"type", value}, {"session", {{"id", "s"}}}}),
                         {unknown_type}});
    }
    run_table({}, {}, cases);
}

TEST(BadKeyTypes, LoadModel) {
    const std::string missing = STT_TEST_MODEL_DIR "/no-such-model.bin";
    const std::string benchmark = packet(json{{"type", "benchmark"}});
    const std::vector<json> non_strings = all_but(&json::is_string);
    std::vector<table_case> cases;
    // A refused id loads nothing: with no model the worker stays without one.
    for (const json& value : non_strings) {
        cases.push_back(
            {label_of("id (no model)", value),
             packet(json{{"type", "load_model"}, {"model", {{"path", minimal_model}, {"id", value}}}}) +
                 benchmark,
             {wrong_key_type, benchmark_reply(false, "unknown")}});
    }
    // Any "model" gives no path unless it is an object holding one.
    for (const json& value : every_type) {
        cases.push_back({label_of("model", value),
                         packet(json{{"type", "load_model"}, {"model", value}}), {path_required}});
    }
    // Path keys of another type count as absent.
    for (const json& value : non_strings) {
        cases.push_back(
            {label_of("path,file,filename", value),
             packet(json{{"type", "load_model"},
                         {"model", {{"path", value}, {"file", value}, {"filename", value}}}}),
             {path_required}});
    }
    // With a model loaded, a refused id keeps it: a load of the missing file would drop it.
    cases.push_back({"load", load(minimal_model, "kept"), {model_loaded("kept")}});
    for (const json& value : non_strings) {
        cases.push_back(
            {label_of("id (model loaded)", value),
             packet(json{{"type", "load_model"}, {"model", {{"path", missing}, {"id", value}}}}) +
                 benchmark,
             {wrong_key_type, benchmark_reply(true, "kept")}});
    }
    // The search goes past path keys of another type to the next one.
    for (const json& value : non_strings) {
        const std::string id = "loaded past " + value.dump();
        cases.push_back({label_of("path,file", value),
                         packet(json{{"type", "load_model"},
                                     {"model", {{"path", value}, {"file", value},
                                                {"filename", minimal_model}, {"id", id}}}}) +
                             benchmark,
                         {model_loaded(id), benchmark_reply(true, id)}});
    }
    run_table({}, {}, cases);
}

TEST(BadKeyTypes, Audio) {
    std::vector<table_case> cases;
    int n = 0;
    for (const char* key : {"session_id", "track_id"}) {
        for (const json& value : all_but(&json::is_string)) {
            const std::string session = "s" + std::to_string(++n);
            json refused = audio_metadata(session, speech_end_us);
            refused[key] = value;
            cases.push_back(refused_against_live_track(label_of(key, value), session,
                                                       packet(refused, voiced_pcm(200))));
        }
    }
    const std::vector<json> refused_numbers = {nullptr, true, false, "7", json::array(),
                                               json::array({7}), json::object(),
                                               json::object({{"k", 7}}), -2.5, -0.5,
                                               18446744073709551616.0, 1e300};
    for (const char* key : {"capture_timestamp_us", "captured_at"}) {
        for (const json& value : refused_numbers) {
            const std::string session = "s" + std::to_string(++n);
            json refused = audio_metadata(session, speech_end_us);
            refused[key] = value;
            cases.push_back(refused_against_live_track(label_of(key, value), session,
                                                       packet(refused, voiced_pcm(200))));
        }
    }
    // Taken: integers as they stand (a negative one modulo 2^64), floats truncated.
    const std::vector<std::pair<json, std::uint64_t>> taken_numbers = {
        {0, 0},
        {7, 7},
        {-7, 18446744073709551609ull},
        {2.5, 2},
        {1e19, 10000000000000000000ull},
        {18446744073709551615ull, 18446744073709551615ull},
    };
    for (const auto& [value, taken] : taken_numbers) {
        const std::string session = "s" + std::to_string(++n);
        json metadata = audio_metadata(session, 0);
        metadata["capture_timestamp_us"] = value;
        cases.push_back({label_of("capture_timestamp_us", value), packet(metadata, voiced_pcm(500)),
                         {hypothesis(session, false, taken, taken + 500'000)}});
    }
    for (const auto& [value, taken] : taken_numbers) {
        const std::string session = "s" + std::to_string(++n);
        json metadata = audio_metadata(session, speech_start_us);
        metadata["captured_at"] = value;
        expected_line partial = hypothesis(session, false, speech_start_us, speech_start_us + 500'000);
        partial.check_word_capture_base = true;
        partial.word_capture_base = taken;
        cases.push_back({label_of("captured_at", value), packet(metadata, voiced_pcm(500)), {partial}});
    }
    run_table(load(forced_model, "forced"), {model_loaded("forced")}, cases);
}

TEST(BadKeyTypes, StartSession) {
    std::vector<table_case> cases;
    for (const json& value : all_but(&json::is_object)) {
        cases.push_back({label_of("session", value),
                         packet(json{{"type", "start_session"}, {"session", value}}),
                         {wrong_key_type}});
    }
    for (const json& value : all_but(&json::is_string)) {
        cases.push_back({label_of("session.id", value),
                         packet(json{{"type", "start_session"}, {"session", {{"id", value}}}}),
                         {wrong_key_type}});
    }
    run_table({}, {}, cases);
}

// An empty track has no trace on the wire, so the marker's reply is the whole probe.
TEST(BadKeyTypes, AddTrack) {
    std::vector<table_case> cases;
    const json good_track = {{"source_uuid", "t"}};
    for (const json& value : all_but(&json::is_string)) {
        cases.push_back({label_of("session_id", value),
                         packet(json{{"type", "add_track"}, {"session_id", value}, {"track", good_track}}),
                         {wrong_key_type}});
        cases.push_back({label_of("track.source_uuid", value),
                         packet(json{{"type", "add_track"},
                                     {"session_id", "s"},
                                     {"track", {{"source_uuid", value}}}}),
                         {wrong_key_type}});
    }
    for (const json& value : all_but(&json::is_object)) {
        cases.push_back({label_of("track", value),
                         packet(json{{"type", "add_track"}, {"session_id", "s"}, {"track", value}}),
                         {wrong_key_type}});
    }
    run_table({}, {}, cases);
}

TEST(BadKeyTypes, RemoveTrack) {
    std::vector<table_case> cases;
    int n = 0;
    // The probe sees a removal: after a good "remove_track" it makes a new track too
    // short to transcribe.
    cases.push_back({"good remove_track",
                     speech_on_track("removed") +
                         packet(json{{"type", "remove_track"}, {"session_id", "removed"}, {"track_id", "t"}}) +
                         probe_packets("removed"),
                     {session_stopped("removed")}});
    for (const char* key : {"session_id", "track_id"}) {
        for (const json& value : all_but(&json::is_string)) {
            const std::string session = "s" + std::to_string(++n);
            json refused = {{"type", "remove_track"}, {"session_id", session}, {"track_id", "t"}};
            refused[key] = value;
            cases.push_back(refused_against_live_track(label_of(key, value), session, packet(refused)));
        }
    }
    run_table(load(forced_model, "forced"), {model_loaded("forced")}, cases);
}

TEST(BadKeyTypes, StopSession) {
    std::vector<table_case> cases;
    int n = 0;
    for (const json& value : all_but(&json::is_string)) {
        const std::string session = "s" + std::to_string(++n);
        cases.push_back(refused_against_live_track(
            label_of("session_id", value), session,
            packet(json{{"type", "stop_session"}, {"session_id", value}})));
    }
    run_table(load(forced_model, "forced"), {model_loaded("forced")}, cases);
}

}  // namespace
