/*
 * Reads whole files, polls for other threads' effects, reports calls made off the UI thread, and
 * ties a temporary directory's life to its FakeFolders object.
 */
#include "fakes/fakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace talven::fakes {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked only after the condition fails, so even a zero limit tests it at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void expect_ui_thread(const UiThread* ui, const std::string& call) {
  // Non-fatal, so the offending call still proceeds; a null `ui` turns the check off.
  if (ui != nullptr && !ui->is_ui_thread()) ADD_FAILURE() << "UI-thread call off the UI thread: " << call;
}

FakeFolders::FakeFolders() {
  std::random_device rd;
  // The random part separates several instances within one process.
  root = std::filesystem::temp_directory_path() /
         ("talven-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(root);
}

FakeFolders::~FakeFolders() {
  std::error_code ec;
  // With `ec`, a failed removal cannot throw out of the destructor.
  std::filesystem::remove_all(root, ec);
}

}  // namespace talven::fakes
