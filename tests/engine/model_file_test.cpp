// The generated model files load in whisper.cpp and decode as the tests that use them
// expect: the random model to made-up words without temperature fallbacks, the forced
// model to exactly its text, and neither writes to stdout or stderr.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/transcribe.h"
#include "harness/worker_process.h"
#include "whisper.h"

namespace {

const int decode_threads = 4;

// The process id keeps test processes that share the temporary directory from writing over each
// other's models. Within one process the name has to differ.
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "model_file_test_" + std::to_string(::getpid()) + "_" + name;
}

// The generator is run through the worker harness with empty input, which hands back its exit
// status and both output streams.
worker_run run_generator(const std::vector<std::string>& args) {
    worker_options options;
    options.command = {STT_MAKE_TEST_MODEL_PATH};
    options.command.insert(options.command.end(), args.begin(), args.end());
    return run_worker("", options);
}

// Writes a model and returns its path; an empty forced text means a random model.
std::string make_model(const std::string& name, const std::string& forced, const std::string& seed = "1") {
    const std::string path = temp_path(name);
    // The seed is passed on every call, so two calls with the same seed and text ask for the same
    // model even under different file names.
    std::vector<std::string> args = {"--size", "minimal", "--seed", seed, "-o", path};
    // An empty text drops the option instead of passing it empty, because the generator refuses
    // "--forced" with an empty value.
    if (!forced.empty()) args.insert(args.end(), {"--forced", forced});
    const worker_run run = run_generator(args);
    // These are EXPECTs because gtest's ASSERT macros need a function returning void. The path
    // comes back even after a failure, and the callers then notice at load time.
    EXPECT_EQ(run.exit_status, 0) << run.err;
    // Joining the streams lets one comparison demand that both are empty.
    EXPECT_EQ(run.out + run.err, "");
    return path;
}

// A file that cannot be opened reads as an empty string, so two missing files would compare equal.
// The seed test's size check rules that out.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// F_OK asks only whether the path exists, not whether it can be read.
bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// SetUp installs this as whisper.cpp's log callback. Log lines that go through the callback
// vanish, so the capture test sees only what is written around it.
void silent_log(ggml_log_level, const char*, void*) {}

// Sends stdout and stderr to a file until end_capture, which returns what was written.
struct output_capture {
    // Copies of descriptors 1 and 2, or -1 before begin_capture has run. end_capture restores from
    // them and closes them.
    int saved_out = -1;
    int saved_err = -1;
    std::FILE* sink = nullptr;
};

// The redirection works on descriptors, not C streams, so it catches writes made by any code in
// the process. It stays in force until end_capture, and gtest's own messages go to the sink in
// between.
output_capture begin_capture() {
    output_capture capture;
    // Text buffered earlier has to leave now, or a later flush would put it in the sink and it
    // would count as captured.
    std::fflush(stdout);
    std::fflush(stderr);
    capture.sink = std::tmpfile();
    // The copies must be made before dup2, which closes the old descriptors 1 and 2 and would
    // leave no way back to them.
    capture.saved_out = ::dup(1);
    capture.saved_err = ::dup(2);
    ::dup2(::fileno(capture.sink), 1);
    ::dup2(::fileno(capture.sink), 2);
    return capture;
}

std::string end_capture(output_capture& capture) {
    // Buffered output must be flushed while 1 and 2 still lead to the sink. Flushed after the
    // restore, it would reach the real stdout and be missed here.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(capture.saved_out, 1);
    ::dup2(capture.saved_err, 2);
    ::close(capture.saved_out);
    ::close(capture.saved_err);
    std::string written;
    // Descriptors 1 and 2 shared the sink's file offset, so it now stands after the last byte
    // written and has to go back to the start.
    std::rewind(capture.sink);
    // An int holds EOF apart from the byte 0xFF, which a char could confuse with it.
    for (int c; (c = std::fgetc(capture.sink)) != EOF;) written += static_cast<char>(c);
    // Closing a tmpfile also deletes it.
    std::fclose(capture.sink);
    return written;
}

// Shared between the filter callback, which increments it, and decode, which resets it before a
// run and copies it afterwards.
int g_temperatures_tried = 0;

// whisper.cpp filters the first step's logits once for each temperature it tries.
void count_temperatures(whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens,
                        float*, void*) {
    // Zero tokens so far marks the start of an attempt. A count of 1 after a decode therefore
    // means that the first temperature was accepted, and each fallback adds one.
    if (n_tokens == 0) ++g_temperatures_tried;
}

// The worker's decoding parameters, counting the temperatures tried.
whisper_full_params counting_parameters() {
    // Only the thread count and the filter are replaced. The expected token count and the fallback
    // checks depend on the other settings staying the worker's own.
    whisper_full_params params = decoding_parameters();
    params.n_threads = decode_threads;
    params.logits_filter_callback = count_temperatures;
    return params;
}

// 16000 samples are one second at whisper's 16 kHz input rate.
std::vector<float> silence() { return std::vector<float>(16000, 0.0f); }

