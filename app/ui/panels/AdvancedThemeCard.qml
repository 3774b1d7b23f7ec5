import QtQuick
import Ostrel.Kit

// Theme: the stored "ostrel_ui_theme" as a segmented control with its caption.
AdvancedCard {
    id: card
    readonly property var p: panel.presenter

    CardHeading {
        width: card.innerWidth
        symbol: "paintpalette.fill"
        title: card.p.themeTitle
        language: card.panel.language
        dark: card.panel.dark
        Text {
            objectName: "themeCaption"
            text: card.p.themeCaption
            font: AppFonts.text(10, AppFonts.Regular, card.panel.language)
            color: SystemColors.secondary(card.panel.dark)
        }
    }
    FontedSegmentedControl {
        objectName: "themeControl"
        width: card.innerWidth
        options: card.p.themeOptions
        titles: card.p.themeTitles
        selection: card.p.themeSelection
        font: AppFonts.text(10.5, AppFonts.Regular, card.panel.language)
        tracking: 0
        style: SegmentControlStyle.Secondary
        dark: card.panel.dark
        onPicked: option => { if (card.panel.settings) card.panel.settings.theme = option }
    }
}
