/*
 * Drives a worker process from the outside so that it can be timed and measured. Packets built
 * here go down a pipe to the child's standard input, or the child reads a prepared file; its
 * replies come back as lines of JSON on a second pipe. A caller starts the child, points a
 * line_reader at its output descriptor, sends a model load before any speech, and ends with
 * finish_worker, which closes both pipes and reaps the process. Text read past the current line
 * waits in the reader, so one reader must serve a child for its whole life.
 */
#include "worker_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

// posix_spawn with the given standard input and output; the child keeps no other of
// our descriptors (they are all close-on-exec).
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd) {
    // The dup2 copies at 0 and 1 lose the close-on-exec flag, which is how these two descriptors
    // survive into the child while the originals vanish at exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    // posix_spawnp wants mutable char pointers, so the arguments are copied first. raw points into
    // args, which must not change after this loop; the closing null marks the end of the list.
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (std::string& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno. A name without a slash is
    // looked up in PATH.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

int open_or_throw(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    return fd;
}

}  // namespace

std::string load_model_packet(const std::string& model_path) {
    return frame_packet(
        nlohmann::json{{"type", "load_model"}, {"model", {{"path", model_path}, {"id", "bench"}}}}
            .dump());
}

// The ids are pasted in without JSON escaping, so they must not contain quotes, backslashes or
// control characters. The PCM travels as the packet's binary payload, outside the JSON.
std::string audio_packet(const std::string& session_id, const std::string& track_id,
                         std::uint64_t capture_us, std::uint64_t captured_at_ms,
                         const std::string& pcm) {
    // Written by hand: millions of these are generated for the ingest figure.
    std::string metadata = "{\"type\":\"audio\",\"session_id\":\"" + session_id +
                           "\",\"track_id\":\"" + track_id +
                           "\",\"capture_timestamp_us\":" + std::to_string(capture_us) +
                           ",\"captured_at\":" + std::to_string(captured_at_ms) + "}";
    return frame_packet(metadata, pcm);
}

std::string stop_session_packet(const std::string& session_id) {
    return frame_packet(nlohmann::json{{"type", "stop_session"}, {"session_id", session_id}}.dump());
}

std::string barrier_packet() { return frame_packet(R"({"type":"benchmark"})"); }

std::string shutdown_packet() { return frame_packet(R"({"type":"shutdown"})"); }

std::string voiced_pcm(double seconds) {
    // Sixteen thousand samples a second at two bytes each: 0.5 s gives 8000 samples and 16000
    // bytes.
    const std::size_t count = static_cast<std::size_t>(seconds * 16000);
    std::string pcm(count * 2, '\0');
    // A fixed seed and unsigned wrap-around arithmetic give the same noise on every run.
    std::uint32_t noise_state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double envelope = 0.7 + 0.3 * std::sin(2 * M_PI * 3.0 * t);  // syllable-like
        double v = 0;
        // The harmonics are weighted 1/h, so their sum stays below 1 + 1/2 + ... + 1/8, about
        // 2.72. Scaled by 0.12 that is under 0.33, which leaves the clamp below as a mere guard.
        // With the envelope at its lowest, 0.4, the RMS is still roughly 0.04, above the 0.012
        // that pcm_is_voiced asks for.
        for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 140.0 * h * t) / h;
        noise_state = noise_state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1), so the noise lies within 0.01 of zero.
        const double noise = (static_cast<double>(noise_state >> 8) / 16777216.0 - 0.5) * 0.02;
        const double sample = 0.12 * envelope * v + noise;
        const auto pcm16 = static_cast<std::int16_t>(std::lround(std::clamp(sample, -1.0, 1.0) * 32767));
        // Low byte first: a sample of 1000, 0x03E8, is stored as E8 03.
        pcm[2 * i] = static_cast<char>(pcm16 & 0xFF);
        pcm[2 * i + 1] = static_cast<char>((pcm16 >> 8) & 0xFF);
    }
    return pcm;
}

bool pcm_is_voiced(const char* pcm, std::size_t bytes) {
    const std::size_t count = bytes / 2;
    // Without this an empty packet would divide zero by zero below.
    if (count == 0) return false;
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* b = reinterpret_cast<const unsigned char*>(pcm + 2 * i);
        // The bytes are joined as unsigned and then reinterpreted as signed, so 00 80 becomes
        // -32768 and scales to -1.0. The scaling matches pcm_to_floats; the 0.012 limit is about
        // 393 in raw sample units.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8));
        const double s = static_cast<float>(v) * (1.0f / 32768.0f);
        sum += s * s;
    }
    return std::sqrt(sum / static_cast<double>(count)) >= 0.012;
}

std::vector<float> pcm_to_floats(const std::string& pcm) {
    // An odd trailing byte is dropped by the division. Dividing by 32768, a power of two, is exact
    // in a float: 16384 becomes 0.5.
    std::vector<float> samples(pcm.size() / 2);
    const auto* b = reinterpret_cast<const unsigned char*>(pcm.data());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | b[2 * i + 1] << 8));
        samples[i] = static_cast<float>(v) * (1.0f / 32768.0f);
    }
    return samples;
}

