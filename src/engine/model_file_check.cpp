#include "engine/model_file_check.h"

#include <cstdint>
#include <fstream>

#include "ggml.h"

namespace {

// Reads little-endian 32-bit fields and skips bytes, never past the end of the file.
struct model_file_walk {
    std::ifstream file;
    std::uint64_t remaining = 0;

    bool read_u32(std::uint32_t& value) {
        unsigned char b[4];
        if (remaining < 4 || !file.read(reinterpret_cast<char*>(b), 4)) return false;
        remaining -= 4;
        value = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                std::uint32_t{b[3]} << 24;
        return true;
    }
    bool read_i32(std::int32_t& value) {
        std::uint32_t bits = 0;
        if (!read_u32(bits)) return false;
        value = static_cast<std::int32_t>(bits);
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > remaining) return false;
        remaining -= count;
        return static_cast<bool>(file.seekg(static_cast<std::streamoff>(count), std::ios::cur));
    }
};

}  // namespace

// True when the file holds whole sections as whisper.cpp's loader reads them: header,
// mel filters, vocabulary, then tensors each whole up to the end of the file. The loader
// is safe with well-formed files only: one cut short in its weights fails after the
// weights' memory is allocated, and that memory is never released (a model's worth for
// each such load); a tensor header of more than four dimensions is written past the
// loader's array on the stack, and an unknown tensor type is looked up past ggml's table.
bool model_file_is_whole(const std::string& path) {
    model_file_walk walk;
    walk.file.open(path, std::ios::binary | std::ios::ate);
    if (!walk.file) return false;
    const std::streamoff size = walk.file.tellg();
    if (size < 0 || !walk.file.seekg(0)) return false;
    walk.remaining = static_cast<std::uint64_t>(size);

    std::uint32_t magic = 0;
    if (!walk.read_u32(magic) || magic != GGML_FILE_MAGIC) return false;
    if (!walk.skip(11 * 4)) return false;  // the hyper-parameters

    std::int32_t mel_count = 0, fft_bins = 0;
    if (!walk.read_i32(mel_count) || !walk.read_i32(fft_bins) || mel_count < 0 || fft_bins < 0) return false;
    if (!walk.skip(std::uint64_t(mel_count) * std::uint64_t(fft_bins) * 4)) return false;

    std::int32_t token_count = 0;
    if (!walk.read_i32(token_count) || token_count < 0) return false;
    for (std::int32_t i = 0; i < token_count; ++i) {
        std::uint32_t length = 0;
        if (!walk.read_u32(length) || !walk.skip(length)) return false;
    }

    // A file that ends here is an empty model, which the loader takes; like the loader,
    // a tail too short for a tensor header is taken for the end of the file.
    while (walk.remaining >= 12) {
        std::int32_t dims = 0, name_length = 0, type = 0;
        if (!walk.read_i32(dims) || !walk.read_i32(name_length) || !walk.read_i32(type)) return false;
        if (dims < 1 || dims > 4 || name_length < 1 || type < 0 || type >= GGML_TYPE_COUNT) return false;
        const auto tensor_type = static_cast<ggml_type>(type);
        if (ggml_blck_size(tensor_type) <= 0 || ggml_type_size(tensor_type) == 0) return false;
        std::int64_t elements = 1;
        for (std::int32_t d = 0; d < dims; ++d) {
            std::int32_t extent = 0;
            if (!walk.read_i32(extent) || extent < 1) return false;
            elements *= extent;
            if (elements > INT32_MAX) return false;  // the loader counts elements in 32 bits
        }
        const std::uint64_t data_bytes = std::uint64_t(elements) * ggml_type_size(tensor_type) /
                                         std::uint64_t(ggml_blck_size(tensor_type));
        if (!walk.skip(std::uint64_t(name_length)) || !walk.skip(data_bytes)) return false;
    }
    return true;
}
