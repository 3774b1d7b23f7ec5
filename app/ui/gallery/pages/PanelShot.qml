import QtQuick
import Ostrel.Kit

// One side panel in one state, 473 x 620 over the right-hand surface of the
// window, with a stand-in for the controller and the shot's GalleryWorld for
// the settings and services. The world is set up before the panel is made,
// so the panel reads the state as it would at its start.
Rectangle {
    id: shot

    property bool dark: false
    property int language: 0
    property var world
    // "ExitRegionPanel", "AdvancedSettingsPanel" or "AppRulesView".
    property string panel
    // What GalleryWorld.prepare() takes.
    property var setup: ({})
    // A page that stages its state from the background sets this itself.
    property bool waits: false
    property bool ready: false
    signal loaded(var panel)

    // The controller's fields a page sets.
    property int phase: 0
    property bool connecting: false
    property int connectionMode: 0
    property bool http2: false
    property int nat64Gateway: 0
    property var exitProbes: ({})
    property bool exitLatencyProbing: false
    property bool exitProbing: false
    property var daemonExcludes: []
    property int dnsModeOption: 1
    property string dnsProfileDraft: ""
    property string dnsDeviceDraft: ""
    property string dnsCustomDraft: ""
    property bool chinaDirect: false
    property string excludeDraft: ""

    width: 473
    height: 620
    color: dark ? AppChrome.darkWindowBg : SystemColors.windowBackground(false)

    QtObject {
        id: controller
        property int phase: shot.phase
        property bool isConnected: shot.phase === 3 || shot.phase === 4
        property bool connecting: shot.connecting
        property int connectionMode: shot.connectionMode
        property bool http2: shot.http2
        property int nat64Gateway: shot.nat64Gateway
        property var exitProbes: shot.exitProbes
        property bool exitLatencyProbing: shot.exitLatencyProbing
        property bool exitProbing: shot.exitProbing
        property var daemonExcludes: shot.daemonExcludes
        property int dnsModeOption: shot.dnsModeOption
        property string dnsProfileDraft: shot.dnsProfileDraft
        property string dnsDeviceDraft: shot.dnsDeviceDraft
        property string dnsCustomDraft: shot.dnsCustomDraft
        property bool chinaDirect: shot.chinaDirect
        property string excludeDraft: shot.excludeDraft
        function refreshExit() {}
        function refreshExitProbes() {}
        function autoSelectFastestGateway() {}
        function applyDaemonDNSLive() {}
        function addDaemonExclude() {}
        function removeDaemonExclude(entry) {}
    }

    Loader {
        id: loader
        anchors.fill: parent
        onLoaded: {
            shot.loaded(item)
            if (!shot.waits) shot.ready = true
        }
    }

    Component.onCompleted: {
        shot.world.prepare(shot.setup)
        loader.setSource("qrc:/qt-project.org/imports/Ostrel/Panels/" + shot.panel + ".qml",
                         { controller: controller, settings: shot.world.settings, services: shot.world.services })
    }
}
