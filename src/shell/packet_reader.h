#pragma once
// The worker's only reader of standard input: framed packets, back to back.
//
//   header (8 bytes)      metadata_length, payload_length: unsigned 32-bit little-endian
//   metadata text         metadata_length bytes of JSON, one object
//   payload               payload_length bytes (16-bit PCM for "audio")

#include <nlohmann/json.hpp>

#include <cstdint>
#include <ios>
#include <vector>

using payload_bytes = std::vector<std::uint8_t>;

struct packet_header {
    std::uint32_t metadata_length;
    std::uint32_t payload_length;
};

constexpr std::uint32_t max_metadata_length = 65536;
constexpr std::uint32_t max_payload_length = 160000;  // 80000 samples, 5 s at 16 kHz

// Assembles the two lengths byte by byte, whatever the machine's byte order.
packet_header parse_packet_header(const unsigned char bytes[8]);

// True when a header's lengths are inside the framing limits.
bool within_framing_limits(const packet_header& header);

// One blocking read of exactly count bytes from std::cin; false when fewer arrived.
bool read_exact(char* buffer, std::streamsize count);

// Reads one packet. false: stop (input ended, or the header broke the framing limits
// and its diagnostic was written). true: metadata holds either an object to dispatch,
// or the discarded value after its diagnostic was written.
bool read_packet(nlohmann::json& metadata, payload_bytes& payload);
