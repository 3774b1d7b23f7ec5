import QtQuick
import Ostrel.Kit
import Ostrel.Panels.Core

// Transport: the HTTP/2 switch for the next connect, and the local proxy
// endpoints of the connection mode with a copy button.
AdvancedCard {
    id: card
    readonly property var p: panel.presenter
    readonly property var controller: panel.controller

    Item {
        width: card.innerWidth
        implicitHeight: Math.max(http2Label.implicitHeight, toggle.implicitHeight)
        Row {
            id: http2Label
            spacing: 5
            anchors.verticalCenter: parent.verticalCenter
            SymbolText { symbol: "bolt.horizontal.circle"; size: 12; color: AppChrome.amber; anchors.verticalCenter: parent.verticalCenter }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "HTTP/2 TCP Fallback"
                font: PanelFonts.text(12, AppFonts.Medium, card.panel.language, Font.DemiBold)
                color: SystemColors.primary(card.panel.dark)
            }
        }
        PanelSwitch {
            id: toggle
            objectName: "http2"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            checked: card.controller ? card.controller.http2 : false
            enabled_: card.p.http2Enabled
            onToggled: on => card.controller.http2 = on
        }
    }
    Item {
        width: card.innerWidth
        implicitHeight: hint.implicitHeight + 2
        TextEdit {
            id: hint
            objectName: "proxyHint"
            y: 2
            width: parent.width - copy.width - 6
            readOnly: true
            selectByMouse: true
            text: card.p.proxyHint
            font: AppFonts.mono(10.5)
            color: SystemColors.secondary(card.panel.dark)
            wrapMode: TextEdit.NoWrap
            clip: true
        }
        QuietLinkButton {
            id: copy
            objectName: "copy"
            anchors.right: parent.right
            anchors.verticalCenter: hint.verticalCenter
            title: card.p.copyTitle
            language: card.panel.language
            dark: card.panel.dark
            disabled: card.p.copied
            onClicked: card.p.copy()
        }
    }
}
