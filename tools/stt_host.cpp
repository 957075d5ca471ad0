// A small host for the worker: starts stt-worker, loads a model, streams WAV files
// (16 kHz, mono, 16-bit PCM) as the live audio of one session's tracks, stops the
// session and shuts the worker down, printing every line the worker writes.
//
//   stt-host --worker build/stt-worker --model FILE [--model-id ID] [--session ID]
//            [--packet-ms 20] [--realtime] [--silence-ms N] WAV [WAV...]
//
// Each WAV becomes one track ("track-1", "track-2", ...); their packets are sent
// interleaved. --silence-ms appends that much silence to each track so the last
// utterance can end by silence before the session stops.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_io.h"

// Talks to a child process over two pipes: the main thread writes framed JSON requests and PCM to
// the child's standard input, while a second thread copies the child's standard output to the
// host's own. Options are parsed and the WAV data loaded first, so a bad argument or a file that
// fails to load ends the run before anything is spawned. Requests then go out in a fixed order:
// model, session, tracks, audio, stop, shutdown. Exit status 0 needs both every request written
// and a worker that exited with 0.
extern char** environ;

namespace {

// An empty model or an empty wav_files means "not given", which parse_options rejects; the other
// fields keep these defaults when their option is absent.
struct host_options {
    std::string worker = "stt-worker";
    std::string model;
    std::string model_id = "test-model";
    std::string session = "session-1";
    unsigned packet_ms = 20;
    bool realtime = false;
    unsigned silence_ms = 0;
    std::vector<std::string> wav_files;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "stt-host: " << problem << "\n"
              << "usage: stt-host --worker PATH --model FILE [--model-id ID] [--session ID]\n"
                 "                [--packet-ms N] [--realtime] [--silence-ms N] WAV [WAV...]\n";
    std::exit(2);
}

host_options parse_options(int argc, char** argv) {
    host_options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Captures i by reference and moves it on, so the loop skips the value it consumed. With
        // "--packet-ms 40 a.wav", the call leaves i at "40" and the next pass sees "a.wav".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--worker") options.worker = value();
        else if (arg == "--model") options.model = value();
        else if (arg == "--model-id") options.model_id = value();
        else if (arg == "--session") options.session = value();
        else if (arg == "--packet-ms") options.packet_ms = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--silence-ms") options.silence_ms = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--realtime") options.realtime = true;
        else if (!arg.empty() && arg[0] == '-') usage("unknown option " + arg);
        else options.wav_files.push_back(arg);
    }
    if (options.model.empty()) usage("--model is required");
    if (options.wav_files.empty()) usage("name at least one WAV file");
    // Zero must be refused because the send loop advances by the packet length and would never get
    // past offset 0.
    if (options.packet_ms == 0 || options.packet_ms > 5000) usage("--packet-ms must be 1..5000");
    return options;
}

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

