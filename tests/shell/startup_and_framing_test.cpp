// Start-up, packet framing and the end of input, through the built worker.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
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

namespace {

struct blind_run {
    size_t bytes_taken = 0;  // input bytes the worker's standard input accepted
    std::string err;
    int exit_status = -1;
};

// A host that closes the worker's standard output at once. Unlike run_worker, this
// counts the input the worker took, so a worker that gives up on its first failed write
// shows; and the worker starts with SIGPIPE at its default action, as under a host
// that does not ignore it (an ignored signal would be inherited and hide the fault).
blind_run run_worker_with_stdout_closed(const std::string& input) {
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = worker_command();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(out_pipe[0]);
    if (spawned != 0) {
        ::close(in_pipe[1]);
        ::close(err_pipe[0]);
        ADD_FAILURE() << "cannot start " << args[0];
        return {};
    }

    blind_run run;
    std::thread writer([&run, fd = in_pipe[1], &input] {
        size_t written = 0;
        while (written < input.size()) {
            const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        run.bytes_taken = written;
        ::close(fd);
    });
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        run.err.append(buffer, static_cast<size_t>(n));
    }
    ::close(err_pipe[0]);
    writer.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace

TEST(ClosedStandardOutput, WorkerReadsAllItsInputAndExitsZero) {
    // Far more than a pipe holds, and every packet asks for a reply that cannot be written.
    std::string input;
    for (int i = 0; i < 13; ++i) {
        input += packet(std::string(benchmark_packet_text), std::string(160000, '\0'));
        input += packet(std::string(R"({"type":"start_session","session":{"id":"x"}})"));
        input += packet(std::string(R"({"type":)"));  // answered with a diagnostic
    }
    const blind_run run = run_worker_with_stdout_closed(input);
    EXPECT_EQ(run.bytes_taken, input.size()) << "the worker stopped reading its input";
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
}
