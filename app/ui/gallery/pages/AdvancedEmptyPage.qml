import QtQuick

// A fresh start in the local SOCKS mode: no excludes, Cloudflare DNS.
PanelShot {
    panel: "AdvancedSettingsPanel"
}
