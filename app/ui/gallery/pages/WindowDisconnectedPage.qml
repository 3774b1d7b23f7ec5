import QtQuick

MainWindowShot {
    phase: 0
    conflictBanner: "Official WARP client installed · Tailscale is running"
}
