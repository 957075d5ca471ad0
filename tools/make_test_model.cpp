// Writes a model file in whisper.cpp's ggml format, for tests and benchmarks.
//
//   make-test-model (--size minimal|tiny | --layout NAME) [--ftype TYPE] [--sparse]
//                   [--forced TEXT] [--seed N] -o FILE
//
// --size gives small shapes with the English-only vocabulary ("tiny" is the tiny.en
// layout). --layout gives the hyper-parameters, vocabulary size, mel filter count and
// tensor shapes of one of whisper.cpp's real model files, and --ftype stores the weights
// as its converter (f32, f16) or its quantizer (q4_0 ... q6_k) does (whisper.cpp 1.9.1
// loads all-f32 files, but its CPU convolution takes f16 kernels only). With --sparse every
// tensor's weights are left as a hole in the file (zeros, and no disk for them): the
// file has its full size and every header, for checks and loads of the large layouts.
//
// The weights are pseudo-random and fixed by the seed. Such a model decodes any audio
// to made-up words, and every decode runs to the token limit, as no special or timestamp
// token ever wins. With --forced, greedy decoding yields <|0.00|>, TEXT, <|0.80|> and end
// of text, whatever the audio: the decoder blocks' outputs are zeroed, so the final state
// is the positional embedding alone, a large one-hot vector; the token wanted at position
// k has a gain at dimension k of its embedding row and every other row is zero. TEXT may
// have up to width - 3 tokens; more than about 30 tokens that mostly repeat fail
// whisper.cpp's entropy check and go through the temperature fallbacks. A forced text
// needs the English-only vocabulary, whose prompt is start of transcript alone.
//
// The layout is whisper.cpp's legacy one: magic, eleven hyper-parameters, mel filters,
// the text tokens (whisper.cpp adds the special and timestamp tokens itself), then
// every tensor by name. In the default f16 file matrices and convolution kernels are
// f16; biases, norms and positional embeddings are f32. Everything is written
// little-endian, as read on x86.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ggml.h"

