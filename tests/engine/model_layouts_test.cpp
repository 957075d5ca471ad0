// Files with the layouts of whisper.cpp's real models (tiny to large-v3-turbo, f16 and
// the quantized types) pass the model file check; damaged as a wrong conversion or
// quantization would leave them, or all f32, they are refused; and tiny- and base-sized
// ones load and transcribe through the worker. The files are written sparse: every header is
// there, the weights are holes that read as zeros and take no disk.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/model_file_check.h"
#include "ggml.h"
#include "harness/worker_process.h"

namespace {

using json = nlohmann::json;

// The process id keeps test processes that share the temporary directory apart.
std::string scratch_path(const std::string& name) {
    return testing::TempDir() + "model_layouts_test_" + std::to_string(::getpid()) + "_" + name;
}

// Runs make-test-model with args and "-o" the returned path.
std::string generate(const std::string& name, std::vector<std::string> args) {
    const std::string path = scratch_path(name);
    // args is a by-value copy, so adding the output path does not change the caller's list.
    args.insert(args.end(), {"-o", path});
    worker_options options;
    options.command = {STT_MAKE_TEST_MODEL_PATH};
    options.command.insert(options.command.end(), args.begin(), args.end());
    const worker_run run = run_worker("", options);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    return path;
}

// Layout and type both go into the file name, so two combinations never share a path.
std::string sparse_layout(const std::string& layout, const std::string& ftype) {
    return generate(layout + "-" + ftype + ".bin", {"--layout", layout, "--ftype", ftype, "--sparse"});
}

// The check returns null for a file it accepts. Turning that into an empty string lets a failed
// EXPECT_EQ print the reason for the refusal.
std::string refusal_of(const std::string& path) {
    const char* refusal = model_file_refusal(path);
    return refusal == nullptr ? "" : refusal;
}

std::int32_t i32_at(std::ifstream& in, std::uint64_t offset) {
    // Starting from zeros means that a read past the end gives 0 and not leftover stack bytes.
    unsigned char b[4] = {};
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(b), 4);
    // Each byte is widened to unsigned 32 bits before the shift, because a byte of 0x80 or more
    // shifted by 24 as an int would run into the sign bit.
    return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                      std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
}

// Writes over four bytes in place, keeping the file's holes.
void put_i32(const std::string& path, std::uint64_t offset, std::int32_t value) {
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // truncate the file.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char b[4];
    // The lowest byte goes first, as i32_at reads it: 2012 is 0x7DC and is written as DC 07 00 00.
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(static_cast<std::uint32_t>(value) >> (8 * i) & 0xFF);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(b, 4);
}

// The eleven hyper-parameters follow the magic: n_vocab first, n_text_layer ninth,
// ftype last.
const int vocabulary_field = 0;
const int text_layers_field = 8;
const int ftype_field = 10;
const int header_fields = 11;

// Four bytes of magic, then four per field: ftype, field 10, is at 44. Passing header_fields gives
// 48, the first byte after the hyper-parameters.
std::uint64_t header_offset(int field) { return 4 + 4 * static_cast<std::uint64_t>(field); }

// st_size counts holes as if they were written. If stat fails, the zeroed struct makes the result
// 0.
std::uint64_t apparent_bytes(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return std::uint64_t(st.st_size);
}

std::uint64_t allocated_bytes(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // st_blocks counts units of 512 bytes on Linux whatever the file system's block size, and
    // holes add nothing to it.
    return std::uint64_t(st.st_blocks) * 512;
}

// The values read from the front of a model file: the hyper-parameters, the dimensions of the mel
// filter table and the number of vocabulary entries stored.
struct file_head {
    std::int32_t fields[header_fields] = {};
    std::int32_t filter_bands = 0;
    std::int32_t filter_bins = 0;
    std::int32_t text_tokens = 0;
};

