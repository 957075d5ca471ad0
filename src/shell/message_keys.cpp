/*
 * Looks up one key of a JSON object and checks its type before converting it. The readers share
 * one lookup, whose null pointer for a missing key they turn into a default, and one helper that
 * throws for a wrong type. A key holding JSON null counts as present, so it is refused and gets no
 * default.
 */
#include "shell/message_keys.h"

namespace {

const nlohmann::json* find_key(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void refuse(const char* key) {
    throw bad_message_key(std::string("key \"") + key + "\" has the wrong JSON type");
}

}  // namespace

std::string read_string_key(const nlohmann::json& object, const char* key,
                            const std::string& fallback) {
    const nlohmann::json* value = find_key(object, key);
    if (!value) return fallback;
    if (!value->is_string()) refuse(key);
    return value->get<std::string>();
}

const nlohmann::json& read_object_key(const nlohmann::json& object, const char* key) {
    // Static because callers receive a reference, which must outlive this call.
    static const nlohmann::json empty_object = nlohmann::json::object();
    const nlohmann::json* value = find_key(object, key);
    if (!value) return empty_object;
    if (!value->is_object()) refuse(key);
    return *value;
}

std::uint64_t read_u64_key(const nlohmann::json& object, const char* key) {
    const nlohmann::json* value = find_key(object, key);
    if (!value) return 0;
    switch (value->type()) {
        case nlohmann::json::value_t::number_unsigned:
            return value->get<std::uint64_t>();
        // The parser uses this type for integers written with a minus sign: -1 comes out as
        // 18446744073709551615.
        case nlohmann::json::value_t::number_integer:
            return static_cast<std::uint64_t>(value->get<std::int64_t>());
        case nlohmann::json::value_t::number_float: {
            const double number = value->get<double>();
            // Exact as a double; 2^64 - 1 would round up to it, hence the strict comparison.
            constexpr double two_to_64 = 18446744073709551616.0;
            // A double outside 0..2^64 has no uint64 value; converting it is undefined.
            if (!(number >= 0.0 && number < two_to_64)) refuse(key);
            return static_cast<std::uint64_t>(number);
        }
        default:
            refuse(key);
    }
}
