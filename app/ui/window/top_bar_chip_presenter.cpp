/*
 * Computes the look of one top-bar chip from four inputs: its value, the current value, the
 * theme's darkness and the language. Theme chips look up a symbol and a bilingual hint in a fixed
 * table, while language chips choose their label and font by whether the value is "zh". Selection,
 * meaning the value equals the current one, drives weights, colours, fill and shadow. Each
 * accessor recomputes from the inputs, so nothing is cached between changes.
 */
#include "app/ui/window/top_bar_chip_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/symbols.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::window {

using kit::AppChrome;
using kit::AppFonts;
using kit::SystemColors;
using kit::withOpacity;

namespace {
// One row per theme: its key, symbol name, and English and Chinese hints.
struct ThemeChip {
  const char* theme;
  const char* symbol;
  const char* english;
  const char* chinese;
};
constexpr ThemeChip kThemeChips[] = {
    {"light", "sun.max.fill", "Light", "浅色明亮"},
    {"dark", "moon.fill", "Pro Dark", "暗黑专业"},
    {"system", "display", "System", "跟随系统"},
};

// A linear search that returns nullptr for any value outside the table, such as "en" on a language
// chip, so symbol and hint then come back empty.
const ThemeChip* themeChip(const QString& theme) {
  for (const ThemeChip& c : kThemeChips)
    if (theme == QLatin1String(c.theme)) return &c;
  return nullptr;
}
}  // namespace

QString TopBarChipPresenter::symbol() const {
  const ThemeChip* c = themeChip(value_);
  return c ? QString::fromLatin1(c->symbol) : QString();
}

QString TopBarChipPresenter::hint() const {
  const ThemeChip* c = themeChip(value_);
  if (!c) return {};
  return QString::fromUtf8(kit::languageFromInt(language_) == kit::AppLanguage::chinese ? c->chinese : c->english);
}

QColor TopBarChipPresenter::symbolColor() const {
  // Unselected chips use secondary at 60%; a selected "dark" chip uses the accent, "light" amber,
  // and any other value primary.
  if (!selected()) return withOpacity(SystemColors::secondary(dark_), 0.6);
  if (value_ == QLatin1String("dark")) return AppChrome::accent();
  if (value_ == QLatin1String("light")) return AppChrome::amber();
  return SystemColors::primary(dark_);
}

QFont TopBarChipPresenter::symbolFont() const {
  QFont f = kit::Symbols::font(9.5);
  f.setWeight(selected() ? QFont::Bold : QFont::Medium);
  return f;
}

QColor TopBarChipPresenter::themeFill() const {
  // Selected chips get white at 12% in the dark theme and 85% in the light one.
  if (!selected()) return Qt::transparent;
  return withOpacity(Qt::white, dark_ ? 0.12 : 0.85);
}

QColor TopBarChipPresenter::themeShadow() const {
  return selected() ? withOpacity(Qt::black, 0.15) : QColor(Qt::transparent);
}

QString TopBarChipPresenter::label() const {
  return value_ == QLatin1String("zh") ? QString::fromUtf8("中文") : QStringLiteral("EN");
}

QColor TopBarChipPresenter::labelColor() const {
  return selected() ? SystemColors::primary(dark_) : withOpacity(SystemColors::secondary(dark_), 0.7);
}

// The English chip keeps Inter and the Chinese one the system font, whatever
// the interface language.
QFont TopBarChipPresenter::labelFont() const {
  const QFont base = value_ == QLatin1String("zh")
                         ? AppFonts::text(10, AppFonts::InterWeight::Regular, kit::AppLanguage::chinese)
                         : AppFonts::inter(10, AppFonts::InterWeight::Regular);
  return AppFonts::withWeight(base, selected() ? QFont::Bold : QFont::Normal);
}

}  // namespace ostrel::window