// SIGPIPE is ignored for the whole process, so writing to a worker that has died fails with an
// error instead of killing the benchmark.
worker_child start_worker(const std::string& worker_path, const std::string& input_file) {
    ::signal(SIGPIPE, SIG_IGN);
    worker_child child;
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int child_stdin = -1;
    if (input_file.empty()) {
        int in_pipe[2];
        // Close-on-exec matters here: if the child inherited the write end of its own input pipe,
        // it would never see the end of its input.
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        child_stdin = in_pipe[0];
        child.input = in_pipe[1];
    } else {
        child_stdin = open_or_throw(input_file, O_RDONLY);
    }
    // Both child-side descriptors are closed right after the spawn. While we held the write end of
    // the output pipe, reads from it would never report the end of the output, even after the
    // worker exits.
    child.pid = spawn({worker_path}, child_stdin, out_pipe[1]);
    ::close(child_stdin);
    ::close(out_pipe[1]);
    child.output = out_pipe[0];
    return child;
}

int finish_worker(worker_child& child) {
    // Input is closed first because its end is what tells a worker still waiting for packets to
    // finish; draining before that could block forever.
    if (child.input >= 0) ::close(child.input);
    child.input = -1;
    // Drain what is left so the worker never blocks on a full pipe while exiting.
    if (child.output >= 0) {
        char buffer[65536];
        while (::read(child.output, buffer, sizeof buffer) > 0) {
        }
        ::close(child.output);
        child.output = -1;
    }
    int status = 0;
    if (child.pid > 0 && ::waitpid(child.pid, &status, 0) == child.pid) {
        // Forgetting the reaped pid makes a second call return -1 instead of waiting on a number
        // the system may have reused. Death by a signal also gives -1.
        child.pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return -1;
}

bool read_line(line_reader& reader, std::string& line) {
    for (;;) {
        // Buffered text is searched before reading, since one read can bring several lines and a
        // line can span several reads.
        const std::size_t end = reader.pending.find('\n');
        if (end != std::string::npos) {
            line = reader.pending.substr(0, end);
            reader.pending.erase(0, end + 1);
            return true;
        }
        char buffer[65536];
        const ssize_t n = ::read(reader.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error counts as the end. A last piece without a line feed stays in pending and is
        // not returned.
        if (n <= 0) return false;
        reader.pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string read_until_type(line_reader& reader, const std::string& type) {
    // This is a plain text search, so it relies on compact JSON with no space around the colon.
    // Lines passed over are discarded.
    const std::string needle = "\"type\":\"" + type + "\"";
    std::string line;
    while (read_line(reader, line)) {
        if (line.find(needle) != std::string::npos) return line;
    }
    throw std::runtime_error("the worker ended before a \"" + type + "\" line");
}

long long proc_status_bytes(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon keeps a key from matching a longer one that starts the same way. stoll skips the
    // padding and stops at the unit, so "VmRSS:  1234 kB" gives 1234 * 1024 = 1263616.
    const std::string prefix = std::string(key) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) {
            return std::stoll(line.substr(prefix.size())) * 1024;  // the kernel writes kB
        }
    }
    return -1;
}

double proc_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the space lands on field 3, the process state, hence the count
    // from 3. With 100 ticks a second, utime 250 and stime 50 give 3.0 seconds.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double time_program_on_file(const std::vector<std::string>& argv, const std::string& input_file) {
    const int in = open_or_throw(input_file, O_RDONLY);
    const int null_out = open_or_throw("/dev/null", O_WRONLY);
    // The clock starts after the files are open but before the spawn, so process start-up is part
    // of the figure.
    const double started = steady_ms();
    const pid_t pid = spawn(argv, in, null_out);
    ::close(in);
    ::close(null_out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return steady_ms() - started;
}

double worker_final_inference(worker_child& child, line_reader& reader, const std::string& pcm,
                              const std::string& session) {
    std::string bytes;
    // Packet k is stamped k * 20 ms, in microseconds and milliseconds. Samples that do not fill a
    // whole packet at the end are left out: 1500 bytes make two packets of 640 and drop 220.
    for (std::size_t at = 0, k = 0; at + packet_bytes <= pcm.size(); at += packet_bytes, ++k) {
        bytes += audio_packet(session, "speaker", k * 20000, k * 20, pcm.substr(at, packet_bytes));
    }
    bytes += stop_session_packet(session);
    // Sending runs beside the reading loop because 15 s of audio is 480000 bytes, more than a pipe
    // normally holds. On one thread, both processes could end up blocked on full pipes.
    std::thread send([&] { write_all(child.input, bytes); });
    double inference_ms = -1;
    for (std::string line; read_line(reader, line);) {
        const auto message = nlohmann::json::parse(line);
        const std::string type = message.value("type", "");
        // Partial hypotheses are passed over; if several finals arrive, the last one counts.
        if (type == "hypothesis" && message.value("final", false)) {
            inference_ms = message.at("inference_ms").get<double>();
        }
        // Reading on to the stop reply leaves no line of this session for the next call with the
        // same reader.
        if (type == "session_stopped") break;
    }
    send.join();
    if (inference_ms < 0) throw std::runtime_error("no final transcript for " + session);
    return inference_ms;
}

// The zero point is arbitrary, so only differences between two calls mean anything; setting the
// system clock does not disturb them.
double steady_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Taken by value, so sorting leaves the caller's order alone. An even count averages the middle
// pair: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, since writing to an unopened stream puts it in a failed
    // state.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The format must hold exactly one conversion for a double; text beyond 95 characters is cut off.
std::string fmt(const char* format, double value) {
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void row(const std::string& number, const std::string& figure, const std::string& measured,
         const std::string& reference, const std::string& ratio, const std::string& goal) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", number.c_str(), figure.c_str(),
                measured.c_str(), reference.c_str(), ratio.c_str(), goal.c_str());
    // Flushing shows each row at once, even when the output goes to a pipe or a file and would
    // otherwise be held back.
    std::fflush(stdout);
}
