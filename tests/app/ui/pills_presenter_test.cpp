/*
 * Checks the two pill presenters against fixed expectations. StatusPillPresenter is tested for
 * which parts it shows, its scheme colours and its monospaced fonts. BadgePillPresenter is tested
 * for its tint-derived fill and border in each scheme and its bold font in either family. Each
 * case builds a fresh presenter, sets its inputs and reads the derived properties, so no state
 * carries over between cases.
 */
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/badge_pill_presenter.h"
#include "app/ui/kit/status_pill_presenter.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

// An absent or null subtitle or badge hides that part. An empty string hides only the subtitle:
// the badge still shows, with empty text. badgeText is expected to be empty whenever the badge is
// hidden.
TEST(StatusPill, EmptySubtitleHidesButAnEmptyBadgeShows) {
  struct Case {
    const char* what;
    QVariant subtitle, badge;
    bool showSubtitle, showBadge;
  };
  const Case cases[] = {
      {"absent", {}, {}, false, false},
      {"null", QVariant::fromValue(nullptr), QVariant::fromValue(nullptr), false, false},
      {"empty", QString(""), QString(""), false, true},
      {"texts", QString("utun4"), QString("LIVE"), true, true},
  };
  for (const Case& c : cases) {
    StatusPillPresenter p;
    p.setSubtitle(c.subtitle);
    p.setBadge(c.badge);
    EXPECT_EQ(p.showSubtitle(), c.showSubtitle) << c.what;
    EXPECT_EQ(p.showBadge(), c.showBadge) << c.what;
    EXPECT_EQ(p.badgeText(), c.showBadge ? c.badge.toString() : QString()) << c.what;
  }
}

// Dark uses the chrome's card and border colours. Light uses black at 0.85 × 0.05 and 0.85 × 0.08,
// that is alphas of 0.0425 and 0.068. The badge fill is the badge colour at 0.16 opacity in both
// schemes, and the text colours follow SystemColors for the same scheme.
TEST(StatusPill, SchemeChangesOnlyTheCapsule) {
  struct Case {
    bool dark;
    QColor background, border;
  };
  const Case cases[] = {
      {true, AppChrome::darkCardBg(), AppChrome::darkBorder()},
      {false, black(0.85f * 0.05f), black(0.85f * 0.08f)},
  };
  for (const Case& c : cases) {
    StatusPillPresenter p;
    p.setDark(c.dark);
    p.setBadgeColor(AppChrome::emerald());
    EXPECT_TRUE(colorIs(p.background(), c.background));
    EXPECT_TRUE(colorIs(p.border(), c.border));
    EXPECT_TRUE(colorIs(p.badgeFill(), withOpacity(AppChrome::emerald(), 0.16)));
    EXPECT_EQ(p.titleColor(), SystemColors::primary(c.dark));
    EXPECT_EQ(p.subtitleColor(), SystemColors::secondary(c.dark));
    EXPECT_EQ(p.separatorColor(), SystemColors::tertiary(c.dark));
  }
}

TEST(StatusPill, TextsAreMonospaced) {
  StatusPillPresenter p;
  // Sizes are checked as multiples of AppFonts::pointSize(1), so the 11, 10 and 9.5 design sizes
  // all scale by one factor; the 1e-9 tolerance absorbs floating-point rounding.
  const qreal px = AppFonts::pointSize(1);
  EXPECT_NEAR(p.titleFont().pointSizeF(), 11 * px, 1e-9);
  EXPECT_EQ(p.titleFont().weight(), QFont::DemiBold);
  EXPECT_NEAR(p.separatorFont().pointSizeF(), 10 * px, 1e-9);
  EXPECT_NEAR(p.badgeFont().pointSizeF(), 9.5 * px, 1e-9);
  EXPECT_EQ(p.badgeFont().weight(), QFont::Bold);
  // Only the family list is compared with mono(11), so the monospaced check does not depend on the
  // weight.
  EXPECT_EQ(p.titleFont().families(), AppFonts::mono(11).families());
}

// Dark expects tint opacities of 0.16 for the fill and 0.35 for the border; light expects 0.1 and
// 0.2. The same case also switches mono, so the family is checked against mono(9) or system(9) at
// the set size 9, while the weight is Bold in both.
TEST(BadgePill, TintFillsAndBordersBySchemeAndTheTextIsAlwaysBold) {
  struct Case {
    bool dark, mono;
    float fill, border;
  };
  for (const Case c : {Case{true, true, 0.16f, 0.35f}, Case{false, false, 0.1f, 0.2f}}) {
    BadgePillPresenter p;
    p.setTint(AppChrome::coral());
    p.setDark(c.dark);
    p.setIsMono(c.mono);
    p.setSize(9);
    EXPECT_TRUE(colorIs(p.fill(), withOpacity(AppChrome::coral(), c.fill)));
    EXPECT_TRUE(colorIs(p.border(), withOpacity(AppChrome::coral(), c.border)));
    EXPECT_EQ(p.font().weight(), QFont::Bold);
    EXPECT_EQ(p.font().families(), c.mono ? AppFonts::mono(9).families() : AppFonts::system(9).families());
  }
}

}  // namespace
}  // namespace ostrel::kit
