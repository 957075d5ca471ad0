#pragma once
// The one process-wide recognition context and the two strings that describe it.

#include <memory>
#include <string>

#include "whisper.h"

struct whisper_context_deleter {
    void operator()(whisper_context* ctx) const { whisper_free(ctx); }
};

// Sole owner of the context: replacing or emptying it releases the one it held.
using whisper_context_handle = std::unique_ptr<whisper_context, whisper_context_deleter>;

// A model is loaded exactly when this holds a context.
extern whisper_context_handle g_whisper_ctx;
// The host's label for the loaded model; kept after a failed load.
extern std::string g_model_id;
// "cpu" until a load puts the model on a CUDA device; kept after a failed load.
extern std::string g_backend;
