import QtQuick
import Ostrel.Window

// The main window in one connection state, over stand-ins for the controller,
// the settings and the traffic monitor with the same fields.
Item {
    id: shot

    property bool dark: false
    property int language: 0
    // The GalleryWorld of the shot (unused here).
    property var world
    property int phase: 0
    property bool connecting: false
    property int connectionMode: 0
    property string conflictBanner: ""
    property string detail: "Ready"
    property string exitIp: "\u2014"
    property string exitLoc: "\u2014"
    property string exitColo: "\u2014"
    property string exitWarp: "\u2014"
    property string tunIface: ""

    width: 800
    height: 620

    QtObject {
        id: controller
        property int phase: shot.phase
        property bool isConnected: shot.phase === 3 || shot.phase === 4
        property bool connecting: shot.connecting
        property string detail: shot.detail
        property int connectionMode: shot.connectionMode
        property int splitTunnelMode: 1
        property bool http2: false
        property int nat64Gateway: 1
        property var exitProbes: ({ "none": 12, "2602:fc59:b0:64::": 186 })
        property bool exitLatencyProbing: false
        property bool exitProbing: false
        property string exitIp: shot.exitIp
        property string exitLoc: shot.exitLoc
        property string exitColo: shot.exitColo
        property string exitWarp: shot.exitWarp
        property string conflictBanner: shot.conflictBanner
        property bool conflictBlocking: false
        property string socksEndpoint: "127.0.0.1:19999"
        property string httpEndpoint: "127.0.0.1:19998"
        property string tunIface: shot.tunIface
        function toggle() {}
        function refreshVadroPath() {}
        function refreshConflicts() {}
        function refreshDaemonStatus() {}
        function refreshExitProbes() {}
        function refreshExit() {}
        function relocalizeVisibleCopy() {}
    }
    QtObject {
        id: settings
        property string uiLanguage: shot.language === 1 ? "zh" : "en"
        property int language: shot.language
        property string theme: shot.dark ? "dark" : "light"
        property int appRulesCount: 6
    }
    QtObject {
        id: traffic
        readonly property bool live: controller.isConnected
        property real downSpeed: live ? 1288490 : 0
        property real upSpeed: live ? 84213 : 0
        property real totalRxBytes: live ? 734003200 : 0
        property int uptimeSeconds: live ? 3725 : 0
        property var speedHistory: {
            const out = []
            for (let i = 0; i < 24; ++i)
                out.push({ downBytesPerSec: live ? 400000 + 900000 * Math.abs(Math.sin(i / 3)) : 0,
                           upBytesPerSec: live ? 40000 + 60000 * Math.abs(Math.cos(i / 4)) : 0 })
            return out
        }
    }

    MainWindowView {
        anchors.fill: parent
        controller: controller
        settings: settings
        traffic: traffic
    }
}
