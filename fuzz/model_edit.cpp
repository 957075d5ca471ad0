/*
 * Turns a parsed model and an edit script into the bytes of a damaged model file. parse_base_model
 * splits the good file into sections, and apply_edit_script reads that base_model without changing
 * it, so one parse serves many scripts. The script's records are walked twice: the first pass
 * reshapes an edited_model, write_edited joins its sections into one string and notes their
 * offsets in written_sections, and the second pass resolves places against those offsets to
 * overwrite or cut. The base must come from a successful parse, because its offsets are relied on
 * here.
 */
#include "model_edit.h"

#include <algorithm>
#include <cstring>

namespace {

// Each byte is widened before its shift: a plain byte would become a signed int, which cannot hold
// a top byte of 0x80 or more after << 24.
std::uint32_t u32_of(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return u32_of(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at);
}

void append_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Overwrites in place, so the caller has to make sure that at + 4 does not pass the end of the
// string.
void put_u32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

struct edit {
    std::uint8_t op;
    std::uint32_t a;
    std::uint32_t b;
};

// The file being made: the base model's sections, reshaped.
struct edited_model {
    std::uint32_t n_mel = 0;
    std::uint32_t n_fft = 0;
    std::string filters;  // n_mel * n_fft floats, as bytes
    bool own_tokens = false;  // false: the base model's vocabulary, as it stands
    std::vector<std::string> tokens;
    // A record holds an offset into the base model's bytes, so dropping or copying one moves no
    // weights until the file is written.
    std::vector<base_tensor> tensors;  // weights from the base model's bytes
    std::string tail;
};

// Where the sections of the written file lie, for resolving places.
struct written_sections {
    std::size_t filters = 0;
    std::size_t filter_floats = 0;
    std::size_t vocabulary = 0;
    std::size_t vocabulary_end = 0;
    std::vector<std::size_t> token_fields;
    // These four lists run in parallel: index i is the same tensor in each.
    std::vector<std::size_t> tensor_headers;
    std::vector<std::size_t> tensor_header_bytes;
    std::vector<std::size_t> tensor_data;
    std::vector<std::size_t> tensor_data_bytes;
};

void rebuild_filters(const base_model& model, edited_model& edited, std::uint32_t a, std::uint32_t b) {
    edited.n_mel = a % 257;
    edited.n_fft = b % 8193;
    const std::size_t bytes = std::size_t{edited.n_mel} * edited.n_fft * 4;
    const std::size_t base_bytes = std::size_t(model.n_mel) * model.n_fft * 4;
    edited.filters.resize(bytes);
    // The base model's values, repeated: a bank of plausible weights in any shape.
    for (std::size_t i = 0; i < bytes; ++i) {
        // Filled from the base and not from the present bank, so a later filter edit replaces an
        // earlier one. Both sizes are multiples of 4, so the repeat keeps floats whole; an empty
        // base bank gives zeros and avoids a modulo by zero.
        edited.filters[i] = base_bytes == 0 ? '\0' : model.bytes[model.filters_offset + i % base_bytes];
    }
}

void resize_tokens(const base_model& model, edited_model& edited, std::uint32_t a, std::uint32_t b) {
    const std::uint32_t kind = b % 3;
    // An empty token costs only its 4-byte length field, so 1048576 of them take about 4 MiB; the
    // kinds that can carry text stop at 131072.
    const std::size_t count = kind == 1 ? a % 1048577 : a % 131073;
    if (!edited.own_tokens) {
        edited.tokens = model.tokens;
        edited.own_tokens = true;
    }
    const std::size_t old_count = edited.tokens.size();
    edited.tokens.resize(count);
    for (std::size_t i = old_count; i < count; ++i) {
        if (kind == 0) {
            edited.tokens[i] = "<t" + std::to_string(i) + ">";
        } else if (kind == 2 && old_count > 0) {
            // Cycles through the old tokens: with 3 of them and a count of 8, tokens 3 to 7 copy
            // 0, 1, 2, 0, 1. With no old tokens the new ones stay empty.
            edited.tokens[i] = edited.tokens[i % old_count];
        }
    }
}

void reshape(const base_model& model, edited_model& edited, const edit& e) {
    switch (e.op) {
        case edit_filters:
            rebuild_filters(model, edited, e.a, e.b);
            break;
        case edit_tokens:
            resize_tokens(model, edited, e.a, e.b);
            break;
        case edit_drop_tensor:
            if (!edited.tensors.empty()) {
                edited.tensors.erase(edited.tensors.begin() + static_cast<std::ptrdiff_t>(e.a % edited.tensors.size()));
            }
            break;
        case edit_copy_tensor:
            if (!edited.tensors.empty()) {
                const base_tensor copy = edited.tensors[e.a % edited.tensors.size()];
                // The extra 1 allows the spot after the last tensor: with 3 tensors, b = 7 gives
                // 3, which appends.
                const std::size_t before = e.b % (edited.tensors.size() + 1);
                edited.tensors.insert(edited.tensors.begin() + static_cast<std::ptrdiff_t>(before), copy);
            }
            break;
        case edit_tail:
            edited.tail.append(e.a % 64, static_cast<char>(e.b & 0xFF));
            break;
        default:
            break;
    }
}

// Each offset is the length of out just before its piece is appended. The lists in at are only
// added to, so they must arrive empty.
std::string write_edited(const base_model& model, const edited_model& edited, written_sections& at) {
    std::string out;
    out.reserve(model.bytes.size() + edited.filters.size() + edited.tail.size());
    out += model.hparams;
    append_u32(out, edited.n_mel);
    append_u32(out, edited.n_fft);
    at.filters = out.size();
    at.filter_floats = edited.filters.size() / 4;
    out += edited.filters;
    at.vocabulary = out.size();
    if (edited.own_tokens) {
        append_u32(out, static_cast<std::uint32_t>(edited.tokens.size()));
        for (const std::string& token : edited.tokens) {
            at.token_fields.push_back(out.size());
            append_u32(out, static_cast<std::uint32_t>(token.size()));
            out += token;
        }
    } else {
        // Wraps when the new filter bank is smaller than the base's, and the unsigned sum below
        // wraps back: if the vocabulary moves from 1056 to 56, a field at 1060 still lands on 60.
        const std::size_t shift = at.vocabulary - model.vocabulary_offset;
        std::size_t field = model.vocabulary_offset + 4;
        for (const std::string& token : model.tokens) {
            at.token_fields.push_back(field + shift);
            field += 4 + token.size();
        }
        out.append(model.bytes, model.vocabulary_offset, model.vocabulary_end - model.vocabulary_offset);
    }
    at.vocabulary_end = out.size();
    for (const base_tensor& tensor : edited.tensors) {
        at.tensor_headers.push_back(out.size());
        at.tensor_header_bytes.push_back(tensor.header.size());
        out += tensor.header;
        at.tensor_data.push_back(out.size());
        at.tensor_data_bytes.push_back(tensor.data_bytes);
        out.append(model.bytes, tensor.data_offset, tensor.data_bytes);
    }
    out += edited.tail;
    return out;
}

// The byte offset a place operand names in a file of size bytes written as at says.
std::size_t resolve_place(const written_sections& at, std::size_t size, std::uint32_t place_operand) {
    const std::uint32_t r = place_operand >> 3;
    const std::size_t tensors = at.tensor_headers.size();
    switch (place_operand & 7) {
        case at_head:
            return 4 * std::size_t{r % 14};
        case at_filter:
            if (at.filter_floats > 0) return at.filters + 4 * (r % at.filter_floats);
            break;
        case at_token_field: {
            const std::size_t pick = r % (at.token_fields.size() + 1);
            return pick == 0 ? at.vocabulary : at.token_fields[pick - 1];
        }
        case at_vocabulary_byte:
            if (at.vocabulary_end > at.vocabulary) return at.vocabulary + r % (at.vocabulary_end - at.vocabulary);
            break;
        case at_tensor_header:
            if (tensors > 0) {
                const std::size_t t = r % tensors;
                // Rounded up so that the last bytes of a name can be reached: a 25-byte header has
                // 7 words. The quotient picks the word separately from the tensor: with 10
                // tensors, r = 123 means tensor 3 and word 12 % 7 = 5, byte 20 of its header.
                const std::size_t words = (at.tensor_header_bytes[t] + 3) / 4;
                return at.tensor_headers[t] + 4 * ((r / tensors) % words);
            }
            break;
        case at_tensor_data:
            if (tensors > 0) {
                const std::size_t t = r % tensors;
                if (at.tensor_data_bytes[t] > 0) return at.tensor_data[t] + (r / tensors) % at.tensor_data_bytes[t];
            }
            break;
        case at_end:
            // Clamped to the first byte in a short file: with size 100 and r = 250, the result is
            // 0.
            return size == 0 ? 0 : size - 1 - std::min<std::size_t>(r % 65536, size - 1);
        default:
            break;
    }
    return size == 0 ? 0 : r % size;
}

}  // namespace

