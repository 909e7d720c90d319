// POSIX side of platform/os.h (Linux, and any other system with pthreads and fsync).
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include "platform/os.h"

namespace talven::os {

namespace fs = std::filesystem;

File open_for_writing(const fs::path& file, OpenMode mode) {
  // "e" sets close-on-exec, so an installer started later inherits no log file.
  return File(std::fopen(file.c_str(), mode == OpenMode::Append ? "abe" : "wbe"));
}

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool replace_file(const fs::path& file, std::string_view text) {
  std::error_code ec;
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // One fixed temporary name per file: callers never write the same file from two threads at
  // once, and a temporary left by a crash is simply overwritten next time.
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // fsync before the rename: otherwise a power cut can leave the new name on an empty file.
  const bool complete = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (complete && closed) {
    fs::rename(temp, file, ec);
    if (!ec) return true;
  }
  fs::remove(temp, ec);
  return false;
}

bool is_plain_file(const fs::path& file) {
  struct stat info {};
  return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void set_current_thread_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 15;  // the kernel keeps 16 bytes with the terminating zero
  std::size_t length = std::min(name.size(), kMaxBytes);
  // Back off to the start of a UTF-8 character so the cut name stays valid text.
  if (length < name.size())
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  const std::string cut(name.substr(0, length));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::int64_t wall_clock_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, rounded toward minus infinity (tv_nsec is never negative).
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace talven::os
