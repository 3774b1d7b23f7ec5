// The rules of QuietLinkButton: a text link with an optional small icon, grey
// at rest and accent-coloured under the pointer.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Hover comes from HoverablePresenter, and the foreground colour checks disabled before hovering.
// All outputs are re-read on changed.
class QuietLinkButtonPresenter : public HoverablePresenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(QVariant systemImage READ systemImage WRITE setSystemImage NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool showIcon READ showIcon NOTIFY changed)
  Q_PROPERTY(QString iconGlyph READ iconGlyph NOTIFY changed)
  Q_PROPERTY(QFont iconFont READ iconFont CONSTANT)
  Q_PROPERTY(QFont titleFont READ titleFont NOTIFY changed)
  Q_PROPERTY(QColor foreground READ foreground NOTIFY changed)
  Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
  Q_PROPERTY(qreal spacing READ spacing CONSTANT)

 public:
  using HoverablePresenter::HoverablePresenter;

  int language() const { return language_; }
  // Setters emit changed through assign only on a real change.
  void setLanguage(int v) { assign(language_, v); }
  QVariant systemImage() const { return systemImage_; }
  void setSystemImage(const QVariant& v) { assign(systemImage_, v); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool v) { assign(disabled_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  // With no loading state here, the icon shows whenever the glyph lookup yields a non-empty
  // string.
  bool showIcon() const { return !iconGlyph().isEmpty(); }
  QString iconGlyph() const;
  QFont iconFont() const;
  QFont titleFont() const;
  QColor foreground() const;
  // Only disabled blocks interaction, and hover follows the same rule.
  bool interactive() const { return !disabled_; }
  qreal spacing() const { return 4; }

 protected:
  // Consulted only on pointer enter and leave, so a control disabled under the pointer keeps
  // hovering() until the pointer crosses its edge.
  bool hoverAllowed() const override { return interactive(); }

 private:
  // Integer form of AppLanguage, turned into a font choice by languageFromInt.
  int language_ = 0;
  // A QVariant, so an unset image is allowed; it is read as a string for the glyph lookup.
  QVariant systemImage_;
  bool disabled_ = false;
  bool dark_ = false;
};

}  // namespace ostrel::kit
