// A long run of the worker as a busy host drives it: speech and silence, alternating,
// on many tracks of two sessions, sent as fast as the worker takes it. Checks that
// every utterance sent gets exactly one final "hypothesis", that every line is a JSON
// object with exactly the keys of its type, that nothing comes on standard error, and
// that the worker's resident memory stays flat once it has warmed up.
//
//   stt-soak --worker PATH --model FILE --audio-minutes N [--tracks 8] [--sessions 2]
//            [--packet-ms 100] [--max-growth-mib 16] SPEECH.wav [SPEECH.wav...]
//
// --audio-minutes is the audio of each track. Speech comes from the WAV files (16 kHz
// mono 16-bit, one utterance each, in turn with an offset per track); every utterance
// is followed by 0.8 to 1.6 s of silence, so each one ends by silence. Memory is read
// from /proc/PID/status (VmRSS, VmHWM) four times a second; warm-up is the first
// quarter of the run's audio. Exit status 0 when every check holds.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_io.h"

// Plans all audio in memory first, so the number of utterances is known before the worker starts,
// then compares what comes back with that plan. Three threads share the run: the writer sends
// requests and audio, the reader drains both output pipes into run_state through check_line, and
// the main thread samples memory until the worker exits. Only after both other threads are joined
// does main evaluate the results. Every check adds to one list of failures instead of stopping, so
// a single run reports all it found.
extern char** environ;

namespace {

using json = nlohmann::json;

// Empty strings and zero minutes stand for "not given" and are rejected by parse_options; the
// other numbers are working defaults.
struct soak_options {
    std::string worker;
    std::string model;
    double audio_minutes = 0;
    unsigned tracks = 8;
    unsigned sessions = 2;
    unsigned packet_ms = 100;
    double max_growth_mib = 16;
    std::vector<std::string> wav_files;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "stt-soak: " << problem << "\n"
              << "usage: stt-soak --worker PATH --model FILE --audio-minutes N [--tracks 8]\n"
                 "                [--sessions 2] [--packet-ms 100] [--max-growth-mib 16] WAV...\n";
    std::exit(2);
}

soak_options parse_options(int argc, char** argv) {
    soak_options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Advances the loop's own index through the reference, so an option's value is not read
        // again as an option or a file name.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--worker") o.worker = value();
        else if (arg == "--model") o.model = value();
        else if (arg == "--audio-minutes") o.audio_minutes = std::stod(value());
        else if (arg == "--tracks") o.tracks = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--sessions") o.sessions = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--packet-ms") o.packet_ms = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--max-growth-mib") o.max_growth_mib = std::stod(value());
        else if (!arg.empty() && arg[0] == '-') usage("unknown option " + arg);
        else o.wav_files.push_back(arg);
    }
    if (o.worker.empty() || o.model.empty()) usage("--worker and --model are required");
    if (o.audio_minutes <= 0) usage("--audio-minutes must be above 0");
    if (o.wav_files.empty()) usage("name at least one speech WAV file");
    // More sessions than tracks would leave a session without any track, since plan_tracks deals
    // tracks out to sessions in turn.
    if (o.tracks == 0 || o.sessions == 0 || o.sessions > o.tracks) usage("bad --tracks/--sessions");
    // The packet length is a divisor in silence_ms and plan_tracks and the step of the send loop,
    // so zero has to be stopped here.
    if (o.packet_ms == 0 || o.packet_ms > 5000) usage("--packet-ms must be 1..5000");
    return o;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The exact keys of each message type the run may see.
const std::map<std::string, std::set<std::string>> keys_of_type = {
    {"ready", {"type", "protocol_version", "backend"}},
    {"model_loaded", {"type", "model_id", "backend"}},
    {"session_started", {"type", "session_id"}},
    {"session_stopped", {"type", "session_id"}},
    {"hypothesis", {"type", "session_id", "track_id", "text", "final", "new_utterance",
                    "incomplete_word", "audio_start_us", "audio_end_us", "emitted_at_ms",
                    "inference_ms", "model_id", "backend", "words"}},
};
// Checked against each element of a hypothesis's "words"; an empty list passes.
const std::set<std::string> keys_of_word = {"text", "audio_start_ms", "audio_end_ms",
                                            "captured_at_ms", "confidence", "latency_ms"};