// One second of a 440 Hz tone with amplitude 0.3. A period is about 36.4 samples, so sample 9 lies
// near the first peak, at almost 0.3.
std::vector<float> sine() {
    std::vector<float> samples(16000);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16000.0));
    }
    return samples;
}

struct decode_result {
    // whisper_full returns 0 on success, so -1 cannot pass for a finished run.
    int status = -1;
    int temperatures = 0;
    int segments = 0;
    std::string text;
    std::vector<std::string> text_tokens;  // below end of text
    // Tokens of every kind, with their probabilities and times, in the order they were decoded.
    std::vector<whisper_token_data> tokens;
};

// Copies out what the tests compare, since the context's results are replaced by the next
// whisper_full call. A failed run is not stopped here; callers check the status.
decode_result decode(whisper_context* ctx, const std::vector<float>& samples) {
    decode_result result;
    // The callback only ever adds, so without this reset a second decode would include the first
    // one's count.
    g_temperatures_tried = 0;
    result.status = whisper_full(ctx, counting_parameters(), samples.data(), static_cast<int>(samples.size()));
    result.temperatures = g_temperatures_tried;
    result.segments = whisper_full_n_segments(ctx);
    for (int s = 0; s < result.segments; ++s) {
        result.text += whisper_full_get_segment_text(ctx, s);
        for (int t = 0; t < whisper_full_n_tokens(ctx, s); ++t) {
            const whisper_token_data data = whisper_full_get_token_data(ctx, s, t);
            result.tokens.push_back(data);
            // Ids from end of text upwards are special and timestamp tokens. They stay in tokens
            // but are left out of text_tokens.
            if (data.id < whisper_token_eot(ctx)) result.text_tokens.push_back(whisper_full_get_token_text(ctx, s, t));
        }
    }
    return result;
}

bool is_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
        // stray continuation byte such as 0xA9 matches no pattern and gets 0.
        const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        // This must come before the inner loop, which would otherwise read past a sequence cut off
        // at the end. Length 0 would also keep i from moving.
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            // Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80 and passes.
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Both models are generated once and shared by all tests of the suite, which only read them. A
// test that needs a different model writes its own file and removes it.
class ModelFile : public testing::Test {
protected:
    static void SetUpTestSuite() {
        random_path = new std::string(make_model("random.bin", ""));
        // The leading space belongs to the text, because whisper's vocabulary holds words with the
        // space before them. The forced test expects " Hello" as its first token.
        forced_path = new std::string(make_model("forced.bin", " Hello world."));
    }
    static void TearDownTestSuite() {
        // The files go first, while the strings holding their paths still exist.
        std::remove(random_path->c_str());
        std::remove(forced_path->c_str());
        delete random_path;
        delete forced_path;
    }
    // The log callback is global to the process, so each test sets it and TearDown puts
    // whisper.cpp's default back with a null pointer.
    void SetUp() override { whisper_log_set(silent_log, nullptr); }
    void TearDown() override { whisper_log_set(nullptr, nullptr); }

    static std::string* random_path;
    static std::string* forced_path;
};

std::string* ModelFile::random_path = nullptr;
std::string* ModelFile::forced_path = nullptr;

TEST_F(ModelFile, SameSeedWritesTheSameBytesAndAnotherSeedOthers) {
    // Same seed, different file name: equal bytes also show that the output path leaves no trace
    // in the model.
    const std::string again = make_model("random-again.bin", "");
    const std::string other = make_model("random-seed-2.bin", "", "2");
    const std::string bytes = file_bytes(*random_path);
    EXPECT_GT(bytes.size(), 7u * 1000 * 1000);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary, as EXPECT_EQ
    // would.
    EXPECT_TRUE(bytes == file_bytes(again));
    EXPECT_FALSE(bytes == file_bytes(other));
    std::remove(again.c_str());
    std::remove(other.c_str());
}

// Each refusal needs three signs: a nonzero exit status, a message on stderr and no file at the
// output path.
TEST_F(ModelFile, GeneratorRefusesBadArgumentsAndWritesNothing) {
    const std::string path = temp_path("refused.bin");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--size", "huge", "-o", path},
        {"--size", "minimal"},
        {"--size", "minimal", "--seed", "x", "-o", path},
        {"--size", "minimal", "--bogus", "1", "-o", path},
        {"--size", "minimal", "-o"},
        {"--size", "minimal", "--forced", "", "-o", path},
        {"--size", "minimal", "--forced", " a (b)", "-o", path},  // whisper.cpp suppresses "("
        {"--size", "minimal", "--forced", std::string(62, '.'), "-o", path},  // more steps than width
        {"--layout", "tiny.en-v2", "-o", path},
        {"--size", "minimal", "--layout", "tiny", "-o", path},
        {"--size", "minimal", "--ftype", "q4_2", "-o", path},
        {"--layout", "tiny", "--ftype", "q4_k", "--sparse", "-o", path},  // 384 is not whole 256-value blocks
        {"--size", "minimal", "--ftype", "q6_k", "-o", path},
        {"--layout", "base.en", "--sparse", "--forced", " Hello", "-o", path},
        {"--layout", "base", "--forced", " Hello", "-o", path},  // the prompt has language tokens
    };
    for (const auto& args : cases) {
        std::string joined;
        // Brackets make empty arguments and leading spaces visible in the failure message.
        for (const std::string& arg : args) joined += " [" + arg + "]";
        const worker_run run = run_generator(args);
        EXPECT_NE(run.exit_status, 0) << joined;
        EXPECT_NE(run.err, "") << joined;
        EXPECT_FALSE(file_exists(path)) << joined;
        // The cases share one path, so a file left by one failing case would make the following
        // ones fail too.
        std::remove(path.c_str());
    }
}

