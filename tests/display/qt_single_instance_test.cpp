// The single-instance hand-over against hostile folders and other users' processes: its socket
// lives only in a folder no one else can write, and arguments pass only between processes of
// the same user. Cases with a second user need root (the test machine's user); they are skipped
// otherwise.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/qt_system.h"
#include "qt_spin.h"

namespace talven::qt {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUid = 65534;  // "nobody"
const QString kKey = QStringLiteral("talven-instance-test");

// A child process that runs `body` and exits with its result.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

// The child's exit code once it has ended, while the event loop keeps running.
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  pid_t done = 0;
  spin_until([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, 20'000);
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (done != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// A test root with a shared temp folder (world-writable and sticky, as /tmp is) as TMPDIR.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "talven-instance-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    ::chmod(root_.c_str(), 0755);
    fs::create_directory(shared());
    ::chmod(shared().c_str(), 01777);
    ::setenv("TMPDIR", shared().c_str(), 1);
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ~Sandbox() {
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root() const { return root_; }
  fs::path shared() const { return root_ / "shared"; }
  // A folder of the test root with the given mode and owner.
  fs::path folder(const std::string& name, mode_t mode, uid_t owner = ::geteuid()) const {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return path;
  }

 private:
  fs::path root_;
};

// Every socket or lock of the instance under the test root.
std::vector<fs::path> instance_files(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name == kKey.toStdString() + ".sock" || name == kKey.toStdString() + ".lock")
      found.push_back(entry.path());
  }
  return found;
}

bool private_to_us(const fs::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

TEST(SingleInstanceFolder, TheSocketLivesOnlyWhereNoOneElseCanWrite) {
  enum class Expect { Runtime, OwnInTemp, Nowhere };
  struct Case {
    const char* what;
    bool needs_other_user;
    // Prepares the sandbox; returns XDG_RUNTIME_DIR, or none to leave it unset.
    std::function<std::optional<std::string>(const Sandbox&)> prepare;
    Expect expect;
  };
  const auto taken_by_other = [](const Sandbox& s, const std::string& name) {
    const fs::path path = s.shared() / name;
    fs::create_directory(path);
    ::chmod(path.c_str(), 0777);
    ::chown(path.c_str(), kOtherUid, static_cast<gid_t>(-1));
  };
  const Case cases[] = {
      {"a private runtime folder", false,
       [](const Sandbox& s) { return s.folder("run", 0700).string(); }, Expect::Runtime},
      {"no runtime folder", false, [](const Sandbox&) { return std::nullopt; }, Expect::OwnInTemp},
      {"a world-writable runtime folder", false,
       [](const Sandbox& s) { return s.folder("run", 0777).string(); }, Expect::OwnInTemp},
      {"a runtime folder others may enter", false,
       [](const Sandbox& s) { return s.folder("run", 0755).string(); }, Expect::OwnInTemp},
      {"another user's runtime folder", true,
       [](const Sandbox& s) { return s.folder("run", 0700, kOtherUid).string(); },
       Expect::OwnInTemp},
      {"a runtime folder that is a link", false,
       [](const Sandbox& s) {
         const fs::path link = s.root() / "run-link";
         fs::create_directory_symlink(s.folder("run", 0700), link);
         return link.string();
       },
       Expect::OwnInTemp},
      {"a relative runtime folder", false, [](const Sandbox&) { return std::string("run"); },
       Expect::OwnInTemp},
      // Someone else made every name the program (or Qt, for its own fallback) would use in the
      // shared temp folder.
      {"the temp folder's names taken by another user", true,
       [&](const Sandbox& s) {
         taken_by_other(s, kKey.toStdString());
         taken_by_other(s, std::string("runtime-") + ::getpwuid(::geteuid())->pw_name);
         return std::nullopt;
       },
       Expect::Nowhere},
      {"the temp folder's name a link to a private folder", false,
       [](const Sandbox& s) {
         fs::create_directory_symlink(s.folder("elsewhere", 0700), s.shared() / kKey.toStdString());
         return std::nullopt;
       },
       Expect::Nowhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_other_user && ::geteuid() != 0) continue;
    Sandbox sandbox;
    const std::optional<std::string> runtime = c.prepare(sandbox);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    SingleInstance instance(kKey);
    EXPECT_FALSE(instance.hand_over_or_listen({"talven"}));  // no one to hand over to: it runs
    const std::vector<fs::path> files = instance_files(sandbox.root());
    for (const fs::path& file : files)
      EXPECT_TRUE(private_to_us(file.parent_path())) << file << " is in a folder others can write";
    std::optional<fs::path> expected;
    if (c.expect == Expect::Runtime) expected = sandbox.root() / "run";
    if (c.expect == Expect::OwnInTemp) expected = sandbox.shared() / kKey.toStdString();
    if (expected) {
      EXPECT_TRUE(fs::is_socket(*expected / (kKey.toStdString() + ".sock"))) << *expected;
    } else {
      EXPECT_TRUE(files.empty()) << files.front();
    }
  }
}

class SingleInstancePeers : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second user";
    run_ = sandbox_.folder("run", 0700);
    ::setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }
  fs::path socket_path() const { return run_ / (kKey.toStdString() + ".sock"); }

  Sandbox sandbox_;
  fs::path run_;
};

// Connects to the instance's socket as `uid`, hands over `arguments` as a later start would,
// and exits with 0 when the instance answered nothing, 1 when it took them, 2 on a test fault.
int hand_over_as(uid_t uid, const fs::path& path, const std::string& line) {
  if (::setuid(uid) != 0) return 2;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 2;
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
  char answer[16];
  const ssize_t got = ::read(fd, answer, sizeof answer);
  // A peer that closes with our line unread resets the connection: no answer either.
  if (got < 0) return errno == ECONNRESET ? 0 : 2;
  return got == 0 ? 0 : 1;
}

TEST_F(SingleInstancePeers, ArgumentsFromAnotherUserAreRefused) {
  SingleInstance instance(kKey);
  std::vector<std::vector<std::string>> delivered;
  instance.on_second_start([&](std::vector<std::string> args) { delivered.push_back(args); });
  ASSERT_FALSE(instance.hand_over_or_listen({"talven"}));
  ASSERT_TRUE(fs::is_socket(socket_path()));
  // A slip in the permissions lets another user reach the socket: the peer check still holds.
  ::chmod(run_.c_str(), 0755);
  ::chmod(socket_path().c_str(), 0777);

  const std::string path = socket_path().string();
  const pid_t stranger = fork_child([&] {
    return hand_over_as(kOtherUid, path,
                        R"(["talven","talven://signin?token=stolen"])"
                        "\n");
  });
  EXPECT_EQ(wait_child(stranger), 0) << "the instance answered another user";
  // Then the same user: once its arguments are taken, the stranger's would have been too.
  const pid_t same = fork_child([&] {
    return hand_over_as(::geteuid(), path,
                        R"(["talven","same user"])"
                        "\n");
  });
  EXPECT_EQ(wait_child(same), 1);
  ASSERT_TRUE(spin_until([&] { return !delivered.empty(); }, 10'000));
  EXPECT_EQ(delivered, (std::vector<std::vector<std::string>>{{"talven", "same user"}}));
}

TEST_F(SingleInstancePeers, ArgumentsAreNotHandedToAnotherUsersSocket) {
  // Another user's process listens where the running instance would (the folder was open to
  // it for a moment), and reports how many bytes it was sent.
  ::chmod(run_.c_str(), 0777);
  int report[2];
  int ready[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const std::string path = socket_path().string();
  const pid_t stranger = fork_child([&] {
    if (::setuid(kOtherUid) != 0) return 2;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(fd, 4) != 0)
      return 2;
    (void)!::write(ready[1], "r", 1);
    const int peer = ::accept(fd, nullptr, nullptr);
    const timeval limit{10, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    long total = 0;
    char buffer[256];
    for (ssize_t got; (got = ::read(peer, buffer, sizeof buffer)) > 0;) total += got;
    (void)!::write(report[1], &total, sizeof total);
    return 0;
  });
  ::close(ready[1]);
  ::close(report[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1) << "the stranger could not listen";
  ::chmod(run_.c_str(), 0700);  // private again, with the stranger's socket in it

  SingleInstance instance(kKey);
  EXPECT_FALSE(instance.hand_over_or_listen({"talven", "talven://signin?token=secret"}));
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "the arguments went to another user's process";
  EXPECT_EQ(wait_child(stranger), 0);
  ::close(ready[0]);
  ::close(report[0]);
}

}  // namespace
}  // namespace talven::qt

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
