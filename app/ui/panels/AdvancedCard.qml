import QtQuick
import Ostrel.Kit

// One card of the advanced panel: a glass card whose rows stack with the
// given spacing. `panel` is the AdvancedSettingsPanel it belongs to.
GlassCard {
    id: card
    property var panel
    property real spacing: 9
    default property alias rows: stack.data
    readonly property real innerWidth: width - 24
    cornerRadius: 12
    padding: 12
    dark: panel.dark

    Column {
        id: stack
        width: card.innerWidth
        spacing: card.spacing
    }
}