namespace {

const std::uint32_t file_magic = 0x67676d6c;  // "ggml"
const std::int32_t english_vocabulary_size = 51864;  // text, special and timestamp tokens
const std::int32_t token_timestamp_begin = 50363;  // <|0.00|> of the English vocabulary; one step is 20 ms
const std::int32_t audio_context = 1500;
const std::int32_t text_context = 448;
const std::int32_t fft_bins = 201;  // 400-point FFT at 16 kHz

// whisper.cpp suppresses these single characters (alone or after a space) in every
// decode, so a forced text cannot use them.
const char suppressed_characters[] = "\"#()*+/:;<=>@[\\]^_`{|}~";

struct model_shape {
    const char* name;
    std::int32_t width;
    std::int32_t heads;
    std::int32_t audio_layers;
    std::int32_t text_layers;  // never 2: whisper.cpp then takes the model for a distilled one
    std::int32_t vocabulary_size;  // 51864 English only; 51865 and up multilingual
    std::int32_t mel_count;
};

const model_shape model_sizes[] = {
    {"minimal", 64, 1, 1, 1, english_vocabulary_size, 80},
    {"tiny", 384, 6, 4, 4, english_vocabulary_size, 80},
};

// The real files. large-v1 and large-v2 differ only in their weights; large-v3 has 128
// mel bands and one more language token, and its turbo variant keeps 4 of its 32 text
// layers.
const model_shape model_layouts[] = {
    {"tiny", 384, 6, 4, 4, 51865, 80},
    {"tiny.en", 384, 6, 4, 4, 51864, 80},
    {"base", 512, 8, 6, 6, 51865, 80},
    {"base.en", 512, 8, 6, 6, 51864, 80},
    {"small", 768, 12, 12, 12, 51865, 80},
    {"small.en", 768, 12, 12, 12, 51864, 80},
    {"medium", 1024, 16, 24, 24, 51865, 80},
    {"medium.en", 1024, 16, 24, 24, 51864, 80},
    {"large-v1", 1280, 20, 32, 32, 51865, 80},
    {"large-v2", 1280, 20, 32, 32, 51865, 80},
    {"large-v3", 1280, 20, 32, 32, 51866, 128},
    {"large-v3-turbo", 1280, 20, 32, 4, 51866, 128},
};

bool is_multilingual(const model_shape& shape) { return shape.vocabulary_size > english_vocabulary_size; }

// The text tokens a file holds: 50256, and one more in the multilingual vocabulary.
// End of text comes right after them.
std::int32_t text_token_count(const model_shape& shape) { return is_multilingual(shape) ? 50257 : 50256; }

constexpr std::int32_t quantized_ftype(ggml_ftype ftype) {
    return GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + ftype;
}

// How the file stores its matrices, and the ftype its header says: the converter's f32
// and f16, or the quantizer's types with the quantization version added.
struct weight_format {
    const char* name;
    ggml_type matrix_type;
    std::int32_t ftype;
};

const weight_format weight_formats[] = {
    {"f32", GGML_TYPE_F32, GGML_FTYPE_ALL_F32},
    {"f16", GGML_TYPE_F16, GGML_FTYPE_MOSTLY_F16},
    {"q4_0", GGML_TYPE_Q4_0, quantized_ftype(GGML_FTYPE_MOSTLY_Q4_0)},
    {"q4_1", GGML_TYPE_Q4_1, quantized_ftype(GGML_FTYPE_MOSTLY_Q4_1)},
    {"q5_0", GGML_TYPE_Q5_0, quantized_ftype(GGML_FTYPE_MOSTLY_Q5_0)},
    {"q5_1", GGML_TYPE_Q5_1, quantized_ftype(GGML_FTYPE_MOSTLY_Q5_1)},
    {"q8_0", GGML_TYPE_Q8_0, quantized_ftype(GGML_FTYPE_MOSTLY_Q8_0)},
    {"q2_k", GGML_TYPE_Q2_K, quantized_ftype(GGML_FTYPE_MOSTLY_Q2_K)},
    {"q3_k", GGML_TYPE_Q3_K, quantized_ftype(GGML_FTYPE_MOSTLY_Q3_K)},
    {"q4_k", GGML_TYPE_Q4_K, quantized_ftype(GGML_FTYPE_MOSTLY_Q4_K)},
    {"q5_k", GGML_TYPE_Q5_K, quantized_ftype(GGML_FTYPE_MOSTLY_Q5_K)},
    {"q6_k", GGML_TYPE_Q6_K, quantized_ftype(GGML_FTYPE_MOSTLY_Q6_K)},
};

struct options {
    const model_shape* shape = nullptr;
    const char* shape_kind = nullptr;  // "size" or "layout", as given
    const weight_format* format = &weight_formats[1];
    bool sparse = false;
    bool forced = false;
    std::string forced_text;
    std::uint64_t seed = 1;
    std::string output_path;
};

// Decoder positions and the token each must yield, when the text is forced.
struct forced_plan {
    std::vector<std::int32_t> step_tokens;
};

// splitmix64 with Box-Muller: the same numbers from every compiler and library.
struct random_stream {
    std::uint64_t state = 0;
    bool has_spare = false;
    double spare = 0.0;
};

std::uint64_t next_u64(random_stream& rng) {
    std::uint64_t z = (rng.state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

double next_uniform(random_stream& rng) {  // in (0, 1)
    return (static_cast<double>(next_u64(rng) >> 11) + 0.5) / 9007199254740992.0;
}

double next_normal(random_stream& rng) {
    if (rng.has_spare) {
        rng.has_spare = false;
        return rng.spare;
    }
    const double radius = std::sqrt(-2.0 * std::log(next_uniform(rng)));
    const double angle = 6.283185307179586 * next_uniform(rng);
    rng.spare = radius * std::sin(angle);
    rng.has_spare = true;
    return radius * std::cos(angle);
}

std::uint64_t name_hash(const std::string& text) {  // FNV-1a
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

// Each tensor draws from its own stream, so its values do not depend on the others.
random_stream stream_for(std::uint64_t seed, const std::string& tensor_name) {
    random_stream rng;
    rng.state = seed;
    rng.state = next_u64(rng) ^ name_hash(tensor_name);
    return rng;
}

std::uint16_t to_half(float value) {  // round to nearest even
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t sign = (bits >> 16) & 0x8000u;
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    if (magnitude >= 0x7f800000u) {  // inf or nan
        return static_cast<std::uint16_t>(sign | 0x7c00u | (magnitude > 0x7f800000u ? 0x200u : 0u));
    }
    if (magnitude >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // overflows
    if (magnitude < 0x38800000u) {  // subnormal half, or zero
        if (magnitude < 0x33000000u) return static_cast<std::uint16_t>(sign);
        const std::uint32_t exponent = magnitude >> 23;
        const std::uint32_t mantissa = (magnitude & 0x7fffffu) | 0x800000u;
        const std::uint32_t shift = 126 - exponent;
        std::uint32_t half = mantissa >> shift;
        const std::uint32_t rest = mantissa & ((1u << shift) - 1);
        const std::uint32_t halfway = 1u << (shift - 1);
        if (rest > halfway || (rest == halfway && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = ((magnitude >> 13) - (112u << 10));
    const std::uint32_t rest = magnitude & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u))) ++half;
    return static_cast<std::uint16_t>(sign | half);
}

void write_bytes(std::FILE* out, const void* data, size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, out) != size) {
        std::perror("make-test-model: write");
        std::exit(1);
    }
}

void write_i32(std::FILE* out, std::int32_t value) { write_bytes(out, &value, sizeof value); }

// Moves count bytes on (or back, when negative) without writing: passed over, they are
// a hole, which reads as zeros.
void skip_bytes(std::FILE* out, std::int64_t count) {
#ifdef _WIN32
    const int failed = _fseeki64(out, static_cast<long long>(count), SEEK_CUR);
#else
    const int failed = fseeko(out, static_cast<off_t>(count), SEEK_CUR);
#endif
    if (failed != 0) {
        std::perror("make-test-model: seek");
        std::exit(1);
    }
}

size_t element_count(const std::vector<std::int32_t>& shape) {
    size_t count = 1;
    for (const std::int32_t size : shape) count *= static_cast<size_t>(size);
    return count;
}

// As whisper.cpp's converter and quantizer store each tensor: 1-D tensors, the conv
// biases (1 x n) and the positional embeddings in f32; the conv kernels (3-D) in f16,
// or f32 in an all-f32 file; every other matrix in the file's matrix type.
ggml_type storage_type(const options& opts, const std::string& name, const std::vector<std::int32_t>& shape) {
    const ggml_type matrices = opts.format->matrix_type;
    if (matrices == GGML_TYPE_F32) return GGML_TYPE_F32;
    if (shape.size() == 1 || name == "encoder.conv1.bias" || name == "encoder.conv2.bias" ||
        name == "encoder.positional_embedding" || name == "decoder.positional_embedding") {
        return GGML_TYPE_F32;
    }
    return shape.size() == 3 ? GGML_TYPE_F16 : matrices;
}

// One tensor record: dimensions, name length, type, sizes, name, then the values, or a
// hole of their size in a sparse file (values are then not read, and may be null).
void write_tensor(std::FILE* out, const options& opts, const std::string& name,
                  const std::vector<std::int32_t>& shape, const std::vector<float>* values) {
    const ggml_type type = storage_type(opts, name, shape);
    write_i32(out, static_cast<std::int32_t>(shape.size()));
    write_i32(out, static_cast<std::int32_t>(name.size()));
    write_i32(out, static_cast<std::int32_t>(type));
    for (const std::int32_t size : shape) write_i32(out, size);
    write_bytes(out, name.data(), name.size());
    const std::int64_t row_length = shape[0];
    const std::int64_t rows = static_cast<std::int64_t>(element_count(shape)) / row_length;
    const size_t bytes = ggml_row_size(type, row_length) * static_cast<size_t>(rows);
    if (opts.sparse) {
        skip_bytes(out, static_cast<std::int64_t>(bytes));
    } else if (type == GGML_TYPE_F32) {
        write_bytes(out, values->data(), values->size() * sizeof(float));
    } else if (type == GGML_TYPE_F16) {
        std::vector<std::uint16_t> packed(values->size());
        for (size_t i = 0; i < values->size(); ++i) packed[i] = to_half((*values)[i]);
        write_bytes(out, packed.data(), packed.size() * sizeof(std::uint16_t));
    } else {
        std::vector<unsigned char> packed(bytes);
        ggml_quantize_chunk(type, values->data(), packed.data(), 0, rows, row_length, nullptr);
        write_bytes(out, packed.data(), packed.size());
    }
}

void write_normal(std::FILE* out, const options& opts, const std::string& name,
                  const std::vector<std::int32_t>& shape, double deviation) {
    if (opts.sparse) return write_tensor(out, opts, name, shape, nullptr);
    random_stream rng = stream_for(opts.seed, name);
    std::vector<float> values(element_count(shape));
    for (float& value : values) value = static_cast<float>(deviation * next_normal(rng));
    write_tensor(out, opts, name, shape, &values);
}

void write_constant(std::FILE* out, const options& opts, const std::string& name,
                    const std::vector<std::int32_t>& shape, float value) {
    if (opts.sparse) return write_tensor(out, opts, name, shape, nullptr);
    const std::vector<float> values(element_count(shape), value);
    write_tensor(out, opts, name, shape, &values);
}

// Slaney-style triangular filters over 0-8 kHz, as the real models carry.
std::vector<float> mel_filters(std::int32_t mel_count) {
    const double sample_rate = 16000.0;
    const double linear_step = 200.0 / 3.0;
    const double log_start_hz = 1000.0;
    const double log_start_mel = log_start_hz / linear_step;
    const double log_step = std::log(6.4) / 27.0;
    auto hz_to_mel = [&](double hz) {
        return hz < log_start_hz ? hz / linear_step
                                 : log_start_mel + std::log(hz / log_start_hz) / log_step;
    };
    auto mel_to_hz = [&](double mel) {
        return mel < log_start_mel ? mel * linear_step
                                   : log_start_hz * std::exp(log_step * (mel - log_start_mel));
    };
    std::vector<double> edges(mel_count + 2);
    const double top = hz_to_mel(sample_rate / 2.0);
    for (int i = 0; i < mel_count + 2; ++i) edges[i] = mel_to_hz(top * i / (mel_count + 1));

    std::vector<float> filters(static_cast<size_t>(mel_count) * fft_bins);
    for (int m = 0; m < mel_count; ++m) {
        const double area_norm = 2.0 / (edges[m + 2] - edges[m]);
        for (int k = 0; k < fft_bins; ++k) {
            const double hz = k * sample_rate / 400.0;
            const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
            const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
            const double weight = std::fmax(0.0, std::fmin(rising, falling));
            filters[static_cast<size_t>(m) * fft_bins + k] = static_cast<float>(weight * area_norm);
        }
    }
    return filters;
}

// Made-up words from syllables, some starting a word (leading space) and some joining
// the previous one, plus the printable ASCII characters, a blank and a few accented
// words. Every token is whole UTF-8. The list does not depend on the seed.
std::vector<std::string> build_vocabulary(std::int32_t token_count) {
    std::vector<std::string> tokens;
    tokens.reserve(token_count);
    std::unordered_map<std::string, std::int32_t> seen;
    auto add = [&](const std::string& token) {
        if (seen.count(token) != 0 || static_cast<std::int32_t>(tokens.size()) >= token_count) return;
        seen.emplace(token, static_cast<std::int32_t>(tokens.size()));
        tokens.push_back(token);
    };
    for (char c = '!'; c <= '~'; ++c) add(std::string(1, c));
    add(" ");  // whisper.cpp's blank suppression looks this token up
    for (const char* token : {" the", " a", " and", " of", " to", " is", " it", "'s", "n't", "ing",
                              "ed", "s", ",\"", " caf\xc3\xa9", " na\xc3\xafve", " \xc3\xbc" "ber",
                              " se\xc3\xb1or", "\xc3\xa9", " \xc3\x85ngstr\xc3\xb6m"}) {
        add(token);
    }

    const char consonants[] = "bcdfghjklmnprstvwz";
    const char vowels[] = "aeiou";
    random_stream rng;
    rng.state = 0x5eed0fc0ffeeull;
    for (std::uint64_t n = 0; static_cast<std::int32_t>(tokens.size()) < token_count; ++n) {
        std::string word;
        const int syllables = 1 + static_cast<int>(next_u64(rng) % 3);
        for (int s = 0; s < syllables; ++s) {
            word += consonants[next_u64(rng) % 18];
            word += vowels[next_u64(rng) % 5];
            if (next_u64(rng) % 3 == 0) word += consonants[next_u64(rng) % 18];
        }
        switch (n % 5) {
            case 3: add(word); break;  // joins the previous word
            case 4:
                word[0] = static_cast<char>(word[0] - 'a' + 'A');
                add(" " + word);
                break;
            default: add(" " + word); break;
        }
    }
    return tokens;
}

bool is_word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
           c == '\'';
}

// Splits the text the way the vocabulary is made: a space with the word after it, a
// run of word characters, or a single other character.
std::vector<std::string> split_forced_text(const std::string& text) {
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = i + 1;
        const auto at = [&](size_t j) { return static_cast<unsigned char>(text[j]); };
        if (text[i] == ' ' && end < text.size() && is_word_byte(at(end))) {
            while (end < text.size() && is_word_byte(at(end))) ++end;
        } else if (is_word_byte(at(i))) {
            while (end < text.size() && is_word_byte(at(end))) ++end;
        }
        pieces.push_back(text.substr(i, end - i));
        i = end;
    }
    return pieces;
}

// Gives every piece of the text a token id, taking over made-up words for pieces the
// vocabulary lacks, and lays out the decode: <|0.00|>, the text, <|0.80|>, end of text.
bool plan_forced_text(const std::string& text, std::int32_t width, std::vector<std::string>& vocabulary,
                      forced_plan& plan) {
    const std::int32_t token_count = static_cast<std::int32_t>(vocabulary.size());
    const std::int32_t token_eot = token_count;  // English only: checked before
    const std::vector<std::string> pieces = split_forced_text(text);
    if (pieces.empty()) {
        std::fprintf(stderr, "make-test-model: the forced text is empty\n");
        return false;
    }
    if (static_cast<std::int32_t>(pieces.size()) + 3 > width) {
        std::fprintf(stderr, "make-test-model: the forced text has %zu tokens; this size holds at most %d\n",
                     pieces.size(), width - 3);
        return false;
    }
    std::unordered_map<std::string, std::int32_t> ids;
    for (std::int32_t id = 0; id < token_count; ++id) ids.emplace(vocabulary[id], id);

    std::int32_t next_free = 30000;  // made-up words from here on may be taken over
    std::unordered_set<std::int32_t> taken;
    plan.step_tokens.assign(1, token_timestamp_begin);
    for (const std::string& piece : pieces) {
        if (piece.size() == 1 && std::strchr(suppressed_characters, piece[0]) != nullptr) {
            std::fprintf(stderr, "make-test-model: whisper.cpp never emits '%s'\n", piece.c_str());
            return false;
        }
        auto found = ids.find(piece);
        if (found == ids.end()) {
            while (taken.count(next_free) != 0) ++next_free;
            ids.erase(vocabulary[next_free]);
            vocabulary[next_free] = piece;
            found = ids.emplace(piece, next_free).first;
        }
        taken.insert(found->second);
        plan.step_tokens.push_back(found->second);
    }
    plan.step_tokens.push_back(token_timestamp_begin + 40);
    plan.step_tokens.push_back(token_eot);
    return true;
}

std::string block_prefix(const char* part, int layer) {
    return std::string(part) + ".blocks." + std::to_string(layer) + ".";
}

// A norm, then an attention with no key bias, as whisper.cpp reads it.
void write_attention(std::FILE* out, const options& opts, const std::string& prefix,
                     const std::string& norm, bool zero_output) {
    const std::int32_t n = opts.shape->width;
    const double deviation = 1.0 / std::sqrt(static_cast<double>(n));
    write_constant(out, opts, prefix + norm + ".weight", {n}, 1.0f);
    write_constant(out, opts, prefix + norm + ".bias", {n}, 0.0f);
    const std::string attention = prefix + (norm == "attn_ln" ? "attn" : "cross_attn");
    write_normal(out, opts, attention + ".query.weight", {n, n}, deviation);
    write_normal(out, opts, attention + ".query.bias", {n}, 0.02);
    write_normal(out, opts, attention + ".key.weight", {n, n}, deviation);
    write_normal(out, opts, attention + ".value.weight", {n, n}, deviation);
    write_normal(out, opts, attention + ".value.bias", {n}, 0.02);
    if (zero_output) {
        write_constant(out, opts, attention + ".out.weight", {n, n}, 0.0f);
        write_constant(out, opts, attention + ".out.bias", {n}, 0.0f);
    } else {
        write_normal(out, opts, attention + ".out.weight", {n, n}, deviation);
        write_normal(out, opts, attention + ".out.bias", {n}, 0.02);
    }
}

void write_feed_forward(std::FILE* out, const options& opts, const std::string& prefix, bool zero_output) {
    const std::int32_t n = opts.shape->width;
    write_constant(out, opts, prefix + "mlp_ln.weight", {n}, 1.0f);
    write_constant(out, opts, prefix + "mlp_ln.bias", {n}, 0.0f);
    write_normal(out, opts, prefix + "mlp.0.weight", {n, 4 * n}, 1.0 / std::sqrt(double(n)));
    write_normal(out, opts, prefix + "mlp.0.bias", {4 * n}, 0.02);
    if (zero_output) {
        write_constant(out, opts, prefix + "mlp.2.weight", {4 * n, n}, 0.0f);
        write_constant(out, opts, prefix + "mlp.2.bias", {n}, 0.0f);
    } else {
        write_normal(out, opts, prefix + "mlp.2.weight", {4 * n, n}, 1.0 / std::sqrt(4.0 * n));
        write_normal(out, opts, prefix + "mlp.2.bias", {n}, 0.02);
    }
}

void write_encoder(std::FILE* out, const options& opts) {
    const std::int32_t n = opts.shape->width;
    const std::int32_t mel_count = opts.shape->mel_count;
    // Sinusoids, as in the real encoder (none in a sparse file).
    std::vector<float> positions(opts.sparse ? 0 : static_cast<size_t>(n) * audio_context);
    const int half = n / 2;
    const double increment = std::log(10000.0) / (half - 1);
    for (int t = 0; !opts.sparse && t < audio_context; ++t) {
        for (int i = 0; i < half; ++i) {
            const double angle = t * std::exp(-increment * i);
            positions[static_cast<size_t>(t) * n + i] = static_cast<float>(std::sin(angle));
            positions[static_cast<size_t>(t) * n + half + i] = static_cast<float>(std::cos(angle));
        }
    }
    write_tensor(out, opts, "encoder.positional_embedding", {n, audio_context}, &positions);
    write_normal(out, opts, "encoder.conv1.weight", {3, mel_count, n}, 1.0 / std::sqrt(3.0 * mel_count));
    write_normal(out, opts, "encoder.conv1.bias", {1, n}, 0.02);
    write_normal(out, opts, "encoder.conv2.weight", {3, n, n}, 1.0 / std::sqrt(3.0 * n));
    write_normal(out, opts, "encoder.conv2.bias", {1, n}, 0.02);
    for (int layer = 0; layer < opts.shape->audio_layers; ++layer) {
        const std::string prefix = block_prefix("encoder", layer);
        write_attention(out, opts, prefix, "attn_ln", false);
        write_feed_forward(out, opts, prefix, false);
    }
    write_constant(out, opts, "encoder.ln_post.weight", {n}, 1.0f);
    write_constant(out, opts, "encoder.ln_post.bias", {n}, 0.0f);
}

void write_decoder(std::FILE* out, const options& opts, const forced_plan& plan) {
    const std::int32_t n = opts.shape->width;
    const std::int32_t vocabulary_size = opts.shape->vocabulary_size;
    const std::int32_t token_eot = text_token_count(*opts.shape);
    // Left empty in a sparse file, which has holes for them (and is never forced).
    std::vector<float> embedding(opts.sparse ? 0 : static_cast<size_t>(n) * vocabulary_size);
    std::vector<float> positions(opts.sparse ? 0 : static_cast<size_t>(n) * text_context);
    if (opts.forced) {
        // After the final norm the state has sqrt(n - 1) at the hot dimension, so the
        // wanted token's logit is about 40 and every other one is near 0.
        const float gain = static_cast<float>(40.0 / std::sqrt(n - 1.0));
        const int steps = static_cast<int>(plan.step_tokens.size());
        for (int k = 0; k < steps; ++k) {
            embedding[static_cast<size_t>(plan.step_tokens[k]) * n + k] += gain;
        }
        // Far larger than any token row, so the previous token barely moves the state;
        // positions past the end keep asking for end of text.
        for (int p = 0; p < text_context; ++p) {
            positions[static_cast<size_t>(p) * n + std::min(p, steps - 1)] = 1000.0f * gain;
        }
    } else if (!opts.sparse) {
        // Sharp logits keep greedy decoding confident, so it needs no temperature fallback.
        random_stream rng = stream_for(opts.seed, "decoder.token_embedding.weight");
        const double deviation = 8.0 / std::sqrt(static_cast<double>(n));
        // Positions that outweigh the input token keep the decoder from repeating it.
        const double position_deviation = 4.0;
        for (float& value : embedding) value = static_cast<float>(deviation * next_normal(rng));
        // Zero rows score far below the best text token, so the special and timestamp
        // tokens never win and every decode runs to its token limit: the same amount of
        // work whatever the seed or the audio.
        std::fill(embedding.begin() + static_cast<size_t>(token_eot) * n, embedding.end(), 0.0f);
        rng = stream_for(opts.seed, "decoder.positional_embedding");
        for (float& value : positions) value = static_cast<float>(position_deviation * next_normal(rng));
    }
    write_tensor(out, opts, "decoder.positional_embedding", {n, text_context}, &positions);
    write_tensor(out, opts, "decoder.token_embedding.weight", {n, vocabulary_size}, &embedding);
    for (int layer = 0; layer < opts.shape->text_layers; ++layer) {
        const std::string prefix = block_prefix("decoder", layer);
        write_attention(out, opts, prefix, "attn_ln", opts.forced);
        write_attention(out, opts, prefix, "cross_attn_ln", opts.forced);
        write_feed_forward(out, opts, prefix, opts.forced);
    }
    write_constant(out, opts, "decoder.ln.weight", {n}, 1.0f);
    write_constant(out, opts, "decoder.ln.bias", {n}, 0.0f);
}

// Refuses, before anything is written, what whisper.cpp could not load or the forced
// decode could not keep to.
bool can_write(const options& opts) {
    const ggml_type matrices = opts.format->matrix_type;
    const std::int32_t block = static_cast<std::int32_t>(ggml_blck_size(matrices));
    if (opts.shape->width % block != 0) {
        // whisper.cpp's loader aborts building a matrix whose rows are not whole blocks.
        std::fprintf(stderr, "make-test-model: %s stores rows in blocks of %d values; the %s %s is %d wide\n",
                     opts.format->name, block, opts.shape->name, opts.shape_kind, opts.shape->width);
        return false;
    }
    if (opts.forced && opts.sparse) {
        std::fprintf(stderr, "make-test-model: a sparse model has no weights to force a text with\n");
        return false;
    }
    if (opts.forced && is_multilingual(*opts.shape)) {
        // Its prompt holds language and task tokens, so the forced steps would start late.
        std::fprintf(stderr, "make-test-model: --forced needs an English-only vocabulary\n");
        return false;
    }
    return true;
}

bool write_model(const options& opts) {
    if (!can_write(opts)) return false;
    const model_shape& shape = *opts.shape;
    std::vector<std::string> vocabulary = build_vocabulary(text_token_count(shape));
    forced_plan plan;
    if (opts.forced && !plan_forced_text(opts.forced_text, opts.shape->width, vocabulary, plan)) return false;

    std::FILE* out = std::fopen(opts.output_path.c_str(), "wb");
    if (out == nullptr) {
        std::perror(("make-test-model: " + opts.output_path).c_str());
        return false;
    }
    write_bytes(out, &file_magic, sizeof file_magic);
    for (const std::int32_t value : {shape.vocabulary_size, audio_context, shape.width, shape.heads,
                                     shape.audio_layers, text_context, shape.width, shape.heads,
                                     shape.text_layers, shape.mel_count, opts.format->ftype}) {
        write_i32(out, value);
    }

    write_i32(out, shape.mel_count);
    write_i32(out, fft_bins);
    const std::vector<float> filters = mel_filters(shape.mel_count);
    write_bytes(out, filters.data(), filters.size() * sizeof(float));

    write_i32(out, static_cast<std::int32_t>(vocabulary.size()));
    for (const std::string& token : vocabulary) {
        write_i32(out, static_cast<std::int32_t>(token.size()));
        write_bytes(out, token.data(), token.size());
    }

    write_encoder(out, opts);
    write_decoder(out, opts, plan);
    if (opts.sparse) {
        // A file does not grow by a seek alone: the last byte of the last hole is written.
        skip_bytes(out, -1);
        write_bytes(out, "", 1);
    }
    if (std::fclose(out) != 0) {
        std::perror(("make-test-model: " + opts.output_path).c_str());
        return false;
    }
    return true;
}

int usage(const char* problem) {
    std::fprintf(stderr, "make-test-model: %s\n", problem);
    std::fprintf(stderr, "usage: make-test-model (--size minimal|tiny | --layout NAME) [--ftype TYPE] [--sparse]\n"
                         "                       [--forced TEXT] [--seed N] -o FILE\n  layouts:");
    for (const model_shape& shape : model_layouts) std::fprintf(stderr, " %s", shape.name);
    std::fprintf(stderr, "\n  types (default f16):");
    for (const weight_format& format : weight_formats) std::fprintf(stderr, " %s", format.name);
    std::fprintf(stderr, "\n");
    return 2;
}

template <typename Table>
auto find_named(const Table& table, const std::string& name) -> decltype(&table[0]) {
    for (const auto& entry : table) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    options opts;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage("writes a test model file");
            return 0;
        }
        if (arg == "--sparse") {
            opts.sparse = true;
            continue;
        }
        if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
        const std::string value = argv[++i];
        if (arg == "--size" || arg == "--layout") {
            if (opts.shape != nullptr) return usage("give one --size or --layout");
            const bool is_size = arg == "--size";
            opts.shape = is_size ? find_named(model_sizes, value) : find_named(model_layouts, value);
            opts.shape_kind = is_size ? "size" : "layout";
            if (opts.shape == nullptr) return usage(("unknown " + std::string(opts.shape_kind) + " " + value).c_str());
        } else if (arg == "--ftype") {
            opts.format = find_named(weight_formats, value);
            if (opts.format == nullptr) return usage(("unknown type " + value).c_str());
        } else if (arg == "--forced") {
            opts.forced = true;
            opts.forced_text = value;
        } else if (arg == "--seed") {
            char* end = nullptr;
            opts.seed = std::strtoull(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0') return usage(("bad seed " + value).c_str());
        } else if (arg == "-o" || arg == "--output") {
            opts.output_path = value;
        } else {
            return usage(("unknown option " + arg).c_str());
        }
    }
    if (opts.shape == nullptr) return usage("--size or --layout is required");
    if (opts.output_path.empty()) return usage("-o FILE is required");
    return write_model(opts) ? 0 : 1;
}
