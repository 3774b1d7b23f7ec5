import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "FontedSegmentedControl"

    readonly property var modeTitles: zh ? ["本地 SOCKS", "系统代理", "真全局 (TUN)"] : ["Local SOCKS", "System Proxy", "Real TUN"]
    readonly property font modeFont: AppFonts.text(11.5, AppFonts.Semibold, page.language)

    Cell {
        caption: "primary · second selected"
        dark: page.dark
        FontedSegmentedControl {
            width: 360
            options: ["socks", "global_tun", "real_tun"]
            titles: page.modeTitles
            selection: "global_tun"
            font: page.modeFont
            tracking: 0.2
            dark: page.dark
        }
    }
    Cell {
        caption: "primary · disabled"
        dark: page.dark
        FontedSegmentedControl {
            width: 360
            options: ["socks", "global_tun", "real_tun"]
            titles: page.modeTitles
            selection: "socks"
            font: page.modeFont
            disabled: true
            dark: page.dark
        }
    }
    Cell {
        caption: "secondary · four options"
        dark: page.dark
        FontedSegmentedControl {
            width: 300
            options: ["off", "cloudflare", "adguard", "custom"]
            titles: ["Off", "CF", "AdGuard", page.zh ? "自定义" : "Custom"]
            selection: "adguard"
            font: AppFonts.text(10.5, AppFonts.Medium, page.language)
            style: SegmentControlStyle.Secondary
            dark: page.dark
        }
    }
    Cell {
        caption: "selection matches none"
        dark: page.dark
        FontedSegmentedControl {
            width: 240
            options: ["full", "auto"]
            titles: page.zh ? ["全局", "智能分流"] : ["Full", "Auto split"]
            selection: "nothing"
            font: page.modeFont
            dark: page.dark
        }
    }
    Cell {
        caption: "long titles shrink, then truncate"
        dark: page.dark
        FontedSegmentedControl {
            width: 240
            options: [0, 1]
            titles: ["A rather long title", "A much much longer title here"]
            selection: 0
            font: page.modeFont
            dark: page.dark
        }
    }
    Cell {
        caption: "natural width · no options"
        dark: page.dark
        Row {
            spacing: 12
            FontedSegmentedControl {
                options: ["system", "light", "dark"]
                titles: page.zh ? ["跟随系统", "浅色", "深色"] : ["System", "Light", "Dark"]
                selection: "dark"
                font: page.modeFont
                dark: page.dark
            }
            FontedSegmentedControl {
                width: 60
                options: []
                font: page.modeFont
                dark: page.dark
            }
        }
    }
}
