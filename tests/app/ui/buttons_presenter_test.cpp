/*
 * Checks the kit's button presenters, and the spinner and rounded-mask helpers, with no QML
 * engine: each test builds a presenter, sets its inputs through setters and reads the derived
 * colours, fonts, sizes and flags. The setters are called in a set order, ending with disabled or
 * loading after hover, so the tests also show that those states override a hover already in
 * progress and block any later one. Colour checks go through colorIs, and expected values are
 * built from the same SystemColors, AppChrome, white, black and withOpacity helpers, so a palette
 * change moves both sides together.
 */
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/connect_capsule_presenter.h"
#include "app/ui/kit/header_action_button_presenter.h"
#include "app/ui/kit/header_icon_button_presenter.h"
#include "app/ui/kit/quiet_link_button_presenter.h"
#include "app/ui/kit/rounded_mask.h"
#include "app/ui/kit/spinner_presenter.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

// Disabled is set while the pointer is still inside, so the foreground must drop from accent to
// secondary at 40 % opacity at once. Leaving and re-entering afterwards must not start a hover.
TEST(QuietLinkButton, DisabledWinsOverHoverAndBlocksLaterHover) {
  QuietLinkButtonPresenter p;
  const QColor secondary = SystemColors::secondary(false);
  EXPECT_EQ(p.foreground(), secondary);
  p.setPointerInside(true);
  EXPECT_EQ(p.foreground(), AppChrome::accent());
  p.setDisabled(true);  // disabled under the pointer: grey at once
  EXPECT_TRUE(colorIs(p.foreground(), withOpacity(secondary, 0.4)));
  EXPECT_FALSE(p.interactive());
  p.setPointerInside(false);
  p.setPointerInside(true);
  EXPECT_FALSE(p.hovering());
}

TEST(QuietLinkButton, IconAndCaptionFont) {
  QuietLinkButtonPresenter p;
  EXPECT_FALSE(p.showIcon());
  // The icon shows only once a system image name is set.
  p.setSystemImage(QString("arrow.clockwise"));
  EXPECT_TRUE(p.showIcon());
  // Language 1 switches the title to the system family at 11.5 pt; language 0 goes back to Inter.
  p.setLanguage(1);
  EXPECT_EQ(p.titleFont().families(), AppFonts::system(11.5).families());
  p.setLanguage(0);
  EXPECT_EQ(p.titleFont().families().value(0), "Inter");
}

// Each row sets prominent, dark, hover and disabled in that order. The first row is prominent,
// dark and disabled, yet expects the faint disabled fill and a transparent border, so disabled
// wins over every other flag. The 0.85f factor appears in every white and black expectation, so
// the plain tints are scaled by it before use.
TEST(HeaderActionButton, FillAndBorderTable) {
  struct Case {
    const char* what;
    bool disabled, hovered, prominent, dark;
    QColor fill, border;
  };
  const QColor accent = AppChrome::accent();
  const Case cases[] = {
      {"disabled", true, false, true, true, white(0.85f * 0.02f), Qt::transparent},
      {"hovered prominent dark", false, true, true, true, withOpacity(accent, 0.26), withOpacity(accent, 0.55)},
      {"hovered prominent light", false, true, true, false, withOpacity(accent, 0.16), withOpacity(accent, 0.55)},
      {"hovered plain dark", false, true, false, true, white(0.85f * 0.12f), white(0.85f * 0.18f)},
      {"hovered plain light", false, true, false, false, black(0.85f * 0.08f), black(0.85f * 0.18f)},
      {"resting prominent dark", false, false, true, true, withOpacity(accent, 0.18), withOpacity(accent, 0.38)},
      {"resting prominent light", false, false, true, false, withOpacity(accent, 0.09), withOpacity(accent, 0.22)},
      {"resting plain dark", false, false, false, true, AppChrome::darkCardBgSecondary(), AppChrome::darkBorder()},
      {"resting plain light", false, false, false, false, black(0.85f * 0.04f), black(0.85f * 0.07f)},
  };
  // A fresh presenter per row keeps one case's state from leaking into the next.
  for (const Case& c : cases) {
    HeaderActionButtonPresenter p;
    p.setIsProminent(c.prominent);
    p.setDark(c.dark);
    p.setPointerInside(c.hovered);
    p.setDisabled(c.disabled);
    EXPECT_TRUE(colorIs(p.fill(), c.fill)) << c.what;
    EXPECT_TRUE(colorIs(p.border(), c.border)) << c.what;
  }
}

// Loading is set while hovered and prominent in light mode. The fill still equals the resting
// prominent light value (accent at 0.09), not the hovered 0.16.
TEST(HeaderActionButton, LoadingShowsTheSpinnerAndKeepsTheRestingLook) {
  HeaderActionButtonPresenter p;
  p.setSystemImage(QString("bolt.fill"));
  p.setIsProminent(true);
  p.setPointerInside(true);
  p.setIsLoading(true);
  EXPECT_TRUE(p.showSpinner());
  // The spinner replaces the icon instead of showing beside it.
  EXPECT_FALSE(p.showIcon());
  EXPECT_FALSE(p.interactive());
  EXPECT_TRUE(colorIs(p.fill(), withOpacity(AppChrome::accent(), 0.09)));
  p.setPointerInside(false);
  p.setPointerInside(true);
  EXPECT_FALSE(p.hovering()) << "a loading button cannot become hovered";
}