file_head read_head(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    file_head head;
    for (int f = 0; f < header_fields; ++f) head.fields[f] = i32_at(in, header_offset(f));
    std::uint64_t at = header_offset(header_fields);
    head.filter_bands = i32_at(in, at);
    head.filter_bins = i32_at(in, at + 4);
    // The filter table lies between its two dimensions and the token count, with four bytes per
    // value. For 80 bands and 201 bins it takes 64320 bytes, so the count is at 48 + 8 + 64320 =
    // 64376.
    at += 8 + std::uint64_t(head.filter_bands) * std::uint64_t(head.filter_bins) * 4;
    head.text_tokens = i32_at(in, at);
    return head;
}

// What a test needs to find a tensor and relabel it: type_offset is a position in the file that
// can go straight to put_i32.
struct tensor_record {
    std::string name;
    std::int32_t type = 0;
    std::uint64_t type_offset = 0;
};

// Every tensor header of a file the check accepts, as the check found them: the type
// is the header's third field, the name its last bytes.
std::vector<tensor_record> tensor_records(const std::string& path) {
    model_file file;
    // The function returns a value, so these checks cannot be fatal. Callers must pass a file that
    // is still undamaged, or a failure is recorded here.
    EXPECT_TRUE(open_model_file(path, file));
    const model_file_closer closer{file};
    model_layout layout;
    EXPECT_EQ(check_model_file(file, layout), nullptr);
    std::vector<tensor_record> records;
    for (const checked_tensor& t : layout.tensors) {
        // Reads the header's k-th 32-bit integer: 0 is the number of dimensions, 2 the type.
        const auto field = [&](std::size_t k) {
            std::int32_t value = 0;
            std::memcpy(&value, t.header.data() + 4 * k, 4);  // little-endian, as on x86
            return value;
        };
        // Three integers take 12 bytes and each dimension 4 more, so the name of a two-dimensional
        // tensor starts at byte 20.
        const std::size_t name_start = 12 + 4 * static_cast<std::size_t>(field(0));
        records.push_back({t.header.substr(name_start), field(2), t.header_offset + 8});
    }
    return records;
}

// Writes a new type into the header of the tensor named name.
void retype(const std::string& path, const std::string& name, ggml_type type) {
    // The records are all collected before the first write. A second retype of the same file would
    // fail in tensor_records once the first has made the check refuse it.
    for (const tensor_record& t : tensor_records(path)) {
        // A name that matches nothing leaves the file as it was, and the caller's expectation of a
        // refusal then fails.
        if (t.name == name) put_i32(path, t.type_offset, type);
    }
}

// What whisper.cpp's real files hold, by layout. n_audio_ctx is 1500 and n_text_ctx 448
// in all of them.
struct real_layout {
    const char* name;
    // state and heads hold for both the audio and the text half of the model. text_tokens is the
    // number of entries stored in the file, which is smaller than vocabulary because special
    // tokens are not stored.
    std::int32_t vocabulary, state, heads, audio_layers, text_layers, mels, text_tokens;
};

// The damage cases rely on near neighbours in this table: large-v2 and large-v3 share their width
// and layer counts but not their vocabulary, and the turbo layout differs from large-v3 only in
// its text layers.
const real_layout real_layouts[] = {
    {"tiny", 51865, 384, 6, 4, 4, 80, 50257},
    {"tiny.en", 51864, 384, 6, 4, 4, 80, 50256},
    {"base", 51865, 512, 8, 6, 6, 80, 50257},
    {"base.en", 51864, 512, 8, 6, 6, 80, 50256},
    {"small", 51865, 768, 12, 12, 12, 80, 50257},
    {"small.en", 51864, 768, 12, 12, 12, 80, 50256},
    {"medium", 51865, 1024, 16, 24, 24, 80, 50257},
    {"medium.en", 51864, 1024, 16, 24, 24, 80, 50256},
    {"large-v1", 51865, 1280, 20, 32, 32, 80, 50257},
    {"large-v2", 51865, 1280, 20, 32, 32, 80, 50257},
    {"large-v3", 51866, 1280, 20, 32, 32, 128, 50257},
    {"large-v3-turbo", 51866, 1280, 20, 32, 4, 128, 50257},
};

