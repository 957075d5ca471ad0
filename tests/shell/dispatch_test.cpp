// Routing by "type", key types, reply encoding and "shutdown", through the built worker.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/worker_process.h"
#include "probe_table.h"

namespace {

using lines = std::vector<std::string>;

// The packet text doubles as the label, so a failure names the message that caused it.
probe_case text_case(const std::string& text, lines expected, const std::string& payload = {}) {
    return {printable(text), packet(text, payload), std::move(expected)};
}

// 320 samples of two bytes make 640 bytes, an even length as framing requires.
const std::string some_pcm = pcm_bytes(std::vector<std::int16_t>(320, 12000));

}  // namespace

// The cases run in order in one worker, so the track, audio and stop cases name the session that
// start_session opened. An empty expected list means the command gets no reply, which the probe
// behind it confirms. The last case nests a shutdown in an array: a router that looked below the
// top level would end the worker and leave the probe unanswered.
TEST(MessageDispatch, EveryCommandIsRouted) {
    run_probe_table({
        text_case(R"({"type":"benchmark"})", {benchmark_reply_line}),
        text_case(R"({"type":"load_model"})",
                  {R"({"code":"MODEL_PATH_REQUIRED","message":"The model packet did not include a local path.","type":"model_error"})"}),
        text_case(R"({"type":"start_session","session":{"id":"s"}})",
                  {R"({"session_id":"s","type":"session_started"})"}),
        text_case(R"({"type":"add_track","session_id":"s","track":{"source_uuid":"t"}})", {}),
        text_case(R"({"type":"audio","session_id":"s","track_id":"t"})", {}, some_pcm),
        text_case(R"({"type":"remove_track","session_id":"s","track_id":"t"})", {}),
        text_case(R"({"type":"stop_session","session_id":"s"})",
                  {R"({"session_id":"s","type":"session_stopped"})"}),
        text_case(R"({"type":"benchmark","extra":[1,{"type":"shutdown"}]})", {benchmark_reply_line}),
    });
}

TEST(MessageDispatch, TypeMustMatchByteForByte) {
    std::vector<probe_case> cases;
    for (const char* text : {
             R"({"type":"Benchmark"})",
             R"({"type":"BENCHMARK"})",
             R"({"type":" benchmark"})",
             R"({"type":"benchmark "})",
             R"({"type":"benchmark\n"})",
             R"({"type":"\tbenchmark"})",
             R"({"type":"bench"})",
             R"({"type":"benchmarks"})",
             R"({"type":"audio\u0000"})",
             R"({"type":"\u0000audio"})",
             R"({"type":"shutdow"})",
             R"({"type":"shutdownx"})",
             R"({"type":"Shutdown"})",
             R"({"type":"stop-session"})",
             R"({"type":"ready"})",
             R"({"type":""})",
             R"({})",
             R"({"Type":"benchmark"})",
             R"({"type ":"benchmark"})",
             R"({"session":{"type":"benchmark"}})",
             R"({"type":null})",
             R"({"type":0})",
             R"({"type":true})",
             R"({"type":false})",
             R"({"type":["benchmark"]})",
             R"({"type":{"type":"benchmark"}})",
         }) {
        // A text wrongly taken for shutdown fails as well, since its probe would get no answer.
        cases.push_back(text_case(text, {unknown_type_line}));
    }
    // Escapes are undone before the comparison.
    cases.push_back(text_case(R"({"type":"\u0062enchmark"})", {benchmark_reply_line}));
    cases.push_back(text_case(R"({"type":"bench\u006Dark"})", {benchmark_reply_line}));
    cases.push_back(text_case(R"({"type":"st\u0061rt_session","session":{"id":"e"}})",
                              {R"({"session_id":"e","type":"session_started"})"}));
    run_probe_table(cases);
}

// A payload must have an even length, hence the blank after the closing brace: 8 header bytes and
// 20 text bytes make 28, while the 19 bytes without it would make 27 and be refused by framing.
TEST(MessageDispatch, CommandsIgnoreTheirPayloads) {
    // A payload that is itself a framed "shutdown" packet must stay payload.
    const std::string framed_shutdown = packet(std::string(R"({"type":"shutdown"} )"));
    // 160000 bytes is the longest payload framing accepts. If payload bytes were left unread, the
    // next header would be taken from the wrong place and the following probe lost.
    run_probe_table({
        text_case(R"({"type":"benchmark"})", {benchmark_reply_line}, std::string(640, '\x7F')),
        text_case(R"({"type":"benchmark"})", {benchmark_reply_line}, std::string(160000, '\xFF')),
        text_case(R"({"type":"benchmark"})", {benchmark_reply_line}, framed_shutdown),
        text_case(R"({"type":"start_session","session":{"id":"p"}})",
                  {R"({"session_id":"p","type":"session_started"})"}, some_pcm),
        text_case(R"({"type":"add_track","session_id":"p","track":{"source_uuid":"t"}})", {},
                  some_pcm),
        text_case(R"({"type":"remove_track","session_id":"p","track_id":"t"})", {}, some_pcm),
        text_case(R"({"type":"stop_session","session_id":"p"})",
                  {R"({"session_id":"p","type":"session_stopped"})"}, framed_shutdown),
    });
}

