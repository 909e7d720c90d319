// Writes the overlay's see-through scripts, as the program makes them, into a script file for
// the see-through page test: the overlay's initialization script (opacity 0.75) runs at once,
// and the later evaluations are kept by alpha in window.__seeThrough.
#include <fstream>
#include <iostream>

#include "overlay/see_through.h"
#include "util/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: see_through_scripts OUTPUT\n";
    return 2;
  }
  using namespace talven;
  Json later = Json::object();
  for (const double alpha : {0.4, 0.45, 0.5, 0.55, 0.6, 0.65, 0.7, 0.8, 0.85, 0.9, 1.0})
    later[overlay::alpha_text(alpha)] = overlay::see_through_script(alpha);
  std::ofstream out(argv[1]);
  out << overlay::see_through_script(0.75) << "\n;\nwindow.__seeThrough = " << later.dump()
      << ";\n";
  return out ? 0 : 1;
}