// The header's ftype: the quantizer adds ggml's quantization version (2) times 1000.
std::int32_t ftype_value(const std::string& name) {
    // Quantized types carry the version part, so q4_0 is 2 * 1000 + 2 = 2002, while f32 and f16
    // stay plain.
    const std::vector<std::pair<std::string, std::int32_t>> values = {
        {"f32", 0},     {"f16", 1},     {"q4_0", 2002}, {"q4_1", 2003}, {"q5_0", 2008}, {"q5_1", 2009},
        {"q8_0", 2007}, {"q2_k", 2010}, {"q3_k", 2011}, {"q4_k", 2012}, {"q5_k", 2013}, {"q6_k", 2014},
    };
    for (const auto& [type, value] : values) {
        if (type == name) return value;
    }
    // An unknown name fails the test, and -1 matches none of the values above.
    ADD_FAILURE() << "no ftype " << name;
    return -1;
}

// Each layout gets three common types, and the others are spread over a few layouts. The k-quants
// need rows of whole 256-value blocks, so they go to widths 512, 768 and 1280 and not to tiny's
// 384.
std::vector<std::string> ftypes_for(const std::string& layout) {
    std::vector<std::string> ftypes = {"f16", "q5_0", "q8_0"};
    const std::vector<std::string> k_quants = {"q2_k", "q3_k", "q4_k", "q5_k", "q6_k"};
    if (layout == "tiny.en" || layout == "large-v3") ftypes.insert(ftypes.end(), {"q4_0", "q4_1", "q5_1"});
    if (layout == "base" || layout == "small.en" || layout == "large-v3-turbo") {
        ftypes.insert(ftypes.end(), k_quants.begin(), k_quants.end());
    }
    return ftypes;
}

// The table and ftypes_for give 12 * 3 + 2 * 3 + 3 * 5 = 57 files. They are made one at a time,
// and each is removed before the next.
TEST(ModelLayouts, EveryRealLayoutInEveryTypeItHoldsPassesTheCheck) {
    for (const real_layout& layout : real_layouts) {
        for (const std::string& type : ftypes_for(layout.name)) {
            SCOPED_TRACE(std::string(layout.name) + " " + type);
            const std::string path = sparse_layout(layout.name, type);
            const file_head head = read_head(path);
            // As a vector the fields compare in one step, and a failure prints both lists.
            const std::vector<std::int32_t> fields(std::begin(head.fields), std::end(head.fields));
            // In file order the audio values come before the text ones, so state and heads appear
            // twice, followed by the mel bands and ftype.
            EXPECT_EQ(fields, (std::vector<std::int32_t>{layout.vocabulary, 1500, layout.state, layout.heads,
                                                         layout.audio_layers, 448, layout.state, layout.heads,
                                                         layout.text_layers, layout.mels, ftype_value(type)}));
            EXPECT_EQ(head.filter_bands, layout.mels);
            // Whisper's 400-sample window gives 400 / 2 + 1 = 201 frequency bins.
            EXPECT_EQ(head.filter_bins, 201);
            EXPECT_EQ(head.text_tokens, layout.text_tokens);
            EXPECT_EQ(refusal_of(path), "");
            std::remove(path.c_str());
        }
    }
}

TEST(ModelLayouts, SparseFilesHaveTheirFullSizeButNoDiskForTheWeights) {
    const std::string path = sparse_layout("large-v3", "f16");
    EXPECT_GT(apparent_bytes(path), 3000000000ull);  // 1.55 G weights of two bytes
    // 64 MiB leaves room for the headers, filters and vocabulary, which are really written, yet is
    // far below the size of the weights.
    EXPECT_LT(allocated_bytes(path), 64ull << 20);
    std::remove(path.c_str());
}

