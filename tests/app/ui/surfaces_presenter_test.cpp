/*
 * Checks three drawing presenters used by QML. The glass card picks its fill, border and shadow
 * from the scheme and an optional accent border. The continuous rounded rectangle builds a path
 * string from a size and a radius. The ambient backdrop places two radial glows and tints one of
 * them by phase. Each presenter is set up through setters and read back through getters, with
 * colours compared by the shared colorIs helper.
 */
#include "app/ui/kit/ambient_backdrop_presenter.h"
#include "app/ui/kit/glass_card_presenter.h"
#include "app/ui/kit/shape_paths.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

TEST(GlassCard, SchemeAndAccentBorderChooseTheLook) {
  struct Case {
    bool dark;
    QVariant accent;
    QColor fillStart, fillEnd, border;
    qreal borderWidth;
    QColor shadow;
    qreal shadowRadius;
  };
  const QColor coral = AppChrome::coral();
  // An accent border is used as given, its own opacity included, and widens the border from 0.8 to
  // 1.2. It changes nothing else, and the shadow always drops by 6.
  const Case cases[] = {
      {true, {}, white(0.055f), withOpacity(AppChrome::darkCardBg(), 0.92), white(0.08f), 0.8, black(0.28f), 16},
      {false, {}, white(0.62f), white(0.62f), white(0.7f), 0.8, black(0.05f), 10},
      {true, coral, white(0.055f), withOpacity(AppChrome::darkCardBg(), 0.92), coral, 1.2, black(0.28f), 16},
      {false, withOpacity(coral, 0.5), white(0.62f), white(0.62f), withOpacity(coral, 0.5), 1.2, black(0.05f), 10},
  };
  for (const Case& c : cases) {
    GlassCardPresenter p;
    p.setDark(c.dark);
    p.setAccentBorder(c.accent);
    EXPECT_TRUE(colorIs(p.fillStart(), c.fillStart));
    EXPECT_TRUE(colorIs(p.fillEnd(), c.fillEnd));
    EXPECT_TRUE(colorIs(p.borderColor(), c.border));
    EXPECT_EQ(p.borderWidth(), c.borderWidth);
    EXPECT_TRUE(colorIs(p.shadowColor(), c.shadow));
    EXPECT_EQ(p.shadowRadius(), c.shadowRadius);
    EXPECT_EQ(p.shadowOffsetY(), 6);
  }
}

TEST(ShapePaths, ContinuousCornersBlendOverMoreThanTheRadius) {
  // The top edge starts at 18.344 rather than 12, so each corner blends over about 1.5 radii. Each
  // corner is drawn with three curves, twelve in all.
  const QString path = continuousRoundedRect(200, 100, 12);
  EXPECT_TRUE(path.startsWith("M 18.344 0.000 L 181.656 0.000 C ")) << path.toStdString();
  EXPECT_TRUE(path.endsWith(" Z"));
  EXPECT_EQ(path.count(" C "), 12);
  // Too small to blend: circular corners, and a capsule at half the height.
  const QString capsule = continuousRoundedRect(100, 20, 10);
  EXPECT_TRUE(capsule.startsWith("M 10.000 0.000 L 90.000 0.000 C ")) << capsule.toStdString();
  EXPECT_EQ(capsule.count(" C "), 4);
  // The fourth argument shifts the outline by 1 on both axes: 10 becomes 11, 90 becomes 91, and
  // the top edge moves to y 1.
  EXPECT_TRUE(continuousRoundedRect(100, 20, 10, 1).startsWith("M 11.000 1.000 L 91.000 1.000"));
}

TEST(AmbientBackdrop, PhaseTintsTheTopLeftGlow) {
  struct Case {
    WarpPhase phase;
    QColor tint;
  };
  const Case cases[] = {
      {WarpPhase::disconnected, AppChrome::accent()}, {WarpPhase::preparing, AppChrome::amber()},
      {WarpPhase::startingEngine, AppChrome::amber()}, {WarpPhase::connected, AppChrome::emerald()},
      {WarpPhase::reconnecting, AppChrome::amber()},   {WarpPhase::stopping, AppChrome::amber()},
      {WarpPhase::error, AppChrome::coral()},
  };
  for (const Case& c : cases) {
    for (const bool dark : {false, true}) {
      AmbientBackdropPresenter p;
      p.setPhase(static_cast<int>(c.phase));
      p.setDark(dark);
      EXPECT_EQ(p.phaseTint(), c.tint);
      // Only the glow opacities depend on the scheme: the phase glow is 0.2 in dark and 0.12 in
      // light, and the deep glow 0.16 and 0.06.
      EXPECT_TRUE(colorIs(p.phaseGlowColor(), withOpacity(c.tint, dark ? 0.2 : 0.12)));
      EXPECT_TRUE(colorIs(p.deepGlowColor(), withOpacity(AppChrome::accentDeep(), dark ? 0.16 : 0.06)));
      EXPECT_EQ(p.baseColor(), dark ? AppChrome::darkWindowBg() : SystemColors::windowBackground(false));
    }
  }
}

TEST(AmbientBackdrop, GlowsSitNearOppositeCorners) {
  AmbientBackdropPresenter p;
  p.setWidth(800);
  p.setHeight(620);
  // Glow centres are fractions of the size. At 800 by 620 the phase glow sits at 0.18 and 0.12,
  // which is (144, 74.4), and the deep glow at 0.92 and 0.88, which is (736, 545.6).
  EXPECT_EQ(p.phaseGlowCenter(), QPointF(144, 74.4));
  EXPECT_EQ(p.deepGlowCenter(), QPointF(736, 545.6));
  EXPECT_EQ(p.phaseGlowStartRadius(), 10);
  EXPECT_EQ(p.phaseGlowEndRadius(), 340);
  EXPECT_EQ(p.deepGlowEndRadius(), 380);
  EXPECT_EQ(p.phaseTransitionDuration(), 550);
}

}  // namespace
}  // namespace ostrel::kit
