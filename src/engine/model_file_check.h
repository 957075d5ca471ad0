#pragma once
// What a model file must hold for whisper.cpp 1.9.1 to load it and run it without fault.
//
// whisper.cpp's loader trusts the file: it sizes buffers, contexts and graphs from the
// hyper-parameters, indexes the mel filters and the vocabulary by them, and frees the
// context but not the weights when a tensor turns out wrong. The check walks the file
// the way the loader will read it and accepts it only when every assumption the loader
// and the decode make of it holds; the loader is then served the bytes checked, and only
// the weights (whose values nothing judges) are read from the file again.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/model_file.h"

// One tensor record of the file: its header as read (kept, so the loader gets the same
// bytes) and where its weights lie.
struct checked_tensor {
    std::uint64_t header_offset = 0;
    std::string header;  // dimensions, name length, type, extents and name
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;
};

// The file as the check found it. Everything the loader reads before the weights is
// kept here (a few hundred kilobytes for real models; the check bounds it).
struct model_layout {
    std::string head;  // magic, hyper-parameters, mel filters and vocabulary
    std::vector<checked_tensor> tensors;  // in file order
    std::uint64_t end = 0;  // just past the last tensor's weights
};

// nullptr when the file can be loaded and run; otherwise a short reason for people
// (tests and tools show it; the worker answers every refusal alike).
const char* check_model_file(const model_file& file, model_layout& layout);

// Opens, checks and closes path: nullptr when it can be loaded and run.
const char* model_file_refusal(const std::string& path);
