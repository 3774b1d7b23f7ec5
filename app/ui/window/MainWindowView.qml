import QtQuick
import QtQml.Models
import Ostrel.Kit
import Ostrel.Panels
import Ostrel.Window.Core

// The main window's content: the left column (top bar, status card, mode
// selector, navigation cards, conflict banner), a divider and one panel on
// the right, chosen by the navigation cards or the "show rules" notification.
Item {
    id: root
    objectName: "mainWindow"

    property var controller
    property var settings
    property var notifications
    // A TrafficFeed; the app's shared monitor when unset.
    property var traffic
    // Whether the system's appearance is dark; followed by the "system" theme.
    property bool systemDark: false
    property int activeTab: SidePanelTab.Overview

    readonly property var feed: traffic ? traffic : sharedFeed.object
    readonly property alias presenter: p
    readonly property bool dark: p.dark
    readonly property int language: p.language
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible

    width: 800
    height: 620
    implicitWidth: 800
    implicitHeight: 620

    Instantiator {
        id: sharedFeed
        active: !root.traffic
        delegate: TrafficFeed {}
    }

    MainWindowPresenter {
        id: p
        uiLanguage: root.settings ? root.settings.uiLanguage : ""
        theme: root.settings ? root.settings.theme : "system"
        systemDark: root.systemDark
        isConnected: root.controller ? root.controller.isConnected : false
        nat64Gateway: root.controller ? root.controller.nat64Gateway : 0
        exitProbes: root.controller ? root.controller.exitProbes : ({})
        downSpeed: root.feed ? root.feed.downSpeed : 0
        upSpeed: root.feed ? root.feed.upSpeed : 0
        appRulesCount: root.settings ? root.settings.appRulesCount : 0
    }

    // On every showing of the window, and once more if the controller only
    // arrives while it is shown.
    onOnScreenChanged: if (onScreen) p.comeOnScreen(controller)
    onControllerChanged: if (onScreen && controller) p.comeOnScreen(controller)

    Connections {
        target: root.notifications ? root.notifications : null
        ignoreUnknownSignals: true
        function onPosted(name) {
            if (name === p.showAppRulesNotification) root.activeTab = SidePanelTab.AppRules
        }
    }
    Connections {
        target: root.settings ? root.settings : null
        ignoreUnknownSignals: true
        function onUiLanguageChanged() {
            if (root.controller) root.controller.relocalizeVisibleCopy()
        }
    }

    AmbientBackdrop {
        anchors.fill: parent
        phase: root.controller ? root.controller.phase : 0
        dark: root.dark
    }

    Row {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            id: leftColumn
            objectName: "leftColumn"
            width: 326
            height: parent.height
            color: root.dark ? AppChrome.opacity(AppChrome.darkSidebarBg, 0.72) : AppChrome.opacity("white", 0.28)

            TopBar {
                id: topBar
                width: parent.width
                settings: root.settings
                presenter: p
            }

            Flickable {
                id: scroll
                objectName: "leftScroll"
                anchors.top: topBar.bottom
                anchors.bottom: parent.bottom
                width: parent.width
                clip: true
                contentWidth: width
                contentHeight: leftStack.implicitHeight + 18
                boundsBehavior: Flickable.StopAtBounds

                Column {
                    id: leftStack
                    x: 14
                    width: scroll.width - 28
                    spacing: 14

                    StatusHeroCard {
                        id: statusCard
                        objectName: "statusCard"
                        width: parent.width
                        controller: root.controller
                        language: root.language
                        dark: root.dark
                    }
                    ModeSelectorCard {
                        width: parent.width
                        controller: root.controller
                        card: statusCard.presenter
                        dark: root.dark
                    }
                    Column {
                        width: parent.width
                        spacing: 6

                        NavCard {
                            objectName: "navOverview"
                            width: parent.width
                            active: root.activeTab === SidePanelTab.Overview
                            systemIcon: "waveform.path.ecg"
                            title: p.overviewTitle
                            subtitle: p.overviewSubtitle
                            badgeText: p.overviewBadge
                            language: root.language
                            dark: root.dark
                            onClicked: root.activeTab = SidePanelTab.Overview
                        }
                        NavCard {
                            objectName: "navExitNodes"
                            width: parent.width
                            active: root.activeTab === SidePanelTab.ExitNodes
                            emoji: p.exitEmoji
                            title: p.exitTitle
                            subtitle: p.exitSubtitle
                            badgeText: p.exitBadge
                            language: root.language
                            dark: root.dark
                            onClicked: root.activeTab = SidePanelTab.ExitNodes
                        }
                        NavCard {
                            objectName: "navAppRules"
                            width: parent.width
                            active: root.activeTab === SidePanelTab.AppRules
                            systemIcon: "app.badge.checkmark"
                            title: p.rulesTitle
                            subtitle: p.rulesSubtitle
                            badgeText: p.rulesBadge
                            language: root.language
                            dark: root.dark
                            onClicked: root.activeTab = SidePanelTab.AppRules
                        }
                        NavCard {
                            objectName: "navAdvanced"
                            width: parent.width
                            active: root.activeTab === SidePanelTab.Advanced
                            systemIcon: "gearshape.2"
                            title: p.advancedTitle
                            subtitle: p.advancedSubtitle
                            language: root.language
                            dark: root.dark
                            onClicked: root.activeTab = SidePanelTab.Advanced
                        }
                    }
                    ConflictBanner {
                        objectName: "conflictBanner"
                        width: parent.width
                        visible: statusCard.presenter.showsConflictBanner
                        controller: root.controller
                        card: statusCard.presenter
                        language: root.language
                        dark: root.dark
                    }
                }
            }
        }

        Rectangle {
            objectName: "divider"
            width: 1
            height: parent.height
            color: root.dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.separator(false), 0.18)
        }

        Rectangle {
            id: rightPanel
            objectName: "rightPanel"
            width: root.width - leftColumn.width - 1
            height: parent.height
            color: root.dark ? AppChrome.opacity(AppChrome.darkWindowBg, 0.35) : AppChrome.opacity("white", 0.18)

            PanelSlot {
                objectName: "overviewSlot"
                shown: root.activeTab === SidePanelTab.Overview
                sourceComponent: OverviewPanel {
                    controller: root.controller
                    traffic: root.feed
                    settings: root.settings
                    dark: root.dark
                }
            }
            PanelSlot {
                objectName: "exitNodesSlot"
                shown: root.activeTab === SidePanelTab.ExitNodes
                sourceComponent: ExitRegionPanel {
                    controller: root.controller
                    settings: root.settings
                    dark: root.dark
                }
            }
            PanelSlot {
                objectName: "appRulesSlot"
                shown: root.activeTab === SidePanelTab.AppRules
                sourceComponent: AppRulesView {
                    controller: root.controller
                    settings: root.settings
                    dark: root.dark
                }
            }
            PanelSlot {
                objectName: "advancedSlot"
                shown: root.activeTab === SidePanelTab.Advanced
                sourceComponent: AdvancedSettingsPanel {
                    controller: root.controller
                    settings: root.settings
                    dark: root.dark
                }
            }
        }
    }
}