bool parse_base_model(const std::string& bytes, base_model& model) {
    model = {};
    model.bytes = bytes;
    if (bytes.size() < 56) return false;
    model.hparams = bytes.substr(0, 48);
    model.n_mel = static_cast<std::int32_t>(u32_at(bytes, 48));
    model.n_fft = static_cast<std::int32_t>(u32_at(bytes, 52));
    if (model.n_mel < 0 || model.n_fft < 0) return false;
    model.filters_offset = 56;
    std::size_t at = 56 + std::size_t(model.n_mel) * std::size_t(model.n_fft) * 4;
    if (at + 4 > bytes.size()) return false;
    model.vocabulary_offset = at;
    const std::uint32_t tokens = u32_at(bytes, at);
    at += 4;
    for (std::uint32_t i = 0; i < tokens; ++i) {
        if (at + 4 > bytes.size()) return false;
        const std::uint32_t length = u32_at(bytes, at);
        // The check above left at + 4 within the file, so this subtraction cannot wrap.
        if (length > bytes.size() - at - 4) return false;
        model.tokens.push_back(bytes.substr(at + 4, length));
        at += 4 + length;
    }
    model.vocabulary_end = at;
    // No tensor count is read: records follow one another until the file ends exactly, and
    // leftover bytes that form no whole record fail the parse.
    while (at < bytes.size()) {
        if (at + 12 > bytes.size()) return false;
        const std::uint32_t dims = u32_at(bytes, at);
        const std::uint32_t name_length = u32_at(bytes, at + 4);
        const std::uint32_t type = u32_at(bytes, at + 8);
        if (dims < 1 || dims > 4 || name_length > 256 || type > 1) return false;
        const std::size_t header_bytes = 12 + 4 * std::size_t{dims} + name_length;
        if (at + header_bytes > bytes.size()) return false;
        std::size_t elements = 1;
        for (std::uint32_t d = 0; d < dims; ++d) elements *= u32_at(bytes, at + 12 + 4 * d);
        const std::size_t data_bytes = elements * (type == 0 ? 4 : 2);
        if (data_bytes > bytes.size() - at - header_bytes) return false;
        model.tensors.push_back({bytes.substr(at, header_bytes), at + header_bytes, data_bytes});
        at += header_bytes + data_bytes;
    }
    return true;
}

