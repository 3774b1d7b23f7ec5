import QtQuick
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as GE
import Ostrel.Kit
import Ostrel.Window.Core

// The status card: the status ring, the status title with the mode tag while
// connected, the detail line and the connect button.
Item {
    id: root

    property var controller
    property int language: 0
    property bool dark: false
    readonly property alias presenter: p

    implicitHeight: stack.implicitHeight + 30
    height: implicitHeight

    StatusCardPresenter {
        id: p
        phase: root.controller ? root.controller.phase : 0
        connecting: root.controller ? root.controller.connecting : false
        isConnected: root.controller ? root.controller.isConnected : false
        detail: root.controller ? root.controller.detail : "Ready"
        connectionMode: root.controller ? root.controller.connectionMode : 0
        exitIp: root.controller ? root.controller.exitIp : "\u2014"
        exitLoc: root.controller ? root.controller.exitLoc : "\u2014"
        exitColo: root.controller ? root.controller.exitColo : "\u2014"
        exitWarp: root.controller ? root.controller.exitWarp : "\u2014"
        exitProbing: root.controller ? root.controller.exitProbing : false
        conflictBanner: root.controller ? root.controller.conflictBanner : ""
        conflictBlocking: root.controller ? root.controller.conflictBlocking : false
        language: root.language
        dark: root.dark
    }

    KitShadow {
        anchors.fill: surface
        source: surface
        blur: 18
        color: p.cardShadow
        verticalOffset: 8
    }
    Shape {
        id: surface
        anchors.fill: parent
        visible: false
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeWidth: 1
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: root.width / 2
                centerY: 0
                centerRadius: 220
                focalX: centerX
                focalY: centerY
                focalRadius: p.cardGlowStartRadius
                GradientStop { position: 0; color: p.cardGlow }
                GradientStop { position: 1; color: p.cardBase }
            }
            PathSvg { path: WindowStyle.roundedRect(root.width, root.height, 18) }
        }
    }
    // The border, painted with a diagonal gradient.
    Shape {
        id: border
        anchors.fill: parent
        visible: false
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            strokeWidth: 1
            strokeColor: "white"
            fillColor: "transparent"
            PathSvg { path: WindowStyle.roundedRect(root.width, root.height, 18) }
        }
    }
    GE.LinearGradient {
        anchors.fill: border
        source: border
        start: Qt.point(0, 0)
        end: Qt.point(width, height)
        gradient: Gradient {
            GradientStop { position: 0; color: p.cardStrokeStart }
            GradientStop { position: 1; color: p.cardStrokeEnd }
        }
    }

    Column {
        id: stack
        y: 16
        x: 14
        width: root.width - 28
        spacing: 10

        PulsingEnergyRing {
            objectName: "statusRing"
            anchors.horizontalCenter: parent.horizontalCenter
            phase: p.phase
            size: 72
            dark: root.dark
        }
        Column {
            width: parent.width
            spacing: 4

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 6
                Text {
                    objectName: "statusTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    text: p.statusLabel
                    textFormat: Text.PlainText
                    font: WindowStyle.text(18, AppFonts.Semibold, root.language, Font.Bold)
                    color: p.statusColor
                    Behavior on color { ColorAnimation { duration: 160; easing: Motion.easeInOut } }
                }
                Text {
                    objectName: "modeTag"
                    visible: p.isConnected
                    anchors.verticalCenter: parent.verticalCenter
                    text: p.modeTag
                    textFormat: Text.PlainText
                    font: AppFonts.text(9.5, AppFonts.Regular, root.language)
                    color: AppChrome.accent
                    leftPadding: 6
                    rightPadding: 6
                    topPadding: 2
                    bottomPadding: 2
                    Rectangle {
                        z: -1
                        anchors.fill: parent
                        radius: height / 2
                        color: AppChrome.opacity(AppChrome.accent, 0.14)
                    }
                }
            }
            TextEdit {
                id: detail
                objectName: "detailLine"
                readonly property string line: p.detailLine
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(240, parent.width)
                // Two lines of either face whatever the text, so that the
                // card keeps its height and the button its place.
                height: Math.max(implicitHeight, twoMonoLines.implicitHeight, twoTextLines.implicitHeight)
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
                horizontalAlignment: TextEdit.AlignHCenter
                font: p.detailFont
                color: SystemColors.secondary(root.dark)
                text: WindowStyle.elideMiddle(line, font, width, 2)
                TextEdit { id: twoMonoLines; visible: false; text: "0\n0"; font: AppFonts.mono(10.5) }
                TextEdit { id: twoTextLines; visible: false; text: "0\n0"; font: AppFonts.text(11, AppFonts.Regular, root.language) }
            }
        }
        ConnectCapsuleButton {
            objectName: "connectButton"
            width: parent.width
            title: p.primaryTitle
            phase: p.phase
            language: root.language
            dark: root.dark
            onClicked: if (root.controller) root.controller.toggle()
        }
    }
}
