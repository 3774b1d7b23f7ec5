/*
 * Checks how SegmentedControlPresenter derives its layout and colours. The style picks spacing and
 * padding, and the scheme picks the track colours. A selection maps to an index plus per-segment
 * lists of flags, opacities and label colours. Width, titles and font then produce the segment
 * width, the label scales and widths, and the label font. Every test works on a fresh presenter,
 * setting inputs and then reading outputs.
 */
#include <QGuiApplication>

#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/segmented_control_presenter.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

TEST(SegmentedControl, StyleSetsTheDensity) {
  struct Case {
    int style;
    qreal spacing, vertical, horizontal;
  };
  for (const Case c : {Case{SegmentControlStyle::Primary, 3, 5.5, 8}, Case{SegmentControlStyle::Secondary, 2, 3.5, 4}}) {
    SegmentedControlPresenter p;
    p.setStyle(c.style);
    EXPECT_EQ(p.spacing(), c.spacing);
    EXPECT_EQ(p.verticalPadding(), c.vertical);
    EXPECT_EQ(p.horizontalPadding(), c.horizontal);
  }
}

// Track fill and border are the scheme's primary text colour at low opacity: 0.04 and 0.05 in
// light, 0.06 and 0.08 in dark. The selected segment's gradient and its shadow use the accent
// colours whatever the scheme.
TEST(SegmentedControl, TrackFollowsTheSchemeTheSelectedSegmentDoesNot) {
  struct Case {
    bool dark;
    float fill, border;
  };
  for (const Case c : {Case{false, 0.04f, 0.05f}, Case{true, 0.06f, 0.08f}}) {
    SegmentedControlPresenter p;
    p.setDark(c.dark);
    const QColor primary = SystemColors::primary(c.dark);
    EXPECT_TRUE(colorIs(p.trackFill(), withOpacity(primary, c.fill)));
    EXPECT_TRUE(colorIs(p.trackBorder(), withOpacity(primary, c.border)));
    EXPECT_EQ(p.selectedFillStart(), AppChrome::accent());
    EXPECT_EQ(p.selectedFillEnd(), AppChrome::accentDeep());
    EXPECT_TRUE(colorIs(p.selectedShadowColor(), withOpacity(AppChrome::accent(), 0.38)));
  }
}

// selectedIndex is -1 when no option equals the selection or the selection is null. Then every
// flag is false, every opacity is 0 and every label uses the light unselected colour, because
// setDark is never called.
TEST(SegmentedControl, SelectionHighlightsTheMatchingOptionOnly) {
  struct Case {
    const char* what;
    QVariant selection;
    int index;
  };
  const Case cases[] = {
      {"second", QString("global_tun"), 1},
      {"none matches", QString("nothing"), -1},
      {"no selection", QVariant(), -1},
  };
  for (const Case& c : cases) {
    SegmentedControlPresenter p;
    p.setOptions({QString("socks"), QString("global_tun"), QString("real_tun")});
    p.setSelection(c.selection);
    EXPECT_EQ(p.selectedIndex(), c.index) << c.what;
    for (int i = 0; i < 3; ++i) {
      const bool selected = i == c.index;
      EXPECT_EQ(p.selectedFlags()[i].toBool(), selected) << c.what;
      EXPECT_EQ(p.highlightOpacities()[i].toReal(), selected ? 1.0 : 0.0);
      EXPECT_EQ(p.labelColors()[i].value<QColor>(), selected ? QColor(Qt::white) : AppChrome::unselectedLabel(false));
    }
  }
}

// The option stored as the int 2 matches the double 2.0, so matching compares numeric values
// across QVariant number types.
TEST(SegmentedControl, NumericOptionsMatchWhateverTheirNumberType) {
  SegmentedControlPresenter p;
  p.setOptions({0, 1, 2});
  p.setSelection(2.0);
  EXPECT_EQ(p.selectedIndex(), 2);
}

TEST(SegmentedControl, DisabledHalvesTheOpacityAndStopsTaps) {
  SegmentedControlPresenter p;
  EXPECT_EQ(p.opacity(), 1);
  EXPECT_TRUE(p.interactive());
  p.setDisabled(true);
  EXPECT_EQ(p.opacity(), 0.5);
  EXPECT_FALSE(p.interactive());
}

TEST(SegmentedControl, SegmentsShareTheWidthAndLabelsShrinkToAtMost82Percent) {
  SegmentedControlPresenter p;
  p.setOptions({0, 1, 2});
  p.setWidth(300);
  // 300 - 2 * 3 padding - 2 * 3 gaps, in three.
  EXPECT_DOUBLE_EQ(p.segmentWidth(), 96);
  // fitScale(text, room) returns 1 when the text fits and room/text otherwise, floored at 0.82.
  // For example, 90/100 gives 0.9, but 90/200 = 0.45 is raised to 0.82.
  EXPECT_EQ(SegmentedControlPresenter::fitScale(50, 80), 1);
  EXPECT_DOUBLE_EQ(SegmentedControlPresenter::fitScale(100, 90), 0.9);
  EXPECT_DOUBLE_EQ(SegmentedControlPresenter::fitScale(200, 90), 0.82);
  p.setTitles({"A", "A title far too long to fit in one third of the track", "C"});
  EXPECT_EQ(p.labelScales()[0].toReal(), 1);
  EXPECT_DOUBLE_EQ(p.labelScales()[1].toReal(), 0.82);
  // The shrunk label is laid out at its room divided by its scale, so at 0.82 it exactly fills the
  // segment less 8 of horizontal padding on each side: (96 − 16) / 0.82.
  EXPECT_DOUBLE_EQ(p.labelWidths()[1].toReal(), (96 - 2 * 8) / 0.82);
}

// Titles cover options by position. Where a title is missing, the option's own text is used
// unchanged, keeping its case.
TEST(SegmentedControl, LabelsAreTheTitlesOrTheOptionsVerbatim) {
  SegmentedControlPresenter p;
  p.setOptions({QString("off"), QString("custom")});
  p.setTitles({"Off"});
  EXPECT_EQ(p.labels(), QStringList({"Off", "custom"}));
}

// With no options the segment width is 0, and the natural width is only the spacing on each side
// of the track.
TEST(SegmentedControl, AnEmptyListDrawsOnlyTheTrackPadding) {
  SegmentedControlPresenter p;
  p.setWidth(100);
  EXPECT_EQ(p.count(), 0);
  EXPECT_EQ(p.segmentWidth(), 0);
  EXPECT_EQ(p.naturalWidth(), 2 * p.spacing());
}

// Tracking becomes letter spacing on a font derived from the one given, which keeps its weight;
// the 1/64 tolerance allows for rounding of the stored spacing.
TEST(SegmentedControl, TrackingAddsLetterSpacingToTheCallersFont) {
  SegmentedControlPresenter p;
  p.setFont(AppFonts::inter(11.5, InterWeight::Semibold));
  p.setTracking(0.2);
  EXPECT_NEAR(p.labelFont().letterSpacing(), 0.2, 1.0 / 64);
  EXPECT_EQ(p.labelFont().weight(), QFont::DemiBold);
}

}  // namespace
}  // namespace ostrel::kit
