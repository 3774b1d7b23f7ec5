import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "StatusPill and BadgePill"

    Cell {
        caption: "pulsing · subtitle · badge"
        dark: page.dark
        StatusPill {
            dotColor: AppChrome.emerald
            pulsing: true
            title: page.zh ? "已连接" : "CONNECTED"
            subtitle: "utun4"
            badge: "LIVE"
            badgeColor: AppChrome.emerald
            dark: page.dark
        }
    }
    Cell {
        caption: "empty subtitle · no badge"
        dark: page.dark
        StatusPill {
            dotColor: AppChrome.amber
            title: page.zh ? "连接中" : "CONNECTING"
            subtitle: ""
            dark: page.dark
        }
    }
    Cell {
        caption: "empty badge"
        dark: page.dark
        StatusPill {
            dotColor: AppChrome.coral
            title: page.zh ? "出错" : "ERROR"
            badge: ""
            badgeColor: AppChrome.coral
            dark: page.dark
        }
    }
    Repeater {
        model: [
            [page.zh ? "走代理 (VPN)" : "Proxy (VPN)", AppChrome.accent, false, 9],
            [page.zh ? "直连" : "Bypass", AppChrome.emerald, false, 9],
            [page.zh ? "已停用" : "Disabled", SystemColors.secondary(page.dark), false, 9],
            ["42 ms", AppChrome.emerald, true, 10],
            ["TIMEOUT", AppChrome.coral, true, 10]
        ]
        Cell {
            required property var modelData
            caption: "badge · " + (modelData[2] ? "mono" : "system")
            dark: page.dark
            BadgePill {
                text: modelData[0]
                tint: modelData[1]
                isMono: modelData[2]
                size: modelData[3]
                dark: page.dark
            }
        }
    }
}
