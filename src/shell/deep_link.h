#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace talven::shell {

// A sign-in token: 20 to 200 ASCII letters, digits, "-" or "_".
bool is_valid_token(std::string_view token);
// The token of a program link "talven://signin?...token=<token>...", when the first pair longer
// than "token=" that begins with it carries a valid token.
std::optional<std::string> sign_in_token_of_link(std::string_view link);
// The token of a pasted service link: once white space (Unicode) is trimmed from both ends, a URL
// on one of `service_origins` whose path is exactly "/auth/verify" and whose whole query is
// "token=<token>".
std::optional<std::string> token_of_pasted_link(std::string_view value,
                                                const std::vector<std::string>& service_origins);
// The link a start carries: exactly one argument after the program path in effect
// (arguments_in_effect), parsing as a URL of the program's scheme.
std::optional<std::string> deep_link_in_arguments(const std::vector<std::string>& arguments);

// The program's links as command lines carry them: the start's own, and those of later starts,
// which the single instance hands over. The same on every system.
class ArgumentDeepLinks final : public DeepLinks {
 public:
  // `link_in` picks the program's link out of a command line (program path first), or none.
  using LinkFinder = std::function<std::optional<std::string>(const std::vector<std::string>&)>;
  ArgumentDeepLinks(std::vector<std::string> arguments, LinkFinder link_in)
      : arguments_(std::move(arguments)), link_in_(std::move(link_in)) {}
  std::vector<std::string> start_links() override;
  void subscribe(std::function<void(const std::string&)> handler) override;
  void offer_arguments(const std::vector<std::string>& arguments) override;

 private:
  std::vector<std::string> arguments_;
  LinkFinder link_in_;
  std::vector<std::function<void(const std::string&)>> handlers_;
};

}  // namespace talven::shell