// Returns a set so that one comparison with the expected names finds both missing and extra keys,
// whatever their order in the line.
std::set<std::string> keys(const json& object) {
    std::set<std::string> names;
    for (const auto& item : object.items()) names.insert(item.key());
    return names;
}

// One track's complete input. plan_tracks pads audio to a whole number of packets, and the byte
// count of the progress report relies on that.
struct track_plan {
    std::string session;
    std::string track;
    std::string audio;          // the whole track: speech and silence
    unsigned utterances = 0;    // speech segments in it
};

// What came back for one track. A final closes the current utterance, so in_utterance is true only
// between a partial and the next final.
struct track_tally {
    unsigned finals = 0;
    unsigned partials = 0;
    bool in_utterance = false;  // a message of the current utterance came
    unsigned new_utterance_errors = 0;
};

// Filled by the reader thread. Main reads it without taking the lock, which is right only because
// it joins the reader first.
struct run_state {
    std::mutex lock;
    std::vector<std::string> problems;
    std::map<std::string, track_tally> tallies;  // by "session/track"
    std::map<std::string, unsigned> types;
    std::set<std::string> sessions_started, sessions_stopped;
    std::uint64_t lines = 0;
    double inference_ms_total = 0;
    // The start of the worker's standard error; anything at all in it fails the run.
    std::string err;
    // The caller must hold the lock. Twenty problems are kept, the next one adds the notice as
    // entry 21, and from then on the size matches neither branch, so a worker that goes wrong on
    // every line cannot fill memory.
    void problem(const std::string& text) {
        if (problems.size() < 20) problems.push_back(text);
        else if (problems.size() == 20) problems.push_back("(more problems not shown)");
    }
};

// Validates from the outside in: a JSON object with a type, a known type, its exact keys, then the
// words and value types of a hypothesis. A line that fails stops there, so a rejected hypothesis
// is not tallied and its track may also come up short of finals at the end.
void check_line(run_state& state, const std::string& line) {
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.lines;
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
    // is reported by the next test.
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) {
        state.problem("not a message: " + line.substr(0, 200));
        return;
    }
    const std::string type = message["type"];
    ++state.types[type];
    const auto expected = keys_of_type.find(type);
    if (expected == keys_of_type.end()) {
        state.problem("unexpected message: " + line.substr(0, 200));
        return;
    }
    if (keys(message) != expected->second) {
        state.problem("wrong keys for " + type + ": " + line.substr(0, 200));
        return;
    }
    if (type == "session_started") state.sessions_started.insert(message["session_id"]);
    if (type == "session_stopped") state.sessions_stopped.insert(message["session_id"]);
    if (type != "hypothesis") return;

    // Word keys are checked before anything is counted, so one bad word keeps the whole message
    // out of the totals.
    for (const json& word : message["words"]) {
        if (!word.is_object() || keys(word) != keys_of_word) {
            state.problem("wrong word keys: " + line.substr(0, 200));
            return;
        }
    }
    if (!message["final"].is_boolean() || !message["new_utterance"].is_boolean() ||
        !message["session_id"].is_string() || !message["track_id"].is_string() ||
        !message["inference_ms"].is_number()) {
        state.problem("wrong value types: " + line.substr(0, 200));
        return;
    }
    state.inference_ms_total += message["inference_ms"].get<double>();
    track_tally& tally = state.tallies[message["session_id"].get<std::string>() + "/" +
                                       message["track_id"].get<std::string>()];
    // The first message of each utterance, and only that one, is marked new.
    if (message["new_utterance"].get<bool>() == tally.in_utterance) ++tally.new_utterance_errors;
    if (message["final"].get<bool>()) {
        ++tally.finals;
        tally.in_utterance = false;
    } else {
        ++tally.partials;
        tally.in_utterance = true;
    }
}

