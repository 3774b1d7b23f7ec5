// The rules of HeaderActionButton: a capsule header button with a title, an
// optional icon or a loading spinner, and an accent-tinted prominent variant.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/ui/kit/presenter.h"

namespace ostrel::kit {

// Each derived property is recomputed from the written inputs and re-read on the single changed
// signal; the hover state comes from HoverablePresenter.
class HeaderActionButtonPresenter : public HoverablePresenter {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant systemImage READ systemImage WRITE setSystemImage NOTIFY changed)
  Q_PROPERTY(QVariant iconTint READ iconTint WRITE setIconTint NOTIFY changed)
  Q_PROPERTY(bool isProminent READ isProminent WRITE setIsProminent NOTIFY changed)
  Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY changed)
  Q_PROPERTY(bool disabled READ disabled WRITE setDisabled NOTIFY changed)
  Q_PROPERTY(int language READ language WRITE setLanguage NOTIFY changed)
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY changed)
  Q_PROPERTY(bool showSpinner READ showSpinner NOTIFY changed)
  Q_PROPERTY(bool showIcon READ showIcon NOTIFY changed)
  Q_PROPERTY(QString iconGlyph READ iconGlyph NOTIFY changed)
  Q_PROPERTY(QFont iconFont READ iconFont CONSTANT)
  Q_PROPERTY(QColor iconColor READ iconColor NOTIFY changed)
  Q_PROPERTY(QFont titleFont READ titleFont NOTIFY changed)
  Q_PROPERTY(QColor titleColor READ titleColor NOTIFY changed)
  Q_PROPERTY(QColor fill READ fill NOTIFY changed)
  Q_PROPERTY(QColor border READ border NOTIFY changed)
  Q_PROPERTY(qreal borderWidth READ borderWidth CONSTANT)
  Q_PROPERTY(bool interactive READ interactive NOTIFY changed)
  Q_PROPERTY(qreal spacing READ spacing CONSTANT)
  Q_PROPERTY(qreal horizontalPadding READ horizontalPadding CONSTANT)
  Q_PROPERTY(qreal verticalPadding READ verticalPadding CONSTANT)
  Q_PROPERTY(qreal spinnerSize READ spinnerSize CONSTANT)
  Q_PROPERTY(QColor spinnerColor READ spinnerColor NOTIFY changed)

 public:
  using HoverablePresenter::HoverablePresenter;

  QVariant systemImage() const { return systemImage_; }
  // Each setter goes through assign, which emits changed only when the value really differs, so
  // rebinding the same value triggers no re-read.
  void setSystemImage(const QVariant& v) { assign(systemImage_, v); }
  QVariant iconTint() const { return iconTint_; }
  void setIconTint(const QVariant& v) { assign(iconTint_, v); }
  bool isProminent() const { return isProminent_; }
  void setIsProminent(bool v) { assign(isProminent_, v); }
  bool isLoading() const { return isLoading_; }
  void setIsLoading(bool v) { assign(isLoading_, v); }
  bool disabled() const { return disabled_; }
  void setDisabled(bool v) { assign(disabled_, v); }
  int language() const { return language_; }
  void setLanguage(int v) { assign(language_, v); }
  bool dark() const { return dark_; }
  void setDark(bool v) { assign(dark_, v); }

  // Loading alone decides whether the spinner shows, whether or not an icon is set.
  bool showSpinner() const { return isLoading_; }
  // The spinner takes the icon's place.
  bool showIcon() const { return !isLoading_ && !iconGlyph().isEmpty(); }
  // showIcon uses this value, so an image whose glyph lookup yields an empty string hides the icon
  // slot.
  QString iconGlyph() const;
  QFont iconFont() const;
  QColor iconColor() const;
  QFont titleFont() const;
  QColor titleColor() const;
  QColor fill() const;
  QColor border() const;
  qreal borderWidth() const { return 0.8; }
  // Both disabled and loading block interaction, and hoverAllowed below uses the same rule.
  bool interactive() const { return !disabled_ && !isLoading_; }
  qreal spacing() const { return 4.5; }
  qreal horizontalPadding() const { return 9; }
  qreal verticalPadding() const { return 4.5; }
  qreal spinnerSize() const;
  QColor spinnerColor() const;

 protected:
  // This is consulted only when the pointer enters or leaves, so a button that starts loading
  // under the pointer keeps hovering() true until the pointer leaves.
  bool hoverAllowed() const override { return interactive(); }

 private:
  // A loading button keeps its resting look.
  bool hot() const { return hovering() && !isLoading_; }

  // Held as a QVariant so QML may leave it unset; it is read as a string for the glyph lookup.
  QVariant systemImage_;
  // Passed to optionalColor; only a colour read from it overrides the default icon colour.
  QVariant iconTint_;
  bool isProminent_ = false;
  bool isLoading_ = false;
  bool disabled_ = false;
  // Integer form of AppLanguage: only the chinese index selects Chinese, and every other value
  // reads as English.
  int language_ = 0;
  bool dark_ = false;
};

}  // namespace ostrel::kit
