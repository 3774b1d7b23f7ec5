import QtQuick

// The running applications with their rules, just after one was set.
RulesShot {
    setup: ({ mode: "global_tun", rules: someRules, running: someApps, fallback: "proxy" })
    waits: true
    onLoaded: panel => whenListed(panel, () => {
        panel.presenter.setRule(0, 0)
        ready = true
    })
}
