#pragma once
// Windows-only pieces of platform/os.h that tests reach directly.
#include <filesystem>
#include <functional>
#include <string_view>

namespace talven::os::windows_detail {

// replace_file with a pause point: `before_rename` runs after the temporary file is written,
// flushed and closed, right before it is moved over `file`. Lets a test end the process there.
bool replace_file_with(const std::filesystem::path& file, std::string_view text,
                       const std::function<void()>& before_rename);

// The temporary file replace_file writes next to `file`.
std::filesystem::path temporary_for(const std::filesystem::path& file);

}  // namespace talven::os::windows_detail
