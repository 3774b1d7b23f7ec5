/*
 * Checks the sparkline presenter in two ways: its static helpers turn down and up rate pairs into
 * a vertical scale, into points for a given width and height, and into path strings, while an
 * instance given a size and QVariantMap samples exposes the same paths along with colours chosen
 * by the connection state. When the boolean passed to points is true, the first rate of each pair
 * is plotted; when it is false, the second is, as the heights traced below show.
 */
#include <QVariantMap>

#include "app/ui/kit/sparkline_presenter.h"
#include "app/ui/kit/system_colors.h"
#include "tests/app/ui/kit_test_support.h"

namespace ostrel::kit {
namespace {

using Rate = SparklinePresenter::Rate;

// The scale is the larger rate times 1.15, never below 51,200. So 1,000,000 gives 1,150,000 and
// 900,000 gives 1,035,000, while 10,240 would give only 11,776 and the floor holds; empty input
// also gets the floor.
TEST(Sparkline, ScaleHasA50KiBFloorAnd15PercentHeadroom) {
  struct Case {
    std::vector<Rate> rates;
    double scale;
  };
  const Case cases[] = {
      {{}, 51200},
      {{{0, 0}, {0, 0}}, 51200},
      {{{1'000'000, 10}, {20, 400'000}}, 1'150'000},
      {{{10, 900'000}}, 1'035'000},  // the larger of the two rates counts
      {{{10240, 0}}, 51200},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SparklinePresenter::scaleOf(c.rates), c.scale);
}

// Points sit 3 above the bottom and 3 below the top, so with h 64 the drawable height is 58; the
// first sample is at x 0 and the last at x w.
TEST(Sparkline, PointsSpanTheWidthBetweenInsetsOfThreePoints) {
  const double w = 240;
  const double h = 64;
  const std::vector<Rate> rates{{0, 0}, {1'000'000, 0}, {-5, 0}, {10240, 0}};
  const auto pts = SparklinePresenter::points(rates, true, w, h);
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_DOUBLE_EQ(pts[0].x(), 0);
  EXPECT_DOUBLE_EQ(pts[3].x(), w);
  EXPECT_DOUBLE_EQ(pts[0].y(), h - 3);                 // zero on the zero line
  EXPECT_DOUBLE_EQ(pts[1].y(), h - 3 - (h - 6) / 1.15);  // the peak
  EXPECT_DOUBLE_EQ(pts[2].y(), h - 3);                 // negative rates on the zero line too
  // Under the floor: 10,240 of 51,200 is a fifth of the drawable height.
  const auto low = SparklinePresenter::points({{10240, 0}, {0, 0}}, true, w, h);
  EXPECT_DOUBLE_EQ(low[0].y(), h - 3 - (h - 6) / 5);
}

// With false the second rate counts: 9,000 of the 51,200 floor is about 10.2 of 58, so y is 61
// minus 10.2, about 50.80. A lone point becomes a zero-length line, and its area drops to the
// bottom at 64 and closes.
TEST(Sparkline, OneSampleIsAPointAtTheLeftEdge) {
  const auto pts = SparklinePresenter::points({{30000, 9000}}, false, 200, 64);
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_DOUBLE_EQ(pts[0].x(), 0);
  EXPECT_EQ(SparklinePresenter::curvePath(pts), "M 0.00 50.80 L 0.00 50.80");
  EXPECT_EQ(SparklinePresenter::areaPath(pts, 64), "M 0.00 50.80 L 0.00 50.80 L 0.00 64.00 L 0.00 64.00 Z");
}

TEST(Sparkline, CurvesHaveHorizontalTangentsAtEverySample) {
  const std::vector<QPointF> pts{{0, 10}, {100, 50}};
  // Controls halfway to the midpoint (x 50), at the neighbours' heights.
  EXPECT_EQ(SparklinePresenter::curvePath(pts), "M 0.00 10.00 C 25.00 10.00 75.00 50.00 100.00 50.00");
  // Empty input gives empty paths rather than a bare move.
  EXPECT_EQ(SparklinePresenter::curvePath({}), "");
  EXPECT_EQ(SparklinePresenter::areaPath({}, 64), "");
}

TEST(Sparkline, SamplesComeAsObjectsFromQml) {
  SparklinePresenter p;
  p.setWidth(100);
  p.setHeight(64);
  // Missing keys read as zero. The up rate 5 against a scale of 1,150,000 rounds to the zero line
  // at 61.00.
  QVariantMap sample{{"downBytesPerSec", 1'000'000.0}, {"upBytesPerSec", 5.0}};
  p.setSamples({sample, QVariantMap{}});
  EXPECT_DOUBLE_EQ(p.scale(), 1'150'000);
  EXPECT_TRUE(p.upLinePath().startsWith("M 0.00 61.00"));
  const Rate bogus = SparklinePresenter::rateOf(QVariantMap{{"downBytesPerSec", qInf()}});
  EXPECT_EQ(bogus.down, 0) << "an infinite rate would break the scale";
}

TEST(Sparkline, NotConnectedIsGreyAndFaintWithTheSameGeometry) {
  struct Case {
    bool connected;
    QColor downLine, downGlow, upLine;
    float downArea, upArea;
  };
  const QColor secondary = SystemColors::secondary(false);
  const Case cases[] = {
      {true, AppChrome::accent(), withOpacity(AppChrome::accent(), 0.55), AppChrome::emerald(), 0.28f, 0.2f},
      {false, withOpacity(secondary, 0.4), Qt::transparent, withOpacity(secondary, 0.3), 0.08f, 0.05f},
  };
  for (const Case& c : cases) {
    SparklinePresenter p;
    p.setConnected(c.connected);
    p.setWidth(100);
    p.setHeight(64);
    // 4,000 under the 51,200 floor is 4.53 of 58, hence y 56.47, and the path is the same whether
    // connected or not: only the colours change.
    p.setSamples({QVariantMap{{"downBytesPerSec", 4000.0}}});
    EXPECT_TRUE(colorIs(p.downLineColor(), c.downLine));
    EXPECT_TRUE(colorIs(p.downGlowColor(), c.downGlow));
    EXPECT_TRUE(colorIs(p.upLineColor(), c.upLine));
    EXPECT_TRUE(colorIs(p.downAreaTop(), withOpacity(AppChrome::accent(), c.downArea)));
    EXPECT_TRUE(colorIs(p.upAreaTop(), withOpacity(AppChrome::emerald(), c.upArea)));
    EXPECT_EQ(p.downLinePath(), "M 0.00 56.47 L 0.00 56.47");
  }
}

TEST(Sparkline, GridHasTopMiddleAndAStrongerBottomLine) {
  SparklinePresenter p;
  p.setHeight(64);
  // With height 64 the lines fall at 0, 31.5 and 63, which are the last pixel row and half of it.
  EXPECT_EQ(p.gridLineY(), QVariantList({0.0, 31.5, 63.0}));
  const auto colors = p.gridLineColors();
  EXPECT_LT(colors[0].value<QColor>().alphaF(), colors[2].value<QColor>().alphaF());
}

}  // namespace
}  // namespace ostrel::kit
