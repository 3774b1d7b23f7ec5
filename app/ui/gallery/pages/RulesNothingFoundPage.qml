import QtQuick

// A scan of the installed applications that found none.
RulesShot {
    setup: ({ mode: "real_tun", rules: someRules })
    waits: true
    onLoaded: panel => {
        panel.presenter.tab = 2
        panel.presenter.scanInstalledApps()
        function check() {
            if (panel.presenter.isScanning) return
            panel.presenter.changed.disconnect(check)
            Qt.callLater(() => ready = true)
        }
        panel.presenter.changed.connect(check)
    }
}
