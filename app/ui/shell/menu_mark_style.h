// The menu's style: the application's own, except that a checked entry with
// an icon (the theme submenu) also shows the "checkmark" symbol after its
// title. Qt's styles mark such an entry only by a frame behind its icon.
#pragma once

#include <QProxyStyle>

namespace ostrel::ui {

class MenuMarkStyle : public QProxyStyle {
  Q_OBJECT

 public:
  using QProxyStyle::QProxyStyle;

  // Where the mark of a menu entry in `itemRect` goes.
  static QRect markRect(const QRect& itemRect);

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget = nullptr) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                         const QWidget* widget = nullptr) const override;
};

}  // namespace ostrel::ui
