import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit
import Ostrel.Panels.Core

// The per-application rules: running, configured and installed
// applications with their rules, a search, the default for unlisted
// applications and launching through the local proxies. The state and every
// edit live in AppRulesPresenter; this file only draws and forwards.
Item {
    id: root
    property var controller
    property var settings
    property var services: standardServices
    property bool dark: settings ? settings.theme === "dark" : false
    readonly property int language: settings ? settings.language : 0
    readonly property alias presenter: p
    readonly property var t: p.texts
    implicitWidth: 473
    implicitHeight: 620

    PanelServices { id: standardServices }

    AppRulesPresenter {
        id: p
        services: root.services
        language: root.language
        dark: root.dark
    }

    // Each time the panel is shown.
    Component.onCompleted: p.refreshRunningApps()
    onVisibleChanged: if (visible) p.refreshRunningApps()

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: title.implicitHeight + 22
            Text {
                id: title
                objectName: "title"
                x: 16; y: 12
                text: root.t.title
                font: PanelFonts.text(15, AppFonts.Semibold, root.language, Font.Bold)
                color: SystemColors.primary(root.dark)
            }
        }

        Item {
            objectName: "modeNotice"
            visible: p.modeNotice !== ""
            width: parent.width
            height: visible ? notice.height + 8 : 0
            Rectangle {
                id: notice
                x: 16
                width: parent.width - 32
                height: noticeRow.implicitHeight + 10
                radius: 6
                color: AppChrome.opacity(SystemColors.orange(root.dark), 0.08)
                Row {
                    id: noticeRow
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    SymbolText { symbol: "info.circle"; size: 11; color: SystemColors.orange(root.dark); anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        objectName: "modeNoticeText"
                        width: notice.width - 20 - 17
                        anchors.verticalCenter: parent.verticalCenter
                        text: p.modeNotice
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        font: AppFonts.text(10.5, AppFonts.Regular, root.language)
                        color: SystemColors.secondary(root.dark)
                    }
                }
            }
        }

        Column {
            x: 16
            width: parent.width - 32
            spacing: 8
            bottomPadding: 10
            Row {
                width: parent.width
                spacing: 8
                FontedSegmentedControl {
                    objectName: "tabs"
                    width: parent.width - 32
                    anchors.verticalCenter: parent.verticalCenter
                    options: [0, 1, 2]
                    titles: p.tabTitles
                    selection: p.tab
                    font: AppFonts.text(11, AppFonts.Medium, root.language)
                    style: SegmentControlStyle.Secondary
                    dark: root.dark
                    onPicked: option => p.tab = option
                }
                HeaderIconButton {
                    objectName: "refreshRunning"
                    anchors.verticalCenter: parent.verticalCenter
                    systemImage: "arrow.clockwise"
                    size: 24
                    disabled: p.isScanning
                    tooltip: root.t.refreshTooltip
                    dark: root.dark
                    onClicked: p.refreshRunningApps()
                }
            }
            Rectangle {
                width: parent.width
                height: searchRow.implicitHeight + 12
                radius: 6
                color: AppChrome.opacity(root.dark ? "#1e1e1e" : "#ffffff", 0.6)
                Row {
                    id: searchRow
                    x: 6
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 6
                    SymbolText { symbol: "magnifyingglass"; size: 11; color: SystemColors.secondary(root.dark); anchors.verticalCenter: parent.verticalCenter }
                    TextField {
                        id: search
                        objectName: "search"
                        width: parent.parent.width - 12 - 17 - (clear.visible ? 23 : 0)
                        anchors.verticalCenter: parent.verticalCenter
                        padding: 0
                        background: null
                        placeholderText: root.t.searchPlaceholder
                        placeholderTextColor: SystemColors.tertiary(root.dark)
                        color: SystemColors.primary(root.dark)
                        font: AppFonts.text(11.5, AppFonts.Medium, root.language)
                        text: p.searchQuery
                        onTextEdited: p.searchQuery = text
                        selectByMouse: true
                    }
                    SymbolText {
                        id: clear
                        objectName: "clearSearch"
                        visible: p.searchQuery !== ""
                        symbol: "xmark.circle.fill"
                        size: 11
                        color: SystemColors.secondary(root.dark)
                        anchors.verticalCenter: parent.verticalCenter
                        MouseArea { anchors.fill: parent; anchors.margins: -3; onClicked: p.searchQuery = "" }
                    }
                }
            }
        }

        PanelDivider { width: parent.width; dark: root.dark; opacity: 0.4 }

        Item {
            id: content
            width: parent.width
            height: parent.height - y - footer.height - 1

            AppRulesList {
                objectName: "list"
                anchors.fill: parent
                visible: p.content === "list"
                panel: root
            }
            Column {
                objectName: "placeholder"
                visible: p.content === "placeholder"
                anchors.centerIn: parent
                spacing: 10
                SymbolText { anchors.horizontalCenter: parent.horizontalCenter; symbol: "app.badge.checkmark"; size: 32; color: SystemColors.tertiary(root.dark) }
                Text {
                    objectName: "placeholderText"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(implicitWidth, content.width - 32)
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: p.placeholderText
                    font: AppFonts.text(12, AppFonts.Regular, root.language)
                    color: SystemColors.secondary(root.dark)
                }
            }
            Column {
                objectName: "scanning"
                visible: p.content === "scanning"
                anchors.centerIn: parent
                spacing: 8
                Spinner { anchors.horizontalCenter: parent.horizontalCenter; size: 18; color: SystemColors.secondary(root.dark) }
                Text {
                    text: root.t.scanning
                    font: AppFonts.text(11, AppFonts.Regular, root.language)
                    color: SystemColors.secondary(root.dark)
                }
            }
            Column {
                objectName: "scanPrompt"
                visible: p.content === "scanPrompt"
                anchors.centerIn: parent
                spacing: 12
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    objectName: "scanPromptText"
                    text: p.scanPromptText
                    font: AppFonts.text(12, AppFonts.Regular, root.language)
                    color: SystemColors.secondary(root.dark)
                }
                SmallButton {
                    objectName: "scanInstalled"
                    anchors.horizontalCenter: parent.horizontalCenter
                    title: root.t.scanButton
                    prominent: true
                    font: AppFonts.text(11, AppFonts.Regular, root.language)
                    horizontalPadding: 10
                    verticalPadding: 4
                    dark: root.dark
                    onClicked: p.scanInstalledApps()
                }
            }
        }

        PanelDivider { width: parent.width; dark: root.dark; opacity: 0.4 }

        AppRulesFooter { id: footer; objectName: "appRulesFooter"; width: parent.width; panel: root }
    }
}
