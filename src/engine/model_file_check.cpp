#include "engine/model_file_check.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>

#include "ggml.h"

namespace {

// The architecture fixes these: 30 s of audio is 3000 mel frames, halved by the second
// convolution; the decoder's context; a 400-point FFT gives 201 bins.
constexpr std::int32_t audio_context = 1500;
constexpr std::int32_t text_context = 448;
constexpr std::int32_t fft_bins = 201;
// The vocabulary sizes of every released model: English only, multilingual, and with
// the hundredth language. Every special and timestamp token whisper.cpp uses lies below.
constexpr std::int32_t vocabulary_sizes[] = {51864, 51865, 51866};
constexpr std::int32_t mel_band_counts[] = {80, 128};

// Bounds that every real model keeps with a wide margin (at most 1280 wide, 20 heads,
// 32 layers, about 0.5 MB of token text), so that the buffers whisper.cpp sizes from
// the hyper-parameters stay in proportion to the weights the file must hold.
constexpr std::int32_t max_state = 4096;
constexpr std::int32_t max_heads = 64;
constexpr std::int32_t max_layers = 128;
constexpr std::uint64_t max_vocabulary_bytes = 4u << 20;
constexpr std::int32_t max_tensor_name_length = 128;
constexpr std::uint64_t tensor_header_fields = 3 * 4;  // dimensions, name length, type

struct hyper_parameters {
    std::int32_t n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer;
    std::int32_t n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype;
};

// The weight types whisper.cpp's converter and quantizer write, by ftype (less ggml's
// quantization version). ggml's own mapping aborts on values it does not know. An all-f32
// file (ftype 0) loads but cannot run: its convolution kernels are f32, and ggml's CPU
// convolution takes f16 kernels only, so the first decode aborts.
bool weight_type_for(std::int32_t ftype, ggml_type& type) {
    static const std::map<std::int32_t, ggml_type> types = {
        {1, GGML_TYPE_F16},   {2, GGML_TYPE_Q4_0},  {3, GGML_TYPE_Q4_1},
        {7, GGML_TYPE_Q8_0},  {8, GGML_TYPE_Q5_0},  {9, GGML_TYPE_Q5_1},  {10, GGML_TYPE_Q2_K},
        {11, GGML_TYPE_Q3_K}, {12, GGML_TYPE_Q4_K}, {13, GGML_TYPE_Q5_K}, {14, GGML_TYPE_Q6_K},
    };
    if (ftype < 0 || ftype / GGML_QNT_VERSION_FACTOR > GGML_QNT_VERSION) return false;
    const auto it = types.find(ftype % GGML_QNT_VERSION_FACTOR);
    if (it == types.end()) return false;
    type = it->second;
    return true;
}

template <typename T, std::size_t N>
bool one_of(T value, const T (&allowed)[N]) {
    return std::find(std::begin(allowed), std::end(allowed), value) != std::end(allowed);
}

const char* check_hyper_parameters(const hyper_parameters& h) {
    if (!one_of(h.n_vocab, vocabulary_sizes)) return "n_vocab is not a Whisper vocabulary size";
    if (h.n_audio_ctx != audio_context || h.n_text_ctx != text_context) return "a context is not Whisper's";
    if (h.n_audio_state != h.n_text_state) return "the audio and text states differ";
    if (h.n_audio_state < 1 || h.n_audio_state > max_state) return "the state is out of bounds";
    for (const std::int32_t heads : {h.n_audio_head, h.n_text_head}) {
        if (heads < 1 || heads > max_heads || h.n_audio_state % heads != 0) {
            return "a head count is out of bounds or does not divide the state";
        }
    }
    for (const std::int32_t layers : {h.n_audio_layer, h.n_text_layer}) {
        if (layers < 1 || layers > max_layers) return "a layer count is out of bounds";
    }
    if (!one_of(h.n_mels, mel_band_counts)) return "n_mels is not Whisper's";
    ggml_type type;
    if (h.ftype == 0) return "an all-f32 file cannot run: ggml's CPU convolution takes f16 kernels only";
    if (!weight_type_for(h.ftype, type)) return "unknown ftype";
    return nullptr;
}

struct expected_tensor {
    ggml_type type;
    std::int64_t ne[4];
    bool seen = false;
};

using tensor_table = std::unordered_map<std::string, expected_tensor>;

// Every tensor whisper.cpp's loader creates for these hyper-parameters, with the type
// and extents it asks of the file (whisper_model_load).
tensor_table expected_tensors(const hyper_parameters& h) {
    ggml_type wtype = GGML_TYPE_F16;
    weight_type_for(h.ftype, wtype);
    const ggml_type vtype = GGML_TYPE_F16;  // convolutions (f32 only in the refused all-f32 files)
    const ggml_type f32 = GGML_TYPE_F32;
    const std::int64_t s = h.n_audio_state;

    tensor_table table;
    auto add = [&](const std::string& name, ggml_type type, std::int64_t ne0, std::int64_t ne1 = 1,
                   std::int64_t ne2 = 1) { table[name] = {type, {ne0, ne1, ne2, 1}}; };
    // Norm, attention and feed-forward weights of one block.
    auto add_attention = [&](const std::string& p, const std::string& norm, const std::string& attn) {
        add(p + norm + ".weight", f32, s);
        add(p + norm + ".bias", f32, s);
        add(p + attn + ".query.weight", wtype, s, s);
        add(p + attn + ".query.bias", f32, s);
        add(p + attn + ".key.weight", wtype, s, s);
        add(p + attn + ".value.weight", wtype, s, s);
        add(p + attn + ".value.bias", f32, s);
        add(p + attn + ".out.weight", wtype, s, s);
        add(p + attn + ".out.bias", f32, s);
    };
    auto add_feed_forward = [&](const std::string& p) {
        add(p + "mlp_ln.weight", f32, s);
        add(p + "mlp_ln.bias", f32, s);
        add(p + "mlp.0.weight", wtype, s, 4 * s);
        add(p + "mlp.0.bias", f32, 4 * s);
        add(p + "mlp.2.weight", wtype, 4 * s, s);
        add(p + "mlp.2.bias", f32, s);
    };

    add("encoder.positional_embedding", f32, s, h.n_audio_ctx);
    add("encoder.conv1.weight", vtype, 3, h.n_mels, s);
    add("encoder.conv1.bias", f32, 1, s);
    add("encoder.conv2.weight", vtype, 3, s, s);
    add("encoder.conv2.bias", f32, 1, s);
    add("encoder.ln_post.weight", f32, s);
    add("encoder.ln_post.bias", f32, s);
    for (int i = 0; i < h.n_audio_layer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        add_attention(p, "attn_ln", "attn");
        add_feed_forward(p);
    }
    add("decoder.positional_embedding", f32, s, h.n_text_ctx);
    add("decoder.token_embedding.weight", wtype, s, h.n_vocab);
    add("decoder.ln.weight", f32, s);
    add("decoder.ln.bias", f32, s);
    for (int i = 0; i < h.n_text_layer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        add_attention(p, "attn_ln", "attn");
        add_attention(p, "cross_attn_ln", "cross_attn");
        add_feed_forward(p);
    }
    return table;
}

// Reads the file front to back through a buffer, never past its end. What it reads is
// appended to record while record is set, so the loader can be served the same bytes.
struct file_walk {
    const model_file& file;
    std::uint64_t position = 0;
    std::string* record = nullptr;
    std::string buffer;
    std::uint64_t buffer_start = 0;

