// The look of one navigation card of the main window's left column: active
// (its panel is shown) or not, in the dark or the light scheme.
#pragma once

#include <QColor>
#include <QFont>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::window {

// Holds no text. QML sets active, dark and language, and every colour and font property is
// recomputed from those three on read, all sharing the changed signal.
class NavCardPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(QColor emojiTileFill READ emojiTileFill NOTIFY changed)
  Q_PROPERTY(QColor symbolColor READ symbolColor NOTIFY changed)
  Q_PROPERTY(QColor symbolTileFill READ symbolTileFill NOTIFY changed)
  Q_PROPERTY(QFont titleFont READ titleFont NOTIFY changed)
  Q_PROPERTY(QColor titleColor READ titleColor NOTIFY changed)
  Q_PROPERTY(QFont subtitleFont READ subtitleFont NOTIFY changed)
  Q_PROPERTY(QColor subtitleColor READ subtitleColor NOTIFY changed)
  Q_PROPERTY(QColor badgeColor READ badgeColor NOTIFY changed)
  Q_PROPERTY(QColor badgeFill READ badgeFill NOTIFY changed)
  Q_PROPERTY(QColor chevronColor READ chevronColor NOTIFY changed)
  Q_PROPERTY(QColor fillStart READ fillStart NOTIFY changed)
  Q_PROPERTY(QColor fillEnd READ fillEnd NOTIFY changed)
  Q_PROPERTY(QColor stroke READ stroke NOTIFY changed)

 public:
  using Presenter::Presenter;

  bool active() const { return active_; }
  void setActive(bool v) { assign(active_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }
  int language() const { return language_; }
  // Language as the int QML passes. It is converted with kit::languageFromInt only when fonts are
  // built, so the colours never depend on it.
  void setLanguage(int v) { assign(language_, v); }

  QColor emojiTileFill() const;
  QColor symbolColor() const;
  QColor symbolTileFill() const;
  QFont titleFont() const;
  QColor titleColor() const;
  QFont subtitleFont() const;
  QColor subtitleColor() const;
  QColor badgeColor() const;
  QColor badgeFill() const;
  QColor chevronColor() const;
  QColor fillStart() const;
  QColor fillEnd() const;
  QColor stroke() const;

 private:
  // Selects the accent styling in every colour getter except emojiTileFill; false by default, so
  // cards start inactive.
  bool active_ = false;
  // Chooses the per-scheme opacities and the dark card colours; light by default.
  bool dark_ = false;
  // Zero until set; only titleFont and subtitleFont read it.
  int language_ = 0;
};

}  // namespace ostrel::window
