#include "engine/model_commands.h"


#include "engine/engine_state.h"
#include "engine/model_loader.h"
#include "ggml-backend.h"
#include "shell/message_keys.h"
#include "shell/output.h"

namespace {

void write_model_error(const char* code, const char* message) {
    write_json_line({{"type", "model_error"}, {"code", code}, {"message", message}});
}

}  // namespace

std::string find_model_path(const nlohmann::json& model) {
    if (!model.is_object()) return {};
    for (const char* key : {"path", "file", "filename"}) {
        const auto it = model.find(key);
        if (it != model.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

std::string backend_for_load(const whisper_context_params& params) {
    // Mirrors whisper.cpp's own choice: the gpu_device-th GPU device, when use_gpu is set.
    if (!params.use_gpu) return "cpu";
    int gpu_index = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const auto type = ggml_backend_dev_type(dev);
        if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) continue;
        if (gpu_index++ != params.gpu_device) continue;
        const std::string reg_name = ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev));
        return reg_name == "CUDA" ? "cuda" : "cpu";
    }
    return "cpu";
}

void handle_load_model(const nlohmann::json& metadata) {
    static const nlohmann::json no_model = nlohmann::json::object();
    const auto model_it = metadata.find("model");
    const nlohmann::json& model = model_it == metadata.end() ? no_model : *model_it;
    const std::string path = find_model_path(model);
    if (path.empty()) {
        write_model_error("MODEL_PATH_REQUIRED", "The model packet did not include a local path.");
        return;
    }
    // Checked before the load so that a refused "id" leaves the loaded model in place.
    const std::string id = read_string_key(model, "id", "unknown");

    const whisper_context_params params = whisper_context_default_params();
    // Opened once and checked before whisper.cpp reads it from the same handle: the
    // loader trusts the file, and a damaged one would end the worker or take its memory.
    whisper_context* fresh = load_model_file(path, params);
    // The old context stays loaded while the new one loads; it is released only now.
    g_whisper_ctx.reset(fresh);
    if (!g_whisper_ctx) {
        write_model_error("MODEL_LOAD_FAILED", "whisper.cpp could not load the selected model.");
        return;
    }
    g_model_id = id;
    g_backend = backend_for_load(params);
    write_json_line({{"type", "model_loaded"}, {"model_id", g_model_id}, {"backend", g_backend}});
}

void handle_benchmark() {
    write_json_line({{"type", "benchmark"},
                     {"accepted", g_whisper_ctx != nullptr},
                     {"model_id", g_model_id},
                     {"backend", g_backend}});
}
