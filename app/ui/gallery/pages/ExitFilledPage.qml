import QtQuick

// Both gateways measured, the second chosen.
PanelShot {
    panel: "ExitRegionPanel"
    phase: 3
    nat64Gateway: 1
    exitProbes: ({ "none": 87, "2602:fc59:b0:64::": 260 })
}
