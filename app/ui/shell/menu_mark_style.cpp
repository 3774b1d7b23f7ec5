#include "app/ui/shell/menu_mark_style.h"

#include <QPainter>
#include <QStyleOptionMenuItem>

#include "app/ui/kit/symbols.h"

namespace ostrel::ui {

namespace {

constexpr int kMarkSize = 14;
// Right of the mark: the room the style keeps for a submenu's arrow.
constexpr int kMarkMargin = 10;

bool marksAfterTitle(const QStyleOptionMenuItem& item) {
  return item.checkType == QStyleOptionMenuItem::NonExclusive;
}

}  // namespace

QRect MenuMarkStyle::markRect(const QRect& itemRect) {
  return {itemRect.right() - kMarkMargin - kMarkSize + 1, itemRect.center().y() - kMarkSize / 2 + 1, kMarkSize,
          kMarkSize};
}

void MenuMarkStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                const QWidget* widget) const {
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  if (element != CE_MenuItem || !item || !marksAfterTitle(*item)) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  // Drawn as an entry that cannot be checked (no box, no frame behind the
  // icon), then marked when it is checked.
  QStyleOptionMenuItem plain(*item);
  plain.checked = false;
  plain.checkType = QStyleOptionMenuItem::NotCheckable;
  QProxyStyle::drawControl(element, &plain, painter, widget);
  if (!item->checked) return;
  const bool selected = item->state & State_Selected;
  const QColor color = item->palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  const QRect mark = visualRect(item->direction, item->rect, markRect(item->rect));
  const QSizeF box = kit::Symbols::box("checkmark", kMarkSize);
  painter->save();
  painter->translate(mark.x() + (kMarkSize - box.width()) / 2, mark.y() + (kMarkSize - box.height()) / 2);
  kit::Symbols::paint(*painter, "checkmark", kMarkSize, color);
  painter->restore();
}

QSize MenuMarkStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                                      const QWidget* widget) const {
  QSize s = QProxyStyle::sizeFromContents(type, option, size, widget);
  const auto* item = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
  // Room for the mark on every checkable entry, so that marking one widens nothing.
  if (type == CT_MenuItem && item && marksAfterTitle(*item))
    s.rwidth() += kMarkSize + kMarkMargin;
  return s;
}

}  // namespace ostrel::ui
