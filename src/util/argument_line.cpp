/*
 * Turns argument lists into JSON lines and back, so an argument may itself hold spaces, quotes or
 * line feeds.
 */
#include "util/argument_line.h"

#include "util/json.h"

namespace talven {

std::string arguments_line(const std::vector<std::string>& arguments) {
  return dump_compact(Json(arguments)) + "\n";
}

std::optional<std::vector<std::string>> arguments_of_line(std::string_view line) {
  const Json args = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  // Malformed text parses to a discarded value, which is no array either.
  if (!args.is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const Json& a : args)
    if (a.is_string()) list.push_back(a.get<std::string>());
  return list;
}

}  // namespace talven
