import QtQuick
import Ostrel.Kit
import Ostrel.Panels.Core

// The exit gateways: one card per gateway with its latency badge, "Fastest"
// and "Test All". The choice, the results and the measuring flag are the
// controller's; the rules live in ExitRegionPresenter.
Item {
    id: root
    property var controller
    property var settings
    property var services: standardServices
    property bool dark: settings ? settings.theme === "dark" : false
    readonly property int language: settings ? settings.language : 0
    readonly property alias presenter: p
    // Only a tap animates the selection; "Fastest" moves it at once.
    property bool springing: false
    implicitWidth: 473
    implicitHeight: 620

    PanelServices { id: standardServices }

    ExitRegionPresenter {
        id: p
        language: root.language
        dark: root.dark
        nat64Gateway: root.controller ? root.controller.nat64Gateway : 0
        exitProbes: root.controller ? root.controller.exitProbes : ({})
        exitLatencyProbing: root.controller ? root.controller.exitLatencyProbing : false
    }

    readonly property real springDuration: Motion.springDuration(0.22, 0.8)
    Timer { id: springEnd; interval: root.springDuration; onTriggered: root.springing = false }

    function choose(gateway) {
        root.springing = true
        springEnd.restart()
        root.controller.nat64Gateway = gateway
        root.services.syncPreferences()
    }

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: Math.max(title.implicitHeight, buttons.implicitHeight) + 22
            Text {
                id: title
                objectName: "title"
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                anchors.verticalCenterOffset: 1
                text: p.title
                font: p.titleFont
                color: SystemColors.primary(root.dark)
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: title.verticalCenter
                spacing: 8
                HeaderActionButton {
                    objectName: "fastest"
                    title: p.fastestTitle
                    systemImage: "bolt.fill"
                    iconTint: AppChrome.amber
                    disabled: p.fastestDisabled
                    language: root.language
                    dark: root.dark
                    onClicked: root.controller.autoSelectFastestGateway()
                }
                HeaderActionButton {
                    objectName: "testAll"
                    title: p.testAllTitle
                    systemImage: p.testAllSymbol
                    iconTint: AppChrome.accent
                    isProminent: true
                    isLoading: p.testAllBusy
                    disabled: p.testAllBusy
                    language: root.language
                    dark: root.dark
                    onClicked: root.controller.refreshExitProbes()
                }
            }
        }
        PanelDivider { width: parent.width; dark: root.dark; opacity: p.dividerOpacity }

        Flickable {
            id: scroller
            width: parent.width
            height: parent.height - y - footer.height - 1
            contentHeight: list.implicitHeight + 16
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: list
                x: 12; y: 8
                width: scroller.width - 24
                spacing: 6
                Repeater {
                    // By count, so that the cards stay and their looks animate.
                    model: p.cards.length
                    GatewayCard {
                        required property int index
                        width: list.width
                        card: p.cards[index]
                        dark: root.dark
                        animate: root.springing
                        springDuration: root.springDuration
                        onTapped: root.choose(card.gateway)
                    }
                }
            }
        }

        PanelDivider { width: parent.width; dark: root.dark; opacity: p.dividerOpacity }
        Item {
            id: footer
            width: parent.width
            height: footerText.implicitHeight + 16
            Row {
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: Symbols.glyph("network")
                    font: Symbols.font(10.5)
                    color: SystemColors.tertiary(root.dark)
                }
                Text {
                    id: footerText
                    objectName: "footer"
                    anchors.verticalCenter: parent.verticalCenter
                    text: p.footer
                    font: AppFonts.mono(10)
                    color: SystemColors.tertiary(root.dark)
                }
            }
        }
    }
}