// A tint changes only the icon colour; the title keeps accent. Disabled dims the title to
// secondary at 0.4 but leaves the prominent icon at accent. Hover on a plain light button lifts
// the title to full black(0.85) while the icon stays at 0.85 × 0.85.
TEST(HeaderActionButton, TextAndIconColours) {
  struct Case {
    bool dark, prominent, disabled, hovered;
    QVariant tint;
    QColor title, icon;
  };
  const QColor accent = AppChrome::accent();
  const Case cases[] = {
      {true, true, false, false, {}, Qt::white, accent},
      {false, true, false, false, {}, accent, accent},
      {false, true, false, false, AppChrome::emerald(), accent, AppChrome::emerald()},
      {false, false, false, false, {}, black(0.85f * 0.85f), black(0.85f * 0.85f)},
      {false, false, false, true, {}, black(0.85f), black(0.85f * 0.85f)},
      {true, true, true, false, {}, withOpacity(SystemColors::secondary(true), 0.4), accent},
  };
  for (const Case& c : cases) {
    HeaderActionButtonPresenter p;
    p.setDark(c.dark);
    p.setIsProminent(c.prominent);
    p.setPointerInside(c.hovered);
    p.setDisabled(c.disabled);
    // An empty QVariant tint means no tint, and the icon falls back to its own rule.
    p.setIconTint(c.tint);
    EXPECT_TRUE(colorIs(p.titleColor(), c.title));
    EXPECT_TRUE(colorIs(p.iconColor(), c.icon));
  }
  HeaderActionButtonPresenter p;
  EXPECT_EQ(p.titleFont().weight(), QFont::Medium);
}

TEST(HeaderIconButton, IconSizeColoursAndHelpText) {
  HeaderIconButtonPresenter p;
  p.setSize(28);
  // 11.76 equals 28 × 0.42, so this catches any change in how the icon is sized from the button
  // size.
  EXPECT_DOUBLE_EQ(p.iconSize(), 11.76);
  EXPECT_EQ(p.iconColor(), SystemColors::secondary(false));
  EXPECT_TRUE(colorIs(p.fill(), black(0.85f * 0.045f)));
  p.setPointerInside(true);
  EXPECT_EQ(p.iconColor(), AppChrome::accent());
  EXPECT_TRUE(colorIs(p.border(), withOpacity(AppChrome::accent(), 0.45)));
  // The tooltip starts empty, and an empty text keeps it hidden even while hovered.
  EXPECT_EQ(p.helpText(), "");
  EXPECT_FALSE(p.tooltipVisible()) << "no tooltip without a text";
  p.setTooltip(QString("Refresh"));
  EXPECT_TRUE(p.tooltipVisible());
  // Disabled clears both fill and border to fully transparent and fades the icon to secondary at
  // 35 %.
  p.setDisabled(true);
  EXPECT_TRUE(colorIs(p.iconColor(), withOpacity(SystemColors::secondary(false), 0.35)));
  EXPECT_EQ(p.fill(), QColor(Qt::transparent));
  EXPECT_EQ(p.border(), QColor(Qt::transparent));
}

// Every phase is set as its int value, the way QML passes it. Busy phases (preparing,
// startingEngine, reconnecting, stopping) share the amber gradient. Connected and stopping share
// the coral one, but only connected gets a coral shadow. Stopping alone is not clickable and drops
// to 0.72 opacity. At rest the shadow is the row's shadow colour at 0.28.
TEST(ConnectCapsule, PhaseChoosesGradientSpinnerAndClickability) {
  struct Case {
    WarpPhase phase;
    QColor first, second, shadow;
    bool busy, clickable;
    qreal opacity;
  };
  const Case cases[] = {
      {WarpPhase::disconnected, AppChrome::accent(), AppChrome::accentDeep(), AppChrome::accent(), false, true, 1},
      {WarpPhase::preparing, AppChrome::amber(), QColor::fromRgbF(0.92f, 0.48f, 0.12f), AppChrome::accent(), true, true, 1},
      {WarpPhase::startingEngine, AppChrome::amber(), QColor::fromRgbF(0.92f, 0.48f, 0.12f), AppChrome::accent(), true, true, 1},
      {WarpPhase::connected, withOpacity(AppChrome::coral(), 0.95), QColor::fromRgbF(0.78f, 0.18f, 0.28f), AppChrome::coral(), false, true, 1},
      {WarpPhase::reconnecting, AppChrome::amber(), QColor::fromRgbF(0.92f, 0.48f, 0.12f), AppChrome::accent(), true, true, 1},
      {WarpPhase::stopping, withOpacity(AppChrome::coral(), 0.95), QColor::fromRgbF(0.78f, 0.18f, 0.28f), AppChrome::accent(), true, false, 0.72},
      {WarpPhase::error, AppChrome::accent(), AppChrome::accentDeep(), AppChrome::accent(), false, true, 1},
  };
  for (const Case& c : cases) {
    ConnectCapsulePresenter p;
    p.setPhase(static_cast<int>(c.phase));
    // Tags failures with the phase number, since the rows have no names.
    SCOPED_TRACE(static_cast<int>(c.phase));
    EXPECT_TRUE(colorIs(p.fillStart(), c.first));
    EXPECT_TRUE(colorIs(p.fillEnd(), c.second));
    EXPECT_TRUE(colorIs(p.shadowColor(), withOpacity(c.shadow, 0.28)));
    EXPECT_EQ(p.busy(), c.busy);
    EXPECT_EQ(p.clickable(), c.clickable);
    EXPECT_EQ(p.opacity(), c.opacity);
  }
}

