// The status card's rules: title, colour and button caption by phase, the
// detail line's order of precedence and shortening, the exit summary, the
// pickers' enablement and when the conflict banner shows.
#include "app/ui/window/status_card_presenter.h"

#include <gtest/gtest.h>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::window {
namespace {

using kit::AppChrome;
// The phases are plain ints in declaration order, from 0 for disconnected to 6 for error, and the
// tests hand them to setPhase as ints.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };
// An em dash (U+2014) is what these tests pass for an exit field that is not known; like the empty
// string in the last detail row, it adds nothing to the summary.
const QString dash(QChar(0x2014));

// By default a Connection is disconnected with no attempt running, so {error, true} means the
// error phase while a new attempt is under way.
struct Connection {
  int phase = disconnected;
  bool connecting = false;
};

// isConnected is derived rather than set per row: only connected and reconnecting count, so each
// row only needs a phase and the connecting flag.
void apply(StatusCardPresenter& p, Connection c) {
  p.setPhase(c.phase);
  p.setConnecting(c.connecting);
  p.setIsConnected(c.phase == connected || c.phase == reconnecting);
}

// Each row gets a fresh presenter; the English checks run first, then setLanguage(1) switches that
// same presenter to Chinese, so only the title and caption are checked twice.
TEST(StatusCard, PhaseTable) {
  struct Row {
    Connection c;
    const char* title;
    const char* titleZh;
    QColor color;
    const char* button;
    const char* buttonZh;
    bool modeDisabled;
    bool splitDisabled;
  };
  // A disconnected card reports SystemColors::primary(false) on a presenter that was never given
  // setDark.
  const QColor primary = kit::SystemColors::primary(false);
  // The mode picker is enabled only for disconnected or error with no attempt running; the split
  // picker is also enabled when connected. In the last two rows connecting=true changes the
  // caption to Cancel and disables both pickers, but the title and colour still follow the phase.
  const Row rows[] = {
      {{disconnected}, "Disconnected", "未连接", primary, "Connect", "连接", false, false},
      {{preparing}, "Connecting", "连接中", AppChrome::amber(), "Cancel", "取消", true, true},
      {{startingEngine}, "Connecting", "连接中", AppChrome::amber(), "Cancel", "取消", true, true},
      {{connected}, "Connected", "已连接", AppChrome::emerald(), "Disconnect", "断开", true, false},
      {{reconnecting}, "Reconnecting", "重连中", AppChrome::amber(), "Disconnect", "断开", true, true},
      {{stopping}, "Disconnecting", "断开中", AppChrome::amber(), "Please wait…", "请稍候…", true, true},
      {{error}, "Error", "出错", AppChrome::coral(), "Connect", "连接", false, false},
      // A running attempt overrides the phase.
      {{error, true}, "Error", "出错", AppChrome::coral(), "Cancel", "取消", true, true},
      {{connected, true}, "Connected", "已连接", AppChrome::emerald(), "Cancel", "取消", true, true},
  };
  for (const Row& r : rows) {
    StatusCardPresenter p;
    apply(p, r.c);
    // Titles repeat across rows (Connecting, Error and Connected each twice), so a failure in
    // those rows must be told apart by its other expected values.
    SCOPED_TRACE(r.title);
    EXPECT_EQ(p.statusLabel(), QString::fromUtf8(r.title));
    EXPECT_EQ(p.statusColor(), r.color);
    EXPECT_EQ(p.primaryTitle(), QString::fromUtf8(r.button));
    EXPECT_EQ(p.modePickerDisabled(), r.modeDisabled);
    EXPECT_EQ(p.splitPickerDisabled(), r.splitDisabled);
    p.setLanguage(1);
    EXPECT_EQ(p.statusLabel(), QString::fromUtf8(r.titleZh));
    EXPECT_EQ(p.primaryTitle(), QString::fromUtf8(r.buttonZh));
  }
}

// With no phase set the card is disconnected; a blocking conflict changes its colour from primary
// to amber. The banner stays hidden because no banner text was given, yet the one-liner still
// returns its fixed English text.
TEST(StatusCard, BlockingConflictTurnsTheDisconnectedTitleAmber) {
  StatusCardPresenter p;
  p.setConflictBlocking(true);
  EXPECT_EQ(p.statusColor(), AppChrome::amber());
  EXPECT_FALSE(p.showsConflictBanner());
  EXPECT_EQ(p.conflictOneLiner(), "Disconnect official WARP first");
}

// The order follows from the rows. An attempt under way or preparing shows the tunnel text, and
// stopping shows cleanup. Reconnecting shows the trimmed detail, or the probing text if the detail
// is empty. Probing shows the probing text. An error shows its detail unless that detail is
// "Ready". Everything else falls to the exit summary or a fixed fallback.
TEST(StatusCard, DetailLinePrecedence) {
  // Sixty characters is over the limit, so the expected line is the first 38 characters plus an
  // ellipsis: 39 characters in all.
  const QString sixty = QString(60, 'e');
  struct Row {
    const char* name;
    Connection c;
    QString detail;
    bool probing;
    QString ip, loc, colo, warp;
    QString expected;
    bool mono;
  };
  // The summary joins ip, loc/colo and warp=value with " · ". Dash or empty parts are dropped, as
  // in "SJC · warp=off" and "DE". warp "on" replaces the whole line with a fixed text. Only the
  // raw error detail, the full summary and the colo-only summary use mono; the shortened run of
  // e's and "DE" do not.
  const Row rows[] = {
      {"connecting wins", {error, true}, "boom: x", true, "1.2.3.4", dash, dash, dash, "Establishing tunnel…", false},
      {"preparing", {preparing}, "x", false, dash, dash, dash, dash, "Establishing tunnel…", false},
      {"stopping", {stopping}, "x", true, dash, dash, dash, dash, "Cleaning up…", false},
      {"reconnecting shows detail", {reconnecting}, "  Switching exit gateway…\n", true, dash, dash, dash, dash,
       "Switching exit gateway…", false},
      {"reconnecting empty detail probes", {reconnecting}, "", true, dash, dash, dash, dash, "Checking exit…", false},
      {"probing", {disconnected}, "Ready", true, "1.2.3.4", dash, dash, dash, "Checking exit…", false},
      {"error detail", {error}, "connect: refused", false, "1.2.3.4", dash, dash, dash, "connect: refused", true},
      {"long error shortened", {error}, sixty, false, dash, dash, dash, dash, QString(38, 'e') + QChar(0x2026), false},
      {"error Ready falls to summary", {error}, "Ready", false, "1.2.3.4", "US", "SJC", "off",
       "1.2.3.4 · US/SJC · warp=off", true},
      {"error Ready with nothing known", {error}, "Ready", false, dash, dash, dash, dash, "Ready to connect", false},
      {"connected, nothing known", {connected}, "x", false, dash, dash, dash, dash, "Tunnel ready", false},
      {"official WARP exit", {disconnected}, "Ready", false, "1.2.3.4", "US", "SJC", "on", "Exit via official WARP",
       false},
      {"colo alone", {connected}, "", false, dash, dash, "SJC", "off", "SJC · warp=off", true},
      {"empty ip and warp give no part", {connected}, "", false, "", "DE", dash, "", "DE", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    StatusCardPresenter p;
    apply(p, r.c);
    p.setDetail(r.detail);
    p.setExitProbing(r.probing);
    p.setExitIp(r.ip);
    p.setExitLoc(r.loc);
    p.setExitColo(r.colo);
    p.setExitWarp(r.warp);
    // A detail of "x" while connected and nothing known is ignored in favour of "Tunnel ready",
    // while an error whose detail is "Ready" falls back to "Ready to connect".
    EXPECT_EQ(p.detailLine(), r.expected);
    EXPECT_EQ(p.detailUsesMono(), r.mono);
  }
}

// Length is counted in user-perceived characters after trimming. Forty plain letters come back
// whole, while 60 letters or 78 flags become the first 38 characters plus U+2026.
TEST(StatusCard, ShorteningCountsGraphemeClusters) {
  // 39 flags are 156 UTF-16 code units but 39 characters: unchanged.
  QString flags;
  for (int i = 0; i < 39; ++i) flags += QString::fromUtf8("🇺🇸");
  EXPECT_EQ(StatusCardPresenter::shortened(flags), flags);
  const QString forty = QString(40, 'a');
  // The leading space and trailing newline are trimmed before counting, so exactly the forty
  // letters come back.
  EXPECT_EQ(StatusCardPresenter::shortened(" " + forty + "\n"), forty);
  const QString cut = StatusCardPresenter::shortened(flags + flags);
  // Dropping the last unit removes the one-unit ellipsis. flags.left(38 * 4) is exactly 38 whole
  // flags, which shows the cut never splits a flag's four code units.
  EXPECT_EQ(cut.left(cut.size() - 1), flags.left(38 * 4));
  EXPECT_EQ(cut.back(), QChar(0x2026));
}

// The banner shows only for non-empty text while disconnected, stopping or in error with no
// attempt running. Preparing, an attempt under way, or being connected hides it. Whitespace-only
// text still shows even though its one-liner trims to "". The one-liner is the trimmed text
// whether or not the banner shows.
TEST(StatusCard, ConflictBanner) {
  struct Row {
    Connection c;
    bool connected;
    QString banner;
    bool shows;
    QString text;
  };
  const Row rows[] = {
      {{disconnected}, false, "Official WARP installed", true, "Official WARP installed"},
      {{stopping}, false, "x", true, "x"},
      {{error}, false, " x \n", true, "x"},
      {{error, true}, false, "x", false, "x"},
      {{preparing}, false, "x", false, "x"},
      {{connected}, true, "x", false, "x"},
      {{disconnected}, false, "   ", true, ""},
      {{disconnected}, false, "", false, ""},
  };
  for (const Row& r : rows) {
    StatusCardPresenter p;
    apply(p, r.c);
    p.setConflictBanner(r.banner);
    // The banner text and the phase number are streamed because several rows share the banner "x".
    EXPECT_EQ(p.showsConflictBanner(), r.shows) << r.banner.toStdString() << " phase " << r.c.phase;
    EXPECT_EQ(p.conflictOneLiner(), r.text);
  }
}

// Modes 0 to 2 map to the three titles. Among these modes, only mode 1 shows the split picker.
// modeTag is the current mode's English title. Tracking is -0.05 in English and 0 in Chinese.
TEST(StatusCard, ModeLabelsAndSplitPicker) {
  StatusCardPresenter p;
  EXPECT_EQ(p.modeTitles(), (QStringList{"Local SOCKS", "System Proxy", "TUN"}));
  EXPECT_EQ(p.modeTracking(), -0.05);
  EXPECT_FALSE(p.showsSplitPicker());
  p.setConnectionMode(1);
  EXPECT_TRUE(p.showsSplitPicker());
  EXPECT_EQ(p.modeTag(), "System Proxy");
  p.setLanguage(1);
  EXPECT_EQ(p.modeTitles(), (QStringList{"仅 SOCKS", "系统代理", "真全局"}));
  EXPECT_EQ(p.splitTitles(), (QStringList{"完整", "自动分流"}));
  EXPECT_EQ(p.modeTracking(), 0);
  p.setConnectionMode(2);
  EXPECT_FALSE(p.showsSplitPicker());
}

// One presenter is reused, so each apply and setDark must recompute the tint. Dark and connected
// use emerald at 0.22 for the glow and shadow; dark and error use coral at 0.08 for the glow and
// stroke end; light and error raise the coral to 0.1.
TEST(StatusCard, CardTintFollowsTheConnection) {
  StatusCardPresenter p;
  p.setDark(true);
  apply(p, {connected});
  EXPECT_EQ(p.cardGlow(), kit::withOpacity(AppChrome::emerald(), 0.22));
  EXPECT_EQ(p.cardShadow(), kit::withOpacity(AppChrome::emerald(), 0.22));
  // apply always sets all three values, so this also clears isConnected from the previous call.
  apply(p, {error});
  EXPECT_EQ(p.cardGlow(), kit::withOpacity(AppChrome::coral(), 0.08));
  EXPECT_EQ(p.cardStrokeEnd(), kit::withOpacity(AppChrome::coral(), 0.08));
  p.setDark(false);
  EXPECT_EQ(p.cardGlow(), kit::withOpacity(AppChrome::coral(), 0.1));
}

}  // namespace
}  // namespace ostrel::window
