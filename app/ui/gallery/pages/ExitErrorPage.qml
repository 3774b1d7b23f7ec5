import QtQuick

// Neither gateway answered.
PanelShot {
    panel: "ExitRegionPanel"
    nat64Gateway: 1
    exitProbes: ({ "none": -1, "2602:fc59:b0:64::": 0 })
}
