import QtQuick

MainWindowShot {
    phase: 6
    detail: "vadro exited before its SOCKS listener became ready (exit status 1)"
}
