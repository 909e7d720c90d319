/*
 * Serializes both JSON object types with the same settings, which json_quote shares.
 */
#include "util/json.h"

namespace talven {
std::string dump_compact(const Json& value) {
  // An indent of -1 keeps everything on one line; false leaves non-ASCII characters unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}
std::string json_quote(std::string_view text) { return dump_compact(Json(std::string(text))); }
}  // namespace talven
