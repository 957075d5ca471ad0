// Writes the model-load fuzz target's seed inputs: edit scripts (model_edit.h) for the
// given model, one file per seed. The empty script is the whole good model.
//
//   make-model-fuzz-seeds MODEL OUT_DIR

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model_edit.h"

namespace {

// The 32-bit words of the head, as at_head counts them.
enum head_word : std::uint32_t {
    // The values are word positions, not settings: changing one makes its seeds overwrite a
    // different word of the head.
    w_n_vocab = 1,
    w_n_audio_ctx = 2,
    w_n_audio_state = 3,
    w_n_audio_head = 4,
    w_n_audio_layer = 5,
    w_n_text_ctx = 6,
    w_n_text_state = 7,
    w_n_text_head = 8,
    w_n_text_layer = 9,
    w_n_mels = 10,
    w_ftype = 11,
};

// Gives a single edit record that replaces one word. Records are joined by appending, so one
// script can change several words.
std::string set_head(head_word word, std::uint32_t value) {
    return edit_record(edit_set32, place(at_head, word), value);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-model-fuzz-seeds MODEL OUT_DIR\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    base_model model;
    // A model without tensors is refused here because the count minus one, taken below as the last
    // index, would wrap around to 4294967295.
    if (!parse_base_model(bytes, model) || model.tensors.empty()) {
        std::fprintf(stderr, "make-model-fuzz-seeds: %s is not a model with f32/f16 tensors\n", argv[1]);
        return 1;
    }
    const auto tensors = static_cast<std::uint32_t>(model.tensors.size());
    // header_word packs a tensor and a word into one number, t + tensors * k. With 100 tensors,
    // word 2 of tensor 5 is 205; t must stay below the count or it would name another word.
    const std::uint32_t last = tensors - 1;
    // Word k of tensor t's header, as at_tensor_header counts them.
    auto header_word = [&](std::uint32_t t, std::uint32_t k) { return place(at_tensor_header, t + tensors * k); };
    // The first byte of the one-byte token " ", relative to the vocabulary's start.
    std::uint32_t space_byte = 0;
    // The walk skips four bytes at the start of the vocabulary and four before each token's text.
    // If the tokens were "a" and " ", the space's byte would be at 4 + 4 + 1 + 4 = 13. Without
    // such a token the offset stays 0.
    std::size_t at = model.vocabulary_offset + 4;
    for (const std::string& token : model.tokens) {
        if (token == " ") space_byte = static_cast<std::uint32_t>(at + 4 - model.vocabulary_offset);
        at += 4 + token.size();
    }
    // The cut falls at the first tensor's header. The seeds that use it put it ahead of a changed
    // head word, so the altered size is met with no tensor data behind it.
    const std::string cut_after_vocabulary = edit_record(edit_cut, header_word(0, 0), 0);

    // Names become file names and must be distinct. Scripts that use last, header_word or
    // space_byte depend on the given model, so seeds made for one model may point elsewhere in
    // another.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"whole-model", ""},
        {"n-audio-head-0", set_head(w_n_audio_head, 0)},
        {"n-text-head-3", set_head(w_n_text_head, 3)},
        {"heads-64-and-2", set_head(w_n_audio_head, 64) + set_head(w_n_text_head, 2)},
        {"ftype-f16-quantization-version-2", set_head(w_ftype, 2001)},
        {"ftype-minus-1", set_head(w_ftype, 0xFFFFFFFF)},
        {"n-text-layer-2-24", set_head(w_n_text_layer, 1u << 24)},
        {"no-tensors-n-audio-state-1024", cut_after_vocabulary + set_head(w_n_audio_state, 1024)},
        {"no-tensors-n-vocab-1000", cut_after_vocabulary + set_head(w_n_vocab, 1000)},
        {"n-audio-ctx-65536", set_head(w_n_audio_ctx, 65536)},
        {"n-mels-128", set_head(w_n_mels, 128)},
        {"filters-81-by-201", edit_record(edit_filters, 81, 201)},
        {"filters-2-by-5000", edit_record(edit_filters, 2, 5000)},
        {"tokens-51865", edit_record(edit_tokens, 51865, 0)},
        {"tokens-empty-1000000", edit_record(edit_tokens, 1000000, 1)},
        {"space-token-renamed", edit_record(edit_set8, place(at_vocabulary_byte, space_byte), 0x7F)},
        {"last-tensor-renamed", edit_record(edit_set8, header_word(last, 4), 'X')},
        {"cut-at-last-tensor-header", edit_record(edit_cut, header_word(last, 0), 0)},
        {"cut-in-last-tensor-header", edit_record(edit_cut, header_word(last, 1), 0)},
        {"tensor-type-f32-for-f16", edit_record(edit_set32, header_word(1, 2), 0)},
        {"tensor-extent-doubled", edit_record(edit_set32, header_word(0, 3), 128)},
        {"last-tensor-dropped", edit_record(edit_drop_tensor, last, 0)},
        {"tensor-twice-another-missing",
         edit_record(edit_drop_tensor, last, 0) + edit_record(edit_copy_tensor, 0, 0)},
        {"tail-11-bytes", edit_record(edit_tail, 11, 0)},
        {"tail-12-bytes", edit_record(edit_tail, 12, 0)},
    };
    for (const auto& [name, script] : seeds) {
        const std::string path = std::string(argv[2]) + "/" + name;
        std::ofstream file(path, std::ios::binary);
        // For the empty script this writes nothing, but opening the stream has already created the
        // file, so the whole-model seed exists with zero bytes.
        file.write(script.data(), static_cast<std::streamsize>(script.size()));
        if (!file) {
            std::fprintf(stderr, "make-model-fuzz-seeds: cannot write %s\n", path.c_str());
            // Stops at the first failure; seeds written before it stay in the directory.
            return 1;
        }
    }
    return 0;
}
