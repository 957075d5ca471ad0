// Start-up, packet framing and the end of input, through the built worker.

#include <gtest/gtest.h>


#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness/worker_process.h"
#include "probe_table.h"

extern char** environ;

namespace {

using lines = std::vector<std::string>;

std::string benchmark_packet() { return packet(std::string(benchmark_packet_text)); }

// A benchmark whose metadata text is exactly length bytes, padded inside a string.
std::string benchmark_metadata_of_length(size_t length) {
    const std::string head = R"({"type":"benchmark","pad":")";
    const std::string tail = R"("})";
    return head + std::string(length - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(WorkerStartup, EmptyInputGivesOnlyTheReadyLine) {
    const worker_run run = run_worker("");
    expect_clean_exit(run);
    EXPECT_EQ(output_lines(run), lines{ready_line});
}

TEST(WorkerStartup, CommandLineArgumentsChangeNothing) {
    worker_options options;
    options.extra_args = {"--help", "--version", "-v",  "--backend", "cuda", "--model",
                          "/nonexistent/model.bin", "--protocol-version", "2", "shutdown"};
    const std::string input =
        benchmark_packet() + packet(std::string(R"({"type":"start_session","session":{"id":"s"}})"));
    const worker_run run = run_worker(input, options);
    expect_clean_exit(run);
    EXPECT_EQ(output_lines(run), (lines{ready_line, benchmark_reply_line,
                                        R"({"session_id":"s","type":"session_started"})"}));
}

// A header outside the limits is answered once; nothing after it is read.
struct framing_fault {
    const char* name;
    std::uint32_t metadata_length;
    std::uint32_t payload_length;
};

void PrintTo(const framing_fault& fault, std::ostream* out) { *out << fault.name; }

class FramingLimits : public testing::TestWithParam<framing_fault> {};

TEST_P(FramingLimits, BadHeaderIsRejectedOnceAndEndsTheWorker) {
    const framing_fault& fault = GetParam();
    // The bytes after the bad header read as a benchmark metadata text and then a
    // whole benchmark packet, so a worker that went on would answer them.
    const std::string input = benchmark_packet() +
                              packet_header_bytes(fault.metadata_length, fault.payload_length) +
                              benchmark_packet_text + benchmark_packet();
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    EXPECT_EQ(output_lines(run), (lines{ready_line, benchmark_reply_line, framing_rejected_line}));
}

INSTANTIATE_TEST_SUITE_P(
    Header, FramingLimits,
    testing::Values(framing_fault{"MetadataLengthZero", 0, 0},
                    framing_fault{"MetadataLength65537", 65537, 0},
                    framing_fault{"MetadataLengthMax", 0xFFFFFFFF, 0},
                    framing_fault{"PayloadLength160001", 20, 160001},
                    framing_fault{"PayloadLength160002", 20, 160002},
                    framing_fault{"PayloadLengthOne", 20, 1},
                    framing_fault{"PayloadLengthMaxEven", 20, 0xFFFFFFFE},
                    framing_fault{"EveryLimitAtOnce", 0, 160001}),
    [](const testing::TestParamInfo<framing_fault>& info) { return info.param.name; });

TEST(FramingBoundaries, LengthsAtTheLimitsAreAccepted) {
    const std::string max_metadata = benchmark_metadata_of_length(65536);
    const std::string max_payload(160000, '\x55');
    run_probe_table({
        {"metadata of one byte", packet(std::string(" ")), {invalid_json_line}},
        {"metadata of 255 bytes", packet(benchmark_metadata_of_length(255)), {benchmark_reply_line}},
        {"metadata of 65536 bytes", packet(max_metadata), {benchmark_reply_line}},
        {"payload of 0 bytes", benchmark_packet(), {benchmark_reply_line}},
        {"payload of 2 bytes", packet(std::string(benchmark_packet_text), "\x01\x02"),
         {benchmark_reply_line}},
        {"payload of 160000 bytes", packet(std::string(benchmark_packet_text), max_payload),
         {benchmark_reply_line}},
        {"both lengths at their limits", packet(max_metadata, max_payload), {benchmark_reply_line}},
    });
}

// Input that ends part way through a packet ends the worker quietly; the cut packet
// is not answered, the whole ones before it are.
class TruncatedInput : public testing::TestWithParam<size_t> {};

TEST_P(TruncatedInput, EndsQuietlyWithoutAnsweringTheCutPacket) {
    const std::string cut_packet = packet(std::string(benchmark_packet_text), std::string(640, '\0'));
    ASSERT_LT(GetParam(), cut_packet.size());
    const worker_run run = run_worker(benchmark_packet() + cut_packet.substr(0, GetParam()));
    expect_clean_exit(run);
    EXPECT_EQ(output_lines(run), (lines{ready_line, benchmark_reply_line}));
}

// 1, 4, 7: inside the header; 8: header only; 18: inside the metadata; 28: metadata
// whole, payload missing; 667: one payload byte short.
INSTANTIATE_TEST_SUITE_P(Input, TruncatedInput, testing::Values(1, 4, 7, 8, 18, 28, 667),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "After" + std::to_string(info.param) + "Bytes";
                         });

TEST(ClosedStandardOutput, WorkerReadsAllItsInputAndExitsZero) {
    // Far more than a pipe holds, and every packet asks for a reply that cannot be written.
    std::string input;
    for (int i = 0; i < 13; ++i) {
        input += packet(std::string(benchmark_packet_text), std::string(160000, '\0'));
        input += packet(std::string(R"({"type":"start_session","session":{"id":"x"}})"));
        input += packet(std::string(R"({"type":)"));  // answered with a diagnostic
    }
    worker_options options;
    options.close_stdout_early = true;
    const worker_run run = run_worker(input, options);
    EXPECT_EQ(run.input_bytes_taken, input.size()) << "the worker stopped reading its input";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}
