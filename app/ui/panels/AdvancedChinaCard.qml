import QtQuick
import Ostrel.Kit
import Ostrel.Panels.Core

// China split: one switch for routing domestic networks around the tunnel.
AdvancedCard {
    id: card
    spacing: 8
    readonly property var p: panel.presenter
    readonly property var controller: panel.controller

    Item {
        width: card.innerWidth
        implicitHeight: label.implicitHeight
        Column {
            id: label
            width: parent.width - toggle.width - 8
            spacing: 2
            Row {
                spacing: 5
                SymbolText { symbol: "arrow.triangle.swap"; size: 11; color: AppChrome.emerald; anchors.verticalCenter: parent.verticalCenter }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: card.p.chinaTitle
                    font: PanelFonts.text(12.5, AppFonts.Medium, card.panel.language, Font.DemiBold)
                    color: SystemColors.primary(card.panel.dark)
                }
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: card.p.chinaCaption
                font: AppFonts.text(10.5, AppFonts.Regular, card.panel.language)
                color: SystemColors.secondary(card.panel.dark)
            }
        }
        PanelSwitch {
            id: toggle
            objectName: "chinaDirect"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            checked: card.controller ? card.controller.chinaDirect : false
            onToggled: on => card.controller.chinaDirect = on
        }
    }
}
