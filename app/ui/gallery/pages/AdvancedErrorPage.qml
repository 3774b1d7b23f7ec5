import QtQuick

// After a failed connect, with a custom upstream and a daemon that does not
// answer: "Add" stays off although the field holds an entry.
PanelShot {
    panel: "AdvancedSettingsPanel"
    phase: 6
    connectionMode: 2
    dnsModeOption: 4
    dnsCustomDraft: "https://dns.example.net/dns-query"
    excludeDraft: "example.org"
}
