import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// The default for unlisted applications, then after a spacer the status
// message and adding a bundle from disk. The row is full without a message,
// so while one shows, the label and the button's title wrap onto two lines
// to give it room, and it takes two lines at most; the footer keeps the
// height it has without one, so the list above does not move. A Chinese
// label does not wrap: its words are not marked, and a break could fall
// inside one.
Item {
    id: footer
    property var panel
    readonly property var p: panel.presenter
    readonly property var t: panel.t
    readonly property bool dark: panel.dark
    readonly property real spacing: 12
    // The share of their width the label and the button's title keep while a message shows.
    readonly property real yield: 0.6
    implicitHeight: Math.max(labelAtRest.implicitHeight, fallback.implicitHeight, chooseAtRest.implicitHeight) + 20

    Row {
        id: fallbackRow
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            id: label
            objectName: "fallbackLabel"
            anchors.verticalCenter: parent.verticalCenter
            width: toast.visible && footer.panel.language !== 1 ? Math.ceil(implicitWidth * footer.yield) : implicitWidth
            wrapMode: Text.Wrap
            text: footer.t.fallbackLabel
            font: labelAtRest.font
            color: SystemColors.secondary(footer.dark)
        }
        SmallButton {
            id: fallback
            objectName: "fallback"
            width: 110
            anchors.verticalCenter: parent.verticalCenter
            title: footer.p.defaultFallback === 1 ? footer.t.direct : footer.t.proxy
            trailingSymbol: "chevron.up.chevron.down"
            font: AppFonts.text(10.5, AppFonts.Regular, footer.panel.language)
            dark: footer.dark
            onClicked: fallbackMenu.popup()
            PanelMenu {
                id: fallbackMenu
                dark: footer.dark
                PanelMenuItem {
                    objectName: "fallbackDirect"; text: footer.t.direct; marked: footer.p.defaultFallback === 1
                    dark: footer.dark; language: footer.panel.language
                    onTriggered: footer.p.defaultFallback = 1
                }
                PanelMenuItem {
                    objectName: "fallbackProxy"; text: footer.t.proxy; marked: footer.p.defaultFallback === 0
                    dark: footer.dark; language: footer.panel.language
                    onTriggered: footer.p.defaultFallback = 0
                }
            }
        }
    }
    Text {
        id: toast
        objectName: "toast"
        readonly property real room: choose.x - footer.spacing - (fallbackRow.x + fallbackRow.width + footer.spacing)
        anchors.right: choose.left
        anchors.rightMargin: footer.spacing
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(0, Math.min(Math.ceil(natural.advanceWidth), room))
        TextMetrics { id: natural; font: toast.font; text: toast.text }
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        // A long message is cut after its second line, so that the footer
        // keeps its height: the layout check lets it.
        property bool mayBeCut: true
        // The last message stays while it fades out.
        property string shown
        Connections {
            target: footer.p
            function onChanged() { if (footer.p.statusToast !== "") toast.shown = footer.p.statusToast }
        }
        text: shown
        visible: opacity > 0
        opacity: footer.p.statusToast !== "" ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Motion.defaultDuration; easing: Motion.easeInOut } }
        font: AppFonts.text(11, AppFonts.Regular, footer.panel.language)
        color: AppChrome.accent
    }
    SmallButton {
        id: choose
        objectName: "chooseFromDisk"
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        title: footer.t.chooseFromDisk
        titleWidth: toast.visible ? Math.ceil(implicitTitleWidth * footer.yield) : 0
        symbol: "folder"
        font: chooseAtRest.font
        horizontalPadding: chooseAtRest.horizontalPadding
        verticalPadding: chooseAtRest.verticalPadding
        dark: footer.dark
        onClicked: footer.p.chooseFromDisk()
    }
    // The label and the button on one line, as they are without a message:
    // they give the footer its height.
    Text {
        id: labelAtRest
        visible: false
        text: footer.t.fallbackLabel
        font: AppFonts.text(10.5, AppFonts.Regular, footer.panel.language)
    }
    SmallButton {
        id: chooseAtRest
        visible: false
        title: footer.t.chooseFromDisk
        symbol: "folder"
        font: AppFonts.text(11, AppFonts.Regular, footer.panel.language)
        horizontalPadding: 8
        verticalPadding: 3
    }
}