    std::uint64_t remaining() const { return file.size - position; }

    bool read(void* out, std::size_t count) {
        if (count > remaining()) return false;
        auto* bytes = static_cast<char*>(out);
        while (count > 0) {
            if (position < buffer_start || position >= buffer_start + buffer.size()) {
                buffer.resize(4096);  // small: after each skip over weights it is read anew
                buffer.resize(read_model_file_at(file, position, buffer.data(), buffer.size()));
                buffer_start = position;
                if (buffer.empty()) return false;  // the file shrank under us
            }
            const std::size_t offset = static_cast<std::size_t>(position - buffer_start);
            const std::size_t chunk = std::min(count, buffer.size() - offset);
            std::memcpy(bytes, buffer.data() + offset, chunk);
            if (record) record->append(bytes, chunk);
            bytes += chunk;
            position += chunk;
            count -= chunk;
        }
        return true;
    }
    bool read_i32(std::int32_t& value) {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        value = static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                          std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
        return true;
    }
    bool skip(std::uint64_t count) {
        if (count > remaining()) return false;
        position += count;
        return true;
    }
};

const char* check_mel_filters(file_walk& walk, const hyper_parameters& h) {
    std::int32_t bands = 0, bins = 0;
    if (!walk.read_i32(bands) || !walk.read_i32(bins)) return "the file ends in the mel filters";
    // The spectrogram is computed with n_mels rows from a 201-bin FFT, then indexed by
    // these dimensions: any other bank reads or writes past its buffers.
    if (bands != h.n_mels || bins != fft_bins) return "the mel filter bank does not match n_mels";
    std::string filters(static_cast<std::size_t>(bands) * bins * 4, '\0');
    if (!walk.read(filters.data(), filters.size())) return "the file ends in the mel filters";
    return nullptr;
}

const char* check_vocabulary(file_walk& walk, const hyper_parameters& h) {
    std::int32_t count = 0;
    if (!walk.read_i32(count)) return "the file ends before the vocabulary";
    // Token ids at or past n_vocab have no logit: the decode indexes past its buffers.
    if (count < 0 || count > h.n_vocab) return "the vocabulary is larger than n_vocab";
    std::uint64_t text_bytes = 0;
    bool has_blank = false;
    std::string token;
    for (std::int32_t i = 0; i < count; ++i) {
        std::int32_t length = 0;
        if (!walk.read_i32(length)) return "the file ends in the vocabulary";
        text_bytes += static_cast<std::uint32_t>(length);
        if (length < 0 || text_bytes > max_vocabulary_bytes) return "the vocabulary text is out of bounds";
        token.resize(static_cast<std::size_t>(length));
        if (!walk.read(token.data(), token.size())) return "the file ends in the vocabulary";
        has_blank = has_blank || token == " ";
    }
    // whisper.cpp looks the blank token up, with a lookup that throws, at every decode.
    if (!has_blank) return "the vocabulary has no blank token";
    return nullptr;
}

// One tensor record: its header must name a tensor the loader expects, not seen yet,
// with exactly the type and extents the loader asks for; its weights must be in the file.
const char* check_tensor(file_walk& walk, tensor_table& expected, checked_tensor& tensor) {
    tensor.header_offset = walk.position;
    walk.record = &tensor.header;
    std::int32_t dims = 0, name_length = 0, type = 0;
    if (!walk.read_i32(dims) || !walk.read_i32(name_length) || !walk.read_i32(type)) {
        return "the file ends in a tensor header";
    }
    // The loader keeps the extents in an array of four on its stack.
    if (dims < 1 || dims > 4) return "a tensor has a bad number of dimensions";
    if (name_length < 1 || name_length > max_tensor_name_length) return "a tensor name has a bad length";
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::int32_t d = 0; d < dims; ++d) {
        std::int32_t extent = 0;
        if (!walk.read_i32(extent)) return "the file ends in a tensor header";
        ne[d] = extent;
    }
    std::string name(static_cast<std::size_t>(name_length), '\0');
    if (!walk.read(name.data(), name.size())) return "the file ends in a tensor header";
    walk.record = nullptr;

