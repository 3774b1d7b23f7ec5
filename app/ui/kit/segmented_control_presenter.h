// The rules of FontedSegmentedControl: a capsule track with one segment per
// option, the selected one filled with the blue gradient, in a roomier
// (primary) or a denser (secondary) style.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

namespace SegmentControlStyle {
// Q_NAMESPACE with Q_ENUM_NS exposes Value to QML, while the presenter stores the chosen value as
// a plain int.
Q_NAMESPACE
QML_ELEMENT
enum Value { Primary, Secondary };
Q_ENUM_NS(Value)
}  // namespace SegmentControlStyle

// Has no hover state. Besides changed, a second signal tells the view when its natural size may
// need re-reading.
class SegmentedControlPresenter : public Presenter {
  Q_OBJECT
  QML_ELEMENT
  // Inputs.
  Q_PROPERTY(QVariantList options READ options WRITE setOptions NOTIFY changed)
  Q_PROPERTY(QStringList titles READ titles WRITE setTitles NOTIFY changed)
  Q_PROPERTY(QVariant selection READ selection WRITE setSelection NOTIFY changed)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY changed)
  Q_PROPERTY(qreal tracking READ tracking WRITE setTracking NOTIFY changed)
  Q_PROPERTY(int style READ style WRITE setStyle NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(qreal width READ width WRITE setWidth NOTIFY changed)
  // Track.
  Q_PROPERTY(qreal spacing READ spacing NOTIFY changed)
  Q_PROPERTY(QColor trackFill READ trackFill NOTIFY changed)
  Q_PROPERTY(QColor trackBorder READ trackBorder NOTIFY changed)
  Q_PROPERTY(qreal trackBorderWidth READ trackBorderWidth CONSTANT)
  Q_PROPERTY(qreal opacity READ opacity NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
  // The natural size does not depend on the width the control is given.
  Q_PROPERTY(qreal naturalWidth READ naturalWidth NOTIFY naturalSizeChanged)
  Q_PROPERTY(qreal trackHeight READ trackHeight NOTIFY naturalSizeChanged)
  // Segments.
  Q_PROPERTY(int count READ count NOTIFY changed)
  Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY changed)
  Q_PROPERTY(QStringList labels READ labels NOTIFY changed)
  Q_PROPERTY(QFont labelFont READ labelFont NOTIFY changed)
  Q_PROPERTY(QVariantList labelColors READ labelColors NOTIFY changed)
  Q_PROPERTY(QVariantList selectedFlags READ selectedFlags NOTIFY changed)
  Q_PROPERTY(QVariantList labelScales READ labelScales NOTIFY changed)
  Q_PROPERTY(QVariantList labelWidths READ labelWidths NOTIFY changed)
  Q_PROPERTY(QVariantList highlightOpacities READ highlightOpacities NOTIFY changed)
  Q_PROPERTY(QString segmentPath READ segmentPath NOTIFY changed)
  Q_PROPERTY(qreal segmentWidth READ segmentWidth NOTIFY changed)
  Q_PROPERTY(qreal segmentHeight READ segmentHeight NOTIFY changed)
  Q_PROPERTY(qreal verticalPadding READ verticalPadding NOTIFY changed)
  Q_PROPERTY(qreal horizontalPadding READ horizontalPadding NOTIFY changed)
  Q_PROPERTY(QColor selectedFillStart READ selectedFillStart CONSTANT)
  Q_PROPERTY(QColor selectedFillEnd READ selectedFillEnd CONSTANT)
  Q_PROPERTY(QColor selectedShadowColor READ selectedShadowColor CONSTANT)
  Q_PROPERTY(qreal selectedShadowRadius READ selectedShadowRadius CONSTANT)
  Q_PROPERTY(qreal selectedShadowOffsetY READ selectedShadowOffsetY CONSTANT)
  Q_PROPERTY(QEasingCurve selectionCurve READ selectionCurve CONSTANT)
  Q_PROPERTY(int selectionDuration READ selectionDuration CONSTANT)

 public:
  using Presenter::Presenter;

  // The floor for fitScale; labels that need more shrinking than this are truncated instead.
  static constexpr qreal minimumScale = 0.82;

  QVariantList options() const { return options_; }
  // Every input except width goes through assignSized, so it also emits naturalSizeChanged.
  void setOptions(const QVariantList& v) { assignSized(options_, v); }
  QStringList titles() const { return titles_; }
  void setTitles(const QStringList& v) { assignSized(titles_, v); }
  QVariant selection() const { return selection_; }
  void setSelection(const QVariant& v) { assignSized(selection_, v); }
  QFont font() const { return font_; }
  void setFont(const QFont& v) { assignSized(font_, v); }
  qreal tracking() const { return tracking_; }
  void setTracking(qreal v) { assignSized(tracking_, v); }
  int style() const { return style_; }
  void setStyle(int v) { assignSized(style_, v); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool v) { assignSized(disabled_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assignSized(dark_, v); }
  qreal width() const { return width_; }
  // Width uses plain assign because the natural size is computed without it, so a layout pass that
  // sets the width does not re-trigger naturalSizeChanged.
  void setWidth(qreal v) { assign(width_, v); }

  qreal spacing() const;
  QColor trackFill() const;
  QColor trackBorder() const;
  qreal trackBorderWidth() const { return 0.8; }
  // A disabled control is drawn at half opacity and takes no input.
  qreal opacity() const { return disabled_ ? 0.5 : 1.0; }
  bool interactive() const { return !disabled_; }
  qreal naturalWidth() const;
  // Segment height plus the spacing inset above and below, matching the horizontal inset that
  // segmentWidth uses.
  qreal trackHeight() const { return segmentHeight() + 2 * spacing(); }

  // The options, not the titles, decide how many segments exist.
  int count() const { return static_cast<int>(options_.size()); }
  int selectedIndex() const;
  QStringList labels() const;
  QFont labelFont() const;
  QVariantList labelColors() const;
  QVariantList selectedFlags() const;
  QVariantList labelScales() const;
  // The width a label may take before it is truncated, at its scale.
  QVariantList labelWidths() const;
  QVariantList highlightOpacities() const;
  QString segmentPath() const;
  qreal segmentWidth() const;
  qreal segmentHeight() const;
  qreal verticalPadding() const;
  qreal horizontalPadding() const;
  QColor selectedFillStart() const;
  QColor selectedFillEnd() const;
  QColor selectedShadowColor() const;
  qreal selectedShadowRadius() const { return 6; }
  qreal selectedShadowOffsetY() const { return 2; }
  QEasingCurve selectionCurve() const;
  int selectionDuration() const;

  // The scale of a label of natural width `natural` in `available` points:
  // 1 when it fits, never below minimumScale (beyond that it is truncated).
  static qreal fitScale(qreal natural, qreal available);

 signals:
  // Emitted alongside changed whenever an input that may alter naturalWidth or trackHeight
  // changes.
  void naturalSizeChanged();

 private:
  template <class T>
  void assignSized(T& field, const T& value) {
    // Checked here because assign returns silently on an equal value, and naturalSizeChanged below
    // would otherwise still fire.
    if (field == value) return;
    assign(field, value);
    emit naturalSizeChanged();
  }
  // Only an exact match of Secondary counts; Primary and any other integer use the roomier
  // metrics.
  bool secondary() const { return style_ == SegmentControlStyle::Secondary; }
  // The unscaled advance of a label in labelFont; an out-of-range index measures an empty string.
  qreal labelWidth(int index) const;

  // Option values are matched against selection_ with QVariant equality to find the selected
  // index.
  QVariantList options_;
  // Optional display texts, indexed like options_.
  QStringList titles_;
  QVariant selection_;
  // The base font. labelFont adds tracking_ to it, and all label and height metrics measure that
  // result.
  QFont font_;
  qreal tracking_ = 0;
  // Stores a SegmentControlStyle::Value as an int.
  int style_ = SegmentControlStyle::Primary;
  bool disabled_ = false;
  bool dark_ = false;
  // The width the view gives the track. Only segmentWidth, and what derives from it, reads this
  // value.
  qreal width_ = 0;
};

}  // namespace ostrel::kit
