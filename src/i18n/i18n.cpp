#include "i18n/i18n.h"

#include "platform/system.h"
#include "util/text.h"

namespace talven::i18n {

namespace {
std::atomic<std::uint8_t> g_current{0};
}

std::optional<Lang> lang_from_code(std::string_view code) {
  const std::string lower = ascii_lower(code);
  const std::string_view head = std::string_view(lower).substr(0, lower.find_first_of("-_.@"));
  if (head == "cnr") return Lang::Sr;
  if (head.size() != 2) return std::nullopt;
  struct Alias {
    std::string_view code;
    Lang lang;
  };
  static constexpr Alias kAliases[] = {
      {"en", Lang::En}, {"sr", Lang::Sr}, {"sh", Lang::Sr}, {"me", Lang::Sr}, {"hr", Lang::Hr},
      {"bs", Lang::Hr}, {"de", Lang::De}, {"fr", Lang::Fr}, {"es", Lang::Es}, {"pt", Lang::Pt},
      {"id", Lang::Id}, {"in", Lang::Id}, {"hi", Lang::Hi}, {"uk", Lang::Uk}, {"ar", Lang::Ar},
  };
  for (const Alias& alias : kAliases)
    if (alias.code == head) return alias.lang;
  return std::nullopt;
}

std::string_view code_of(Lang lang) { return kLangCodes[static_cast<std::size_t>(lang)]; }

Lang current_lang() {
  const std::uint8_t index = g_current.load();
  return index < kLangCount ? static_cast<Lang>(index) : Lang::En;
}

Lang swap_current_lang(Lang lang) {
  const std::uint8_t old = g_current.exchange(static_cast<std::uint8_t>(lang));
  return old < kLangCount ? static_cast<Lang>(old) : Lang::En;
}

std::string_view current_lang_code() { return code_of(current_lang()); }

const UiTexts& ui_texts() { return kUiTexts[static_cast<std::size_t>(current_lang())]; }

std::string_view ui_text(Text key) { return ui_texts()[static_cast<std::size_t>(key)]; }

std::string fill_version(std::string_view text, std::string_view version) {
  return replace_all(text, "{v}", version);
}

Lang pick_language(const std::optional<std::string>& saved_choice,
                   const std::optional<std::string>& system_ui_language,
                   const std::optional<std::string>& system_locale) {
  if (saved_choice)
    if (const auto lang = lang_from_code(*saved_choice)) return *lang;
  for (const auto& name : {system_ui_language, system_locale}) {
    if (!name) continue;
    if (const auto lang = lang_from_code(*name); lang && *lang != Lang::En) return *lang;
  }
  return Lang::En;
}

void choose_language_at_start(const std::optional<std::string>& saved_choice,
                              const SystemLanguages& system) {
  swap_current_lang(pick_language(saved_choice, system.ui_language(), system.locale()));
}

}  // namespace talven::i18n
