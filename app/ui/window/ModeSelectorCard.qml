import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// The connection-mode picker and, in the system proxy mode, the split picker;
// both write the controller's fields.
Item {
    id: root

    property var controller
    property var card
    property bool dark: false

    implicitHeight: stack.implicitHeight + 12
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: root.dark ? AppChrome.opacity(AppChrome.darkCardBg, 0.6) : AppChrome.opacity(SystemColors.primary(false), 0.02)
        Outline {
            lineWidth: 0.6
            cornerRadius: 10
            border.color: root.dark ? AppChrome.darkBorderSubtle : AppChrome.opacity(SystemColors.primary(false), 0.04)
        }
    }

    Column {
        id: stack
        x: 6
        y: 6
        width: root.width - 12
        spacing: 6

        FontedSegmentedControl {
            objectName: "modePicker"
            width: parent.width
            options: root.card.modeOptions
            titles: root.card.modeTitles
            selection: root.controller ? root.controller.connectionMode : 0
            font: AppFonts.text(11.5, AppFonts.Medium, root.card.language)
            tracking: root.card.modeTracking
            style: SegmentControlStyle.Primary
            disabled: root.card.modePickerDisabled
            dark: root.dark
            onPicked: option => { if (root.controller) root.controller.connectionMode = option }
        }
        // Fades in and out; the picker keeps its own dimming when disabled.
        Item {
            objectName: "splitPickerSlot"
            width: parent.width
            height: root.card.showsSplitPicker ? splitPicker.implicitHeight : 0
            visible: opacity > 0
            opacity: root.card.showsSplitPicker ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 140; easing: Motion.easeInOut } }

            FontedSegmentedControl {
                id: splitPicker
                objectName: "splitPicker"
                width: parent.width
                options: root.card.splitOptions
                titles: root.card.splitTitles
                selection: root.controller ? root.controller.splitTunnelMode : 0
                font: AppFonts.text(10.5, AppFonts.Regular, root.card.language)
                tracking: 0
                style: SegmentControlStyle.Secondary
                disabled: root.card.splitPickerDisabled
                dark: root.dark
                onPicked: option => { if (root.controller) root.controller.splitTunnelMode = option }
            }
        }
    }
}
