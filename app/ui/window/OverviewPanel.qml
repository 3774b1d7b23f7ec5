import QtQuick
import Qt5Compat.GraphicalEffects as GE
import Ostrel.Kit
import Ostrel.Window.Core

// The overview page of the right-hand area: a header with the status pill and
// the refresh button, the throughput card and the exit telemetry card.
Item {
    id: root
    objectName: "overviewPanel"

    property var controller
    // A TrafficFeed.
    property var traffic
    property var settings
    property bool dark: false
    readonly property alias presenter: p
    readonly property int language: settings ? settings.language : 0

    implicitWidth: 473
    implicitHeight: 620

    OverviewPresenter {
        id: p
        phase: root.controller ? root.controller.phase : 0
        connecting: root.controller ? root.controller.connecting : false
        isConnected: root.controller ? root.controller.isConnected : false
        connectionMode: root.controller ? root.controller.connectionMode : 0
        http2: root.controller ? root.controller.http2 : false
        exitIp: root.controller ? root.controller.exitIp : "\u2014"
        exitLoc: root.controller ? root.controller.exitLoc : "\u2014"
        exitColo: root.controller ? root.controller.exitColo : "\u2014"
        exitWarp: root.controller ? root.controller.exitWarp : "\u2014"
        socksEndpoint: root.controller ? root.controller.socksEndpoint : ""
        httpEndpoint: root.controller ? root.controller.httpEndpoint : ""
        tunIface: root.controller ? root.controller.tunIface : ""
        downSpeed: root.traffic ? root.traffic.downSpeed : 0
        upSpeed: root.traffic ? root.traffic.upSpeed : 0
        totalRxBytes: root.traffic ? root.traffic.totalRxBytes : 0
        uptimeSeconds: root.traffic ? root.traffic.uptimeSeconds : 0
        language: root.language
        dark: root.dark
    }

    Column {
        anchors.fill: parent

        Item {
            width: parent.width
            height: header.height + 22
            // The title, a spacer of at least 4, then the pill and the refresh
            // button at the trailing edge. Where the pill leaves the title too
            // little room (connected, at the window's default width), the
            // title is cut at its end: the header keeps one line and the cards
            // below never move.
            Item {
                id: header
                x: 16
                y: 12
                width: parent.width - 32
                height: Math.max(title.height, trailing.height)
                Text {
                    id: title
                    objectName: "panelTitle"
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, Math.max(0, trailing.x - 2 * trailing.spacing - 4))
                    text: p.panelTitle
                    textFormat: Text.PlainText
                    font: WindowStyle.text(14.5, AppFonts.Semibold, root.language, Font.Bold)
                    color: SystemColors.primary(root.dark)
                    elide: Text.ElideRight
                    property bool mayBeCut: true
                }
                Row {
                    id: trailing
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    StatusPill {
                        id: pill
                        objectName: "statusPill"
                        anchors.verticalCenter: parent.verticalCenter
                        dotColor: p.pillDotColor
                        pulsing: p.pillPulsing
                        title: "Ostrel"
                        subtitle: p.pillSubtitle
                        badge: p.pillBadge
                        badgeColor: p.pillBadgeColor
                        dark: root.dark
                    }
                    HeaderIconButton {
                        id: refresh
                        objectName: "refreshButton"
                        anchors.verticalCenter: parent.verticalCenter
                        systemImage: "arrow.clockwise"
                        size: 26
                        isRotating: root.controller ? root.controller.exitProbing : false
                        disabled: root.controller ? root.controller.exitProbing : false
                        tooltip: p.refreshTooltip
                        dark: root.dark
                        onClicked: if (root.controller) root.controller.refreshExit()
                    }
                }
            }
        }
        Rectangle {
            width: parent.width
            height: 1
            color: AppChrome.opacity(SystemColors.separator(root.dark), root.dark ? 0.08 : 0.15)
        }
        Column {
            x: 14
            topPadding: 12
            width: parent.width - 28
            spacing: 12

            GlassCard {
                objectName: "throughputCard"
                width: parent.width
                cornerRadius: 12
                padding: 12
                dark: root.dark

                Column {
                    width: parent.width - 24
                    spacing: 10

                    Item {
                        width: parent.width
                        height: Math.max(throughputTitle.implicitHeight, legend.implicitHeight)
                        Row {
                            spacing: 5
                            anchors.verticalCenter: parent.verticalCenter
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: Symbols.glyph("waveform.path.ecg")
                                font: Symbols.font(12)
                                color: AppChrome.accent
                            }
                            Text {
                                id: throughputTitle
                                objectName: "throughputTitle"
                                anchors.verticalCenter: parent.verticalCenter
                                text: p.throughputTitle
                                textFormat: Text.PlainText
                                font: WindowStyle.text(11.5, AppFonts.Medium, root.language, Font.DemiBold)
                                color: SystemColors.primary(root.dark)
                            }
                        }
                        Row {
                            id: legend
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            Repeater {
                                model: [{ tint: AppChrome.accent, label: p.downloadLabel },
                                        { tint: AppChrome.emerald, label: p.uploadLabel }]
                                Row {
                                    required property var modelData
                                    spacing: 3.5
                                    Rectangle {
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 5
                                        height: 5
                                        radius: 2.5
                                        color: modelData.tint
                                    }
                                    Text {
                                        anchors.verticalCenter: parent.verticalCenter
                                        text: modelData.label
                                        textFormat: Text.PlainText
                                        font: AppFonts.text(9.5, AppFonts.Regular, root.language)
                                        color: SystemColors.secondary(root.dark)
                                    }
                                }
                            }
                        }
                    }
                    Item {
                        width: parent.width
                        height: 64
                        Rectangle {
                            id: sparklineMask
                            anchors.fill: parent
                            radius: 8
                            visible: false
                        }
                        // The sparkline clipped to a rounded rectangle.
                        Item {
                            id: sparklineContent
                            anchors.fill: parent
                            visible: false
                            layer.enabled: true
                            layer.samples: 4
                            TrafficSparklineView {
                                objectName: "sparkline"
                                anchors.fill: parent
                                multisampled: false
                                samples: root.traffic ? root.traffic.speedHistory : []
                                isConnected: p.connected
                                dark: root.dark
                            }
                        }
                        GE.OpacityMask {
                            anchors.fill: parent
                            source: sparklineContent
                            maskSource: sparklineMask
                        }
                    }
                    Rectangle {
                        width: parent.width
                        height: metrics.implicitHeight + 14
                        radius: 8
                        color: root.dark ? AppChrome.opacity(AppChrome.darkCardBgSecondary, 0.7)
                                         : AppChrome.opacity(SystemColors.primary(false), 0.025)
                        Row {
                            id: metrics
                            x: 6
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - 12
                            readonly property real itemWidth: (width - 3) / 4
                            MetricItem {
                                objectName: "downloadMetric"
                                width: metrics.itemWidth
                                icon: "arrow.down.circle.fill"; tint: AppChrome.accent
                                label: p.downloadLabel; value: p.downValue; unit: p.downUnit
                                language: root.language; dark: root.dark
                            }
                            MetricDivider { dark: root.dark }
                            MetricItem {
                                objectName: "uploadMetric"
                                width: metrics.itemWidth
                                icon: "arrow.up.circle.fill"; tint: AppChrome.emerald
                                label: p.uploadLabel; value: p.upValue; unit: p.upUnit
                                language: root.language; dark: root.dark
                            }
                            MetricDivider { dark: root.dark }
                            MetricItem {
                                objectName: "totalMetric"
                                width: metrics.itemWidth
                                icon: "tray.and.arrow.down.fill"; tint: "#AF52DE"
                                label: p.totalLabel; value: p.totalValue
                                language: root.language; dark: root.dark
                            }
                            MetricDivider { dark: root.dark }
                            MetricItem {
                                objectName: "timeMetric"
                                width: metrics.itemWidth
                                icon: "timer"; tint: AppChrome.amber
                                label: p.timeLabel; value: p.timeValue
                                language: root.language; dark: root.dark
                            }
                        }
                    }
                }
            }

            GlassCard {
                objectName: "telemetryCard"
                width: parent.width
                cornerRadius: 12
                padding: 12
                dark: root.dark

                Column {
                    width: parent.width - 24
                    spacing: 9

                    Item {
                        width: parent.width
                        height: Math.max(telemetryTitle.implicitHeight, copyButton.implicitHeight)
                        Row {
                            spacing: 5
                            anchors.verticalCenter: parent.verticalCenter
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: Symbols.glyph("network.badge.shield.half.filled")
                                font: Symbols.font(12)
                                color: AppChrome.accent
                            }
                            Text {
                                id: telemetryTitle
                                objectName: "telemetryTitle"
                                anchors.verticalCenter: parent.verticalCenter
                                text: p.telemetryTitle
                                textFormat: Text.PlainText
                                font: WindowStyle.text(11.5, AppFonts.Medium, root.language, Font.DemiBold)
                                color: SystemColors.primary(root.dark)
                            }
                        }
                        Item {
                            id: copyButton
                            objectName: "copyButton"
                            visible: p.showsCopy
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: copyRow.implicitWidth
                            implicitHeight: copyRow.implicitHeight
                            width: implicitWidth
                            height: implicitHeight
                            Accessible.role: Accessible.Button
                            Accessible.name: p.copyCaption
                            Row {
                                id: copyRow
                                spacing: 3
                                Text {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: Symbols.glyph(p.copySymbol)
                                    font: Symbols.font(9.5)
                                    color: p.copyColor
                                }
                                Text {
                                    objectName: "copyCaption"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: p.copyCaption
                                    textFormat: Text.PlainText
                                    font: AppFonts.text(9.5, AppFonts.Regular, root.language)
                                    color: p.copyColor
                                }
                            }
                            MouseArea {
                                anchors.fill: parent
                                onClicked: p.copyExitIp()
                            }
                        }
                    }
                    Column {
                        width: parent.width
                        spacing: 7
                        readonly property real cellWidth: (width - 12) / 2

                        Row {
                            spacing: 12
                            TelemetryCell {
                                objectName: "exitIpCell"
                                width: parent.parent.cellWidth
                                label: p.exitIpLabel; value: root.controller ? root.controller.exitIp : ""
                                isMono: true; language: root.language; dark: root.dark
                            }
                            TelemetryCell {
                                objectName: "warpCell"
                                width: parent.parent.cellWidth
                                label: p.warpLabel; value: p.warpText; valueColor: p.warpColor
                                isMono: true; language: root.language; dark: root.dark
                            }
                        }
                        CellDivider { dark: root.dark }
                        Row {
                            spacing: 12
                            TelemetryCell {
                                objectName: "locationCell"
                                width: parent.parent.cellWidth
                                label: p.locationLabel; value: p.locationText
                                isMono: false; language: root.language; dark: root.dark
                            }
                            TelemetryCell {
                                objectName: "protocolCell"
                                width: parent.parent.cellWidth
                                label: p.protocolLabel; value: p.protocolText
                                isMono: true; language: root.language; dark: root.dark
                            }
                        }
                        CellDivider { dark: root.dark; visible: p.showsTunRow }
                        Row {
                            objectName: "tunRow"
                            visible: p.showsTunRow
                            spacing: 12
                            TelemetryCell {
                                objectName: "tunCell"
                                width: parent.parent.cellWidth
                                label: p.tunLabel; value: p.tunIface
                                isMono: true; language: root.language; dark: root.dark
                            }
                        }
                    }
                }
            }
        }
    }
}
