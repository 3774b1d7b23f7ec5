import QtQuick

MainWindowShot {
    phase: 1
    connecting: true
    connectionMode: 1
}