TEST(ConnectCapsule, HoverGrowsOnlyWhileIdleAndNotWhileStopping) {
  ConnectCapsulePresenter p;
  p.setPhase(static_cast<int>(WarpPhase::connected));
  p.setPointerInside(true);
  EXPECT_DOUBLE_EQ(p.scale(), 1.015);
  EXPECT_TRUE(colorIs(p.borderColor(), white(0.38f)));
  EXPECT_TRUE(colorIs(p.shadowColor(), withOpacity(AppChrome::coral(), 0.45)));
  EXPECT_EQ(p.shadowRadius(), 16);
  p.setPhase(static_cast<int>(WarpPhase::preparing));
  EXPECT_EQ(p.scale(), 1.0) << "busy: brighter border and shadow, no growth";
  EXPECT_TRUE(colorIs(p.borderColor(), white(0.38f)));
  // On switching to stopping, the existing hover stays true. Only a fresh enter is refused, after
  // which the border falls back to white 0.18.
  p.setPhase(static_cast<int>(WarpPhase::stopping));
  EXPECT_TRUE(p.hovering()) << "kept until the pointer moves";
  p.setPointerInside(false);
  p.setPointerInside(true);
  EXPECT_FALSE(p.hovering());
  EXPECT_TRUE(colorIs(p.borderColor(), white(0.18f)));
}

TEST(ConnectCapsule, CaptionIsBoldAndTracked) {
  ConnectCapsulePresenter p;
  EXPECT_EQ(p.captionFont().families().value(0), "Inter");
  EXPECT_EQ(p.captionFont().weight(), QFont::Bold);
  // The 1/64 tolerance allows for rounding in how QFont keeps letter spacing.
  EXPECT_NEAR(p.captionFont().letterSpacing(), 0.3, 1.0 / 64);
  p.setLanguage(1);
  // Under language 1 the family changes to the system font at 13 pt, but the weight stays Bold.
  EXPECT_EQ(p.captionFont().families(), AppFonts::system(13).families());
  EXPECT_EQ(p.captionFont().weight(), QFont::Bold);
}

// spokeOpacity(spoke, step) is 1 for the spoke equal to the step, and less for spokes further
// behind it. spokeAngle(3) = 90 gives 30° per spoke, i.e. twelve spokes. That fits step 15
// wrapping to 15 − 12 = 3 and spoke 4, just ahead of step 3, being the faintest at 0.2.
TEST(Spinner, SpokesFadeBehindTheLeadingOne) {
  SpinnerPresenter p;
  EXPECT_EQ(p.spokeOpacity(3, 3), 1.0);
  EXPECT_LT(p.spokeOpacity(2, 3), 1.0);
  EXPECT_GT(p.spokeOpacity(2, 3), p.spokeOpacity(1, 3));
  EXPECT_EQ(p.spokeOpacity(4, 3), 0.2) << "the spoke ahead is the faintest";
  EXPECT_EQ(p.spokeOpacity(3, 15), 1.0) << "steps wrap round";
  EXPECT_DOUBLE_EQ(p.spokeAngle(3), 90);
}

// A 100 × 20 capsule has round ends of radius 10 centred at (10,10) and (90,10). (1,1) is about
// 12.7 from (10,10), so outside. (99,10) is 9 from (90,10), so inside. (101,10) lies past the
// width.
TEST(RoundedMask, TakesThePointerInsideTheCapsuleOnly) {
  RoundedMask capsule;
  capsule.setProperty("width", 100);
  capsule.setProperty("height", 20);
  EXPECT_TRUE(capsule.contains({50, 10}));
  EXPECT_TRUE(capsule.contains({10, 10}));
  EXPECT_FALSE(capsule.contains({1, 1})) << "a corner outside the round end";
  EXPECT_FALSE(capsule.contains({101, 10}));
  EXPECT_TRUE(capsule.contains({99, 10}));
}

}  // namespace
}  // namespace ostrel::kit
