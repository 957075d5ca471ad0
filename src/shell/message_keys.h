#pragma once
// Reading the keys of a command. A missing key gives its default. A key present with
// another JSON type than its default is refused with bad_message_key; handlers read
// every key before they change anything, so a refused command changes nothing.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

struct bad_message_key : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_string_key(const nlohmann::json& object, const char* key,
                            const std::string& fallback = {});

// The nested object under key, or an empty object when the key is missing.
const nlohmann::json& read_object_key(const nlohmann::json& object, const char* key);

// An unsigned 64-bit count (default 0). An integer is taken as it stands (a negative
// one modulo 2^64, as the wire has always had it); a floating-point number is
// truncated toward zero and refused when negative or 2^64 or more.
std::uint64_t read_u64_key(const nlohmann::json& object, const char* key);
