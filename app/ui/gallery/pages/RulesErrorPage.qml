import QtQuick

// A launch that failed: the application is gone from its folder.
RulesShot {
    setup: ({ mode: "socks", rules: someRules, running: someApps,
              launchError: "应用不存在: /Applications/Telegram.app" })
    waits: true
    onLoaded: panel => whenListed(panel, () => {
        panel.presenter.launchWithProxy(3)
        ready = true
    })
}
