import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// A menu of the panels, drawn in the palette of the current scheme.
Menu {
    id: menu
    property bool dark: false
    padding: 4
    // As wide as its widest entry, so that no title is cut; the entries
    // (and which of them show) are known only when it opens.
    onAboutToShow: width = Math.max(150, widestEntry() + leftPadding + rightPadding)
    function widestEntry() {
        let widest = 0
        for (let i = 0; i < count; ++i) {
            const entry = itemAt(i)
            if (entry && entry.visible) widest = Math.max(widest, entry.implicitWidth)
        }
        return widest
    }
    background: Rectangle {
        implicitWidth: 150
        radius: 7
        color: menu.dark ? AppChrome.darkCardBgSecondary : "white"
        border.width: 0.8
        border.color: menu.dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.primary(false), 0.14)
    }
}
