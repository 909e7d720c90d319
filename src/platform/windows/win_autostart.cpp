#include "platform/windows/win_autostart.h"

#include <optional>
#include <vector>

#include "platform/windows/wide.h"

namespace talven::windows {

namespace {

std::string refused(const std::wstring& key, LSTATUS status) {
  return "the registry refused " + to_utf8(key) + ": " +
         system_message(static_cast<unsigned long>(status));
}

// Removes a value; one that is not there (nor its key) is no failure.
std::optional<std::string> remove_value(HKEY root, const std::wstring& key,
                                        const std::wstring& name) {
  const LSTATUS status = RegDeleteKeyValueW(root, key.c_str(), name.c_str());
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND)
    return std::nullopt;
  return refused(key, status);
}

}  // namespace

std::wstring run_command(const std::filesystem::path& program,
                         const std::vector<std::string>& arguments) {
  std::wstring command = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) command += L" " + to_wide(argument);
  return command;
}

bool WinAutostart::enabled() const {
  wchar_t command[2] = {};
  DWORD size = sizeof command;
  // Only whether it holds text matters: a longer value answers ERROR_MORE_DATA.
  const LSTATUS status =
      RegGetValueW(root_, run_key_.c_str(), value_name_.c_str(),
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, command, &size);
  if (status == ERROR_SUCCESS && command[0] == L'\0') return false;
  if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return false;
  // The switch: 12 bytes, the first 2 (on) or 3 (off, followed by when it was switched off).
  size = 0;
  if (RegGetValueW(root_, approved_key_.c_str(), value_name_.c_str(), RRF_RT_REG_BINARY, nullptr,
                   nullptr, &size) != ERROR_SUCCESS ||
      size == 0)
    return true;
  std::vector<BYTE> approval(size);
  if (RegGetValueW(root_, approved_key_.c_str(), value_name_.c_str(), RRF_RT_REG_BINARY, nullptr,
                   approval.data(), &size) != ERROR_SUCCESS ||
      size == 0)
    return true;
  return (approval[0] & 1) == 0;
}

std::optional<std::string> WinAutostart::set_enabled(bool on) {
  if (!on) {
    if (auto error = remove_value(root_, run_key_, value_name_)) return error;
    // Nothing starts now; a switch left behind would only keep a later "on" off.
    remove_value(root_, approved_key_, value_name_);
    return std::nullopt;
  }
  if (program_.empty()) return std::string("cannot name this program");
  const std::wstring command = run_command(program_, arguments_);
  HKEY raw = nullptr;
  LSTATUS status = RegCreateKeyExW(root_, run_key_.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (status != ERROR_SUCCESS) return refused(run_key_, status);
  status = RegSetValueExW(raw, value_name_.c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(command.c_str()),
                          static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(raw);
  if (status != ERROR_SUCCESS) return refused(run_key_, status);
  // The system's switch, left at off, would keep the new value from starting anything. When it
  // cannot be removed, the record stays off, and the menu shows it so.
  return remove_value(root_, approved_key_, value_name_);
}

}  // namespace talven::windows
