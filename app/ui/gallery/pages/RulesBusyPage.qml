import QtQuick

// The installed applications being scanned.
RulesShot {
    setup: ({ mode: "real_tun", rules: someRules, installed: someApps })
    onLoaded: panel => {
        panel.presenter.tab = 2
        world.holdBackground()
        panel.presenter.scanInstalledApps()
    }
}
