import QtQuick

// The per-application rules panel over a few made-up applications: three
// running, two of them with rules, and one rule switched off.
PanelShot {
    panel: "AppRulesView"
    readonly property string someRules: JSON.stringify([
        { name: "Slack", bundleId: "com.tinyspeck.slackmacgap", target: "direct" },
        { name: "Google Chrome", bundleId: "com.google.Chrome", target: "proxy" },
        { name: "Telegram", bundleId: "ru.keepcoder.Telegram", target: "proxy", isEnabled: false }
    ])
    readonly property var someApps: [["Google Chrome", "com.google.Chrome"], ["Notes", ""],
                                     ["Slack", "com.tinyspeck.slackmacgap"], ["Telegram", "ru.keepcoder.Telegram"]]
    // Waits for the running applications to arrive, then runs then(); a
    // message it shows stays for the whole shot, however slow the machine.
    function whenListed(panel, then) {
        panel.presenter.toastDuration = 600000
        function check() {
            if (panel.presenter.rows.rowCount() === 0) return
            panel.presenter.changed.disconnect(check)
            // Outside this emission of changed(), which the views must see again.
            Qt.callLater(then)
        }
        panel.presenter.changed.connect(check)
        check()
    }
}
