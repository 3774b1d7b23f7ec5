/*
 * Lays out the segmented control. The given width is split equally among the options, each label
 * is shrunk to fit its segment down to minimumScale and truncated beyond that, and the selected
 * index drives the per-segment colour, flag and highlight lists. naturalWidth reverses the split
 * starting from the widest label, and the segment shape comes from continuousRoundedRect.
 */
#include "app/ui/kit/segmented_control_presenter.h"

#include <QFontMetricsF>

#include <algorithm>

#include "app/ui/kit/app_chrome.h"
#include "app/ui/kit/app_fonts.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/shape_paths.h"
#include "app/ui/kit/system_colors.h"

namespace ostrel::kit {

// The secondary style is denser, with a smaller gap and smaller paddings, and therefore a shorter
// segment height.
qreal SegmentedControlPresenter::spacing() const { return secondary() ? 2 : 3; }
qreal SegmentedControlPresenter::verticalPadding() const { return secondary() ? 3.5 : 5.5; }
qreal SegmentedControlPresenter::horizontalPadding() const { return secondary() ? 4 : 8; }

QColor SegmentedControlPresenter::trackFill() const {
  return withOpacity(SystemColors::primary(dark_), dark_ ? 0.06 : 0.04);
}

QColor SegmentedControlPresenter::trackBorder() const {
  return withOpacity(SystemColors::primary(dark_), dark_ ? 0.08 : 0.05);
}

int SegmentedControlPresenter::selectedIndex() const {
  const auto it = std::find(options_.begin(), options_.end(), selection_);
  // An invalid selection never matches, even if an option is itself invalid. A value not among the
  // options also gives -1, so nothing is highlighted.
  return it == options_.end() || !selection_.isValid() ? -1 : static_cast<int>(it - options_.begin());
}

QStringList SegmentedControlPresenter::labels() const {
  QStringList out;
  // Titles map to options by position. Missing titles fall back to the option's own string, and
  // extra titles are ignored.
  for (int i = 0; i < count(); ++i) out << (i < titles_.size() ? titles_[i] : options_[i].toString());
  return out;
}

QFont SegmentedControlPresenter::labelFont() const { return AppFonts::withTracking(font_, tracking_); }

QVariantList SegmentedControlPresenter::labelColors() const {
  QVariantList out;
  const int selected = selectedIndex();
  for (int i = 0; i < count(); ++i)
    out << QVariant::fromValue(i == selected ? QColor(Qt::white) : AppChrome::unselectedLabel(dark_));
  return out;
}

QVariantList SegmentedControlPresenter::selectedFlags() const {
  QVariantList out;
  const int selected = selectedIndex();
  for (int i = 0; i < count(); ++i) out << (i == selected);
  return out;
}

qreal SegmentedControlPresenter::labelWidth(int index) const {
  return QFontMetricsF(labelFont()).horizontalAdvance(labels().value(index));
}

qreal SegmentedControlPresenter::fitScale(qreal natural, qreal available) {
  // Example: a natural width of 60 in 50 available gives 0.833. A natural width of 100 would give
  // 0.5 and is held at 0.82. Zero or negative natural widths are never scaled.
  if (natural <= 0 || natural <= available) return 1;
  return std::max(minimumScale, available / natural);
}

QVariantList SegmentedControlPresenter::labelScales() const {
  QVariantList out;
  const qreal available = segmentWidth() - 2 * horizontalPadding();
  for (int i = 0; i < count(); ++i) out << fitScale(labelWidth(i), available);
  return out;
}

QVariantList SegmentedControlPresenter::labelWidths() const {
  QVariantList out;
  const qreal available = std::max<qreal>(0, segmentWidth() - 2 * horizontalPadding());
  // Dividing by the scale gives the unscaled width that fills the segment, with available clamped
  // at zero. At scale 0.833 and 50 available that is 60, the full label; at 0.82 it is about 61,
  // so a 100-wide label is truncated.
  for (const QVariant& scale : labelScales()) out << available / scale.toReal();
  return out;
}

QVariantList SegmentedControlPresenter::highlightOpacities() const {
  QVariantList out;
  for (const QVariant& selected : selectedFlags()) out << (selected.toBool() ? 1.0 : 0.0);
  return out;
}

QString SegmentedControlPresenter::segmentPath() const {
  return continuousRoundedRect(segmentWidth(), segmentHeight(), segmentHeight() / 2);
}

// The segments share the track's width equally, whatever their titles.
qreal SegmentedControlPresenter::segmentWidth() const {
  if (count() == 0) return 0;
  // Subtracts two outer insets plus count − 1 gaps, all equal to spacing. Example: width 200,
  // primary spacing 3 and three options give (200 − 6 − 6) / 3 ≈ 62.67.
  const qreal inner = width_ - 2 * spacing() - (count() - 1) * spacing();
  return std::max<qreal>(0, inner / count());
}

qreal SegmentedControlPresenter::naturalWidth() const {
  qreal widest = 0;
  for (int i = 0; i < count(); ++i) widest = std::max(widest, labelWidth(i));
  const qreal segment = widest + 2 * horizontalPadding();
  // Built as the inverse of segmentWidth, so giving the control exactly this width makes each
  // segment the widest label plus its horizontal padding. With no options it is just the two
  // insets.
  return count() * segment + std::max(0, count() - 1) * spacing() + 2 * spacing();
}

qreal SegmentedControlPresenter::segmentHeight() const {
  return QFontMetricsF(labelFont()).height() + 2 * verticalPadding();
}

QColor SegmentedControlPresenter::selectedFillStart() const { return AppChrome::accent(); }
QColor SegmentedControlPresenter::selectedFillEnd() const { return AppChrome::accentDeep(); }
QColor SegmentedControlPresenter::selectedShadowColor() const { return withOpacity(AppChrome::accent(), 0.38); }
QEasingCurve SegmentedControlPresenter::selectionCurve() const { return Motion::spring(0.24, 0.78); }
// The curve and the duration come from the same spring parameters, so the animation length matches
// the curve.
int SegmentedControlPresenter::selectionDuration() const { return Motion::springDuration(0.24, 0.78); }

}  // namespace ostrel::kit