// With no complete record the result is the base file byte for byte, as the parsed sections cover
// it from start to end.
std::string apply_edit_script(const base_model& model, const std::uint8_t* script, std::size_t size) {
    std::vector<edit> edits;
    for (std::size_t at = 0; at + edit_record_size <= size && edits.size() < max_edit_records;
         at += edit_record_size) {
        edits.push_back({static_cast<std::uint8_t>(script[at] % 8), u32_of(script + at + 1), u32_of(script + at + 5)});
    }

    edited_model edited;
    edited.n_mel = static_cast<std::uint32_t>(model.n_mel);
    edited.n_fft = static_cast<std::uint32_t>(model.n_fft);
    edited.filters = model.bytes.substr(model.filters_offset, model.vocabulary_offset - model.filters_offset);
    edited.tensors = model.tensors;
    for (const edit& e : edits) reshape(model, edited, e);

    written_sections at;
    std::string out = write_edited(model, edited, at);
    // Places are resolved against this length even after a cut has shortened out, so a cut does
    // not shift later places; the tests against out.size() skip edits that would fall beyond it.
    const std::size_t written_size = out.size();
    for (const edit& e : edits) {
        if (e.op > edit_cut) continue;
        const std::size_t offset = resolve_place(at, written_size, e.a);
        if (e.op == edit_set32 && offset + 4 <= out.size()) {
            put_u32(out, offset, e.b);
        } else if (e.op == edit_set8 && offset < out.size()) {
            out[offset] = static_cast<char>(e.b & 0xFF);
        } else if (e.op == edit_cut && offset < out.size()) {
            out.resize(offset);
        }
    }
    return out;
}

// Writes the layout that apply_edit_script reads: op at byte 0, a at byte 1 and b at byte 5.
std::string edit_record(edit_op op, std::uint32_t a, std::uint32_t b) {
    std::string record(1, static_cast<char>(op));
    append_u32(record, a);
    append_u32(record, b);
    return record;
}
