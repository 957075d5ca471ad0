#pragma once
// Runs the built worker as a child process with pipes, as a host does: writes a whole
// input, reads every line and the exit status. Shared by every end-to-end test.
//
// The worker command is the built stt-worker, or the command in STT_WORKER_COMMAND
// (words separated by blanks, e.g. "wine build-windows/stt-worker.exe"). When
// STT_WORKER_LINE_END is "crlf", every output line must end in CR LF.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

struct worker_run {
    std::string out;  // standard output, as written
    std::string err;  // standard error, as written
    int exit_status = -1;
    std::size_t input_bytes_taken = 0;  // how much of the input the worker's stdin accepted
};

struct worker_options {
    std::vector<std::string> extra_args;
    bool close_stdout_early = false;  // the host stops reading before writing its input
    std::vector<std::string> command;  // runs this in place of worker_command() when set
};

std::vector<std::string> worker_command();

// True when the worker under test is a Windows build (STT_WORKER_LINE_END is "crlf", as
// the Windows suite sets it): it runs under Wine, not as a native process.
bool worker_runs_on_windows();

worker_run run_worker(const std::string& input, const worker_options& options = {});

// The 8-byte header: two unsigned 32-bit little-endian lengths.
std::string packet_header_bytes(std::uint32_t metadata_length, std::uint32_t payload_length);

// One framed packet.
std::string packet(const std::string& metadata_text, const std::string& payload = {});
std::string packet(const nlohmann::json& metadata, const std::string& payload = {});

// 16-bit little-endian PCM from samples.
std::string pcm_bytes(const std::vector<std::int16_t>& samples);

// The output's lines without their line ends; each line end is checked (LF, or CR LF
// when STT_WORKER_LINE_END is "crlf") and a bad one fails the calling test.
std::vector<std::string> output_lines(const worker_run& run);

// Every output line parsed as JSON; a line that is not a JSON object fails the test.
std::vector<nlohmann::json> output_messages(const worker_run& run);

// Messages after the "ready" line, which is checked to be the first and exact.
std::vector<nlohmann::json> replies(const worker_run& run);

inline const char* const ready_line = R"({"backend":"cpu","protocol_version":1,"type":"ready"})";
