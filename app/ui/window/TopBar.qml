import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// The left column's top bar: brand, version, and the theme and language
// chips that write the two settings.
Item {
    id: root

    property var settings
    property var presenter
    readonly property bool dark: presenter.dark
    readonly property int language: presenter.language

    implicitHeight: bar.implicitHeight + 24
    height: implicitHeight

    Item {
        id: bar
        x: 16
        y: 14
        width: root.width - 32
        implicitHeight: Math.max(brand.implicitHeight, toggles.implicitHeight)
        height: implicitHeight

        Row {
            id: brand
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6

            SymbolMark {
                id: brandSymbol
                objectName: "brandSymbol"
                anchors.verticalCenter: parent.verticalCenter
                name: "shield.lefthalf.filled"
                size: 15
                color: AppChrome.accent
                endColor: AppChrome.opacity(AppChrome.accent, 0.8)
                gradientEnd: Qt.point(1, 1)
            }
            Text {
                objectName: "brandTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: "Ostrel"
                font: WindowStyle.text(15, AppFonts.Semibold, root.language, Font.Bold)
                color: SystemColors.primary(root.dark)
            }
            Text {
                objectName: "versionPill"
                anchors.verticalCenter: parent.verticalCenter
                text: "v1.0"
                font: WindowStyle.mono(9, Font.Medium)
                color: SystemColors.secondary(root.dark)
                leftPadding: 4.5
                rightPadding: 4.5
                topPadding: 1
                bottomPadding: 1
                Rectangle {
                    z: -1
                    anchors.fill: parent
                    radius: height / 2
                    color: root.dark ? AppChrome.darkCardBgSecondary : AppChrome.opacity(SystemColors.primary(false), 0.06)
                }
            }
        }
        Row {
            id: toggles
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 6

            ChipTrack {
                objectName: "themeToggle"
                dark: root.dark
                horizontalPadding: 3.5
                spacing: 2
                Repeater {
                    model: ["light", "dark", "system"]
                    ThemeChip {
                        required property string modelData
                        objectName: "themeChip-" + modelData
                        value: modelData
                        current: root.presenter.currentTheme
                        language: root.language
                        dark: root.dark
                        onPicked: if (root.settings) root.settings.theme = modelData
                    }
                }
            }
            ChipTrack {
                objectName: "languageToggle"
                dark: root.dark
                horizontalPadding: 5
                spacing: 0
                Accessible.role: Accessible.Grouping
                LanguageChip {
                    objectName: "languageChip-en"
                    value: "en"
                    current: root.language === 1 ? "zh" : "en"
                    dark: root.dark
                    onPicked: if (root.settings) root.settings.uiLanguage = "en"
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "|"
                    font: AppFonts.inter(9, AppFonts.Regular)
                    color: SystemColors.quaternary(root.dark)
                    leftPadding: 2
                    rightPadding: 2
                }
                LanguageChip {
                    objectName: "languageChip-zh"
                    value: "zh"
                    current: root.language === 1 ? "zh" : "en"
                    dark: root.dark
                    onPicked: if (root.settings) root.settings.uiLanguage = "zh"
                }
            }
        }
    }
}
