import QtQuick

MainWindowShot {
    phase: 5
    connectionMode: 2
    tunIface: "utun6"
}