    const auto it = expected.find(name);
    if (it == expected.end()) return "a tensor the loader does not know";
    expected_tensor& want = it->second;
    if (want.seen) return "a tensor appears twice";
    want.seen = true;
    if (type != want.type) return "a tensor has another type than the loader asks for";
    if (!std::equal(std::begin(ne), std::end(ne), std::begin(want.ne))) {
        return "a tensor has other extents than the loader asks for";
    }
    // ggml aborts when a row of a block-quantized type is not a whole number of blocks.
    if (want.ne[0] % ggml_blck_size(want.type) != 0) return "a tensor's rows are not whole blocks";
    tensor.data_offset = walk.position;
    tensor.data_bytes = ggml_row_size(want.type, want.ne[0]) * static_cast<std::uint64_t>(want.ne[1]) *
                        static_cast<std::uint64_t>(want.ne[2]) * static_cast<std::uint64_t>(want.ne[3]);
    if (!walk.skip(tensor.data_bytes)) return "the file ends in a tensor's weights";
    return nullptr;
}

}  // namespace

const char* check_model_file(const model_file& file, model_layout& layout) {
    layout = {};
    file_walk walk{file, 0, &layout.head, {}, 0};

    std::int32_t magic = 0;
    if (!walk.read_i32(magic) || static_cast<std::uint32_t>(magic) != GGML_FILE_MAGIC) {
        return "not a ggml model file";
    }

    hyper_parameters h;
    for (std::int32_t* field : {&h.n_vocab, &h.n_audio_ctx, &h.n_audio_state, &h.n_audio_head,
                                &h.n_audio_layer, &h.n_text_ctx, &h.n_text_state, &h.n_text_head,
                                &h.n_text_layer, &h.n_mels, &h.ftype}) {
        if (!walk.read_i32(*field)) return "the file ends in its hyper-parameters";
    }
    if (const char* refusal = check_hyper_parameters(h)) return refusal;
    if (const char* refusal = check_mel_filters(walk, h)) return refusal;
    if (const char* refusal = check_vocabulary(walk, h)) return refusal;
    walk.record = nullptr;

    tensor_table expected = expected_tensors(h);
    // The loader stops where fewer bytes than a tensor header's fields remain.
    while (walk.remaining() >= tensor_header_fields) {
        checked_tensor tensor;
        if (const char* refusal = check_tensor(walk, expected, tensor)) return refusal;
        layout.tensors.push_back(std::move(tensor));
    }
    // A file without tensors loads as an "empty model" that fails every decode.
    if (layout.tensors.size() != expected.size()) return "tensors are missing";
    layout.end = walk.position;
    return nullptr;
}

const char* model_file_refusal(const std::string& path) {
    model_file file;
    if (!open_model_file(path, file)) return "not a regular file that can be opened";
    const model_file_closer closer{file};
    model_layout layout;
    return check_model_file(file, layout);
}
