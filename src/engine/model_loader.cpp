#include "engine/model_loader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>

namespace {

// The loader's view of the file: the checked bytes for everything before and between
// the weights, the weights from the file at the offsets the check found. whisper.cpp
// reads front to back, so one cursor serves it.
struct checked_stream {
    const model_file& file;
    const model_layout& layout;
    std::uint64_t position = 0;
    bool fell_short = false;  // the file no longer held weights the check saw
};

// Serves [position, position + count) from the one piece that holds position, and
// returns how many bytes it took from it: a kept piece of bytes (the head, a tensor's
// header) or a tensor's weights from the file.
std::size_t read_piece(checked_stream& stream, char* out, std::size_t count) {
    const std::uint64_t p = stream.position;
    const auto& tensors = stream.layout.tensors;
    const auto next = std::upper_bound(tensors.begin(), tensors.end(), p,
                                       [](std::uint64_t at, const checked_tensor& t) { return at < t.header_offset; });
    const std::string& kept = next == tensors.begin() ? stream.layout.head : std::prev(next)->header;
    const std::uint64_t kept_offset = next == tensors.begin() ? 0 : std::prev(next)->header_offset;
    if (p < kept_offset + kept.size()) {
        const std::size_t at = static_cast<std::size_t>(p - kept_offset);
        const std::size_t n = std::min(count, kept.size() - at);
        std::memcpy(out, kept.data() + at, n);
        return n;
    }
    const checked_tensor& t = *std::prev(next);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, t.data_offset + t.data_bytes - p));
    const std::size_t got = read_model_file_at(stream.file, p, out, n);
    if (got < n) {
        std::memset(out + got, 0, n - got);
        stream.fell_short = true;
    }
    return n;
}

std::size_t read_checked(void* context, void* output, std::size_t count) {
    auto& stream = *static_cast<checked_stream*>(context);
    char* out = static_cast<char*>(output);
    std::size_t done = 0;
    while (done < count && stream.position < stream.layout.end) {
        const std::size_t n = read_piece(stream, out + done, count - done);
        done += n;
        stream.position += n;
    }
    // Past the end the loader reads one more tensor header, then asks for the end.
    std::memset(out + done, 0, count - done);
    return done;
}

bool at_end(void* context) {
    const auto& stream = *static_cast<checked_stream*>(context);
    return stream.position >= stream.layout.end;
}

void close_nothing(void*) {}  // the caller closes the file

}  // namespace

whisper_context* load_checked_model(const model_file& file, const model_layout& layout,
                                    const whisper_context_params& params) {
    checked_stream stream{file, layout};
    whisper_model_loader loader = {&stream, read_checked, at_end, close_nothing};
    whisper_context* ctx = nullptr;
    try {
        ctx = whisper_init_with_params(&loader, params);
    } catch (const std::exception&) {
        // Only an allocation can throw here, while whisper.cpp builds the decode state
        // after the model; the context it had made cannot be reached to be freed.
        return nullptr;
    }
    if (ctx != nullptr && stream.fell_short) {
        // Weights were cut off after the check: release the whole context, and fail.
        whisper_free(ctx);
        return nullptr;
    }
    return ctx;
}

whisper_context* load_model_file(const std::string& path, const whisper_context_params& params) {
    model_file file;
    if (!open_model_file(path, file)) return nullptr;
    const model_file_closer closer{file};
    model_layout layout;
    if (check_model_file(file, layout) != nullptr) return nullptr;
    return load_checked_model(file, layout, params);
}
