import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "GlassCard and AmbientBackdrop"

    Repeater {
        model: ["disconnected", "preparing", "connected", "reconnecting", "stopping", "error"]
        Cell {
            required property int index
            required property string modelData
            caption: "backdrop · " + modelData
            dark: page.dark
            AmbientBackdrop {
                width: 232
                height: 180
                phase: [0, 1, 3, 4, 5, 6][index]
                dark: page.dark
                clip: true
            }
        }
    }
    Cell {
        caption: "card · quiet border"
        dark: page.dark
        Item {
            width: 360
            height: 120
            GlassCard {
                x: 20
                y: 14
                width: 320
                dark: page.dark
                Text {
                    text: page.zh ? "实时流量" : "Live throughput"
                    font: AppFonts.text(11.5, AppFonts.Semibold, page.language)
                    color: SystemColors.primary(page.dark)
                }
                Text {
                    text: "↓ 1.2 MB/s   ↑ 84 KB/s"
                    font: AppFonts.mono(11)
                    color: SystemColors.secondary(page.dark)
                }
            }
        }
    }
    Cell {
        caption: "card · accent border"
        dark: page.dark
        Item {
            width: 360
            height: 120
            GlassCard {
                x: 20
                y: 14
                width: 320
                accentBorder: AppChrome.accent
                dark: page.dark
                Text {
                    text: page.zh ? "出口节点" : "Exit gateway"
                    font: AppFonts.text(11.5, AppFonts.Semibold, page.language)
                    color: SystemColors.primary(page.dark)
                }
                Text {
                    text: "104.28.0.1 · SJC"
                    font: AppFonts.mono(11)
                    color: SystemColors.secondary(page.dark)
                }
            }
        }
    }
}
