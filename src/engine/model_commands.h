#pragma once
// "load_model" and "benchmark".

#include <nlohmann/json.hpp>

#include <string>

#include "whisper.h"

// The model path under "path", "file" or "filename" (the first that holds a string),
// or the empty string. A model that is not an object gives no path.
std::string find_model_path(const nlohmann::json& model);

// The back end a context loaded with these parameters runs on: "cuda" when whisper.cpp
// would place it on a CUDA device, "cpu" otherwise.
std::string backend_for_load(const whisper_context_params& params);

// Loads the model named in metadata["model"] in place of the current one and answers
// "model_loaded" or "model_error".
void handle_load_model(const nlohmann::json& metadata);

// Answers whether a model is loaded, and which.
void handle_benchmark();
