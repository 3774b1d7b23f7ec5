import QtQuick
import Ostrel.Kit

// DNS: the daemon's DNS mode, with the NextDNS profile and device or a
// custom upstream, each applied with "Apply DNS".
AdvancedCard {
    id: card
    readonly property var p: panel.presenter
    readonly property var controller: panel.controller

    CardHeading {
        width: card.innerWidth
        symbol: "shield.checkered"
        title: card.p.dnsTitle
        language: card.panel.language
        dark: card.panel.dark
    }
    FontedSegmentedControl {
        objectName: "dnsControl"
        width: card.innerWidth
        options: card.p.dnsOptions
        titles: card.p.dnsTitles
        selection: card.controller ? card.controller.dnsModeOption : 1
        font: AppFonts.text(10.5, AppFonts.Regular, card.panel.language)
        tracking: 0
        style: SegmentControlStyle.Secondary
        dark: card.panel.dark
        disabled: !card.p.dnsModeEnabled
        onPicked: option => card.controller.dnsModeOption = option
    }
    Row {
        objectName: "nextDNSRow"
        visible: card.p.showNextDNS
        width: card.innerWidth
        spacing: 6
        PanelField {
            objectName: "nextDNSProfile"
            width: parent.width - deviceField.width - nextApply.width - 12
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: "NextDNS profile id"
            font: AppFonts.mono(11)
            dark: card.panel.dark
            value: card.controller ? card.controller.dnsProfileDraft : ""
            onEdited: t => card.controller.dnsProfileDraft = t
        }
        PanelField {
            id: deviceField
            objectName: "nextDNSDevice"
            width: 80
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: card.p.deviceNamePlaceholder
            font: AppFonts.text(11, AppFonts.Regular, card.panel.language)
            dark: card.panel.dark
            value: card.controller ? card.controller.dnsDeviceDraft : ""
            onEdited: t => card.controller.dnsDeviceDraft = t
        }
        QuietLinkButton {
            id: nextApply
            objectName: "nextDNSApply"
            anchors.verticalCenter: parent.verticalCenter
            title: card.p.applyDNSTitle
            language: card.panel.language
            dark: card.panel.dark
            disabled: !card.p.nextDNSApplyEnabled
            onClicked: card.controller.applyDaemonDNSLive()
        }
    }
    Row {
        objectName: "customDNSRow"
        visible: card.p.showCustomDNS
        width: card.innerWidth
        spacing: 6
        PanelField {
            objectName: "customDNS"
            width: parent.width - customApply.width - 6
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: "DoH / DoT / IP"
            font: AppFonts.mono(11)
            dark: card.panel.dark
            value: card.controller ? card.controller.dnsCustomDraft : ""
            onEdited: t => card.controller.dnsCustomDraft = t
        }
        QuietLinkButton {
            id: customApply
            objectName: "customDNSApply"
            anchors.verticalCenter: parent.verticalCenter
            title: card.p.applyDNSTitle
            language: card.panel.language
            dark: card.panel.dark
            onClicked: card.controller.applyDaemonDNSLive()
        }
    }
}
