// transcribe() on generated models loaded in the engine's context, as the worker runs it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/transcribe.h"
#include "shell/output.h"
#include "whisper.h"

namespace {

const std::string model_dir = STT_TEST_MODEL_DIR;
// A value no elapsed time can take, so a test can tell whether transcribe() wrote its time
// argument or left it alone.
const double untouched_ms = -12345.0;

// Noise over a 440 Hz tone at 16 kHz, the same every run.
std::vector<float> test_audio(double seconds) {
    // One sample per 1/16000 s: 1.0 s gives 16000 samples and 0.05 s gives 800.
    std::vector<float> samples(static_cast<size_t>(seconds * 16000));
    std::uint32_t state = 12345;
    for (size_t i = 0; i < samples.size(); ++i) {
        // Unsigned overflow wraps modulo 2^32, so the fixed seed yields the same sequence on each
        // run and platform.
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 and taking off
        // 0.5 gives -0.5 up to just under 0.5, so a sample stays within about 0.4 of zero.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        samples[i] = 0.3f * std::sin(6.2831853f * 440.0f * i / 16000.0f) + 0.2f * noise;
    }
    return samples;
}

// Empties the C++ and the C buffers, since text still waiting in either would go to whatever
// descriptors 1 and 2 point at when it is finally written.
void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

// Runs the action with file descriptors 1 and 2 sent to a temporary file, and returns
// what reached them: whisper.cpp and ggml write with printf, fputs and write alike.
template <typename Action>
std::string output_during(Action action) {
    flush_all();
    std::FILE* sink = std::tmpfile();
    if (sink == nullptr) {
        ADD_FAILURE() << "no temporary file";
        return {};
    }
    // The duplicates keep the real outputs open while 1 and 2 point at the sink, so they can be
    // put back afterwards.
    const int saved_out = ::dup(1);
    const int saved_err = ::dup(2);
    ::dup2(::fileno(sink), 1);
    ::dup2(::fileno(sink), 2);
    action();
    // This flush must come before the descriptors are restored, or text the action left in a
    // buffer would escape the capture.
    flush_all();
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);

    std::string written;
    // The duplicated descriptors share the sink's file offset, which the writes have moved to the
    // end.
    std::rewind(sink);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, sink)) > 0;) written.append(buffer, n);
    std::fclose(sink);
    return written;
}

void load_engine_model(const std::string& path) {
    // Set before the load, so that the messages whisper.cpp logs while loading go to the callback
    // too.
    whisper_log_set(silent_log_callback, nullptr);
    g_whisper_ctx.reset(whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params()));
}

// Empty text has no such byte; testing for it first also keeps front() and back() from being
// called on an empty string.
bool has_trim_byte_at_an_end(const std::string& text) {
    const std::string trim_bytes = " \t\r\n";
    return !text.empty() && (trim_bytes.find(text.front()) != std::string::npos ||
                             trim_bytes.find(text.back()) != std::string::npos);
}

void expect_well_formed(const transcript_word& word) {
    SCOPED_TRACE("word '" + word.text + "'");
    EXPECT_FALSE(word.text.empty());
    EXPECT_FALSE(has_trim_byte_at_an_end(word.text));
    // A fatal check, because the count divides the sum below. It leaves only this helper, so the
    // caller goes on to its next word.
    ASSERT_GE(word.token_count, 1);
    EXPECT_GE(word.t0, 0);
    EXPECT_LE(word.t0, word.t1);
    const double mean_probability = word.probability_sum / word.token_count;
    EXPECT_GE(mean_probability, 0.0);
    EXPECT_LE(mean_probability, 1.0);
}

class Transcribe : public testing::Test {
protected:
    // The context is global and would otherwise carry over into the next test.
    void TearDown() override { g_whisper_ctx.reset(); }
};

}  // namespace

TEST_F(Transcribe, WithoutModelGivesNothingAndNoTime) {
    g_whisper_ctx.reset();
    double inference_ms = untouched_ms;
    const transcript_result result = transcribe(test_audio(1.0), inference_ms);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.words.empty());
    EXPECT_EQ(inference_ms, untouched_ms);
}

TEST_F(Transcribe, RandomModelTimesEveryDecodeQuietly) {
    transcript_result spoken;
    transcript_result too_short;
    double spoken_ms = untouched_ms;
    double too_short_ms = untouched_ms;
    // The load runs inside the capture so that its output counts as well. The assertions wait
    // until the descriptors are restored, or gtest's own failure text would end up in the sink.
    const std::string written = output_during([&] {
        load_engine_model(model_dir + "/minimal.bin");
        if (!g_whisper_ctx) return;
        spoken = transcribe(test_audio(1.0), spoken_ms);
        // Under 100 ms whisper.cpp returns at once without a segment.
        too_short = transcribe(test_audio(0.05), too_short_ms);
    });
    ASSERT_TRUE(g_whisper_ctx) << "cannot load minimal.bin";
    EXPECT_EQ(written, "");

    EXPECT_GE(spoken_ms, 0.0);
    EXPECT_FALSE(spoken.text.empty());
    EXPECT_FALSE(has_trim_byte_at_an_end(spoken.text)) << spoken.text;
    EXPECT_FALSE(spoken.words.empty());
    for (const transcript_word& word : spoken.words) expect_well_formed(word);

    // The time is written even when the decode gives no segment, unlike the case without a model.
    EXPECT_GE(too_short_ms, 0.0);
    EXPECT_EQ(too_short.text, "");
    EXPECT_TRUE(too_short.words.empty());
}

TEST_F(Transcribe, ForcedModelGivesItsWordsQuietly) {
    transcript_result result;
    double inference_ms = untouched_ms;
    const std::string written = output_during([&] {
        load_engine_model(model_dir + "/forced-hello.bin");
        if (g_whisper_ctx) result = transcribe(test_audio(1.5), inference_ms);
    });
    ASSERT_TRUE(g_whisper_ctx) << "cannot load forced-hello.bin";
    EXPECT_EQ(written, "");

    EXPECT_GE(inference_ms, 0.0);
    EXPECT_EQ(result.text, "Hello world.");
    std::vector<std::string> texts;
    for (const transcript_word& word : result.words) {
        texts.push_back(word.text);
        expect_well_formed(word);
    }
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hello", "world."}));
}