// Calls run_worker directly, because a probe placed behind shutdown by run_probe_table would go
// unanswered.
TEST(MessageDispatch, ShutdownWritesNothingAndLeavesTheRestUnread) {
    // What follows shutdown would show if it were read: the benchmarks would add replies and the
    // header of lengths 0 and 0 a framing diagnostic. The loop adds 10000 packets of 28 bytes,
    // 280000 in all.
    std::string input = packet(std::string(benchmark_packet_text)) +
                        packet(std::string(R"({"type":"shutdown"})"), some_pcm) +
                        packet(std::string(benchmark_packet_text)) +
                        packet_header_bytes(0, 0) + "not a packet";
    // More than a pipe holds, so the worker exits with much of it unread.
    for (int i = 0; i < 10000; ++i) input += packet(std::string(benchmark_packet_text));
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    EXPECT_EQ(output_lines(run), (lines{ready_line, benchmark_reply_line}));
}

// A null is a wrong type and not a missing key: stop_session without session_id is answered with
// an empty id, with null it is refused. The load_model case expects no model_error, so the bad id
// is reported in place of the path.
TEST(MessageKeys, KeyOfTheWrongTypeIsRefusedOnce) {
    std::vector<probe_case> cases;
    for (const char* text : {
             R"({"type":"stop_session","session_id":5})",
             R"({"type":"stop_session","session_id":null})",
             R"({"type":"start_session","session":"x"})",
             R"({"type":"start_session","session":[]})",
             R"({"type":"start_session","session":{"id":7}})",
             R"({"type":"add_track","track":[]})",
             R"({"type":"add_track","session_id":true,"track":{"source_uuid":"t"}})",
             R"({"type":"add_track","session_id":"s","track":{"source_uuid":{}}})",
             R"({"type":"remove_track","session_id":"s","track_id":1.5})",
             R"({"type":"remove_track","session_id":["s"],"track_id":"t"})",
             R"({"type":"audio","session_id":5,"track_id":"t"})",
             R"({"type":"audio","session_id":"s","track_id":"t","capture_timestamp_us":"0"})",
             R"({"type":"audio","session_id":"s","track_id":"t","captured_at":false})",
             R"({"type":"load_model","model":{"path":"/nonexistent/model.bin","id":5}})",
         }) {
        // The audio goes along even with commands that take none: a refused packet must still have
        // its payload consumed, or the next probe is not found.
        cases.push_back(text_case(text, {wrong_key_type_line}, some_pcm));
    }
    run_probe_table(cases);
}

// The raw strings keep each backslash, so \n is the two-character JSON escape in packet and reply
// alike. A real newline in a reply would split it into two output lines.
TEST(ReplyEncoding, EchoedStringsStayOnOneLine) {
    // Control characters, quotes and backslashes come back as JSON escapes; characters
    // beyond ASCII come back as their UTF-8 bytes, however they were sent.
    const std::string utf8 = "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xA4";  // é 日 🎤
    run_probe_table({
        text_case(R"({"type":"start_session","session":{"id":"a\nb\t\"c"}})",
                  {R"({"session_id":"a\nb\t\"c","type":"session_started"})"}),
        text_case(R"({"type":"start_session","session":{"id":"\u0001\u001f\b\f\r\\/"}})",
                  {R"({"session_id":"\u0001\u001f\b\f\r\\/","type":"session_started"})"}),
        text_case(R"({"type":"start_session","session":{"id":"x\u0000y"}})",
                  {R"({"session_id":"x\u0000y","type":"session_started"})"}),
        text_case(R"({"type":"start_session","session":{"id":")" + utf8 + R"("}})",
                  {R"({"session_id":")" + utf8 + R"(","type":"session_started"})"}),
        text_case(R"({"type":"start_session","session":{"id":"\u00e9\u65e5\ud83c\udfa4"}})",
                  {R"({"session_id":")" + utf8 + R"(","type":"session_started"})"}),
        text_case(R"({"type":"stop_session","session_id":"a\nb\r"})",
                  {R"({"session_id":"a\nb\r","type":"session_stopped"})"}),
    });
}

// The reply does not depend on a started session: s1 and s2 get no start_session, a missing id is
// echoed as an empty string, and a second stop is answered like the first.
TEST(StopSession, WithoutSpeechAnswersStopped) {
    const std::string add_track =
        packet(std::string(R"({"type":"add_track","session_id":"s2","track":{"source_uuid":"t"}})"));
    const std::string remove_track =
        packet(std::string(R"({"type":"remove_track","session_id":"s2","track_id":"t"})"));
    const std::string stop_s2 = packet(std::string(R"({"type":"stop_session","session_id":"s2"})"));
    const std::string stopped_s2 = R"({"session_id":"s2","type":"session_stopped"})";
    // The last three cases hold several packets, so they spell out a probe_case instead of using
    // text_case, which frames just one.
    run_probe_table({
        text_case(R"({"type":"stop_session","session_id":"s1"})",
                  {R"({"session_id":"s1","type":"session_stopped"})"}),
        text_case(R"({"type":"stop_session"})", {R"({"session_id":"","type":"session_stopped"})"}),
        {"after add_track", add_track + stop_s2, {stopped_s2}},
        {"after add_track and remove_track", add_track + remove_track + stop_s2, {stopped_s2}},
        {"twice", stop_s2 + stop_s2, {stopped_s2, stopped_s2}},
    });
}
