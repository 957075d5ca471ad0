/*
 * Feeds packets of constant samples to handle_audio and checks what the track buffers and when
 * g_fake is asked to recognize it. Two time lines run apart: capture stamps sent with the packets
 * decide when silence ends an utterance, while g_fake.monotonic_ns, which the tests set by hand,
 * spaces the partials. Sample counts follow from 16000 samples a second, so 320 are 20 ms.
 */
#include <algorithm>
#include <cmath>

#include "shell/message_keys.h"
#include "stream_fixture.h"
#include "streams/audio_ingest.h"

namespace {

class AudioRules : public StreamRules {
protected:
    // Sends one packet of count samples equal to value on track s/t.
    void send(std::uint64_t capture_us, std::size_t count, std::int16_t value,
              std::uint64_t captured_at = 0) {
        handle_audio(audio_metadata("s", "t", capture_us, captured_at), constant_pcm(count, value));
    }
    // Creates the track when it is absent, so tests of refused packets look at g_tracks instead.
    track_state& track() { return find_or_create_track(make_track_key("s", "t")); }
    std::size_t attempts() const { return g_fake.recognized_sizes.size(); }
};

// 0.012 of 32768 is 393.216, so the threshold falls between these two values.
constexpr std::int16_t quiet = 393;  // RMS 393/32768, just below 0.012
constexpr std::int16_t loud = 394;   // RMS 394/32768, just above

TEST_F(AudioRules, VoiceThresholdLiesBetween393And394) {
    struct energy_case {
        std::int16_t value;
        bool alternate;
        bool voiced;
    };
    for (const energy_case c : {energy_case{0, false, false}, {quiet, false, false},
                                {-quiet, false, false}, {quiet, true, false},
                                {loud, false, true}, {-loud, false, true}, {loud, true, true}}) {
        // A short unvoiced packet does not end speech, so a track left by the row before would
        // spoil the result.
        clear_tracks();
        handle_audio(audio_metadata("s", "t", 0), constant_pcm(320, c.value, c.alternate));
        EXPECT_EQ(track().in_speech, c.voiced) << c.value << (c.alternate ? " alternating" : "");
        // A voiced packet sets the last voice to its own end: 320 samples from 0 end at 20000 us.
        EXPECT_EQ(track().last_voice_us, c.voiced ? 20000u : 0u);
    }
}

TEST_F(AudioRules, SilenceIsTrimmedToThePrerollWithItsStamps) {
    // Of 8000 samples the newest 6400 stay. Dropping 1600 moves the start by 100000 us and
    // captured_at_ms by 100, while the end stays put.
    send(5'000'000, 8000, 0, 1'000'000);
    EXPECT_EQ(track().samples.size(), 6400u);
    EXPECT_EQ(track().audio_start_us, 5'100'000u);
    EXPECT_EQ(track().captured_at_ms, 1'000'100u);
    EXPECT_EQ(track().audio_end_us, 5'500'000u);

    // Ten more samples: 625 us dropped, which is no whole millisecond.
    send(5'500'000, 10, 0, 9'999'999);
    EXPECT_EQ(track().samples.size(), 6400u);
    EXPECT_EQ(track().audio_start_us, 5'100'625u);
    // The new stamp 9'999'999 is ignored because the buffer was not empty.
    EXPECT_EQ(track().captured_at_ms, 1'000'100u);
    EXPECT_EQ(track().audio_end_us, 5'500'625u);
    EXPECT_EQ(attempts(), 0u);
}

TEST_F(AudioRules, TrimKeepsTheNewestSamplesInOrder) {
    handle_audio(audio_metadata("s", "t", 0), constant_pcm(6400, 100));
    handle_audio(audio_metadata("s", "t", 400'000), constant_pcm(3, 200));
    ASSERT_EQ(track().samples.size(), 6400u);
    EXPECT_FLOAT_EQ(track().samples.front(), 100.0f / 32768);
    EXPECT_FLOAT_EQ(track().samples.back(), 200.0f / 32768);
    EXPECT_EQ(track().audio_end_us, 400'187u);  // 3 samples last 187 us, rounded down
}

TEST_F(AudioRules, SamplesAreConvertedExactly) {
    handle_audio(audio_metadata("s", "t", 0),
                 {0x00, 0x80, 0xFF, 0x7F, 0xFF, 0xFF, 0x01, 0x00});  // -32768, 32767, -1, 1
    // Division by 32768, a power of two, is exact in float, so EXPECT_EQ can compare the values;
    // 32767 stays just below 1.
    const std::vector<float> expected = {-1.0f, 32767.0f / 32768, -1.0f / 32768, 1.0f / 32768};
    EXPECT_EQ(track().samples, expected);
}

TEST_F(AudioRules, RefusedPacketsCreateNoTrack) {
    handle_audio(audio_metadata("s", "t", 0), {});
    handle_audio(audio_metadata("", "t", 0), constant_pcm(320, loud));
    handle_audio(audio_metadata("s", "", 0), constant_pcm(320, loud));
    handle_audio({{"type", "audio"}, {"track_id", "t"}}, constant_pcm(320, loud));
    EXPECT_TRUE(g_tracks.empty());

    // release() gives up the context without freeing it, so reset() can put the same one back.
    whisper_context* model = g_whisper_ctx.release();
    handle_audio(audio_metadata("s", "t", 0), constant_pcm(320, loud));
    g_whisper_ctx.reset(model);
    EXPECT_TRUE(g_tracks.empty());
}

TEST_F(AudioRules, KeysOfTheWrongTypeAreRefusedBeforeAnythingChanges) {
    // The two floats fall outside the unsigned 64-bit range: -1.5 is negative, and
    // 18446744073709551616.0 is 2^64, one more than UINT64_MAX.
    const std::vector<std::pair<const char*, nlohmann::json>> bad = {
        {"session_id", 5},          {"track_id", nullptr},         {"track_id", nlohmann::json::array({"t"})},
        {"capture_timestamp_us", "5"}, {"capture_timestamp_us", true}, {"captured_at", -1.5},
        {"captured_at", 18446744073709551616.0}, {"capture_timestamp_us", nlohmann::json::object()}};
    for (const auto& [key, value] : bad) {
        nlohmann::json metadata = audio_metadata("s", "t", 0);
        metadata[key] = value;
        EXPECT_THROW(handle_audio(metadata, constant_pcm(320, loud)), bad_message_key) << key << value;
    }
    EXPECT_TRUE(g_tracks.empty());

    // Integers are taken as they stand, a negative one modulo 2^64; floats are truncated.
    nlohmann::json metadata = audio_metadata("s", "t", 0);
    metadata["capture_timestamp_us"] = -1;
    metadata["captured_at"] = 12.9;
    handle_audio(metadata, constant_pcm(16, 0));
    EXPECT_EQ(track().audio_start_us, UINT64_MAX);
    EXPECT_EQ(track().captured_at_ms, 12u);
}

TEST_F(AudioRules, CapturedAtIsReadOnlyForAnEmptyBuffer) {
    send(1000, 320, 0, 500);
    send(21000, 320, 0, 999);
    EXPECT_EQ(track().captured_at_ms, 500u);
    EXPECT_EQ(track().audio_start_us, 1000u);
}

TEST_F(AudioRules, TranscribesOnlyFromHalfASecondOfAudio) {
    send(0, 7999, loud);
    EXPECT_EQ(attempts(), 0u);
    EXPECT_EQ(track().last_emit_ns, 0);
    clear_tracks();
    send(0, 8000, loud);
    ASSERT_EQ(attempts(), 1u);
    EXPECT_EQ(g_fake.recognized_sizes[0], 8000u);
    EXPECT_EQ(track().last_emit_ns, g_fake.monotonic_ns);
}

// The quiet samples kept as preroll count towards the half second: 6400 + 1600 is 8000.
TEST_F(AudioRules, VoicedPacketOpeningAnUtteranceUsesThePreroll) {
    send(0, 6400, 0);
    send(400'000, 1600, loud);
    ASSERT_EQ(attempts(), 1u);
    EXPECT_EQ(g_fake.recognized_sizes[0], 8000u);
}

// Spacing is measured on the monotonic clock from the last attempt, not from capture stamps, and a
// partial is due at exactly 600'000'000 ns. Packets that are not due are still appended.
TEST_F(AudioRules, PartialsAreSpacedBy600Milliseconds) {
    send(0, 8000, loud);
    ASSERT_EQ(attempts(), 1u);
    const std::int64_t first = g_fake.monotonic_ns;
    g_fake.monotonic_ns = first + 599'999'999;
    send(500'000, 320, loud);
    EXPECT_EQ(attempts(), 1u);
    g_fake.monotonic_ns = first + 600'000'000;
    send(520'000, 320, quiet);  // unvoiced, but in speech: appended whole, and due
    EXPECT_EQ(attempts(), 2u);
    EXPECT_EQ(track().samples.size(), 8640u);
    g_fake.monotonic_ns = first - 1;  // a clock reading behind the last one is not due
    send(540'000, 320, loud);
    EXPECT_EQ(attempts(), 2u);
}

// Silence runs from the end of the last voiced packet to the end of the current one, so the 1000
// us of 16 samples count: 1'249'000 + 1000 - 500'000 is 750000. The clock has not moved since the
// partial, so a final does not wait for the 600 ms spacing.
TEST_F(AudioRules, SilenceOf750MillisecondsMakesTheUtteranceFinal) {
    g_fake.results = {text_result("partial"), text_result("final words")};
    send(0, 8000, loud);  // partial; last voice ends at 500000
    ASSERT_EQ(attempts(), 1u);
    send(1'248'999, 16, 0);  // ends 749999 us after the last voice
    EXPECT_EQ(attempts(), 1u);
    EXPECT_TRUE(track().in_speech);
    send(1'249'000, 16, 0);  // ends 750000 us after it
    ASSERT_EQ(attempts(), 2u);
    const auto messages = take_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_FALSE(messages[0]["final"]);
    EXPECT_TRUE(messages[1]["final"]);
    EXPECT_EQ(messages[1]["audio_end_us"], 1'250'000u);
    EXPECT_FALSE(track().in_speech);
    EXPECT_TRUE(track().samples.empty());
    // The final empties the buffer but leaves these two stamps as they were.
    EXPECT_EQ(track().last_voice_us, 500'000u);
    EXPECT_EQ(track().audio_end_us, 1'250'000u);
}

// 80000 + 80000 + 79999 is one sample short of 240000, which is 15 s. The sample that reaches the
// limit brings the final even though it is voiced.
TEST_F(AudioRules, FifteenSecondsOfAudioMakeTheUtteranceFinal) {
    send(0, 80000, loud);
    send(5'000'000, 80000, loud);
    send(10'000'000, 79999, loud);
    EXPECT_EQ(attempts(), 1u);  // only the opening partial; the clock stands still
    EXPECT_TRUE(track().in_speech);
    send(14'999'937, 1, loud);  // 240000 buffered
    ASSERT_EQ(attempts(), 2u);
    EXPECT_EQ(g_fake.recognized_sizes[1], 240000u);
    EXPECT_FALSE(track().in_speech);
}

// The stamps are unsigned, so subtracting the last voice from an earlier packet end would wrap to
// a huge silence and end the utterance. The third capture, 10'480'000, makes its packet end
// exactly at the last voice.
TEST_F(AudioRules, TimeStampsGoingBackwardsNeverCountAsSilence) {
    send(10'000'000, 8000, loud);  // last voice ends at 10500000
    for (std::uint64_t capture : {0u, 20'000u, 10'500'000u - 320u * 1000000 / 16000}) {
        send(capture, 320, 0);
        EXPECT_TRUE(track().in_speech);
    }
    // A voiced packet on the new time line moves the last voice back to its own end.
    send(40'000, 320, loud);
    EXPECT_EQ(track().last_voice_us, 60'000u);
    send(790'000, 320, 0);  // ends 750000 after it
    EXPECT_FALSE(track().in_speech);
}

// With one stamp for all packets the end stays at 20000 us however much is buffered. The 140
// packets hold 44800 samples, well below the 240000 that force a final.
TEST_F(AudioRules, TimeStampsStandingStillEndUtterancesOnlyBySize) {
    for (int i = 0; i < 40; ++i) send(0, 320, loud);
    for (int i = 0; i < 100; ++i) send(0, 320, 0);
    EXPECT_TRUE(track().in_speech);
    EXPECT_EQ(track().audio_end_us, 20'000u);
    // An unvoiced packet lasting 750 ms longer than the last voiced one still ends it.
    send(0, 320 + 12000, 0);
    EXPECT_FALSE(track().in_speech);
}

// An utterance that is due to end stays open while it has fewer than 8000 samples, and later
// packets bring the final up again.
TEST_F(AudioRules, JumpWithLittleAudioRetriesTheFinalUntilHalfASecond) {
    send(0, 320, loud);
    EXPECT_EQ(attempts(), 0u);
    send(2'000'000, 320, 0);  // final by the jump, but too little audio
    EXPECT_EQ(attempts(), 0u);
    EXPECT_TRUE(track().in_speech);
    // With the 600 ms spacing long past, the sample count alone holds the attempt back: 640 + 22 *
    // 320 is 7680.
    g_fake.monotonic_ns += 10'000'000'000;
    for (int i = 0; i < 22; ++i) send(2'020'000 + 20'000u * i, 320, 0);  // 7680 samples
    EXPECT_EQ(attempts(), 0u);
    EXPECT_TRUE(take_messages().empty());
    g_fake.results = {text_result("late final")};
    send(2'460'000, 320, 0);  // 8000 samples: the final goes through
    ASSERT_EQ(attempts(), 1u);
    EXPECT_TRUE(take_messages().at(0)["final"]);
    EXPECT_FALSE(track().in_speech);
}

TEST_F(AudioRules, StampsOfTheNextUtteranceComeFromItsFirstPacket) {
    g_fake.results = {text_result("one"), text_result("two")};
    send(0, 8000, loud, 100);
    send(1'250'000, 320, 0, 200);  // final
    ASSERT_EQ(attempts(), 2u);
    // The final clears both stamps; the next packet finds the buffer empty and sets them anew,
    // even if it is silent.
    EXPECT_EQ(track().audio_start_us, 0u);
    EXPECT_EQ(track().captured_at_ms, 0u);
    send(3'000'000, 320, 0, 3000);
    EXPECT_EQ(track().audio_start_us, 3'000'000u);
    EXPECT_EQ(track().captured_at_ms, 3000u);
}

// Calls are numbered from 0 and the results go to those that succeed: "second" to call 1, "next"
// to call 3. A failed attempt still sets last_emit_ns, so the retry waits 600 ms.
TEST_F(AudioRules, SpacingAndTheFinalResetHoldAcrossFailedAttempts) {
    g_fake.failing_calls = {0, 2};
    g_fake.results = {text_result("second"), text_result("next")};
    dispatch(audio_metadata("s", "t", 0), constant_pcm(8000, loud));  // fails
    EXPECT_EQ(take_lines(), std::vector<std::string>{failed_attempt_line});
    const std::int64_t first = g_fake.monotonic_ns;
    EXPECT_EQ(track().last_emit_ns, first);
    g_fake.monotonic_ns = first + 599'999'999;
    dispatch(audio_metadata("s", "t", 500'000), constant_pcm(320, loud));
    EXPECT_EQ(attempts(), 1u);
    g_fake.monotonic_ns = first + 600'000'000;
    dispatch(audio_metadata("s", "t", 520'000), constant_pcm(320, loud));
    auto messages = take_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["text"], "second");
    // The failed first partial announced nothing, so the utterance still counts as new.
    EXPECT_EQ(messages[0]["new_utterance"], true);

    // The packet ends at 1'290'000, 750000 us after the last voice at 540'000. A failed final
    // still drops the buffer and sets last_emit_ns to 0, so the next utterance is attempted at
    // once although the clock stands still.
    dispatch(audio_metadata("s", "t", 1'270'000), constant_pcm(320, 0));  // final, fails
    EXPECT_EQ(take_lines(), std::vector<std::string>{failed_attempt_line});
    EXPECT_FALSE(track().in_speech);
    EXPECT_TRUE(track().samples.empty());
    EXPECT_EQ(track().last_emit_ns, 0);

    dispatch(audio_metadata("s", "t", 3'000'000), constant_pcm(8000, loud));
    messages = take_messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["new_utterance"], true);
    EXPECT_EQ(messages[0]["audio_start_us"], 3'000'000u);
    EXPECT_EQ(g_fake.recognized_sizes, (std::vector<std::size_t>{8000, 8640, 8960, 8000}));
}

// 1500 packets make two utterances of 750 packets, or 240000 samples, so the run stops right on a
// final with the buffer empty.
TEST_F(AudioRules, EveryAttemptFailingOverThirtySecondsOfSpeechKeepsTheRules) {
    g_fake.every_call_fails = true;
    std::size_t largest = 0;
    for (std::uint64_t i = 0; i < 1500; ++i) {  // 20 ms packets sent in real time
        dispatch(audio_metadata("s", "t", 20'000 * i), constant_pcm(320, loud));
        largest = std::max(largest, track().samples.size());
        g_fake.monotonic_ns += 20'000'000;
    }
    // Each 15 s utterance: a partial at 0.5 s and every 600 ms after it, then the final.
    std::vector<std::size_t> expected;
    for (int utterance = 0; utterance < 2; ++utterance) {
        // 600 ms are 9600 samples: the partials run 8000, 17600 and on to 238400, and with the
        // final at 240000 that makes 26 attempts an utterance.
        for (std::size_t size = 8000; size < max_utterance_samples; size += 9600) expected.push_back(size);
        expected.push_back(max_utterance_samples);
    }
    EXPECT_EQ(g_fake.recognized_sizes, expected);
    // The size is read after dispatch returns, when a full buffer is already cleared, so it peaks
    // at 239680.
    EXPECT_LT(largest, max_utterance_samples);
    EXPECT_TRUE(track().samples.empty());
    const std::vector<std::string> lines = take_lines();
    EXPECT_EQ(lines.size(), expected.size());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), failed_attempt_line),
              static_cast<std::ptrdiff_t>(lines.size()));
}

}  // namespace