// Reads both output streams until they close; lines go to check_line.
void read_worker(int out_fd, int err_fd, run_state& state) {
    // Holds the unfinished line between reads, as a read can end anywhere: "a\nb" hands over "a"
    // and keeps "b" until its line end arrives.
    std::string pending;
    char buffer[65536];
    while (out_fd >= 0 || err_fd >= 0) {
        // A closed stream is set to -1, which poll ignores, so the other one can still be waited
        // for.
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up has to lead to a read as well: it yields any data left in the pipe, then
            // 0, and that is what closes the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                (i == 0 ? out_fd : err_fd) = -1;
                continue;
            }
            if (i == 1) {
                std::lock_guard<std::mutex> guard(state.lock);
                // Once 4096 bytes are held, further output is read and dropped. It must still be
                // read, or a worker with a full standard error pipe would block. The size is
                // tested before appending, so one read can carry the text past the limit.
                if (state.err.size() < 4096) state.err.append(buffer, static_cast<size_t>(n));
                continue;
            }
            pending.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                check_line(state, pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }
    if (!pending.empty()) {
        std::lock_guard<std::mutex> guard(state.lock);
        state.problem("output ends without a line end");
    }
}

// Pairs memory with the amount of audio sent, not with time, because warm-up is defined as a share
// of the audio.
struct memory_sample {
    double audio_s;  // audio sent when read
    std::uint64_t rss_kib;
    std::uint64_t hwm_kib;
};

// Returns false unless both values were found, as happens when the process has ended and its
// status file is gone or no longer has the memory lines. The results may be partly set in that
// case, so use them only on true.
bool read_memory(pid_t pid, std::uint64_t& rss_kib, std::uint64_t& hwm_kib) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool rss_found = false, hwm_found = false;
    for (std::string line; std::getline(status, line);) {
        // rfind with position 0 tests for a prefix. stoull skips the blanks before the number and
        // stops at the unit, so the value stays in KiB.
        if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stoull(line.substr(6)), rss_found = true;
        if (line.rfind("VmHWM:", 0) == 0) hwm_kib = std::stoull(line.substr(6)), hwm_found = true;
    }
    return rss_found && hwm_found;
}

// Deterministic silence lengths: 800..1600 ms in steps of the packet length.
unsigned silence_ms(unsigned& seed, unsigned packet_ms) {
    // A linear congruential step; unsigned arithmetic wraps by definition, so a seed gives the
    // same lengths on each run. The caller's seed is updated for the next call.
    seed = seed * 1103515245u + 12345u;
    // The number of possible lengths: 100 ms packets give 9 (800 to 1600), 300 ms packets give 3
    // (800, 1100, 1400), and packets above 800 ms leave only 800.
    const unsigned steps = 800 / packet_ms + 1;
    // The high bits are used because the low bits of such a generator repeat after short cycles.
    // For track-1 with 100 ms packets the first seed is 7919, the shifted value 42324, the
    // remainder by 9 is 6, and the silence 1400 ms.
    return 800 + (seed >> 16) % steps * packet_ms;
}

std::vector<track_plan> plan_tracks(const soak_options& o, const std::vector<std::string>& speech) {
    // 16000 samples of 2 bytes make 32000 bytes a second, so one minute is 1920000 bytes.
    const size_t bytes_per_track = static_cast<size_t>(o.audio_minutes * 60.0 * 32000.0);
    const size_t packet_bytes = size_t{o.packet_ms} * 32;
    std::vector<track_plan> plans;
    for (unsigned t = 0; t < o.tracks; ++t) {
        track_plan plan;
        // Tracks are dealt out in turn: with two sessions, track-1 and track-3 go to session-1,
        // track-2 and track-4 to session-2. Track numbers run on across sessions, so each is
        // unique in the whole run.
        plan.session = "session-" + std::to_string(t % o.sessions + 1);
        plan.track = "track-" + std::to_string(t + 1);
        // Different seeds give the tracks different silence patterns, but the same ones from run
        // to run.
        unsigned seed = 7919 * (t + 1);
        // Tracks start apart, so their utterances do not end together.
        plan.audio.append(size_t{t} * 200 * 32, '\0');
        // The length is a minimum: the last utterance and its silence are added whole, so a track
        // can run over. A track whose leading silence already reaches the length gets no
        // utterances. The silence of at least 800 ms makes each pass grow the track, even if a
        // file held no samples.
        for (size_t next = t; plan.audio.size() < bytes_per_track; ++next) {
            plan.audio += speech[next % speech.size()];
            plan.audio.append(size_t{silence_ms(seed, o.packet_ms)} * 32, '\0');
            ++plan.utterances;
        }
        // Fills up the last packet. With 3200-byte packets, 8000 bytes leave a remainder of 1600
        // and gain 1600; the outer remainder makes an exact multiple gain 0 instead of a whole
        // packet.
        plan.audio.append((packet_bytes - plan.audio.size() % packet_bytes) % packet_bytes, '\0');
        plans.push_back(std::move(plan));
    }
    return plans;
}

}  // namespace

