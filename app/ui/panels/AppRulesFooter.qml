import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// The default for unlisted applications, the status message and adding a
// bundle from disk.
Item {
    id: footer
    property var panel
    readonly property var p: panel.presenter
    readonly property var t: panel.t
    readonly property bool dark: panel.dark
    implicitHeight: Math.max(label.implicitHeight, choose.implicitHeight) + 20

    Row {
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: footer.t.fallbackLabel
            font: AppFonts.text(10.5, AppFonts.Regular, footer.panel.language)
            color: SystemColors.secondary(footer.dark)
        }
        SmallButton {
            objectName: "fallback"
            width: 110
            anchors.verticalCenter: parent.verticalCenter
            title: (footer.p.defaultFallback === 1 ? footer.t.direct : footer.t.proxy) + "  \u25BE"
            font: AppFonts.text(10.5, AppFonts.Regular, footer.panel.language)
            dark: footer.dark
            onClicked: fallbackMenu.popup()
            Menu {
                id: fallbackMenu
                MenuItem { objectName: "fallbackDirect"; text: footer.t.direct; onTriggered: footer.p.defaultFallback = 1 }
                MenuItem { objectName: "fallbackProxy"; text: footer.t.proxy; onTriggered: footer.p.defaultFallback = 0 }
            }
        }
    }
    Text {
        objectName: "toast"
        anchors.right: choose.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, 150)
        elide: Text.ElideRight
        // The last message stays while it fades out.
        property string shown
        Connections {
            target: footer.p
            function onChanged() { if (footer.p.statusToast !== "") toast.shown = footer.p.statusToast }
        }
        id: toast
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
        symbol: "folder"
        font: AppFonts.text(11, AppFonts.Regular, footer.panel.language)
        horizontalPadding: 8
        verticalPadding: 3
        dark: footer.dark
        onClicked: footer.p.chooseFromDisk()
    }
}
