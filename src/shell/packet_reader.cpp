#include "shell/packet_reader.h"

#include <iostream>
#include <string>

#include "shell/output.h"

packet_header parse_packet_header(const unsigned char bytes[8]) {
    auto little_endian_u32 = [](const unsigned char* b) {
        return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
               std::uint32_t{b[3]} << 24;
    };
    return {little_endian_u32(bytes), little_endian_u32(bytes + 4)};
}

bool within_framing_limits(const packet_header& header) {
    return header.metadata_length != 0 && header.metadata_length <= max_metadata_length &&
           header.payload_length <= max_payload_length && header.payload_length % 2 == 0;
}

bool read_exact(char* buffer, std::streamsize count) {
    std::cin.read(buffer, count);
    return std::cin.gcount() == count;
}

bool read_packet(nlohmann::json& metadata, payload_bytes& payload) {
    unsigned char header_bytes[8];
    if (!read_exact(reinterpret_cast<char*>(header_bytes), sizeof header_bytes)) return false;

    // The limits are tested before anything is allocated for the body, and a rejected
    // body is never read: the lengths cannot be trusted to find the next packet.
    const packet_header header = parse_packet_header(header_bytes);
    if (!within_framing_limits(header)) {
        emit_diagnostic(packet_rejected_state, "Worker packet exceeded its framing limits.");
        return false;
    }

    std::string text(header.metadata_length, '\0');
    payload.resize(header.payload_length);
    if (!read_exact(text.data(), static_cast<std::streamsize>(text.size()))) return false;
    if (header.payload_length != 0 &&
        !read_exact(reinterpret_cast<char*>(payload.data()),
                    static_cast<std::streamsize>(payload.size()))) {
        return false;
    }

    // The whole body is consumed before the metadata is judged, so a rejected
    // metadata text never disturbs the framing of the next packet.
    metadata = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                     /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (!metadata.is_object()) {
        metadata = nlohmann::json(nlohmann::json::value_t::discarded);
        emit_diagnostic(packet_rejected_state, "Worker metadata was not valid JSON.");
    }
    return true;
}
