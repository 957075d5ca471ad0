/*
 * Starts a command with its standard streams on three pipes, feeds it the whole input from one
 * thread while the calling thread drains both outputs, and returns the bytes with the exit status.
 * The packet functions build the framed input for such a run. The reading functions take the
 * finished run apart: output_messages and replies both go through output_lines, so the line-end
 * check applies to them too. A bad line is recorded as a test failure and reading goes on.
 */
#include "harness/worker_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

bool crlf_expected() {
    const char* mode = std::getenv("STT_WORKER_LINE_END");
    return mode != nullptr && std::string(mode) == "crlf";
}

// Returns how many bytes the reader took.
size_t write_all(int fd, const std::string& data) {
    // A pipe may take only part of a large write, so each pass resumes at the first byte not yet
    // taken.
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // With SIGPIPE ignored by run_worker, a closed read end shows up here as -1.
        if (n <= 0) break;  // the worker stopped reading: the rest stays unread
        written += static_cast<size_t>(n);
    }
    return written;
}

}  // namespace

bool worker_runs_on_windows() { return crlf_expected(); }

std::vector<std::string> worker_command() {
    std::vector<std::string> words;
    // An empty value counts as unset. Words are split at whitespace alone, so quotes do not hold a
    // word together.
    if (const char* command = std::getenv("STT_WORKER_COMMAND"); command && *command) {
        std::istringstream in(command);
        for (std::string word; in >> word;) words.push_back(word);
        return words;
    }
    return {STT_WORKER_PATH};
}

worker_run run_worker(const std::string& input, const worker_options& options) {
    // A worker that stops reading early must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args = options.command.empty() ? worker_command() : options.command;
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // closing null marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe(in_pipe) || ::pipe(out_pipe) || ::pipe(err_pipe)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Runs in the child after the dup2 calls. A child that kept in_pipe[1] would hold its own
    // standard input open and never see its end.
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // The worker starts with SIGPIPE at its default action, as under a host that does not
    // ignore it: the signal ignored here for the writer would be inherited and hide a
    // worker that dies on a closed standard output.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    // Without this flag the signal set above would have no effect.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);

    worker_run run;
    int out_fd = out_pipe[0];
    if (options.close_stdout_early) {
        ::close(out_fd);
        // -1 marks a stream as finished, both for the loop condition and for poll, which skips
        // negative descriptors.
        out_fd = -1;
    }
    // Writing and reading must overlap: with full pipes, a worker blocked on its output and a host
    // blocked on its input would wait for each other forever. Closing the descriptor afterwards
    // gives the worker its end of input.
    std::thread writer([fd = in_pipe[1], &input, &run] {
        run.input_bytes_taken = write_all(fd, input);
        ::close(fd);
    });

    int err_fd = err_pipe[0];
    char buffer[65536];
    // Ends once both outputs reach end of file, which is possible because the parent closed its
    // own copies of the write ends.
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed pipe with nothing left to read may report POLLHUP alone; the read then
            // returns 0 and retires the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (i == 0 ? out_fd : err_fd) = -1;
            }
        }
    }
    // The thread holds references to input and run, so it must finish before this function
    // returns.
    writer.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal becomes 128 plus its number, as in a shell: SIGPIPE, 13, gives 141.
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Metadata length in bytes 0 to 3, payload length in 4 to 7, lowest byte first: 258 (0x0102)
// becomes 02 01 00 00.
std::string packet_header_bytes(std::uint32_t metadata_length, std::uint32_t payload_length) {
    std::string header(8, '\0');
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<char>(metadata_length >> (8 * i) & 0xFF);
        header[4 + i] = static_cast<char>(payload_length >> (8 * i) & 0xFF);
    }
    return header;
}

// The text is framed as it stands, without parsing, so a test can send metadata that is not valid
// JSON.
std::string packet(const std::string& metadata_text, const std::string& payload) {
    return packet_header_bytes(static_cast<std::uint32_t>(metadata_text.size()),
                               static_cast<std::uint32_t>(payload.size())) +
           metadata_text + payload;
}

std::string packet(const nlohmann::json& metadata, const std::string& payload) {
    return packet(metadata.dump(), payload);
}

std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        // The unsigned copy keeps the bit pattern and makes the shift well defined: -2 becomes
        // 0xFFFE, written FE FF.
        const auto u = static_cast<std::uint16_t>(s);
        bytes += static_cast<char>(u & 0xFF);
        bytes += static_cast<char>(u >> 8);
    }
    return bytes;
}

std::vector<std::string> output_lines(const worker_run& run) {
    std::vector<std::string> lines;
    const bool crlf = crlf_expected();
    size_t start = 0;
    while (start < run.out.size()) {
        const size_t end = run.out.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "output ends without a line end: " << run.out.substr(start);
            lines.push_back(run.out.substr(start));
            break;
        }
        std::string line = run.out.substr(start, end - start);
        const bool has_cr = !line.empty() && line.back() == '\r';
        if (crlf) {
            EXPECT_TRUE(has_cr) << "line does not end in CR LF: " << line;
            if (has_cr) line.pop_back();
        } else {
            // In this mode a stray CR stays in the line, so a later comparison shows it as well.
            EXPECT_FALSE(has_cr) << "line ends in CR LF: " << line;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<nlohmann::json> output_messages(const worker_run& run) {
    std::vector<nlohmann::json> messages;
    for (const std::string& line : output_lines(run)) {
        // With exceptions off, a parse error yields a discarded value, which is not an object. It
        // is still stored, so messages and lines keep the same indexes.
        nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
        EXPECT_TRUE(message.is_object()) << "not a JSON object line: " << line;
        messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<nlohmann::json> replies(const worker_run& run) {
    const std::vector<std::string> lines = output_lines(run);
    EXPECT_FALSE(lines.empty()) << "no ready line";
    if (lines.empty()) return {};
    // Compared as text, so key order and spacing count too.
    EXPECT_EQ(lines.front(), ready_line);
    std::vector<nlohmann::json> messages;
    for (size_t i = 1; i < lines.size(); ++i) {
        nlohmann::json message = nlohmann::json::parse(lines[i], nullptr, false);
        EXPECT_TRUE(message.is_object()) << "not a JSON object line: " << lines[i];
        messages.push_back(std::move(message));
    }
    return messages;
}
