// The rules of the status card, the mode selector and the conflict banner of
// the main window's left column: texts by phase, mode and language, the
// status colour, the pickers' enablement and when the banner shows.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/services/model_enums.h"
#include "app/ui/window/connection_presenter.h"

namespace ostrel::window {

// Adds four inputs to the inherited ConnectionPresenter and derives every card, selector and
// banner value from them together with the inherited mode_, language_ and dark_. All properties
// notify on the single `changed` signal, so QML re-reads each output whenever any input changes.
class StatusCardPresenter : public ConnectionPresenter {
  Q_OBJECT
  QML_ELEMENT
  // Inputs besides the shared ones.
  Q_PROPERTY(QString detail READ detail WRITE setDetail NOTIFY changed)
  Q_PROPERTY(bool exitProbing READ exitProbing WRITE setExitProbing NOTIFY changed)
  Q_PROPERTY(QString conflictBanner READ conflictBanner WRITE setConflictBanner NOTIFY changed)
  Q_PROPERTY(bool conflictBlocking READ conflictBlocking WRITE setConflictBlocking NOTIFY changed)
  // Status card.
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
  Q_PROPERTY(QString primaryTitle READ primaryTitle NOTIFY changed)
  Q_PROPERTY(QString detailLine READ detailLine NOTIFY changed)
  Q_PROPERTY(bool detailUsesMono READ detailUsesMono NOTIFY changed)
  Q_PROPERTY(QFont detailFont READ detailFont NOTIFY changed)
  Q_PROPERTY(QString exitSummary READ exitSummary NOTIFY changed)
  Q_PROPERTY(QString modeTag READ modeTag NOTIFY changed)
  Q_PROPERTY(QColor cardGlow READ cardGlow NOTIFY changed)
  Q_PROPERTY(QColor cardBase READ cardBase NOTIFY changed)
  Q_PROPERTY(qreal cardGlowStartRadius READ cardGlowStartRadius NOTIFY changed)
  Q_PROPERTY(QColor cardStrokeStart READ cardStrokeStart NOTIFY changed)
  Q_PROPERTY(QColor cardStrokeEnd READ cardStrokeEnd NOTIFY changed)
  Q_PROPERTY(QColor cardShadow READ cardShadow NOTIFY changed)
  // Mode selector.
  Q_PROPERTY(QVariantList modeOptions READ modeOptions CONSTANT)
  Q_PROPERTY(QStringList modeTitles READ modeTitles NOTIFY changed)
  Q_PROPERTY(qreal modeTracking READ modeTracking NOTIFY changed)
  Q_PROPERTY(bool modePickerDisabled READ modePickerDisabled NOTIFY changed)
  Q_PROPERTY(bool showsSplitPicker READ showsSplitPicker NOTIFY changed)
  Q_PROPERTY(QVariantList splitOptions READ splitOptions CONSTANT)
  Q_PROPERTY(QStringList splitTitles READ splitTitles NOTIFY changed)
  Q_PROPERTY(bool splitPickerDisabled READ splitPickerDisabled NOTIFY changed)
  // Conflict banner.
  Q_PROPERTY(bool showsConflictBanner READ showsConflictBanner NOTIFY changed)
  Q_PROPERTY(QString conflictOneLiner READ conflictOneLiner NOTIFY changed)
  Q_PROPERTY(QString detectTitle READ detectTitle NOTIFY changed)

 public:
  using ConnectionPresenter::ConnectionPresenter;

  // Each setter hands its field to the inherited assign, the same path the base's own inputs take,
  // rather than writing the field itself.
  QString detail() const { return detail_; }
  void setDetail(const QString& v) { assign(detail_, v); }
  bool exitProbing() const { return exitProbing_; }
  void setExitProbing(bool v) { assign(exitProbing_, v); }
  QString conflictBanner() const { return conflictBanner_; }
  void setConflictBanner(const QString& v) { assign(conflictBanner_, v); }
  bool conflictBlocking() const { return conflictBlocking_; }
  void setConflictBlocking(bool v) { assign(conflictBlocking_, v); }

  QString statusLabel() const;
  QColor statusColor() const;
  QString primaryTitle() const;
  QString detailLine() const;
  bool detailUsesMono() const;
  QFont detailFont() const;
  QString exitSummary() const;
  // Uses the static modeTitle for the current mode and language, so the tag and any other caller
  // of modeTitle stay worded alike.
  QString modeTag() const { return modeTitle(mode_, language_); }
  QColor cardGlow() const;
  QColor cardBase() const;
  // The glow starts at radius 8 in the dark theme and 12 in the light one.
  qreal cardGlowStartRadius() const { return dark_ ? 8 : 12; }
  QColor cardStrokeStart() const;
  QColor cardStrokeEnd() const;
  QColor cardShadow() const;
  // Fixed integer values for the selector's three entries, declared CONSTANT so QML reads them
  // once; their titles come from modeTitles, which notifies because the titles follow the
  // language.
  QVariantList modeOptions() const { return {0, 1, 2}; }
  QStringList modeTitles() const;
  // No letter spacing for Chinese; every other language is tightened by 0.05.
  qreal modeTracking() const { return language_ == app::AppLanguage::chinese ? 0 : -0.05; }
  bool modePickerDisabled() const;
  // The split picker appears only in globalTun mode and hides for both other modes.
  bool showsSplitPicker() const { return mode_ == app::ConnectionMode::globalTun; }
  // Two fixed split values, declared CONSTANT like modeOptions.
  QVariantList splitOptions() const { return {0, 1}; }
  QStringList splitTitles() const;
  bool splitPickerDisabled() const;
  bool showsConflictBanner() const;
  QString conflictOneLiner() const;
  QString detectTitle() const;

  // Static so a title can be built for any mode and language without an instance.
  static QString modeTitle(app::ConnectionMode mode, app::AppLanguage language);
  // Trimmed; past 40 characters (grapheme clusters) the first 38 and "…".
  static QString shortened(const QString& text);

 private:
  // Starts as "Ready" so the card has a detail line before any input arrives.
  QString detail_ = QStringLiteral("Ready");
  bool exitProbing_ = false;
  // Empty until set.
  QString conflictBanner_;
  bool conflictBlocking_ = false;
};

}  // namespace ostrel::window
