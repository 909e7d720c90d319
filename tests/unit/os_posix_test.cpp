// The POSIX side of the few direct system calls: file replacement, appending, thread names.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <fstream>

#include <thread>

#include "fakes/fakes.h"
#include "platform/os.h"

namespace talven::os {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;

// Two writes to one path: the first has to create folders "a" and "b", the second has to replace a
// file that already exists.
TEST(ReplaceFile, CreatesFoldersAndReplacesWholeContent) {
  fakes::FakeFolders folders;
  const fs::path file = folders.root / "a" / "b" / "prefs.json";
  ASSERT_TRUE(replace_file(file, "first, longer content"));
  // The second content is shorter than the first on purpose. Writing over the old bytes without
  // dropping the rest would leave "second" followed by the tail of the longer text.
  ASSERT_TRUE(replace_file(file, "second"));
  EXPECT_EQ(read_file(file), "second");
  // The distance from the folder's iterator to the end counts its entries, so 1 means prefs.json
  // stands alone.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1)
      << "no temporary file is left beside it";
}

TEST(ReplaceFile, FailureKeepsTheOldFile) {
  fakes::FakeFolders folders;
  const fs::path file = folders.root / "prefs.json";
  ASSERT_TRUE(replace_file(file, "old"));
  // The target is a folder: the rename fails after the temporary file was written.
  const fs::path folder_target = folders.root / "folder";
  // The inner folder serves as a marker: if it is still there after the failed call, the target
  // was neither removed nor emptied to make room.
  fs::create_directories(folder_target / "inside");
  EXPECT_FALSE(replace_file(folder_target, "new"));
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
  // The temporary file stands beside its target under the target's name, with a dot before it and
  // ".tmp" after it. A failed rename must clean it up too.
  EXPECT_FALSE(fs::exists(folders.root / ".folder.tmp"));
  // The folder cannot be created: a file stands where it should be.
  EXPECT_FALSE(replace_file(file / "child", "new"));
  EXPECT_EQ(read_file(file), "old");
}

TEST(OpenForWriting, AppendKeepsAndReplaceDrops) {
  fakes::FakeFolders folders;
  // The name holds a space and a two-byte UTF-8 character, so the path has to reach the system
  // call byte for byte.
  const fs::path file = folders.root / "with space \xC3\xA9.log";
  // Each pass opens the file anew and closes it when f leaves its scope. The second pass therefore
  // meets an existing file, and the text is flushed before read_file looks at it.
  for (const char* line : {"one\n", "two\n"}) {
    const File f = open_for_writing(file, OpenMode::Append);
    ASSERT_TRUE(f);
    std::fputs(line, f.get());
  }
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  {
    const File f = open_for_writing(file, OpenMode::Replace);
    ASSERT_TRUE(f);
    std::fputs("three", f.get());
  }
  EXPECT_EQ(read_file(file), "three");
  // Unlike replace_file, opening for writing does not create the parent folder: the result is an
  // empty File that tests false.
  EXPECT_FALSE(open_for_writing(folders.root / "missing" / "x.log", OpenMode::Append));
}

// Sets the name on a thread of its own, so the test runner's thread keeps its name, and reads it
// back from the system. The buffer is far larger than the 16 bytes Linux keeps, ending zero
// included, so a cut seen here was not made by the buffer. The join makes it sound to read seen
// afterwards.
std::string name_given(const std::string& name) {
  std::string seen;
  std::thread([&] {
    set_current_thread_name(name);
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    seen = buffer;
  }).join();
  return seen;
}

TEST(ThreadName, CutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string given, kept;
  } cases[] = {
      {"talven-worker", "talven-worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"talven-blocking-pool", "talven-blocking"},
      // "é" takes bytes 15 and 16: it is left out whole rather than cut in two.
      {"fourteen-bytes\xC3\xA9x", "fourteen-bytes"},
      {"", ""},
  };
  // A new Linux thread starts with its creator's name, so the empty row passes only if the empty
  // name is really set.
  for (const auto& c : cases) EXPECT_EQ(name_given(c.given), c.kept) << c.given;
}

// The entry itself is judged, not what it leads to: link-to-file is refused although its target is
// an ordinary file.
TEST(PlainFile, OnlyAnOrdinaryFileByItsOwnName) {
  fakes::FakeFolders folders;
  const fs::path file = folders.root / "installer.run";
  std::ofstream(file) << "bytes";
  fs::create_directories(folders.root / "folder");
  fs::create_symlink(file, folders.root / "link-to-file");
  fs::create_directory_symlink(folders.root / "folder", folders.root / "link-to-folder");
  // The target does not exist. A check that followed links would find nothing here, while the link
  // itself is an entry in the folder.
  fs::create_symlink(folders.root / "gone", folders.root / "dangling");
  // The kind has to be found without opening the entry, since opening a fifo for reading blocks
  // until a writer comes.
  ASSERT_EQ(::mkfifo((folders.root / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool plain;
  } cases[] = {
      {"installer.run", true},   {"folder", false},   {"link-to-file", false},
      {"link-to-folder", false}, {"dangling", false}, {"fifo", false},
      {"missing", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_plain_file(folders.root / c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace talven::os
