// The look of the top bar's theme and language chips: selected when the
// chip's value is the current one.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::window {

class TopBarChipPresenter : public kit::Presenter {
  Q_OBJECT
  QML_ELEMENT
  // The chip's value ("light", "dark", "system"; "en", "zh") and the current
  // one (the current theme; "zh" or "en" by the derived language).
  Q_PROPERTY(QString value READ value WRITE setValue NOTIFY changed)
  Q_PROPERTY(QString current READ current WRITE setCurrent NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(bool selected READ selected NOTIFY changed)
  // Theme chips.
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QColor symbolColor READ symbolColor NOTIFY changed)
  Q_PROPERTY(QFont symbolFont READ symbolFont NOTIFY changed)
  Q_PROPERTY(QColor themeFill READ themeFill NOTIFY changed)
  Q_PROPERTY(QColor themeShadow READ themeShadow NOTIFY changed)
  // Language chips.
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QColor labelColor READ labelColor NOTIFY changed)
  Q_PROPERTY(QFont labelFont READ labelFont NOTIFY changed)

 public:
  using Presenter::Presenter;

  QString value() const { return value_; }
  void setValue(const QString& v) { assign(value_, v); }
  QString current() const { return current_; }
  void setCurrent(const QString& v) { assign(current_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }
  int language() const { return language_; }
  void setLanguage(int v) { assign(language_, v); }

  bool selected() const { return value_ == current_; }
  QString symbol() const;
  QString hint() const;
  QColor symbolColor() const;
  QFont symbolFont() const;
  QColor themeFill() const;
  QColor themeShadow() const;
  QString label() const;
  QColor labelColor() const;
  QFont labelFont() const;

 private:
  QString value_;
  QString current_;
  bool dark_ = false;
  int language_ = 0;
};

}  // namespace ostrel::window
