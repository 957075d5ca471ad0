#pragma once
// What the benchmarks of the worker binary share: packet framing, WAV input, the test
// signals, running stt-worker as a child, reading its lines, clocks and medians.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host_io.h"  // frame_packet, read_wav_pcm, write_all

constexpr std::size_t packet_samples = 320;  // 20 ms at 16 kHz
constexpr std::size_t packet_bytes = packet_samples * 2;
constexpr double packet_ms = 20.0;

std::string load_model_packet(const std::string& model_path);
std::string audio_packet(const std::string& session_id, const std::string& track_id,
                         std::uint64_t capture_us, std::uint64_t captured_at_ms,
                         const std::string& pcm);
std::string stop_session_packet(const std::string& session_id);
std::string barrier_packet();  // "benchmark": its reply says every earlier packet is done
std::string shutdown_packet();

// A voiced test signal: a buzz with harmonics of 140 Hz over a little noise, loud in
// every 20 ms packet, the same every run.
std::string voiced_pcm(double seconds);

// The worker's rule: a packet is voiced at an RMS of 0.012 or more.
bool pcm_is_voiced(const char* pcm, std::size_t bytes);

// The samples the worker decodes for these PCM bytes.
std::vector<float> pcm_to_floats(const std::string& pcm);

struct worker_child {
    pid_t pid = -1;
    int input = -1;   // our end of its standard input, -1 when it reads a file
    int output = -1;  // our end of its standard output
};

// Starts the worker with its standard input read from input_file, or from a pipe
// when input_file is empty. Throws when it cannot be started.
worker_child start_worker(const std::string& worker_path, const std::string& input_file = {});

// Closes our ends and waits; returns the exit status, or -1 when it did not exit.
int finish_worker(worker_child& child);

// Buffered line reading from the worker's standard output.
struct line_reader {
    int fd = -1;
    std::string pending;
};

// Blocks for the next line (without its line feed); false at the end of the output.
bool read_line(line_reader& reader, std::string& line);

// Reads lines until one has this "type"; throws at the end of the output.
std::string read_until_type(line_reader& reader, const std::string& type);

// Sends the voiced PCM as one utterance of a fresh session of a worker with a model
// loaded and returns the final's "inference_ms". A 15 s buffer is final by size; a
// shorter one is made final by stop_session (a partial comes first, at 0.5 s).
double worker_final_inference(worker_child& child, line_reader& reader, const std::string& pcm,
                              const std::string& session);

// A key of /proc/PID/status in bytes (VmHWM, VmRSS), or -1.
long long proc_status_bytes(pid_t pid, const char* key);

// User plus system CPU seconds the process has used so far (all its threads), or -1.
double proc_cpu_seconds(pid_t pid);

// Runs a program with standard input from a file and output to /dev/null; returns the
// milliseconds from start to exit.
double time_program_on_file(const std::vector<std::string>& argv, const std::string& input_file);

double steady_ms();
std::uint64_t wall_ms();
double median(std::vector<double> values);
void write_file(const std::string& path, const std::string& bytes);

// A number in a printf format, for the tables.
std::string fmt(const char* format, double value);

// One row of a benchmark's Markdown table.
void row(const std::string& number, const std::string& figure, const std::string& measured,
         const std::string& reference, const std::string& ratio, const std::string& goal);
