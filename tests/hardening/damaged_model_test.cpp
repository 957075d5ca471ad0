// Model files damaged where whisper.cpp's loader is unsafe: each load fails with
// MODEL_LOAD_FAILED and leaves nothing behind. Run sanitized, a load that reached the
// loader's failure paths shows as a leak (or worse) on the worker's standard error.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_table.h"
#include "harness/worker_process.h"

namespace {

using json = nlohmann::json;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Where the vocabulary starts: after magic, hyper-parameters and mel filters.
std::size_t vocabulary_offset(const std::string& model) {
    const std::size_t at = 4 + 11 * 4;
    return at + 8 + std::size_t{u32_at(model, at)} * u32_at(model, at + 4) * 4;
}

// Where the first tensor header starts: after the vocabulary.
std::size_t first_tensor_offset(const std::string& model) {
    std::size_t at = vocabulary_offset(model);
    const std::uint32_t tokens = u32_at(model, at);
    at += 4;
    for (std::uint32_t i = 0; i < tokens; ++i) at += 4 + u32_at(model, at);
    return at;
}

std::string write_scratch(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + "stt-damaged-" + std::to_string(::getpid()) + "-" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

const expected_line load_failed = line({{"type", "model_error"},
                                        {"code", "MODEL_LOAD_FAILED"},
                                        {"message", "whisper.cpp could not load the selected model."}});

TEST(DamagedModelFiles, FailToLoadAndLeaveNothingBehind) {
    const std::string model = file_bytes(minimal_model);
    ASSERT_GT(model.size(), 1000u);
    const std::size_t tensor = first_tensor_offset(model);
    ASSERT_LT(tensor + 12, model.size());

    auto with_u32 = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = model;
        put_u32(bytes, at, value);
        return bytes;
    };
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"cut in the weights", model.substr(0, model.size() / 2)},
        {"cut inside the last tensor", model.substr(0, model.size() - 1)},
        {"a tensor of five dimensions", with_u32(tensor, 5)},
        {"a tensor of no dimensions", with_u32(tensor, 0)},
        {"a tensor name of negative length", with_u32(tensor + 4, 0xFFFFFFFF)},
        {"a tensor of an unknown type", with_u32(tensor + 8, 1000)},
        {"a token longer than the file", with_u32(vocabulary_offset(model) + 4, 0x7FFFFFFF)},
        {"a negative vocabulary size", with_u32(vocabulary_offset(model), 0x80000000)},
    };

    std::vector<std::string> paths;
    std::vector<table_case> cases = {{"load", load(minimal_model, "whole"), {model_loaded("whole")}}};
    for (const auto& [label, bytes] : damaged) {
        paths.push_back(write_scratch(std::to_string(paths.size()) + ".bin", bytes));
        // A failed load releases the model loaded before: the next case loads it again.
        cases.push_back({label,
                         load(paths.back(), label) + packet(json{{"type", "benchmark"}}) +
                             load(minimal_model, "whole"),
                         {load_failed, benchmark_reply(false, "whole"), model_loaded("whole")}});
    }
    // Taken as whisper.cpp takes them: a tail too short for a tensor header, and a file
    // that ends after its vocabulary (an empty model).
    paths.push_back(write_scratch("tail.bin", model + std::string(11, '\0')));
    cases.push_back({"a tail shorter than a tensor header", load(paths.back(), "tail"), {model_loaded("tail")}});
    paths.push_back(write_scratch("empty.bin", model.substr(0, tensor)));
    cases.push_back({"no tensors at all", load(paths.back(), "empty"), {model_loaded("empty")}});

    run_table({}, {}, cases);
    for (const std::string& path : paths) ::unlink(path.c_str());
}

}  // namespace
