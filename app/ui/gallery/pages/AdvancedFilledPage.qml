import QtQuick

// Connected in the TUN mode with NextDNS, China split, HTTP/2 and excludes.
PanelShot {
    panel: "AdvancedSettingsPanel"
    setup: ({ daemon: true })
    phase: 3
    connectionMode: 2
    dnsModeOption: 3
    dnsProfileDraft: "abc123"
    dnsDeviceDraft: "MacBook"
    chinaDirect: true
    http2: true
    excludeDraft: "192.168.0.0/16"
    daemonExcludes: ["10.0.0.0/8", "corp.example.com", "2001:db8::/32"]
}
