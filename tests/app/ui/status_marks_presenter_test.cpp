/*
 * Checks the status ring and status dot presenters, which each take a phase or colour and a few
 * other inputs through setters and derive colours, a symbol name and sizes for QML to draw. The
 * ring's colour comes from the phase, with disconnected following the scheme's primary label, and
 * all its measures scale from one size. The dot's halo grows and fades with a breath value from 0
 * to 1 while pulsing.
 */
#include "app/ui/kit/status_dot_presenter.h"
#include "app/ui/kit/status_ring_presenter.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

// The four middle phases are active: they get a glow at 0.7 of the ring colour and a stronger
// shadow, 0.45 at radius 10. Disconnected and error stay flat at 0.12 and radius 3.
TEST(StatusRing, PhaseChoosesColourSymbolGlowAndShadow) {
  struct Case {
    WarpPhase phase;
    QColor ring;
    bool active;
    const char* symbol;
    qreal shadowOpacity, shadowRadius;
  };
  const QColor faint = withOpacity(SystemColors::primary(false), 0.25);
  const Case cases[] = {
      {WarpPhase::disconnected, faint, false, "shield", 0.12, 3},
      {WarpPhase::preparing, AppChrome::amber(), true, "bolt.shield.fill", 0.45, 10},
      {WarpPhase::startingEngine, AppChrome::amber(), true, "bolt.shield.fill", 0.45, 10},
      {WarpPhase::connected, AppChrome::emerald(), true, "shield.fill", 0.45, 10},
      {WarpPhase::reconnecting, AppChrome::amber(), true, "arrow.triangle.2.circlepath", 0.45, 10},
      {WarpPhase::stopping, AppChrome::amber(), true, "shield.slash", 0.45, 10},
      {WarpPhase::error, AppChrome::coral(), false, "exclamationmark.triangle.fill", 0.12, 3},
  };
  for (const Case& c : cases) {
    StatusRingPresenter p;
    p.setPhase(static_cast<int>(c.phase));
    SCOPED_TRACE(c.symbol);
    EXPECT_TRUE(colorIs(p.ringColor(), c.ring));
    EXPECT_EQ(p.active(), c.active);
    EXPECT_EQ(p.symbol(), c.symbol);
    EXPECT_TRUE(colorIs(p.symbolGlowColor(), c.active ? withOpacity(c.ring, 0.7) : QColor(Qt::transparent)));
    EXPECT_TRUE(colorIs(p.coreShadowColor(), withOpacity(c.ring, c.shadowOpacity)));
    EXPECT_EQ(p.coreShadowRadius(), c.shadowRadius);
    // Tinted layers multiply the ring colour's own opacity.
    EXPECT_TRUE(colorIs(p.glowColor(), withOpacity(c.ring, 0.18)));
  }
}

TEST(StatusRing, DisconnectedFollowsThePrimaryLabelOfTheScheme) {
  StatusRingPresenter p;
  // In dark the primary label is white at 0.85, so the ring is 0.85 times 0.25, about 0.21, and
  // the faint dash is a further fifth of that.
  p.setDark(true);
  EXPECT_TRUE(colorIs(p.ringColor(), white(0.85f * 0.25f)));
  EXPECT_TRUE(colorIs(p.dashFaintColor(), white(0.85f * 0.25f * 0.2f)));
}

TEST(StatusRing, MeasuresDeriveFromTheSize) {
  StatusRingPresenter p;
  // From size 72: the frame is 1.4 times (100.8), the glow 1.5 times (108), the core 0.78 times
  // (56.16), the symbol 0.34 times (24.48), and the dash radius is half the size less 0.75
  // (35.25).
  p.setSize(72);
  EXPECT_DOUBLE_EQ(p.frameSize(), 100.8);
  EXPECT_DOUBLE_EQ(p.glowDiameter(), 108);
  EXPECT_DOUBLE_EQ(p.coreDiameter(), 56.16);
  EXPECT_DOUBLE_EQ(p.symbolSize(), 24.48);
  EXPECT_DOUBLE_EQ(p.dashRadius(), 35.25);
  EXPECT_EQ(p.dashPattern(), QList<qreal>({4 / 1.5, 4 / 1.5}));
  // Only the first pulse's scale is set, so it gives 72 times 1.4, which is 100.8, while the
  // second pulse stays at 72.
  p.setPulseScale1(1.4);
  EXPECT_DOUBLE_EQ(p.firstPulseDiameter(), 100.8);
  EXPECT_DOUBLE_EQ(p.secondPulseDiameter(), 72);
}

TEST(StatusRing, OutOfRangePhasesReadAsDisconnected) {
  StatusRingPresenter p;
  // Phase 3 is set first, so reading 0 after 42 shows that the out-of-range value replaced the
  // earlier phase and was not just ignored.
  p.setPhase(3);
  p.setPhase(42);
  EXPECT_EQ(p.phase(), 0);
  EXPECT_FALSE(p.active());
}

TEST(StatusDot, PulsingDrawsHaloAndGlowThatBreathe) {
  struct Case {
    bool pulsing;
    qreal breath;
    qreal haloScale, haloOpacity;
  };
  // Halo scale is 1 plus 0.4 times breath and opacity is 0.6 minus 0.4 times breath, so breath 0.5
  // gives 1.2 and 0.4. When not pulsing, the halo is hidden and the dot's shadow is transparent.
  for (const Case c : {Case{true, 0, 1.0, 0.6}, Case{true, 1, 1.4, 0.2}, Case{true, 0.5, 1.2, 0.4}, Case{false, 0, 1.0, 0.6}}) {
    StatusDotPresenter p;
    p.setColor(AppChrome::emerald());
    p.setPulsing(c.pulsing);
    p.setBreath(c.breath);
    EXPECT_EQ(p.haloVisible(), c.pulsing);
    EXPECT_DOUBLE_EQ(p.haloScale(), c.haloScale);
    EXPECT_DOUBLE_EQ(p.haloOpacity(), c.haloOpacity);
    EXPECT_TRUE(colorIs(p.haloColor(), withOpacity(AppChrome::emerald(), 0.3)));
    EXPECT_TRUE(colorIs(p.dotShadowColor(), c.pulsing ? withOpacity(AppChrome::emerald(), 0.6) : QColor(Qt::transparent)));
  }
}

}  // namespace
}  // namespace ostrel::kit
