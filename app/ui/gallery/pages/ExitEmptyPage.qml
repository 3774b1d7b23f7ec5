import QtQuick

// No measurement yet: every badge reads "—", "Fastest" is off.
PanelShot {
    panel: "ExitRegionPanel"
}
