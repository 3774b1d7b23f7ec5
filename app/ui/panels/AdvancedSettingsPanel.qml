import QtQuick
import Ostrel.Kit
import Ostrel.Panels.Core

// The advanced settings: theme, the daemon's DNS mode, China split, direct
// excludes, the HTTP/2 transport with the local proxy endpoints, and a
// footer that re-probes the exit. Every change goes to the controller or to
// a setting; the rules live in AdvancedSettingsPresenter.
Item {
    id: root
    property var controller
    property var settings
    property var services: standardServices
    property bool dark: settings ? settings.theme === "dark" : false
    readonly property int language: settings ? settings.language : 0
    readonly property alias presenter: p
    implicitWidth: 473
    implicitHeight: 620

    PanelServices { id: standardServices }

    AdvancedSettingsPresenter {
        id: p
        services: root.services
        language: root.language
        theme: root.settings ? root.settings.theme : "system"
        phase: root.controller ? root.controller.phase : 0
        // A plain field of the controller: read whenever anything else changes.
        connecting: root.controller ? root.controller.connecting : false
        isConnected: root.controller ? root.controller.isConnected : false
        exitProbing: root.controller ? root.controller.exitProbing : false
        connectionMode: root.controller ? root.controller.connectionMode : 0
        dnsModeOption: root.controller ? root.controller.dnsModeOption : 1
        dnsProfileDraft: root.controller ? root.controller.dnsProfileDraft : ""
        excludeDraft: root.controller ? root.controller.excludeDraft : ""
    }

    Connections {
        target: root.controller ? root.controller : null
        ignoreUnknownSignals: true
        function onDnsModeOptionChanged() {
            p.storeDnsMode(root.controller.dnsModeOption)
            if (root.controller.isConnected) root.controller.applyDaemonDNSLive()
        }
    }

    readonly property color primary: SystemColors.primary(dark)
    readonly property color secondary: SystemColors.secondary(dark)
    readonly property color tertiary: SystemColors.tertiary(dark)
    readonly property real dividerOpacity: dark ? 0.08 : 0.2

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: title.implicitHeight + 22
            Text {
                id: title
                objectName: "title"
                x: 16; y: 12
                text: p.title
                font: PanelFonts.text(15, AppFonts.Semibold, root.language, Font.Bold)
                color: root.primary
            }
        }
        PanelDivider { width: parent.width; dark: root.dark; opacity: root.dividerOpacity }

        Flickable {
            id: scroller
            width: parent.width
            height: parent.height - y - footer.height - 1
            contentHeight: cards.implicitHeight + 28
            clip: true
            boundsBehavior: Flickable.StopAtBounds

            Column {
                id: cards
                x: 16; y: 14
                width: scroller.width - 32
                spacing: 14

                AdvancedThemeCard { width: parent.width; panel: root }
                AdvancedDnsCard { width: parent.width; panel: root }
                AdvancedChinaCard { width: parent.width; panel: root }
                AdvancedExcludesCard { width: parent.width; panel: root }
                AdvancedTransportCard { width: parent.width; panel: root }
            }
        }

        PanelDivider { width: parent.width; dark: root.dark; opacity: root.dividerOpacity }
        Item {
            id: footer
            width: parent.width
            height: Math.max(version.implicitHeight, refresh.implicitHeight) + 20
            Text {
                id: version
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                text: "vadro core daemon \u00B7 v4.2.1"
                font: AppFonts.mono(10.5)
                color: root.tertiary
            }
            QuietLinkButton {
                id: refresh
                objectName: "refreshExit"
                anchors.right: parent.right
                anchors.rightMargin: 18
                anchors.verticalCenter: parent.verticalCenter
                title: p.refreshExitTitle
                systemImage: "arrow.clockwise"
                language: root.language
                dark: root.dark
                disabled: !p.refreshExitEnabled
                onClicked: root.controller.refreshExit()
            }
        }
    }
}
