// Build-time tool: writes the desktop entry that the package installs, made by the same code and
// with the same launcher actions as the entry a start of the program writes per user.
//
//   talven_desktop_entry <installed program> <output file>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "app_info.h"
#include "platform/linux/xdg_link_registration.h"
#include "shell/program_entry.h"

int main(int argc, char** argv) {
  using namespace talven;
  if (argc != 3) {
    std::cerr << "usage: talven_desktop_entry <installed program> <output file>\n";
    return 2;
  }
  const auto entry = linux_platform::link_desktop_entry(argv[1], std::string(kLinkScheme),
                                                        shell::program_entry());
  if (!entry) {
    std::cerr << "talven_desktop_entry: " << argv[1] << " cannot be written in a desktop entry\n";
    return 1;
  }
  {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    if (out << *entry && out.flush()) return 0;
  }
  std::remove(argv[2]);
  std::cerr << "talven_desktop_entry: cannot write " << argv[2] << "\n";
  return 1;
}
