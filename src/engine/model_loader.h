#pragma once
// Loading a checked model file through whisper.cpp from the handle the check read.

#include "engine/model_file.h"
#include "engine/model_file_check.h"
#include "whisper.h"

// A new context, or null. The loader is served the checked bytes for everything but the
// weights, which are read from the file at the offsets the check found; a file that
// shrank meanwhile gives null (the context is freed whole, weights included).
whisper_context* load_checked_model(const model_file& file, const model_layout& layout,
                                    const whisper_context_params& params);

// Opens, checks and loads path: null when the file is refused or does not load.
whisper_context* load_model_file(const std::string& path, const whisper_context_params& params);
