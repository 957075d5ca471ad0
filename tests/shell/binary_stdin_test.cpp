// Standard input must reach the packet reader byte for byte. On Windows a standard
// input left in text mode reads CR LF as LF and stops at the first 0x1A; either breaks
// the framing, so the benchmark packet after each case goes unanswered or is misread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness/worker_process.h"

namespace {

using json = nlohmann::json;

const json benchmark_reply = {
    {"type", "benchmark"}, {"accepted", false}, {"model_id", "unknown"}, {"backend", "cpu"}};
const json invalid_json_diagnostic = {{"type", "diagnostic"},
                                      {"state", "packet_rejected"},
                                      {"message", "Worker metadata was not valid JSON."}};
const json unknown_type_diagnostic = {{"type", "diagnostic"},
                                      {"state", "packet_rejected"},
                                      {"message", "Unknown worker message type."}};

const json audio_metadata = {
    {"type", "audio"}, {"session_id", "s"}, {"track_id", "t"}, {"capture_timestamp_us", 0}};

// Benchmark metadata padded with JSON whitespace to exactly size bytes.
std::string benchmark_metadata_of_size(size_t size) {
    std::string text = R"({"type":"benchmark"})";
    text.resize(size, ' ');
    return text;
}

struct raw_bytes_case {
    const char* name;
    std::string input;           // sent before a closing benchmark packet
    std::vector<json> replies;   // expected before the benchmark reply
};

void PrintTo(const raw_bytes_case& c, std::ostream* os) { *os << c.name; }

std::vector<raw_bytes_case> raw_bytes_cases() {
    using namespace std::string_literals;
    return {
        {"CrLfInAudioPayload", packet(audio_metadata, "\r\n\r\n\r\n"s), {}},
        {"LineFeedsInAudioPayload", packet(audio_metadata, "\n\0\n\n"s), {}},
        {"CtrlZInAudioPayload", packet(audio_metadata, "\x1a\0\0\x1a"s), {}},
        {"AllThreeInBenchmarkPayload", packet(json{{"type", "benchmark"}}, "\r\n\n\x1a\r\n"s),
         {benchmark_reply}},
        // Payload ends in CR, the next header begins with LF (a 10-byte metadata length).
        {"CrLfAcrossPacketBoundary",
         packet(audio_metadata, "\0\r"s) + packet(std::string(R"({"type":1})")),
         {unknown_type_diagnostic}},
        {"CrLfAndLineFeedAsMetadataWhitespace",
         packet(std::string("{\r\n\"type\":\n\"benchmark\"\r\n}")), {benchmark_reply}},
        // Raw control bytes are not allowed in a JSON string: one diagnostic, framing kept.
        {"CtrlZInMetadata", packet(std::string("{\"type\":\"benchmark\",\"x\":\"\x1a\"}")),
         {invalid_json_diagnostic}},
        // A metadata length of 0x0A0D: the header's first bytes are CR LF.
        {"CrLfInHeader", packet(benchmark_metadata_of_size(0x0A0D)), {benchmark_reply}},
        // Lengths 0x1A and 0x0A: the header holds 0x1A and a lone LF.
        {"CtrlZAndLineFeedInHeader",
         packet(benchmark_metadata_of_size(0x1A), std::string(0x0A, '\n')),
         {benchmark_reply}},
    };
}

void expect_answered(const std::string& input, std::vector<json> expected) {
    const worker_run run = run_worker(input + packet(json{{"type", "benchmark"}}));
    expected.push_back(benchmark_reply);
    EXPECT_EQ(replies(run), expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}

class RawBytesInInput : public testing::TestWithParam<raw_bytes_case> {};

TEST_P(RawBytesInInput, ReachTheReaderUnchanged) {
    expect_answered(GetParam().input, GetParam().replies);
}

INSTANTIATE_TEST_SUITE_P(BinaryStdin, RawBytesInInput, testing::ValuesIn(raw_bytes_cases()),
                         [](const testing::TestParamInfo<raw_bytes_case>& info) {
                             return std::string(info.param.name);
                         });

// Back to back in one input, so the bytes also fall across the reader's buffer refills.
TEST(BinaryStdin, AllCasesInOneInputReachTheReaderUnchanged) {
    std::string input;
    std::vector<json> expected;
    for (const raw_bytes_case& c : raw_bytes_cases()) {
        input += c.input;
        expected.insert(expected.end(), c.replies.begin(), c.replies.end());
    }
    expect_answered(input, expected);
}

// A Windows host can start the worker without a standard input handle; the runtime
// then refuses binary mode and the worker must end at once with status 2, writing
// nothing. Only the Windows suite can start it so (STT_WORKER_WITHOUT_STDIN_COMMAND,
// set by scripts/test-windows.sh); elsewhere standard input needs no mode switch.
TEST(BinaryStdin, RefusedBinaryModeEndsWithStatusTwoAndWritesNothing) {
    const char* command = std::getenv("STT_WORKER_WITHOUT_STDIN_COMMAND");
    if (command == nullptr || *command == '\0') {
        GTEST_SKIP() << "STT_WORKER_WITHOUT_STDIN_COMMAND is not set (Windows suite only)";
    }
    worker_options options;
    std::istringstream words(command);
    for (std::string word; words >> word;) options.command.push_back(word);

    const worker_run run = run_worker(packet(json{{"type", "benchmark"}}), options);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

}  // namespace
