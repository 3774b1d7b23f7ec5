import QtQuick

// Reconnecting in the system proxy mode: the switches wait, the exit is probed.
PanelShot {
    panel: "AdvancedSettingsPanel"
    phase: 4
    connectionMode: 1
    exitProbing: true
    dnsModeOption: 2
    daemonExcludes: ["10.0.0.0/8"]
}
