/*
 * Checks what emit_transcript writes and how it leaves the track, with the recognizer's results
 * and the clocks supplied by g_fake. A test queues results, builds a track that is in speech,
 * makes a partial (false) or final (true) attempt, and then takes the output as raw lines or
 * parsed messages. Taking the output also empties it, so loops can check one attempt at a time.
 * The track is passed by reference and carries state from one attempt to the next.
 */
#include <tuple>

#include "stream_fixture.h"

namespace {

class TranscriptEmission : public StreamRules {
protected:
    // By default the track holds 8000 samples, just enough for an attempt: 7999 are refused in a
    // test below. Its capture time is one second before the fake wall clock, which makes the
    // expected latencies easy to work out.
    track_state speaking_track(std::size_t samples = 8000) {
        track_state track;
        track.samples.assign(samples, 0.1f);
        track.in_speech = true;
        track.audio_start_us = 2'000'000;
        track.audio_end_us = 2'500'000;
        track.captured_at_ms = 1'699'999'999'000;
        track.last_voice_us = 2'400'000;
        return track;
    }
};

TEST_F(TranscriptEmission, HypothesisHasItsKeysInOrderAndItsNumberFormats) {
    // After its text a word has a confidence sum, a token count, and its start and end in steps of
    // 10 ms. For "world." 1.5 over 2 tokens gives 0.75, and 37 gives 370.0 ms.
    g_fake.results = {text_result("Hello world.", {{"Hello", 0.9, 1, 5, 30}, {"world.", 1.5, 2, 37, 52}})};
    track_state track = speaking_track();
    emit_transcript("s", "t", track, true);
    const std::vector<std::string> lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compared as text, because parsing would hide the key order and the difference between 300.0
    // and 300. Word times count from the track's capture time: "Hello" starts 50 ms after
    // 1699999999000, which is 950 ms before the emission at 1700000000000.
    EXPECT_EQ(lines[0],
              R"({"audio_end_us":2500000,"audio_start_us":2000000,"backend":"cpu",)"
              R"("emitted_at_ms":1700000000000,"final":true,"incomplete_word":false,)"
              R"("inference_ms":12.5,"model_id":"test-model","new_utterance":true,)"
              R"("session_id":"s","text":"Hello world.","track_id":"t","type":"hypothesis",)"
              R"("words":[{"audio_end_ms":300.0,"audio_start_ms":50.0,"captured_at_ms":1699999999050,)"
              R"("confidence":0.9,"latency_ms":950,"text":"Hello"},)"
              R"({"audio_end_ms":520.0,"audio_start_ms":370.0,"captured_at_ms":1699999999370,)"
              R"("confidence":0.75,"latency_ms":630,"text":"world."}]})");
}

TEST_F(TranscriptEmission, WordEdgeValues) {
    // Host clock ahead of the worker's: latency 0. No "captured_at": latency is nearly
    // the whole wall-clock time. A word without tokens has confidence 0.
    g_fake.results = {text_result("a b c", {{"a", 1.0, 1, 0, 10}, {"b", 0.0, 0, 0, 0}}),
                      text_result("x", {{"x", 0.5, 1, 37, 52}})};
    track_state track = speaking_track();
    // The first word starts at 0, so it was captured 5 ms after the current time; an unsigned
    // difference that is not held at 0 would wrap to a huge number.
    track.captured_at_ms = g_fake.wall_ms + 5;
    emit_transcript("s", "t", track, false);
    // The same track serves again, since a partial keeps its samples.
    track.captured_at_ms = 0;
    emit_transcript("s", "t", track, false);
    const auto messages = take_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["words"][0]["latency_ms"], 0u);
    // Dividing by the token count would be 0/0 here, and the JSON library writes NaN as null.
    EXPECT_EQ(messages[0]["words"][1]["confidence"], 0.0);
    EXPECT_EQ(messages[1]["words"][0]["captured_at_ms"], 370u);
    EXPECT_EQ(messages[1]["words"][0]["latency_ms"], g_fake.wall_ms - 370);
}

TEST_F(TranscriptEmission, IncompleteWordFollowsTheLastByteOfAPartial) {
    // An ASCII letter or digit at the end marks the word as unfinished. The accented word ends in
    // byte 0xA9, which is neither, so it counts as complete although its last character is a
    // letter.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Hello wor", true}, {"Route 66", true}, {"Z", true},     {"Done.", false},
        {"Why?", false},     {"caf\xC3\xA9", false}, {"a-", false}};
    for (const auto& [text, incomplete] : cases) {
        g_fake.results = {text_result(text)};
        track_state track = speaking_track();
        emit_transcript("s", "t", track, false);
        const auto messages = take_messages();
        ASSERT_EQ(messages.size(), 1u) << text;
        EXPECT_EQ(messages[0]["incomplete_word"], incomplete) << text;
        // Without words the key is still there, holding an empty array.
        EXPECT_EQ(messages[0]["words"], nlohmann::json::array());
    }
    // Ends in a letter like the first case, but a final has no more text to come, so the flag
    // stays false.
    g_fake.results = {text_result("ends in a letter")};
    track_state track = speaking_track();
    emit_transcript("s", "t", track, true);
    EXPECT_EQ(take_messages().at(0)["incomplete_word"], false);
}

TEST_F(TranscriptEmission, NewUtteranceMarksOnlyTheFirstMessage) {
    g_fake.results = {text_result("one"), text_result("one two"), text_result("one two three")};
    track_state track = speaking_track();
    emit_transcript("s", "t", track, false);
    emit_transcript("s", "t", track, false);
    emit_transcript("s", "t", track, true);
    const auto messages = take_messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0]["new_utterance"], true);
    EXPECT_EQ(messages[1]["new_utterance"], false);
    EXPECT_EQ(messages[2]["new_utterance"], false);
    // The final clears the audio and sets the flag again for the next utterance, but only after
    // its own message has gone out with false.
    EXPECT_TRUE(track.samples.empty());
    EXPECT_TRUE(track.new_utterance);
}