int main(int argc, char** argv) {
    const soak_options options = parse_options(argc, argv);
    std::vector<std::string> speech;
    try {
        for (const std::string& path : options.wav_files) speech.push_back(read_wav_pcm(path));
    } catch (const std::exception& e) {
        std::cerr << "stt-soak: " << e.what() << "\n";
        return 1;
    }
    const std::vector<track_plan> plans = plan_tracks(options, speech);
    size_t total_bytes = 0;
    unsigned utterances = 0;
    // The sizes include leading silence and padding, so the total equals what the writer will
    // count as sent.
    for (const track_plan& p : plans) total_bytes += p.audio.size(), utterances += p.utterances;
    const double total_audio_s = static_cast<double>(total_bytes) / 32000.0;

    ::signal(SIGPIPE, SIG_IGN);
    int to_worker[2], from_worker[2], worker_err[2];
    if (::pipe(to_worker) || ::pipe(from_worker) || ::pipe(worker_err)) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_worker[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_worker[1], 1);
    posix_spawn_file_actions_adddup2(&actions, worker_err[1], 2);
    // The child keeps only its three standard streams. A leftover write end of its own input would
    // hide the end of file from it when the host closes the pipe.
    for (int fd : {to_worker[0], to_worker[1], from_worker[0], from_worker[1], worker_err[0], worker_err[1]}) {
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    std::string worker = options.worker;
    char* worker_argv[] = {worker.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, worker_argv[0], &actions, nullptr, worker_argv, environ) != 0) {
        std::cerr << "stt-soak: cannot start " << options.worker << "\n";
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_worker[0]);
    ::close(from_worker[1]);
    ::close(worker_err[1]);

    run_state state;
    // Started before anything is written, so the worker's output is drained from its first line.
    // The host has closed its copies of the write ends, which lets the reader see end of file when
    // the worker exits.
    std::thread reader(read_worker, from_worker[0], worker_err[0], std::ref(state));

    std::printf("soak: %u tracks in %u sessions, %g min of audio each (%.1f min in all), "
                "%u utterances, %u ms packets\n",
                options.tracks, options.sessions, options.audio_minutes, total_audio_s / 60.0,
                utterances, options.packet_ms);
    std::fflush(stdout);

    // Written by the writer and read by the sampling loop while both run, hence atomic.
    std::atomic<size_t> sent_bytes{0};
    std::atomic<bool> writing{true};
    // A plain string shared with the writer thread; read it only after the join.
    std::string write_error;
    const auto started = std::chrono::steady_clock::now();
    // Sending needs its own thread, since a write blocks whenever the worker falls behind and
    // memory has to be sampled all the while.
    std::thread writer([&] {
        try {
            const int out = to_worker[1];
            write_all(out, frame_message({{"type", "load_model"}, {"model", {{"path", options.model}, {"id", "soak"}}}}));
            for (unsigned s = 1; s <= options.sessions; ++s) {
                write_all(out, frame_message({{"type", "start_session"}, {"session", {{"id", "session-" + std::to_string(s)}}}}));
            }
            for (const track_plan& p : plans) {
                write_all(out, frame_message({{"type", "add_track"}, {"session_id", p.session}, {"track", {{"source_uuid", p.track}}}}));
            }
            const size_t packet_bytes = size_t{options.packet_ms} * 32;
            // A fixed base makes captured_at depend only on the audio position, so it is the same
            // in each run.
            const std::uint64_t captured_base_ms = 1'700'000'000'000;
            // Each pass sends the same time slice of every track that still has audio. At 100 ms a
            // packet is 3200 bytes, so offset 6400 stands for 200000 us. A pass in which no track
            // has data left ends the loop.
            for (size_t offset = 0;; offset += packet_bytes) {
                bool any = false;
                const std::uint64_t offset_us = offset / 32 * 1000;
                for (const track_plan& p : plans) {
                    if (offset >= p.audio.size()) continue;
                    write_all(out, frame_message({{"type", "audio"},
                                           {"session_id", p.session},
                                           {"track_id", p.track},
                                           {"capture_timestamp_us", offset_us},
                                           {"captured_at", captured_base_ms + offset_us / 1000}},
                                          p.audio.substr(offset, packet_bytes)));
                    // Adding the full packet length is exact because each track was padded to
                    // whole packets; the total therefore reaches total_bytes and the progress can
                    // reach 100%.
                    sent_bytes += packet_bytes;
                    any = true;
                }
                if (!any) break;
            }
            for (unsigned s = 1; s <= options.sessions; ++s) {
                write_all(out, frame_message({{"type", "stop_session"}, {"session_id", "session-" + std::to_string(s)}}));
            }
            write_all(out, frame_message({{"type", "shutdown"}}));
        } catch (const std::exception& e) {
            // An exception must not leave the thread function, as that would end the program. The
            // text is kept and becomes a failure after the join.
            write_error = e.what();
        }
        ::close(to_worker[1]);
        writing = false;
    });

    // Memory samples until the worker exits; a progress line every tenth of the audio.
    std::vector<memory_sample> samples;
    int next_tenth = 1;
    int worker_status = 0;
    for (;;) {
        // WNOHANG returns 0 while the worker runs, so the loop can go on sampling. The call that
        // returns the pid also reaps the child and fills in worker_status.
        const pid_t done = ::waitpid(pid, &worker_status, WNOHANG);
        if (done == pid) break;
        std::uint64_t rss = 0, hwm = 0;
        // Counts audio written to the pipe, which the worker may not have processed yet.
        const double audio_s = static_cast<double>(sent_bytes.load()) / 32000.0;
        if (read_memory(pid, rss, hwm)) samples.push_back({audio_s, rss, hwm});
        // Prints at most one tenth per pass. If several were crossed since the last sample, the
        // next passes catch up, unless the worker exits first.
        if (audio_s >= total_audio_s * next_tenth / 10.0 && next_tenth <= 10) {
            std::printf("soak: %3d%% of the audio sent after %.0f s, VmRSS %.1f MiB, VmHWM %.1f MiB\n",
                        next_tenth * 10, seconds_since(started), rss / 1024.0, hwm / 1024.0);
            std::fflush(stdout);
            ++next_tenth;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double wall_s = seconds_since(started);
    // With the worker gone and SIGPIPE ignored, a writer still blocked gets an error instead of a
    // signal and finishes. After both joins, write_error and state can be read without a lock.
    writer.join();
    reader.join();

    // Checks.
    std::vector<std::string> failures(state.problems.begin(), state.problems.end());
    if (!write_error.empty()) failures.push_back("writing: " + write_error);
    if (!WIFEXITED(worker_status) || WEXITSTATUS(worker_status) != 0) {
        failures.push_back("the worker did not exit with status 0");
    }
    if (!state.err.empty()) failures.push_back("standard error: " + state.err.substr(0, 500));
    // Looking up a type that never came inserts a zero, so a missing message and a repeated one
    // both differ from 1.
    if (state.types["ready"] != 1 || state.types["model_loaded"] != 1) {
        failures.push_back("no ready line or no model_loaded reply");
    }
    // Sets of ids are compared by size, so a repeated message for the same session does not make
    // up for one that is absent.
    if (state.sessions_started.size() != options.sessions || state.sessions_stopped.size() != options.sessions) {
        failures.push_back("not every session was started and stopped");
    }
    unsigned finals = 0, partials = 0;
    for (const track_plan& p : plans) {
        // A track that returned nothing gets a fresh tally of zeros here, and so fails unless it
        // had no utterances.
        const track_tally& tally = state.tallies[p.session + "/" + p.track];
        finals += tally.finals;
        partials += tally.partials;
        std::printf("soak: %s/%s: %u utterances sent, %u finals, %u partials\n", p.session.c_str(),
                    p.track.c_str(), p.utterances, tally.finals, tally.partials);
        // Both directions fail: fewer finals mean lost or merged utterances, more mean split or
        // invented ones.
        if (tally.finals != p.utterances) {
            failures.push_back(p.track + ": " + std::to_string(p.utterances) + " utterances but " +
                               std::to_string(tally.finals) + " finals");
        }
        if (tally.new_utterance_errors != 0) {
            failures.push_back(p.track + ": " + std::to_string(tally.new_utterance_errors) +
                               " messages with the wrong new_utterance");
        }
    }

    // Memory: flat after warm-up means no sample after it exceeds the level at its end by
    // more than the allowance.
    const double warm_up_s = total_audio_s / 4;
    // min_after starts at the largest value so that the first sample replaces it; the printout
    // turns an untouched one into 0.
    std::uint64_t warm_rss = 0, max_after = 0, min_after = UINT64_MAX, last_rss = 0, last_hwm = 0;
    std::uint64_t hwm_at_warm = 0;
    for (const memory_sample& s : samples) {
        if (s.audio_s <= warm_up_s) {
            // Overwritten by each sample up to the boundary, so the last one remains: the level at
            // the end of warm-up, not its peak.
            warm_rss = s.rss_kib;
            hwm_at_warm = s.hwm_kib;
        } else {
            max_after = std::max(max_after, s.rss_kib);
            min_after = std::min(min_after, s.rss_kib);
        }
        last_rss = s.rss_kib;
        last_hwm = s.hwm_kib;
    }
    // Converted before subtracting because memory may have shrunk, and an unsigned difference
    // would wrap. From 204800 KiB to a highest 219136 KiB is 14 MiB, within the default allowance
    // of 16.
    const double growth_mib = (static_cast<double>(max_after) - static_cast<double>(warm_rss)) / 1024.0;
    // At four samples a second, 8 take about two seconds. A max_after of 0 means no sample fell
    // after warm-up, so there is nothing to compare.
    if (samples.size() < 8 || max_after == 0) {
        failures.push_back("too few memory samples: the run was too short to judge memory");
    } else if (growth_mib > options.max_growth_mib) {
        failures.push_back("resident memory grew by " + std::to_string(growth_mib) + " MiB after warm-up");
    }

    // Partials count too, since inference_ms_total sums every accepted hypothesis; the mean is
    // printed as 0 when there were none.
    const unsigned transcriptions = finals + partials;
    std::printf("soak: %.1f min of audio in %.1f s (%.1fx real time over all tracks), %llu lines\n",
                total_audio_s / 60.0, wall_s, total_audio_s / wall_s,
                static_cast<unsigned long long>(state.lines));
    std::printf("soak: %u utterances, %u finals, %u partials, mean inference %.1f ms\n", utterances,
                finals, partials, transcriptions ? state.inference_ms_total / transcriptions : 0.0);
    std::printf("soak: memory (%zu samples): VmRSS %.1f MiB at the end of warm-up (VmHWM %.1f), "
                "%.1f..%.1f MiB after it, %.1f MiB last; VmHWM %.1f MiB last; growth %.1f MiB "
                "(allowed %.1f)\n",
                samples.size(), warm_rss / 1024.0, hwm_at_warm / 1024.0,
                min_after == UINT64_MAX ? 0.0 : min_after / 1024.0, max_after / 1024.0,
                last_rss / 1024.0, last_hwm / 1024.0, growth_mib, options.max_growth_mib);
    for (const std::string& f : failures) std::printf("soak: FAILED: %s\n", f.c_str());
    std::printf("soak: %s\n", failures.empty() ? "passed" : "failed");
    return failures.empty() ? 0 : 1;
}
