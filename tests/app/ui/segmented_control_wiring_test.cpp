/*
 * Drives a FontedSegmentedControl from the Ostrel.Kit QML module through QmlFixture. Each test
 * loads the three-mode control, finds segments by objectName, clicks them and watches the picked
 * signal. The tests show that the control only reports taps, leaving the caller to change
 * selection.
 */
#include <QQmlEngineExtensionPlugin>
#include <QSignalSpy>
#include <QTest>

#include "tests/app/ui/qml_fixture.h"

// Both kit plugins are imported statically here so that the fixture's import lines can resolve the
// module.
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

using ostrel::kit::test::QmlFixture;

namespace {
const QByteArray modes = R"(
FontedSegmentedControl {
    width: 360
    options: ["socks", "global_tun", "real_tun"]
    titles: ["Local SOCKS", "System Proxy", "Real TUN"]
    selection: "socks"
}
)";

// Returns the text of the child named label inside segmentN. If the segment or label is missing it
// returns a marker, so the comparison fails with a readable value.
QString label(const QmlFixture& f, int index) {
  QQuickItem* segment = f.item(QString("segment%1").arg(index));
  for (QQuickItem* child : segment ? segment->childItems() : QList<QQuickItem*>())
    if (child->objectName() == "label") return child->property("text").toString();
  return "<none>";
}
}  // namespace

class SegmentedControlWiring : public QObject {
  Q_OBJECT

 private slots:
  void showsOneSegmentPerOptionWithItsTitle() {
    QmlFixture f;
    QVERIFY(f.load(modes));
    QCOMPARE(label(f, 0), QString("Local SOCKS"));
    QCOMPARE(label(f, 1), QString("System Proxy"));
    QCOMPARE(label(f, 2), QString("Real TUN"));
    // Three options yield exactly segment0 to segment2, with no fourth segment.
    QVERIFY(!f.item("segment3"));
  }

  void aTapReportsTheOptionAndTheCallerStoresIt() {
    QmlFixture f;
    QVERIFY(f.load(modes));
    QSignalSpy picked(f.root(), SIGNAL(picked(QVariant)));
    f.click(f.item("segment2"));
    QCOMPARE(picked.count(), 1);
    QCOMPARE(picked.at(0).at(0).toString(), QString("real_tun"));
    // selection still reads socks after real_tun is tapped, because the control does not store the
    // pick itself.
    QCOMPARE(f.root()->property("selection").toString(), QString("socks"));
    // Tapping the selected segment reports it again.
    f.click(f.item("segment0"));
    QCOMPARE(picked.count(), 2);
    QCOMPARE(picked.at(1).at(0).toString(), QString("socks"));
  }

  void disabledIgnoresEveryTap() {
    QmlFixture f;
    QVERIFY(f.load(modes));
    f.root()->setProperty("disabled", true);
    // Setting disabled on the root halves its opacity to 0.5.
    QCOMPARE(f.root()->opacity(), 0.5);
    QSignalSpy picked(f.root(), SIGNAL(picked(QVariant)));
    f.click(f.item("segment0"));
    f.click(f.item("segment1"));
    QCOMPARE(picked.count(), 0);
  }

  // A selection matching no option highlights nothing, yet a tap still reports its option.
  void aSelectionOfNoOptionHighlightsNothing() {
    QmlFixture f;
    QVERIFY(f.load(modes));
    f.root()->setProperty("selection", "nothing");
    // The presenter is exposed as a property of the root, so its selectedIndex can be read
    // directly.
    auto* presenter = f.root()->property("presenter").value<QObject*>();
    QVERIFY(presenter);
    QCOMPARE(presenter->property("selectedIndex").toInt(), -1);
    QSignalSpy picked(f.root(), SIGNAL(picked(QVariant)));
    f.click(f.item("segment1"));
    QCOMPARE(picked.count(), 1);
  }
};

QTEST_MAIN(SegmentedControlWiring)
#include "segmented_control_wiring_test.moc"