TEST(ModelLayouts, ImpossibleOrMislabelledFilesAreRefused) {
    // One way to spoil a good file. The lambdas capture nothing, so they convert to the plain
    // function pointer in apply.
    struct damage {
        const char* what;
        const char* layout;
        const char* ftype;
        void (*apply)(const std::string& path);
    };
    const std::vector<damage> cases = {
        {"tiny as q4_k: its 384-wide rows are not whole 256-value blocks", "tiny", "q4_0",
         [](const std::string& path) {
             // tensor_records has read the whole file before the loop's first write, which matters
             // because the file no longer passes the check after it.
             for (const tensor_record& t : tensor_records(path)) {
                 // Only the q4_0 matrices are relabelled; tensors of other types keep theirs.
                 if (t.type == GGML_TYPE_Q4_0) put_i32(path, t.type_offset, GGML_TYPE_Q4_K);
             }
             // The header's ftype follows the tensors, so the two agree and the row width is what
             // remains wrong: 384 is one and a half blocks of 256.
             put_i32(path, header_offset(ftype_field), 2012);
         }},
        {"one f16 matrix typed bf16, of the same size, which the loader would take for f16", "base",
         "f16",
         [](const std::string& path) { retype(path, "decoder.blocks.3.mlp.2.weight", GGML_TYPE_BF16); }},
        {"one q4_0 matrix typed iq4_nl, of the same block size, which the loader would take for q4_0",
         "tiny.en", "q4_0",
         [](const std::string& path) { retype(path, "encoder.blocks.0.attn.query.weight", GGML_TYPE_IQ4_NL); }},
        {"a conv kernel quantized, as the quantizer never does", "small", "q8_0",
         [](const std::string& path) { retype(path, "encoder.conv2.weight", GGML_TYPE_Q8_0); }},
        {"large-v3 weights under large-v2's vocabulary size", "large-v3", "f16",
         [](const std::string& path) { put_i32(path, header_offset(vocabulary_field), 51865); }},
        {"the turbo file claiming all 32 text layers", "large-v3-turbo", "q5_0",
         [](const std::string& path) { put_i32(path, header_offset(text_layers_field), 32); }},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = sparse_layout(c.layout, c.ftype);
        // The untouched file has to pass first, so that the refusal below can only come from the
        // damage.
        ASSERT_EQ(refusal_of(path), "");
        c.apply(path);
        EXPECT_NE(refusal_of(path), "");
        std::remove(path.c_str());
    }
    // whisper.cpp loads all-f32 files, but ggml's CPU convolution takes f16 kernels only,
    // so their first decode aborts.
    for (const char* layout : {"tiny.en", "large-v3"}) {
        SCOPED_TRACE(std::string(layout) + " f32");
        const std::string path = sparse_layout(layout, "f32");
        // Confirms that the file is labelled f32 before its refusal is expected.
        EXPECT_EQ(read_head(path).fields[ftype_field], 0);
        EXPECT_NE(refusal_of(path), "");
        std::remove(path.c_str());
    }
}

