import QtQuick
import Ostrel.Kit

GalleryPage {
    id: page
    title: "Fonts and symbols"

    Column {
        spacing: 8
        Repeater {
            model: [
                ["text 13 semibold", AppFonts.text(13, AppFonts.Semibold, page.language)],
                ["text 11.5 regular", AppFonts.text(11.5, AppFonts.Regular, page.language)],
                ["text 12 medium", AppFonts.text(12, AppFonts.Medium, page.language)],
                ["inter 15 semibold", AppFonts.inter(15, AppFonts.Semibold)],
                ["inter 10 bold", AppFonts.inter(10, AppFonts.Bold)],
                ["mono 11", AppFonts.mono(11)],
                ["mono 10.5", AppFonts.mono(10.5)]
            ]
            Row {
                required property var modelData
                spacing: 12
                Text {
                    width: 140
                    text: modelData[0]
                    font: AppFonts.mono(9.5)
                    color: SystemColors.secondary(page.dark)
                }
                Text {
                    text: page.zh ? "已连接 出口 127.0.0.1:19999 🇺🇸" : "Connected · Exit 127.0.0.1:19999 🇺🇸"
                    font: modelData[1]
                    color: SystemColors.primary(page.dark)
                }
            }
        }
    }
    Flow {
        width: 740
        spacing: 10
        Repeater {
            model: Symbols.names()
            Column {
                required property string modelData
                width: 116
                spacing: 2
                SymbolMark {
                    name: modelData
                    size: 18
                    color: AppChrome.accent
                }
                Text {
                    width: parent.width
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    text: modelData
                    font: AppFonts.mono(8)
                    color: SystemColors.secondary(page.dark)
                }
            }
        }
    }
}
