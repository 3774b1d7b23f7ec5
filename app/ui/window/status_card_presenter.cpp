/*
 * Turns the connection phase, the connecting and connected flags, exit telemetry and conflict
 * state into the status card's label, colours, button title, detail line and picker states.
 * detailLine picks one message by a fixed priority, and detailFont inspects that text to choose a
 * monospace face. The card's glow, stroke and shadow all derive from statusColor, scaled by
 * opacity per scheme and connection.
 */
#include "app/ui/window/status_card_presenter.h"

#include <QTextBoundaryFinder>

#include "app/services/l10n.h"
#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/window/window_rules.h"

namespace ostrel::window {

using app::WarpPhase;
using kit::AppChrome;
using kit::AppFonts;
using kit::SystemColors;
using kit::withOpacity;

namespace {
const QString kPlaceholder = ConnectionPresenter::placeholder();
const QString kJoin = QString::fromUtf8(" · ");

// Both early phases are treated like a running connect attempt for the button and the detail text.
bool preparingPhase(WarpPhase p) { return p == WarpPhase::preparing || p == WarpPhase::startingEngine; }
}  // namespace


QString StatusCardPresenter::statusLabel() const {
  return QString::fromStdString(app::L10n::status(phase_, language_));
}

// Every phase not listed, such as preparing, stopping or reconnecting, falls to amber; a blocking
// conflict turns even the disconnected label amber.
QColor StatusCardPresenter::statusColor() const {
  switch (phase_) {
    case WarpPhase::disconnected: return conflictBlocking_ ? AppChrome::amber() : SystemColors::primary(dark_);
    case WarpPhase::connected: return AppChrome::emerald();
    case WarpPhase::error: return AppChrome::coral();
    default: return AppChrome::amber();
  }
}

QString StatusCardPresenter::primaryTitle() const {
  // Checked first, so a connect attempt shows Cancel even if isConnected is already true.
  if (connecting_ || preparingPhase(phase_)) return pick(language_, "Cancel", "取消");
  if (phase_ == WarpPhase::stopping) return pick(language_, "Please wait…", "请稍候…");
  if (isConnected_) return pick(language_, "Disconnect", "断开");
  return pick(language_, "Connect", "连接");
}

// The first matching case wins, in this order: connecting, stopping, reconnecting with a detail,
// exit probing, an error detail other than "Ready", the exit summary, then the plain connected or
// idle text. Free-form details pass through shortened.
QString StatusCardPresenter::detailLine() const {
  if (connecting_ || preparingPhase(phase_)) return pick(language_, "Establishing tunnel…", "正在建立隧道…");
  if (phase_ == WarpPhase::stopping) return pick(language_, "Cleaning up…", "正在清理…");
  if (phase_ == WarpPhase::reconnecting && !detail_.isEmpty()) return shortened(detail_);
  if (exitProbing_) return pick(language_, "Checking exit…", "查询出口…");
  if (phase_ == WarpPhase::error && !detail_.isEmpty() && detail_ != QLatin1String("Ready"))
    return shortened(detail_);
  if (const QString summary = exitSummary(); !summary.isEmpty()) return summary;
  if (isConnected_) return pick(language_, "Tunnel ready", "隧道已就绪");
  return pick(language_, "Ready to connect", "准备连接");
}

bool StatusCardPresenter::detailUsesMono() const {
  const QString line = detailLine();
  // Heuristic on the final text: an address or "warp=" summary turns monospace. The fixed texts
  // end in the single character … rather than in periods, so they stay proportional.
  return line.contains('.') || line.contains(':') || line.contains(QLatin1String("warp="));
}

QFont StatusCardPresenter::detailFont() const {
  return detailUsesMono() ? AppFonts::mono(10.5) : AppFonts::text(11, AppFonts::InterWeight::Regular, kit::languageFromInt(int(language_)));
}

QString StatusCardPresenter::exitSummary() const {
  // While disconnected with official WARP on, this sentence replaces the address details.
  if (!isConnected_ && exitWarp_ == QLatin1String("on")) return pick(language_, "Exit via official WARP", "当前出口经官方 WARP");
  QStringList parts;
  if (exitIp_ != kPlaceholder && !exitIp_.isEmpty()) parts << exitIp_;
  QStringList place;
  if (exitLoc_ != kPlaceholder) place << exitLoc_;
  if (exitColo_ != kPlaceholder) place << exitColo_;
  if (!place.isEmpty()) parts << place.join('/');
  if (exitWarp_ != kPlaceholder && !exitWarp_.isEmpty()) parts << "warp=" + exitWarp_;
  return parts.join(kJoin);
}

QColor StatusCardPresenter::cardGlow() const {
  // Light mode uses a flat 10%; dark mode raises the glow to 22% when connected.
  if (!dark_) return withOpacity(statusColor(), 0.1);
  return withOpacity(statusColor(), isConnected_ ? 0.22 : 0.08);
}

QColor StatusCardPresenter::cardBase() const {
  return dark_ ? withOpacity(AppChrome::darkCardBg(), 0.55) : withOpacity(Qt::white, 0.42);
}

QColor StatusCardPresenter::cardStrokeStart() const { return withOpacity(Qt::white, dark_ ? 0.16 : 0.75); }

QColor StatusCardPresenter::cardStrokeEnd() const { return withOpacity(statusColor(), isConnected_ ? 0.45 : 0.08); }

QColor StatusCardPresenter::cardShadow() const { return withOpacity(statusColor(), isConnected_ ? 0.22 : 0.06); }

QString StatusCardPresenter::modeTitle(app::ConnectionMode mode, app::AppLanguage language) {
  switch (mode) {
    case app::ConnectionMode::globalTun: return pick(language, "System Proxy", "系统代理");
    case app::ConnectionMode::realTun: return pick(language, "TUN", "真全局");
    default: return pick(language, "Local SOCKS", "仅 SOCKS");
  }
}

QStringList StatusCardPresenter::modeTitles() const {
  QStringList titles;
  // Titles follow allCases order, so index i names the i-th ConnectionMode case.
  for (app::ConnectionMode m : app::allCases<app::ConnectionMode>()) titles << modeTitle(m, language_);
  return titles;
}

// Locked while a transition runs and while connected.
bool StatusCardPresenter::modePickerDisabled() const { return inTransition(phase_, connecting_) || isConnected_; }

QStringList StatusCardPresenter::splitTitles() const {
  return {pick(language_, "Full", "完整"), pick(language_, "Auto split", "自动分流")};
}

bool StatusCardPresenter::splitPickerDisabled() const { return inTransition(phase_, connecting_); }

bool StatusCardPresenter::showsConflictBanner() const {
  // The banner may show only when disconnected, stopping or in error, and never during a connect
  // attempt.
  const bool mayShow =
      phase_ == WarpPhase::disconnected || phase_ == WarpPhase::stopping || phase_ == WarpPhase::error;
  return !conflictBanner_.isEmpty() && !isConnected_ && !connecting_ && mayShow;
}

QString StatusCardPresenter::conflictOneLiner() const {
  // A whitespace-only banner counts as empty and falls through to the blocking text.
  if (const QString trimmed = conflictBanner_.trimmed(); !trimmed.isEmpty()) return trimmed;
  if (conflictBlocking_) return pick(language_, "Disconnect official WARP first", "请先断开官方 WARP");
  return {};
}

QString StatusCardPresenter::detectTitle() const { return pick(language_, "Detect", "检测"); }

QString StatusCardPresenter::shortened(const QString& text) {
  const QString trimmed = text.trimmed();
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, trimmed);
  int clusters = 0;
  // Boundary offset after the 38th cluster, kept so an overlong text can be cut there.
  qsizetype cut38 = -1;
  while (finder.toNextBoundary() != -1) {
    ++clusters;
    if (clusters == 38) cut38 = finder.position();
    // Example: a 41-cluster text returns its first 38 clusters plus "…", 39 in all, while texts of
    // up to 40 clusters come back whole. Counting graphemes keeps emoji and combined marks from
    // being split.
    if (clusters > 40) return trimmed.left(cut38) + QChar(0x2026);
  }
  return trimmed;
}

}  // namespace ostrel::window
