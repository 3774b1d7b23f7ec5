import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "Palette"

    Repeater {
        model: [
            ["accent", AppChrome.accent], ["accentDeep", AppChrome.accentDeep], ["emerald", AppChrome.emerald],
            ["amber", AppChrome.amber], ["coral", AppChrome.coral],
            ["unselectedLabel", AppChrome.unselectedLabel(page.dark)],
            ["darkWindowBg", AppChrome.darkWindowBg], ["darkSidebarBg", AppChrome.darkSidebarBg],
            ["darkCardBg", AppChrome.darkCardBg], ["darkCardBgSecondary", AppChrome.darkCardBgSecondary],
            ["darkBorder", AppChrome.darkBorder], ["darkBorderSubtle", AppChrome.darkBorderSubtle],
            ["primary", SystemColors.primary(page.dark)], ["secondary", SystemColors.secondary(page.dark)],
            ["tertiary", SystemColors.tertiary(page.dark)], ["orange", SystemColors.orange(page.dark)]
        ]
        Cell {
            required property var modelData
            caption: modelData[0]
            dark: page.dark
            Rectangle {
                width: 120
                height: 44
                radius: 8
                color: modelData[1]
                border.width: 1
                border.color: SystemColors.tertiary(page.dark)
            }
        }
    }
}
