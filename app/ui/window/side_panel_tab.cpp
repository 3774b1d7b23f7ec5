/*
 * Converts SidePanelTab cases to and from their raw names with a linear scan of one table in each
 * direction; an unlisted case yields an empty string.
 */
#include "app/ui/window/side_panel_tab.h"

#include <array>

namespace ostrel::window {

namespace {
// A new case needs a row here and a larger array size.
constexpr std::array<std::pair<SidePanelTab::Value, const char*>, 4> kTabs{{
    {SidePanelTab::Overview, "overview"},
    {SidePanelTab::ExitNodes, "exitNodes"},
    {SidePanelTab::AppRules, "appRules"},
    {SidePanelTab::Advanced, "advanced"},
}};
}  // namespace

QString rawValue(SidePanelTab::Value tab) {
  for (const auto& [value, raw] : kTabs)
    if (value == tab) return QString::fromLatin1(raw);
  return {};
}

std::optional<SidePanelTab::Value> sidePanelTabFrom(const QString& raw) {
  for (const auto& [value, name] : kTabs)
    if (raw == QLatin1String(name)) return value;
  return std::nullopt;
}

}  // namespace ostrel::window
