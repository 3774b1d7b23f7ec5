import QtQuick

MainWindowShot {
    phase: 4
    connectionMode: 2
    tunIface: "utun6"
    detail: "Switching exit gateway…"
    exitIp: "104.28.217.63"
    exitLoc: "US"
    exitColo: "SJC"
    exitWarp: "on"
}
