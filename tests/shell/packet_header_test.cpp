// The header arithmetic on its own, where tables of lengths cost no worker process.

#include <gtest/gtest.h>

#include <cstdint>

#include "shell/packet_reader.h"

// Distinct bytes in the first row expose a wrong order: 01 02 03 04 gives 0x04030201. Bytes from
// 0x80 up would go wrong if widened as signed, and 00 71 02 00 is 0x27100, or 160000.
TEST(PacketHeader, LengthsAreLittleEndianAndUnsigned) {
    struct row {
        unsigned char bytes[8];
        std::uint32_t metadata_length;
        std::uint32_t payload_length;
    };
    const row rows[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0x04030201u, 0x08070605u},
        {{0x80, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, 128u, 255u},
        {{0x00, 0x00, 0x01, 0x00, 0x00, 0x71, 0x02, 0x00}, 65536u, 160000u},
        {{0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00}, 0x80000000u, 0u},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFFu, 0xFFFFFFFEu},
    };
    for (const row& r : rows) {
        const packet_header header = parse_packet_header(r.bytes);
        EXPECT_EQ(header.metadata_length, r.metadata_length);
        EXPECT_EQ(header.payload_length, r.payload_length);
    }
}

// Metadata may have 1 to 65536 bytes, a payload an even number from 0 to 160000.
TEST(PacketHeader, FramingLimitBoundaries) {
    struct row {
        std::uint32_t metadata_length;
        std::uint32_t payload_length;
        bool accepted;
    };
    // Near the payload limit the rows separate two rules: 159999 is short enough but odd, 160002
    // is even but too long. 0xFFFFFFFE is even too, and as a signed value it would be -2 and slip
    // under the upper bound.
    const row rows[] = {
        {1, 0, true},
        {65536, 0, true},
        {65536, 160000, true},
        {1, 2, true},
        {0, 0, false},
        {0, 2, false},
        {65537, 0, false},
        {0x80000000u, 0, false},
        {0xFFFFFFFFu, 0, false},
        {1, 1, false},
        {1, 159999, false},
        {1, 160001, false},
        {1, 160002, false},
        {1, 0xFFFFFFFEu, false},
        {1, 0xFFFFFFFFu, false},
    };
    for (const row& r : rows) {
        EXPECT_EQ(within_framing_limits({r.metadata_length, r.payload_length}), r.accepted)
            << "metadata_length " << r.metadata_length << ", payload_length " << r.payload_length;
    }
}
