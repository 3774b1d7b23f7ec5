import QtQuick
import Ostrel.Kit

// The frame of a gallery page: the window colour of the scheme, a title and
// the page's cells in a flow.
Rectangle {
    id: page

    property bool dark: false
    property int language: 0
    // The GalleryWorld of the shot (unused here).
    property var world
    property string title
    readonly property bool zh: language === 1
    default property alias cells: flow.data

    width: 780
    height: column.implicitHeight + 40
    color: dark ? AppChrome.darkWindowBg : SystemColors.windowBackground(false)

    Column {
        id: column
        x: 20
        y: 20
        width: page.width - 40
        spacing: 14
        Text {
            text: page.title + (page.dark ? " · dark" : " · light") + (page.zh ? " · zh" : " · en")
            font: AppFonts.inter(15, AppFonts.Semibold)
            color: SystemColors.primary(page.dark)
        }
        Flow {
            id: flow
            width: parent.width
            spacing: 16
        }
    }
}
