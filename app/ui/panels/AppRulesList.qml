import QtQuick
import Ostrel.Kit

// The rows of the current tab. In the configured tab a selected row is
// deleted with Delete or Backspace.
ListView {
    id: list
    property var panel
    readonly property var p: panel.presenter
    clip: true
    model: p.rows
    currentIndex: -1
    boundsBehavior: Flickable.StopAtBounds
    keyNavigationEnabled: true
    topMargin: 4
    bottomMargin: 4

    delegate: AppRuleRow {
        width: list.width
        panel: list.panel
        selected: ListView.isCurrentItem && list.p.tab === 1
        onChosen: {
            list.currentIndex = index
            list.forceActiveFocus()
        }
    }

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Delete || event.key === Qt.Key_Backspace) && p.tab === 1 && currentIndex >= 0) {
            p.deleteRules([currentIndex])
            currentIndex = -1
            event.accepted = true
        }
    }
    Connections {
        target: list.p
        function onTabChanged() { list.currentIndex = -1 }
    }
}