TEST_F(TranscriptEmission, EmptyPartialOnlyNotesTheAttempt) {
    track_state track = speaking_track();
    // Starts as false so that the check below can tell an untouched flag from one that was set
    // again.
    track.new_utterance = false;
    g_fake.monotonic_ns = 42;
    // No result is queued, so the attempt yields no text. The time is noted all the same, and the
    // audio stays for the next attempt.
    emit_transcript("s", "t", track, false);
    EXPECT_TRUE(take_lines().empty());
    EXPECT_EQ(track.last_emit_ns, 42);
    EXPECT_FALSE(track.new_utterance);
    EXPECT_EQ(track.samples.size(), 8000u);
}

TEST_F(TranscriptEmission, EmptyFinalStillResetsTheTrack) {
    track_state track = speaking_track();
    track.new_utterance = false;
    emit_transcript("s", "t", track, true);
    EXPECT_TRUE(take_lines().empty());
    EXPECT_TRUE(track.samples.empty());
    EXPECT_FALSE(track.in_speech);
    EXPECT_TRUE(track.new_utterance);
    EXPECT_EQ(track.audio_start_us, 0u);
    EXPECT_EQ(track.captured_at_ms, 0u);
    EXPECT_EQ(track.last_emit_ns, 0);
    // The reset is not a plain assignment of a new track_state: these two times keep their values.
    EXPECT_EQ(track.audio_end_us, 2'500'000u);
    EXPECT_EQ(track.last_voice_us, 2'400'000u);
}

TEST_F(TranscriptEmission, FailedAttemptLeavesTheTrackAsAnEmptyOneDoes) {
    // The recognizer throwing, or the line failing to be built once text came out (an
    // allocation failure), gives one diagnostic and the state of an attempt without text.
    const auto fields = [](const track_state& t) {
        // Ties references to the fields so that two tracks can be compared in one step. A field
        // added to track_state has to be added here too, or a difference in it goes unnoticed.
        return std::tie(t.samples, t.audio_start_us, t.audio_end_us, t.captured_at_ms,
                        t.last_voice_us, t.last_emit_ns, t.in_speech, t.new_utterance);
    };
    for (bool final : {false, true}) {
        for (bool recognizer_fails : {true, false}) {
            // Clears the failure switches and results of the previous round, so that the reference
            // attempt runs without a fault.
            g_fake = fake_streams{};
            g_fake.monotonic_ns = 42;
            track_state expected = speaking_track();
            // An attempt without text, made with the same clock and the same kind of emission,
            // supplies the expected state.
            emit_transcript("s", "t", expected, final);
            ASSERT_TRUE(take_lines().empty());

            g_fake.every_call_fails = recognizer_fails;
            // Exactly one of the two faults is on. With this one recognition succeeds, and the
            // failure comes later, while the line is being built.
            g_fake.wall_clock_fails = !recognizer_fails;
            g_fake.results = {text_result("lost", {{"lost", 1.0, 1, 0, 10}})};
            track_state track = speaking_track();
            EXPECT_NO_THROW(emit_transcript("s", "t", track, final));
            EXPECT_EQ(take_lines(), std::vector<std::string>{failed_attempt_line});
            EXPECT_TRUE(fields(track) == fields(expected))
                << (final ? "final" : "partial") << (recognizer_fails ? ", recognizer" : ", line");
        }
    }
}

TEST_F(TranscriptEmission, TooLittleAudioOrNoModelChangesNothing) {
    g_fake.results = {text_result("never")};
    for (bool final : {false, true}) {
        // One sample short of the minimum. Even a final leaves such a track alone instead of
        // resetting it.
        track_state track = speaking_track(7999);
        emit_transcript("s", "t", track, final);
        EXPECT_EQ(track.samples.size(), 7999u);
        EXPECT_TRUE(track.in_speech);
        EXPECT_EQ(track.last_emit_ns, 0);
    }
    // Releasing the model empties the global pointer without freeing the model. It must be put
    // back before the test ends, so no fatal assertion may stand in between.
    whisper_context* model = g_whisper_ctx.release();
    track_state track = speaking_track(100000);
    emit_transcript("s", "t", track, true);
    g_whisper_ctx.reset(model);
    EXPECT_EQ(track.samples.size(), 100000u);
    EXPECT_TRUE(track.in_speech);
    // Shows that the recognizer was not reached in any of the three calls, which missing output
    // alone would not prove.
    EXPECT_TRUE(g_fake.recognized_sizes.empty());
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(TranscriptEmission, InvalidUtf8IsWrittenWithReplacementCharacters) {
    // Byte 0xFF cannot occur in UTF-8, and the JSON library's default dump throws on it, which
    // would cost the whole message.
    g_fake.results = {text_result("ok \xFF!", {{"\xFF!", 1.0, 1, 0, 1}})};
    track_state track = speaking_track();
    emit_transcript("s", "t", track, true);
    const auto lines = take_lines();
    ASSERT_EQ(lines.size(), 1u);
    // The replacement character's three bytes sit in an ordinary literal because raw strings do
    // not interpret escapes.
    EXPECT_NE(lines[0].find(R"("text":"ok )" "\xEF\xBF\xBD" R"(!")"), std::string::npos) << lines[0];
    EXPECT_TRUE(nlohmann::json::accept(lines[0]));
}

}  // namespace
