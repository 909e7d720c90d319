#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A program's arguments as one line of JSON (an array of strings): how a later start hands its
// arguments to the running instance over the single-instance socket.
namespace talven {

// The line, newline included.
std::string arguments_line(const std::vector<std::string>& arguments);
// The arguments of a line as the receiver reads it (with or without its newline): the string
// members of a JSON array, others passed over; none when the line is no JSON array.
std::optional<std::vector<std::string>> arguments_of_line(std::string_view line);

}  // namespace talven
