import QtQuick

// A measurement under way over earlier results.
PanelShot {
    panel: "ExitRegionPanel"
    exitLatencyProbing: true
    exitProbes: ({ "none": 87, "2602:fc59:b0:64::": 460 })
}