int main(int argc, char** argv) {
    const host_options options = parse_options(argc, argv);
    std::vector<std::string> tracks;
    try {
        for (const std::string& path : options.wav_files) tracks.push_back(read_wav_pcm(path));
    } catch (const std::exception& e) {
        std::cerr << "stt-host: " << e.what() << "\n";
        return 1;
    }
    // One millisecond is 16 samples of 2 bytes, so 32 bytes; --silence-ms 500 appends 16000 zero
    // bytes. Widening to size_t before multiplying keeps a large value from wrapping in 32 bits.
    for (std::string& pcm : tracks) pcm.append(size_t{options.silence_ms} * 32, '\0');

    ::signal(SIGPIPE, SIG_IGN);
    int to_worker[2], from_worker[2];
    if (::pipe(to_worker) || ::pipe(from_worker)) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
    // The child must drop the original descriptors after the dup2 steps. If it kept its copy of
    // the write end of its own standard input, closing that end in the host would never show it
    // end of file.
    for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    // A mutable copy, since the argument array takes char* and options is const.
    std::string worker = options.worker;
    char* worker_argv[] = {worker.data(), nullptr};
    pid_t pid = 0;
    // A name without a slash is looked up in PATH. Failure comes back as a nonzero return value.
    if (posix_spawnp(&pid, worker_argv[0], &actions, nullptr, worker_argv, environ) != 0) {
        std::cerr << "stt-host: cannot start " << options.worker << "\n";
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_worker[0]);
    ::close(from_worker[1]);

    // Print the worker's lines as they come, while packets are being sent.
    std::thread printer([fd = from_worker[0]] {
        // Reading on a separate thread prevents a deadlock: if the worker's output pipe filled
        // while the main thread was blocked writing to its input, neither side could go on. The
        // loop ends when read returns 0, once no process holds the write end open; the host closed
        // its own copy above.
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            std::fwrite(buffer, 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
        }
        ::close(fd);
    });

    // Stays 1 unless the last request is written, so an exception halfway still gives a failing
    // exit status even if the worker itself ends with 0.
    int status = 1;
    try {
        const int out = to_worker[1];
        write_all(out, frame_message({{"type", "load_model"},
                               {"model", {{"path", options.model}, {"id", options.model_id}}}}));
        write_all(out, frame_message({{"type", "start_session"}, {"session", {{"id", options.session}}}}));
        for (size_t t = 0; t < tracks.size(); ++t) {
            write_all(out, frame_message({{"type", "add_track"},
                                   {"session_id", options.session},
                                   {"track", {{"source_uuid", "track-" + std::to_string(t + 1)}}}}));
        }

        const size_t packet_bytes = size_t{options.packet_ms} * 32;  // 16 samples a ms, 2 bytes each
        const std::uint64_t captured_base_ms = wall_ms();
        // Pacing uses the steady clock, so a change of the system time cannot stall or rush the
        // packets; wall time is used only for captured_at.
        const auto started = std::chrono::steady_clock::now();
        // All tracks share one offset, which is what interleaves them: each pass sends one packet
        // per track that still has audio. Shorter tracks drop out, and the first pass that sends
        // nothing ends the loop.
        for (size_t offset = 0;; offset += packet_bytes) {
            bool sent = false;
            // Bytes to milliseconds to microseconds: with 20 ms packets of 640 bytes, the third
            // pass has offset 1280, which gives 40 ms and 40000 us.
            const std::uint64_t offset_us = offset / 32 * 1000;
            if (options.realtime) {
                // Sleeping until an absolute time keeps delays in sending from adding up over the
                // run.
                std::this_thread::sleep_until(started + std::chrono::microseconds(offset_us));
            }
            for (size_t t = 0; t < tracks.size(); ++t) {
                if (offset >= tracks[t].size()) continue;
                // Without --realtime the audio goes out faster than it would be spoken, so the
                // capture time is computed from the audio position instead of the clock.
                const std::uint64_t captured_at =
                    options.realtime ? wall_ms() : captured_base_ms + offset_us / 1000;
                write_all(out, frame_message({{"type", "audio"},
                                       {"session_id", options.session},
                                       {"track_id", "track-" + std::to_string(t + 1)},
                                       {"capture_timestamp_us", offset_us},
                                       {"captured_at", captured_at}},
                                      tracks[t].substr(offset, packet_bytes)));
                sent = true;
            }
            if (!sent) break;
        }
        write_all(out, frame_message({{"type", "stop_session"}, {"session_id", options.session}}));
        write_all(out, frame_message({{"type", "shutdown"}}));
        status = 0;
    } catch (const std::exception& e) {
        std::cerr << "stt-host: " << e.what() << "\n";
    }
    ::close(to_worker[1]);
    // The write end is closed first, also after an error, so the worker sees the end of its input.
    // Joining before waitpid lets the rest of its output be printed before the exit status is
    // judged.
    printer.join();
    int worker_status = 0;
    ::waitpid(pid, &worker_status, 0);
    if (!WIFEXITED(worker_status) || WEXITSTATUS(worker_status) != 0) {
        std::cerr << "stt-host: the worker did not exit cleanly\n";
        return 1;
    }
    return status;
}
