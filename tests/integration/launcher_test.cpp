// The verified launcher with real processes: exactly the checked bytes run, detached, with the
// given arguments, even when the file is replaced between the check and the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/fakes.h"
#include "platform/posix/posix_launcher.h"

namespace talven {
namespace {

namespace fs = std::filesystem;

class Launcher : public ::testing::Test {
 protected:
  fakes::FakeFolders folders;
  posix::PosixLauncher launcher;
  fs::path program = folders.root / "installer.run";
  fs::path record = folders.root / "record.txt";

  void SetUp() override { fs::create_directories(folders.root); }

  // A script that writes its tag, its arguments and its parent's process id to the record
  // (renamed into place, so a reader never sees half of it).
  std::string script(const std::string& tag) const {
    return "#!/bin/sh\n{ echo " + tag + "; echo \"ppid=$PPID\"; printf '%s\\n' \"$@\"; } > '" +
           record.string() + ".tmp' && mv '" + record.string() + ".tmp' '" + record.string() +
           "'\n";
  }
  static void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  std::string recorded() {
    EXPECT_TRUE(fakes::eventually([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // A check that reads everything (as hashing does) and then runs `after`.
  static auto reading_check(std::string& seen, std::function<void()> after = {}) {
    return [&seen, after](const ByteReader& read) -> std::optional<std::string> {
      unsigned char buffer[7];  // small, so the reader is asked many times
      for (;;) {
        const auto got = read(buffer);
        if (got.index() == 1) return std::get<1>(got);
        const std::size_t n = std::get<0>(got);
        if (n == 0) break;
        seen.append(reinterpret_cast<const char*>(buffer), n);
      }
      if (after) after();
      return std::nullopt;
    };
  }
};

TEST_F(Launcher, StartsTheCheckedBytesDetachedWithTheArguments) {
  write(program, script("good"));
  std::string seen;
  EXPECT_EQ(launcher.start_verified(program, {"/S", "--force-run"}, reading_check(seen)),
            std::nullopt);
  EXPECT_EQ(seen, script("good"));
  const std::string out = recorded();
  EXPECT_TRUE(out.starts_with("good\nppid="));
  EXPECT_TRUE(out.ends_with("\n/S\n--force-run\n")) << out;
  // Not a child of this process: nothing here waits for it.
  EXPECT_EQ(out.find("ppid=" + std::to_string(::getpid()) + "\n"), std::string::npos) << out;
}

TEST_F(Launcher, AFileReplacedAfterTheCheckDoesNotRun) {
  write(program, script("good"));
  const fs::path evil = folders.root / "evil.run";
  write(evil, script("evil"));
  fs::permissions(evil, fs::perms::owner_all);
  std::string seen;
  // The file at the path is replaced once the check has read it, as an attacker would.
  EXPECT_EQ(launcher.start_verified(program, {"/S"}, reading_check(seen, [&] {
                                      fs::rename(evil, program);
                                    })),
            std::nullopt);
  EXPECT_TRUE(recorded().starts_with("good\n"));
}

TEST_F(Launcher, FailuresStartNothing) {
  std::string seen;
  // Missing file.
  auto error = launcher.start_verified(program, {"/S"}, reading_check(seen));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("cannot read " + program.string())) << *error;
  // A check that refuses: nothing was forked, so nothing can have written the record.
  write(program, script("good"));
  error = launcher.start_verified(program, {"/S"}, [](const ByteReader&) {
    return std::optional<std::string>("installer changed after it was verified");
  });
  EXPECT_EQ(error, "installer changed after it was verified");
  EXPECT_FALSE(fs::exists(record));
  // Bytes that are no program: the exec failure comes back as the error.
  write(program, "\x01\x02 not a program");
  error = launcher.start_verified(program, {"/S"}, reading_check(seen));
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("cannot start " + program.string() + ": ")) << *error;
  // A folder is no program either.
  error = launcher.start_verified(folders.root, {"/S"}, reading_check(seen));
  EXPECT_TRUE(error);
}

}  // namespace
}  // namespace talven
