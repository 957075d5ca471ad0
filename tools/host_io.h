#pragma once
// What a host program needs to talk to the worker: framed packets, WAV input, writes
// to a pipe. Shared by stt-host, stt-soak and the benchmark driver.

#include <string>

#include <nlohmann/json.hpp>

// One packet: the 8-byte header (two unsigned 32-bit little-endian lengths), the
// metadata text, the payload.
std::string frame_packet(const std::string& metadata, const std::string& payload = {});
std::string frame_message(const nlohmann::json& metadata, const std::string& payload = {});

// The PCM bytes of a 16 kHz mono 16-bit WAV file; throws std::runtime_error otherwise.
std::string read_wav_pcm(const std::string& path);

// Writes every byte; throws std::runtime_error when the reader has gone.
void write_all(int fd, const std::string& bytes);
