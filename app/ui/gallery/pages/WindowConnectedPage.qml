import QtQuick

MainWindowShot {
    phase: 3
    connectionMode: 1
    exitIp: "104.28.217.63"
    exitLoc: "US"
    exitColo: "SJC"
    exitWarp: "on"
}
