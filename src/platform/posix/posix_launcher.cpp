#include "platform/posix/posix_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace talven::posix {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string errno_text(int error) { return std::strerror(error); }

// Runs in the grandchild, after fork: only async-signal-safe calls from here on.
[[noreturn]] void exec_descriptor(int program_fd, int report_fd, char* const* argv) {
  // Signal state survives exec; the installer starts with none blocked and default actions.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  // A "#!" script is run by its interpreter through /dev/fd/N, so the descriptor must stay open
  // across exec; the interpreter then reads the very file that was hashed.
  fcntl(program_fd, F_SETFD, 0);
  fexecve(program_fd, argv, environ);
  const int error = errno;
  [[maybe_unused]] const auto written = ::write(report_fd, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::optional<std::string> PosixLauncher::start_verified(
    const std::filesystem::path& program, const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const ByteReader& read)>& check) {
  const std::string path = program.string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return "cannot read " + path + ": " + errno_text(errno);
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "cannot read " + path;

  off_t offset = 0;
  const ByteReader read = [&](std::span<unsigned char> buffer)
      -> std::variant<std::size_t, std::string> {
    ssize_t n = 0;
    do {
      n = ::pread(fd.get(), buffer.data(), buffer.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return "cannot read " + path + ": " + errno_text(errno);
    offset += n;
    return static_cast<std::size_t>(n);
  };
  if (auto error = check(read)) return error;

  // The download left the file without execute permission; only its owner may run it.
  if (::fchmod(fd.get(), S_IRWXU) != 0) return "cannot start " + path + ": " + errno_text(errno);

  // Everything the child needs is built before fork: a child of a threaded process may not
  // allocate.
  std::vector<std::string> words;
  words.reserve(arguments.size() + 1);
  words.push_back(path);
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "cannot start " + path + ": " + errno_text(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t child = ::fork();
  if (child < 0) return "cannot start " + path + ": " + errno_text(errno);
  if (child == 0) {
    // A new session of its own, and a second fork so that the installer is nobody's child here
    // and nothing waits for it.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] const auto written = ::write(report_write.get(), &error, sizeof error);
      _exit(1);
    }
    if (grandchild > 0) _exit(0);
    exec_descriptor(fd.get(), report_write.get(), argv.data());
  }
  report_write.reset();
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error))
    return "cannot start " + path + ": " + errno_text(error);
  return std::nullopt;
}

}  // namespace talven::posix
