#pragma once
// The few operating-system calls that portable code needs directly. Each system has its own
// implementation file (platform/posix/os_posix.cpp here), chosen by CMake, so the logic that uses
// them carries no #ifdef. Thread: any; none of them throws.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace talven::os {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

enum class OpenMode {
  Append,   // create if missing, write at the end
  Replace,  // create if missing, drop the old content
};

// Opens `file` for binary writing by its full path (wide names where the system has them).
// Null when it cannot be opened.
File open_for_writing(const std::filesystem::path& file, OpenMode mode);

// Replaces `file` with `text` so that a reader sees either the old or the new whole content: a
// temporary file in the same folder is written, flushed to disk and renamed over `file`. Creates
// missing parent folders. Returns whether `file` now holds `text`; on failure the temporary file
// is removed and `file` is left as it was.
bool replace_file(const std::filesystem::path& file, std::string_view text);

// Whether `file` is itself an ordinary file: false for a folder, a device, a missing file and any
// kind of link (a symbolic link, and on Windows a junction or other reparse point), so a caller
// that trusts a file by its name is never led elsewhere.
bool is_plain_file(const std::filesystem::path& file);

// Names the calling thread for debuggers, crash tools and the process list. Long names are cut
// to what the system keeps (15 bytes on Linux), never inside a UTF-8 character.
void set_current_thread_name(std::string_view name);

// Milliseconds since 1970-01-01 00:00 UTC from the system's precise wall clock; negative when the
// clock is set before 1970.
std::int64_t wall_clock_ms();

}  // namespace talven::os
