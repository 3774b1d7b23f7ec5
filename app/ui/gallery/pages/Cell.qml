import QtQuick
import Ostrel.Kit

// One state of a component with its caption underneath.
Column {
    id: cell

    property string caption
    property bool dark: false
    default property alias body: holder.data

    spacing: 6
    Item {
        id: holder
        width: childrenRect.width
        height: childrenRect.height
    }
    Text {
        text: cell.caption
        font: AppFonts.mono(9.5)
        color: SystemColors.secondary(cell.dark)
    }
}