// 20 ms packets of a loud 440 Hz tone, captured back to back from time 0.
std::string loud_audio(const std::string& session, const std::string& track, int seconds) {
    std::string bytes;
    // Fifty packets of 20 ms make a second, and 320 samples at 16 kHz fill one packet.
    for (int p = 0; p < seconds * 50; ++p) {
        std::vector<std::int16_t> samples(320);
        for (int i = 0; i < 320; ++i) {
            // Time runs from the start of the recording and not of the packet, so the tone has no
            // jump at packet borders. Packet 1 begins at 320 / 16000 = 0.02 s.
            const double t = (p * 320 + i) / 16000.0;
            // The peak of 10000 is about 0.3 of the 16-bit range, which leaves the cast far from
            // overflow.
            samples[i] = static_cast<std::int16_t>(10000.0 * std::sin(2.0 * M_PI * 440.0 * t));
        }
        // Each packet starts 20000 microseconds after the one before, exactly its own length, so
        // the track has no gaps or overlaps.
        const std::uint64_t capture_us = std::uint64_t(p) * 20000;
        // captured_at moves in step with the capture time but in milliseconds, hence the division
        // by 1000. Its fixed start makes the input the same on every run.
        bytes += packet(json{{"type", "audio"},
                             {"session_id", session},
                             {"track_id", track},
                             {"capture_timestamp_us", capture_us},
                             {"captured_at", 1700000000000ull + capture_us / 1000}},
                        pcm_bytes(samples));
    }
    return bytes;
}

// Each model gets a complete worker run. The recognized text is not compared, since weights that
// are zero or pseudo-random have no meaningful transcript; what counts is a clean exit and the
// right messages in the right order.
TEST(ModelLayouts, TinyAndBaseLayoutsLoadAndTranscribeThroughTheWorker) {
    struct model_case {
        std::string id;
        std::vector<std::string> args;
    };
    const std::vector<model_case> cases = {
        {"tiny.en-f16", {"--layout", "tiny.en", "--ftype", "f16", "--sparse"}},
        {"tiny-q5_0", {"--layout", "tiny", "--ftype", "q5_0", "--sparse"}},
        {"base-f16", {"--layout", "base", "--ftype", "f16", "--sparse"}},
        {"base.en-q8_0", {"--layout", "base.en", "--ftype", "q8_0", "--sparse"}},
        {"base-q4_k", {"--layout", "base", "--ftype", "q4_k", "--sparse"}},
        // Quantized pseudo-random weights rather than holes.
        {"minimal-q4_0", {"--size", "minimal", "--ftype", "q4_0"}},
    };
    for (const model_case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string path = generate(c.id + ".bin", c.args);
        // The whole conversation is built before the worker starts. The order matters: the model
        // is loaded before the session, the track exists before its three seconds of audio, which
        // are 150 packets, and the stop comes last.
        const std::string input =
            packet(json{{"type", "load_model"}, {"model", {{"path", path}, {"id", c.id}}}}) +
            packet(json{{"type", "start_session"}, {"session", {{"id", "s"}}}}) +
            packet(json{{"type", "add_track"}, {"session_id", "s"}, {"track", {{"source_uuid", "mic"}}}}) +
            loud_audio("s", "mic", 3) + packet(json{{"type", "stop_session"}, {"session_id", "s"}});
        const worker_run run = run_worker(input);
        // The model can go only now that the run is over, and removing it ahead of the checks
        // means that a fatal one leaves no file behind.
        std::remove(path.c_str());
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        const std::vector<json> messages = replies(run);
        // Fatal, because the lines below index the first two messages and the last. Three is the
        // least possible: loaded, started and stopped.
        ASSERT_GE(messages.size(), 3u);
        EXPECT_EQ(messages[0], (json{{"type", "model_loaded"}, {"model_id", c.id}, {"backend", "cpu"}}));
        EXPECT_EQ(messages[1], (json{{"type", "session_started"}, {"session_id", "s"}}));
        EXPECT_EQ(messages.back(), (json{{"type", "session_stopped"}, {"session_id", "s"}}));
        // Covers whatever lies between the start and stop replies, which may be nothing. Writing i
        // + 1 on the left avoids subtracting from an unsigned size.
        for (size_t i = 2; i + 1 < messages.size(); ++i) {
            // value() falls back to an empty string when the field is absent, so such a message
            // fails the comparison instead of throwing.
            EXPECT_EQ(messages[i].value("type", ""), "hypothesis") << messages[i].dump();
            EXPECT_EQ(messages[i].value("model_id", ""), c.id) << messages[i].dump();
        }
    }
}

}  // namespace