TEST_F(ModelFile, LoadsAndDecodesWithoutWritingToStdoutOrStderr) {
    output_capture capture = begin_capture();
    for (const std::string* path : {random_path, forced_path}) {
        whisper_context* ctx = whisper_init_from_file_with_params(path->c_str(), whisper_context_default_params());
        // A fatal assertion here would return with stdout still redirected. Loading is asserted in
        // the tests below, so this one just skips the model.
        if (ctx == nullptr) continue;
        decode(ctx, silence());
        whisper_free(ctx);
    }
    // The capture has to end before the check, or its failure message would disappear into the
    // sink.
    const std::string written = end_capture(capture);
    EXPECT_EQ(written, "");
}

TEST_F(ModelFile, RandomModelDecodesMadeUpWordsToTheTokenLimitWithoutFallback) {
    whisper_context* ctx = whisper_init_from_file_with_params(random_path->c_str(), whisper_context_default_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(whisper_is_multilingual(ctx));
    // The size of whisper's English-only vocabulary; the multilingual ones start at 51865.
    EXPECT_EQ(whisper_n_vocab(ctx), 51864);
    for (const auto& samples : {silence(), sine()}) {
        const decode_result first = decode(ctx, samples);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.temperatures, 1);
        EXPECT_EQ(first.segments, 1);
        EXPECT_EQ(first.text_tokens.size(), 97u);  // max_tokens ends it, one past the limit
        EXPECT_TRUE(is_utf8(first.text)) << first.text;

        // Decoding again on the same context must give the same text, so nothing left from the
        // first run may influence the second.
        const decode_result second = decode(ctx, samples);
        EXPECT_EQ(second.text, first.text);
    }
    whisper_free(ctx);
}

TEST_F(ModelFile, ForcedModelDecodesItsTextWhateverTheAudio) {
    whisper_context* ctx = whisper_init_from_file_with_params(forced_path->c_str(), whisper_context_default_params());
    ASSERT_NE(ctx, nullptr);
    for (const auto& samples : {silence(), sine()}) {
        const decode_result result = decode(ctx, samples);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.temperatures, 1);
        ASSERT_EQ(result.segments, 1);
        EXPECT_EQ(result.text, " Hello world.");
        EXPECT_EQ(result.text_tokens, (std::vector<std::string>{" Hello", " world", "."}));
        // Fatal, because back() on an empty vector is undefined.
        ASSERT_FALSE(result.tokens.empty());
        EXPECT_EQ(result.tokens.back().id, whisper_token_eot(ctx));
        for (const whisper_token_data& token : result.tokens) {
            // The probability and time bounds are expected of text tokens only.
            if (token.id >= whisper_token_eot(ctx)) continue;
            EXPECT_GT(token.p, 0.99f);
            // Within the second of audio: the forced timestamps close the text at 0.8 s.
            EXPECT_LE(0, token.t0);
            EXPECT_LT(token.t0, token.t1);
            // Token times count hundredths of a second, so 100 is the end of the one-second input
            // and 0.8 s is 80.
            EXPECT_LE(token.t1, 100);
        }
    }
    whisper_free(ctx);
}

TEST_F(ModelFile, ForcedTextIsSplitIntoTokensThatDecodeBackToIt) {
    const std::vector<std::string> texts = {
        " the cat and the dog, the end.",  // repeated tokens, and words the vocabulary has
        " Caf\xc3\xa9 na\xc3\xafve, \xc3\xbc" "ber!",  // multi-byte UTF-8 in new tokens
        "Start without a space?",
        " don't stop-here 42 times",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        // The index in the name gives each text its own file.
        const std::string path = make_model("forced-" + std::to_string(i) + ".bin", texts[i]);
        whisper_context* ctx = whisper_init_from_file_with_params(path.c_str(), whisper_context_default_params());
        ASSERT_NE(ctx, nullptr) << texts[i];
        const decode_result result = decode(ctx, sine());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.temperatures, 1) << texts[i];
        // Only the joined text is compared, which leaves the generator free in how it splits the
        // words.
        EXPECT_EQ(result.text, texts[i]);
        whisper_free(ctx);
        std::remove(path.c_str());
    }
}

}  // namespace
