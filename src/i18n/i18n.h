#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talven {
class SystemLanguages;
}

// The interface languages and the program's own texts.
namespace talven::i18n {

// In this order; the index is what the current language holds.
enum class Lang : std::uint8_t { En, Sr, Hr, De, Fr, Es, Pt, Id, Hi, Uk, Ar };
inline constexpr std::size_t kLangCount = 11;
inline constexpr std::array<std::string_view, kLangCount> kLangCodes = {
    "en", "sr", "hr", "de", "fr", "es", "pt", "id", "hi", "uk", "ar"};

// Keys of the native texts, in record order.
enum class Text : std::uint8_t {
  tray_open,
  tray_sign_in,
  tray_show_overlay,
  tray_hide_overlay,
  tray_click_through,
  tray_see_through,
  tray_solid,
  tray_hide_from_capture,
  tray_allow_capture,
  tray_check_updates,
  tray_version,
  tray_quit,
  overlay_title,
  signin_title,
  permit_title,
  permit_text,
  permit_allow,
  permit_cancel,
  unhide_title,
  unhide_text,
  unhide_show,
  unhide_keep,
  update_none_title,
  update_none_text,
  update_found_title,
  update_found_text,
  update_failed_title,
  update_failed_text,
  update_ready_title,
  update_ready_text,
  update_restart,
  update_later,
  update_in_call_text,
  tray_hide_unavailable,
  tray_start_at_sign_in,
  update_pkg_ready_text,
  update_pkg_in_call_text,
  update_pkg_replaced_text,
  update_pkg_unpackaged_text,
  update_pkg_failed_title,
  update_pkg_failed_text,
  update_pkg_no_manager_text,
  update_pkg_not_authorized_text,
  update_pkg_bad_signature_text,
  update_pkg_no_network_text,
  update_pkg_locked_text,
  runtime_missing_notice,
  tray_call_sound_only
};
inline constexpr std::size_t kTextCount = 48;
using UiTexts = std::array<std::string_view, kTextCount>;
extern const std::array<UiTexts, kLangCount> kUiTexts;

// Reads a language code such as "de", "sr-Latn-RS", "en_US.UTF-8" or "sr@latin".
std::optional<Lang> lang_from_code(std::string_view code);
std::string_view code_of(Lang lang);

// The current language (English until start-up chooses). Thread: any.
Lang current_lang();
// Sets it; returns the previous language.
Lang swap_current_lang(Lang lang);
std::string_view current_lang_code();

// The record of the current language.
const UiTexts& ui_texts();
std::string_view ui_text(Text key);
// Replaces every "{v}" with `version`.
std::string fill_version(std::string_view text, std::string_view version);

// The saved choice when it names a language, else the first non-English language of the
// system's two names, else English.
Lang pick_language(const std::optional<std::string>& saved_choice,
                   const std::optional<std::string>& system_ui_language,
                   const std::optional<std::string>& system_locale);
// Start-up: picks and stores the current language. Nothing is logged or saved.
void choose_language_at_start(const std::optional<std::string>& saved_choice,
                              const SystemLanguages& system);

}  // namespace talven::i18n
