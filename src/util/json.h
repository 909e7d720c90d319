#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace talven {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
// A JSON string literal (quotes, escapes of quotes, backslashes and control characters;
// other characters stay UTF-8).
std::string json_quote(std::string_view text);
}  // namespace talven
