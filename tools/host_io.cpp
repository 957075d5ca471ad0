/*
 * Frames packets, loads PCM from WAV files and writes bytes to a descriptor. JSON metadata is
 * turned into text and framed with its payload into one string, which write_all can then send
 * whole. Failures in reading and writing are reported as std::runtime_error.
 */
#include "host_io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

// Needs four readable bytes. Going byte by byte avoids any demand on alignment or host byte order:
// 80 3E 00 00 gives 16000.
std::uint32_t le32(const unsigned char* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

void put_le32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

}  // namespace

std::string frame_packet(const std::string& metadata, const std::string& payload) {
    std::string out;
    out.reserve(8 + metadata.size() + payload.size());
    put_le32(out, static_cast<std::uint32_t>(metadata.size()));
    put_le32(out, static_cast<std::uint32_t>(payload.size()));
    out += metadata;
    out += payload;
    return out;
}

std::string frame_message(const nlohmann::json& metadata, const std::string& payload) {
    // dump() throws if a string in the metadata is not valid UTF-8.
    return frame_packet(metadata.dump(), payload);
}

std::string read_wav_pcm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) {
        throw std::runtime_error(path + " is not a WAV file");
    }
    bool format_ok = false;
    // Walks the chunks after the 12-byte RIFF header, each with a 4-byte id and a 4-byte size. The
    // format chunk has to come before the data, or the file is refused.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::string id = file.substr(at, 4);
        const std::uint32_t size = le32(bytes + at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= file.size()) {
            const unsigned format = bytes[body] | bytes[body + 1] << 8;
            const unsigned channels = bytes[body + 2] | bytes[body + 3] << 8;
            const unsigned bits = bytes[body + 14] | bytes[body + 15] << 8;
            format_ok = (format == 1 || format == 0xFFFE) && channels == 1 &&
                        le32(bytes + body + 4) == 16000 && bits == 16;
        } else if (id == "data") {
            if (!format_ok) throw std::runtime_error(path + " is not 16 kHz mono 16-bit PCM");
            // Streaming writers leave the data size unset: take what the file holds.
            std::size_t length = std::min<std::size_t>(size, file.size() - body);
            // An odd last byte is half a sample and is dropped: 7 bytes give 6.
            length -= length % 2;
            return file.substr(body, length);
        }
        // Chunks are padded to an even length, so a size of 5 moves on by 8 + 5 + 1 = 14 bytes. A
        // size reaching past the end stops the loop and leads to the error below.
        at = body + size + (size & 1);
    }
    throw std::runtime_error(path + " has no data chunk");
}

void write_all(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A pipe may take only part of the bytes, so the loop goes on from where the last write
        // stopped; a write interrupted by a signal is repeated.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the worker stopped reading");
        written += static_cast<std::size_t>(n);
    }
}
