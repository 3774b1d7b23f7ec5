import QtQuick

MainWindowShot {
    phase: 4
    connectionMode: 2
    tunIface: "utun6"
    detail: "Cannot reach the edge: SOCKS5 connect timed out after 5 s"
    exitIp: "104.28.217.63"
    exitLoc: "US"
    exitColo: "SJC"
    exitWarp: "on"
}
