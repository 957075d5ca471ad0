#pragma once
// The model-load fuzz target's input: a short edit script applied to the bytes of a good
// model file, so that a few bytes of input stand for a whole damaged file of megabytes.
//
// The script is a list of 9-byte records: an operation byte (taken modulo 8) and two
// little-endian 32-bit operands a and b; a last, incomplete record is ignored, and so is
// every record after the first max_edit_records.
//
//   0 set32  write b at place(a)                 (4 bytes, where they fit)
//   1 set8   write b's low byte at place(a)
//   2 cut    end the file at place(a)
//   3 filters  rebuild the mel filter bank as (a % 257) x (b % 8193) floats
//   4 tokens   resize the vocabulary to a % 131073 tokens (a % 1048577 when the new
//              tokens are empty); new tokens are fresh names (b % 3 == 0), empty
//              (1) or copies of earlier tokens (2)
//   5 drop     remove tensor record a % count
//   6 copy     insert a copy of tensor record a % count before record b % (count + 1)
//   7 tail     append a % 64 bytes of b's low byte after the last tensor
//
// The records that reshape the file (3 to 7) are applied first, in script order; the
// file is then written out and the byte edits (0 to 2) are applied to it in script
// order, each place resolved against the sections as written.
//
// A place is an operand whose low 3 bits choose a section of the file and whose other
// bits r choose a spot in it, so that most edits land where the loader reads:
//
//   0 magic, hyper-parameters, n_mel and n_fft: the 32-bit word r % 14
//   1 mel filter bank: the float r % count
//   2 vocabulary: the token count (r % (tokens + 1) == 0) or a token's length field
//   3 vocabulary: any byte of it
//   4 tensor headers: the 32-bit word (r / count) % words of record r % count's header
//     (dimensions, name length, type, extents, then the name)
//   5 tensor weights: a byte of record r % count's weights
//   6 anywhere: byte r % size
//   7 near the end: byte size - 1 - r % 65536
//
// A section that the file lacks (no tensors, no filters) falls back to "anywhere".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t edit_record_size = 9;
constexpr std::size_t max_edit_records = 32;

enum edit_op : std::uint8_t {
    edit_set32 = 0,
    edit_set8 = 1,
    edit_cut = 2,
    edit_filters = 3,
    edit_tokens = 4,
    edit_drop_tensor = 5,
    edit_copy_tensor = 6,
    edit_tail = 7,
};

enum edit_section : std::uint32_t {
    at_head = 0,
    at_filter = 1,
    at_token_field = 2,
    at_vocabulary_byte = 3,
    at_tensor_header = 4,
    at_tensor_data = 5,
    at_anywhere = 6,
    at_end = 7,
};

struct base_tensor {
    std::string header;  // dimensions, name length, type, extents and name
    std::size_t data_offset = 0;
    std::size_t data_bytes = 0;
};

// The good model, split into the sections of its file.
struct base_model {
    std::string bytes;
    std::string hparams;  // magic and the 11 hyper-parameters
    std::int32_t n_mel = 0;
    std::int32_t n_fft = 0;
    std::size_t filters_offset = 0;  // the first float
    std::size_t vocabulary_offset = 0;  // the token count
    std::size_t vocabulary_end = 0;
    std::vector<std::string> tokens;
    std::vector<base_tensor> tensors;
};

// Splits a model file with tensors of type f32 or f16 only; false when it is not one.
bool parse_base_model(const std::string& bytes, base_model& model);

// The damaged file an edit script makes of the base model.
std::string apply_edit_script(const base_model& model, const std::uint8_t* script, std::size_t size);

// One record, for writing scripts.
std::string edit_record(edit_op op, std::uint32_t a, std::uint32_t b);

// A place operand: section and spot.
constexpr std::uint32_t place(edit_section section, std::uint32_t r) { return section | r << 3; }
