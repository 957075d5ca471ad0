#include "engine/engine_state.h"

// Declared in this order; main's teardown empties the context before they are destroyed.
whisper_context_handle g_whisper_ctx;
std::string g_model_id = "unknown";
std::string g_backend = "cpu";
