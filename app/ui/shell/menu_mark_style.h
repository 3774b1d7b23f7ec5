// The menu's style: the application's own, except that a checkable entry (the
// language and theme submenus) is marked by the "checkmark" symbol after its
// title, not by Qt's check box before it (or, with an icon, a frame behind
// the icon).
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
