import QtQuick

// No rules and nothing running, in the configured tab.
RulesShot {
    setup: ({ mode: "socks" })
    onLoaded: panel => panel.presenter.tab = 1
}
