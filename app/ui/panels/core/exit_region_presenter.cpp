/*
 * Builds the exit-gateway picker's texts, fonts and per-card looks for QML. A latency is read from
 * exitProbes_ by the gateway's raw value. badge picks one of four looks from the probing flag and
 * that value, and card combines it with the selection in nat64Gateway_, the language and dark_
 * into a QVariantMap. cards returns one map per NAT64Gateway case, in allCases order.
 */
#include "app/ui/panels/core/exit_region_presenter.h"

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/panels/core/bilingual.h"

namespace ostrel::ui::panels {

using app::NAT64Gateway;
using kit::AppChrome;
using kit::AppFonts;
using kit::SystemColors;
using kit::withOpacity;

namespace {
app::AppLanguage appLanguage(int language) {
  return isChinese(language) ? app::AppLanguage::chinese : app::AppLanguage::english;
}
}  // namespace

// English keeps Inter, Chinese takes the system font.
QFont ExitRegionPresenter::languageFont(qreal size, int englishWeight, int chineseWeight) const {
  if (isChinese(language_)) return AppFonts::system(size, chineseWeight);
  // Medium maps to Medium and DemiBold to Semibold; any other weight, QFont::Bold among them,
  // gives Regular.
  return AppFonts::inter(size, englishWeight == QFont::Medium     ? AppFonts::InterWeight::Medium
                               : englishWeight == QFont::DemiBold ? AppFonts::InterWeight::Semibold
                                                                  : AppFonts::InterWeight::Regular);
}

QString ExitRegionPresenter::title() const { return pick(language_, "Select WARP Exit Gateway", "选择 WARP 出口节点"); }

QFont ExitRegionPresenter::titleFont() const {
  // Whichever font languageFont returns, the title ends up Bold.
  return AppFonts::withWeight(languageFont(15, QFont::DemiBold, QFont::Medium), QFont::Bold);
}

QString ExitRegionPresenter::fastestTitle() const { return pick(language_, "Fastest", "选最快"); }

QString ExitRegionPresenter::testAllTitle() const {
  // The label switches to its busy form while a probe runs.
  return exitLatencyProbing_ ? pick(language_, "Testing…", "测速中…") : pick(language_, "Test All", "一键测速");
}

QVariant ExitRegionPresenter::testAllSymbol() const {
  // An empty QVariant means no symbol is shown while probing.
  return exitLatencyProbing_ ? QVariant() : QVariant(QStringLiteral("arrow.triangle.2.circlepath"));
}

QString ExitRegionPresenter::footer() { return QStringLiteral("Cloudflare Anycast \u00B7 NAT64 IPv4/IPv6 Dual-Stack"); }

std::optional<int> ExitRegionPresenter::latency(NAT64Gateway gateway) const {
  // The key is built from an explicit data pointer and size, so the raw value need not end in a
  // null character.
  auto it = exitProbes_.constFind(QString::fromUtf8(app::rawValue(gateway).data(), app::rawValue(gateway).size()));
  if (it == exitProbes_.constEnd()) return std::nullopt;
  // The stored value goes through toInt, so a non-numeric entry reads as 0 and shows as
  // unreachable.
  return it->toInt();
}

QColor ExitRegionPresenter::tierColor(int ms) {
  // Thresholds at 120, 250 and 450 ms: 119 gives emerald, 120 accent, 449 amber, and 450 coral.
  if (ms < 120) return AppChrome::emerald();
  if (ms < 250) return AppChrome::accent();
  if (ms < 450) return AppChrome::amber();
  return AppChrome::coral();
}

QString ExitRegionPresenter::flag(NAT64Gateway gateway) {
  // direct gets its own symbol, and every other gateway shares the second one.
  return gateway == NAT64Gateway::direct ? QStringLiteral("\u26A1") : QStringLiteral("\U0001F1FA\U0001F1F8");
}

BadgeLook ExitRegionPresenter::badge(std::optional<int> rtt) const {
  const QColor primary = SystemColors::primary(dark_);
  const QColor secondary = SystemColors::secondary(dark_);
  BadgeLook look;
  look.foreground = secondary;
  // While probing, every card shows the probing badge, whatever result is stored for it.
  if (exitLatencyProbing_) {
    look.kind = LatencyBadge::probing;
    look.text = pick(language_, "Probing…", "测速中…");
    look.font = AppFonts::mono(10.5);
    look.background = dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(primary, 0.05);
  } else if (!rtt) {
    look.kind = LatencyBadge::none;
    look.text = QStringLiteral("\u2014");
    look.font = AppFonts::mono(11);
    look.background = withOpacity(primary, 0.06);
  } else if (*rtt < 1) {
    look.kind = LatencyBadge::unreachable;
    look.text = pick(language_, "Unreachable", "不可达");
    look.font = AppFonts::mono(10);
    look.dot = withOpacity(secondary, 0.4);
    look.background = dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(primary, 0.04);
  } else {
    const QColor tier = tierColor(*rtt);
    look.kind = LatencyBadge::latency;
    look.text = QStringLiteral("%1 ms").arg(*rtt);
    look.font = AppFonts::withWeight(AppFonts::mono(11), QFont::Bold);
    look.foreground = tier;
    look.dot = tier;
    look.background = withOpacity(tier, dark_ ? 0.16 : 0.10);
    look.outline = withOpacity(tier, dark_ ? 0.35 : 0.22);
  }
  return look;
}

QVariantMap ExitRegionPresenter::card(NAT64Gateway gateway) const {
  // nat64Gateway_ holds the gateway as an int, so the comparison is on the enum's underlying
  // value.
  const bool selected = nat64Gateway_ == int(gateway);
  const QColor primary = SystemColors::primary(dark_);
  const QColor accent = AppChrome::accent();
  const BadgeLook b = badge(latency(gateway));
  QFont titleFont = languageFont(12.5, QFont::Medium, QFont::Normal);
  // The selected card's title is Bold and any other is Medium, replacing the weight languageFont
  // chose.
  titleFont = AppFonts::withWeight(titleFont, selected ? QFont::Bold : QFont::Medium);
  QFont selectedFont = AppFonts::withWeight(languageFont(9, QFont::Normal, QFont::Normal), QFont::Medium);
  // Indexed by int(b.kind), so these names line up only while they follow LatencyBadge's declared
  // order.
  static const char* kinds[] = {"probing", "none", "unreachable", "latency"};
  return {
      {"gateway", int(gateway)},
      {"id", QString::fromUtf8(app::rawValue(gateway).data(), app::rawValue(gateway).size())},
      {"flag", flag(gateway)},
      {"flagBackground", dark_ ? AppChrome::darkCardBgSecondary() : withOpacity(primary, 0.04)},
      {"title", QString::fromStdString(app::title(gateway, appLanguage(language_)))},
      {"titleFont", titleFont},
      {"titleColor", selected ? (dark_ ? QColor(Qt::white) : accent) : primary},
      {"subtitle", QString::fromStdString(app::subtitle(gateway, appLanguage(language_)))},
      {"subtitleFont", languageFont(10, QFont::Normal, QFont::Normal)},
      {"subtitleColor", selected ? (dark_ ? withOpacity(Qt::white, 0.7) : withOpacity(accent, 0.75))
                                 : SystemColors::secondary(dark_)},
      {"selected", selected},
      {"selectedText", pick(language_, "Selected", "当前选中")},
      {"selectedFont", selectedFont},
      {"selectedBackground", withOpacity(accent, dark_ ? 0.22 : 0.14)},
      {"fill", selected ? withOpacity(accent, dark_ ? 0.16 : 0.09)
                        : (dark_ ? withOpacity(AppChrome::darkCardBg(), 0.5) : withOpacity(primary, 0.015))},
      {"badgeKind", QString::fromLatin1(kinds[int(b.kind)])},
      {"badgeText", b.text},
      {"badgeFont", b.font},
      {"badgeForeground", b.foreground},
      {"badgeBackground", b.background},
      {"badgeDot", b.dot},
      {"badgeOutline", b.outline},
  };
}

QVariantList ExitRegionPresenter::cards() const {
  QVariantList list;
  // Card order follows allCases, so the cards in the list keep the order of the enum's cases.
  for (NAT64Gateway gateway : app::allCases<NAT64Gateway>()) list << card(gateway);
  return list;
}

}  // namespace ostrel::ui::panels
