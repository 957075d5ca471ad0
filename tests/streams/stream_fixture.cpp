/*
 * Runs the tests on a model loaded once per suite, with the clocks and the recognizer replaced by
 * functions that read g_fake. SetUp lends the model to the engine's handle, installs the fakes and
 * redirects std::cout into a buffer; TearDown reverses this, and must do so before the suite frees
 * the model. In between, a test scripts g_fake, sends packets and collects the output, which is
 * emptied as it is read.
 */
#include "stream_fixture.h"

#include <new>
#include <stdexcept>

#include "shell/dispatcher.h"
#include "shell/output.h"
#include "whisper.h"

fake_streams g_fake;
whisper_context* StreamRules::model_ = nullptr;

namespace {

std::int64_t fake_monotonic_ns() { return g_fake.monotonic_ns; }
std::uint64_t fake_wall_ms() {
    if (g_fake.wall_clock_fails) throw std::bad_alloc();
    return g_fake.wall_ms;
}

// A failing call takes no scripted result; it throws as whisper.cpp's lookups do.
transcript_result fake_recognize(const std::vector<float>& samples, double& inference_ms) {
    // The count before the push is this call's number, so the first call is 0. Failing calls are
    // recorded too and use up a number.
    const std::size_t call = g_fake.recognized_sizes.size();
    g_fake.recognized_sizes.push_back(samples.size());
    inference_ms = g_fake.inference_ms;
    if (g_fake.every_call_fails || g_fake.failing_calls.count(call)) throw std::out_of_range("map::at");
    if (g_fake.results.empty()) return {};
    transcript_result result = g_fake.results.front();
    g_fake.results.pop_front();
    return result;
}

}  // namespace

void StreamRules::SetUpTestSuite() {
    // Set before the load so that the loader's own log lines go to the silent callback.
    whisper_log_set(silent_log_callback, nullptr);
    model_ = whisper_init_from_file_with_params(STT_TEST_MINIMAL_MODEL,
                                                whisper_context_default_params());
    ASSERT_NE(model_, nullptr) << "cannot load " << STT_TEST_MINIMAL_MODEL;
}

void StreamRules::TearDownTestSuite() {
    whisper_free(model_);
    model_ = nullptr;
}

void StreamRules::SetUp() {
    ASSERT_NE(model_, nullptr);
    // Between tests the handle is empty, since TearDown released it, so reset() does not free the
    // shared model here.
    g_whisper_ctx.reset(model_);
    g_model_id = "test-model";
    g_backend = "cpu";
    g_fake = fake_streams{};
    g_stream_seams = {fake_monotonic_ns, fake_wall_ms, fake_recognize};
    clear_tracks();
    // rdbuf() returns the previous buffer, which TearDown needs to restore.
    saved_cout_ = std::cout.rdbuf(captured_.rdbuf());
}

void StreamRules::TearDown() {
    // captured_ is destroyed with the fixture, so std::cout must stop pointing at its buffer
    // first.
    std::cout.rdbuf(saved_cout_);
    // The suite owns the model; the engine's handle must not free it.
    (void)g_whisper_ctx.release();
    g_model_id = "unknown";
    g_stream_seams = real_stream_seams();
    clear_tracks();
}

std::vector<std::string> StreamRules::take_lines() {
    std::vector<std::string> lines;
    std::istringstream in(captured_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The lines were copied out above, so clearing makes the next call return later output only.
    captured_.str("");
    return lines;
}

std::vector<nlohmann::json> StreamRules::take_messages() {
    std::vector<nlohmann::json> messages;
    // parse() throws on a line that is not JSON, so stray output fails the test.
    for (const std::string& line : take_lines()) messages.push_back(nlohmann::json::parse(line));
    return messages;
}

transcript_result StreamRules::text_result(const std::string& text,
                                           std::vector<transcript_word> words) {
    return {text, std::move(words)};
}

void StreamRules::dispatch(const nlohmann::json& metadata, const std::vector<std::uint8_t>& payload) {
    // The dispatcher needs this flag, but its final value is not passed back to the test.
    bool keep_running = true;
    dispatch_message(metadata, payload, keep_running);
}

nlohmann::json audio_metadata(const std::string& session, const std::string& track,
                              std::uint64_t capture_us, std::uint64_t captured_at) {
    return {{"type", "audio"},
            {"session_id", session},
            {"track_id", track},
            {"capture_timestamp_us", capture_us},
            {"captured_at", captured_at}};
}

std::vector<std::uint8_t> constant_pcm(std::size_t count, std::int16_t value, bool alternate) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // With alternate set, odd positions are negated. The cast keeps the two's complement bits:
        // -2000 becomes 0xF830, written low byte first as 0x30 0xF8.
        const auto s = static_cast<std::uint16_t>(alternate && i % 2 ? -value : value);
        bytes.push_back(static_cast<std::uint8_t>(s & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(s >> 8));
    }
    return bytes;
}
