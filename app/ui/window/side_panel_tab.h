// The choice of the main window's right-hand panel. QML sees the cases as
// SidePanelTab.Overview and so on; the raw values are the case names.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace ostrel::window {

namespace SidePanelTab {
Q_NAMESPACE
QML_ELEMENT
enum Value { Overview, ExitNodes, AppRules, Advanced };
Q_ENUM_NS(Value)
}  // namespace SidePanelTab

QString rawValue(SidePanelTab::Value tab);
// Case-sensitive; nothing for any other text.
std::optional<SidePanelTab::Value> sidePanelTabFrom(const QString& raw);

}  // namespace ostrel::window
