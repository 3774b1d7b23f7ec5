/*
 * Loads the kit's display components as QML snippets and checks the text, visibility, size and
 * presenter values they expose. Each test either reads a named child through the fixture or
 * reaches the component's presenter through its presenter property. It then changes a root
 * property and checks that the bound parts follow.
 */
#include <QQmlEngineExtensionPlugin>
#include <QTest>

#include "tests/app/ui/qml_fixture.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

using ostrel::kit::test::QmlFixture;

class ComponentsWiring : public QObject {
  Q_OBJECT

 private slots:
  // Clearing subtitle with an empty string hides both the separator and the subtitle.
  void statusPillShowsSubtitleAndBadgeAsGiven() {
    QmlFixture f;
    QVERIFY(f.load("StatusPill { title: 'CONNECTED'; subtitle: 'utun4'; badge: 'LIVE'; pulsing: true }"));
    QCOMPARE(f.text("title"), QString("CONNECTED"));
    QVERIFY(f.shown("separator"));
    QCOMPARE(f.text("subtitle"), QString("utun4"));
    QCOMPARE(f.text("badge"), QString("LIVE"));
    QVERIFY(f.shown("halo"));
    f.root()->setProperty("subtitle", "");
    // An undefined badge hides it. An empty-string badge later shows a pill with nonzero width, so
    // unset and empty are handled differently.
    f.root()->setProperty("badge", QVariant());
    QVERIFY(!f.shown("separator"));
    QVERIFY(!f.shown("subtitle"));
    QVERIFY(!f.shown("badge"));
    f.root()->setProperty("badge", "");
    QVERIFY(f.shown("badge"));
    QVERIFY(f.item("badge")->width() > 0);
    f.root()->setProperty("pulsing", false);
    QVERIFY(!f.shown("halo"));
  }

  void badgePillShowsItsTextVerbatim() {
    QmlFixture f;
    QVERIFY(f.load("BadgePill { text: 'Proxy (VPN)'; tint: AppChrome.accent }"));
    QCOMPARE(f.root()->property("text").toString(), QString("Proxy (VPN)"));
    QCOMPARE(f.root()->property("font").value<QFont>().weight(), QFont::Bold);
  }

  // Phase ints follow WarpPhase order. Only disconnected and error leave the ring idle, with no
  // glow and no pulses.
  void ringShowsThePhaseSymbolAndGlowsOnlyWhileActive_data() {
    QTest::addColumn<int>("phase");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<bool>("active");
    QTest::newRow("disconnected") << 0 << "shield" << false;
    QTest::newRow("preparing") << 1 << "bolt.shield.fill" << true;
    QTest::newRow("connected") << 3 << "shield.fill" << true;
    QTest::newRow("reconnecting") << 4 << "arrow.triangle.2.circlepath" << true;
    QTest::newRow("stopping") << 5 << "shield.slash" << true;
    QTest::newRow("error") << 6 << "exclamationmark.triangle.fill" << false;
  }
  void ringShowsThePhaseSymbolAndGlowsOnlyWhileActive() {
    QFETCH(int, phase);
    QFETCH(QString, symbol);
    QFETCH(bool, active);
    QmlFixture f;
    QVERIFY(f.load(QString("PulsingEnergyRing { size: 72; phase: %1 }").arg(phase).toUtf8()));
    QCOMPARE(f.item("symbol")->property("name").toString(), symbol);
    QCOMPARE(f.shown("glow"), active);
    QCOMPARE(f.shown("firstPulse"), active);
    QCOMPARE(f.shown("secondPulse"), active);
    // The width 100.8 is 72 × 1.4, so the ring item is larger than its size to leave room for the
    // glow.
    QCOMPARE(f.root()->width(), 100.8);
  }

  void ringSettlesWhenTheConnectionGoesDown() {
    QmlFixture f;
    QVERIFY(f.load("PulsingEnergyRing { size: 72; phase: 1 }"));
    auto* p = f.root()->property("presenter").value<QObject*>();
    // Phase 1 starts rotation, so polling waits until the angle has moved.
    QTRY_VERIFY(p->property("rotationAngle").toReal() > 1);
    f.root()->setProperty("phase", 0);
    QTRY_COMPARE_WITH_TIMEOUT(p->property("rotationAngle").toReal(), 0.0, 2000);
    // Once settled, the pulses rest at opacity 0.5 and scale 1.0 instead of stopping wherever the
    // animation was.
    QCOMPARE(p->property("pulseOpacity1").toReal(), 0.5);
    QCOMPARE(p->property("pulseScale2").toReal(), 1.0);
  }

  void sparklineDrawsTheSamplesItIsGiven() {
    QmlFixture f;
    QVERIFY(f.load("TrafficSparklineView { width: 200; height: 64; isConnected: true;"
                   " samples: [{downBytesPerSec: 1000000, upBytesPerSec: 0}, {downBytesPerSec: 0, upBytesPerSec: 0}] }"));
    auto* p = f.root()->property("presenter").value<QObject*>();
    // The largest sample is 1,000,000 bytes/s and the scale is 1,150,000, which is 1.15 times that
    // peak.
    QCOMPARE(p->property("scale").toReal(), 1150000.0);
    // The path string starts with a move to x 0 printed with two decimals.
    QVERIFY(p->property("downLinePath").toString().startsWith("M 0.00 "));
    f.root()->setProperty("samples", QVariantList());
    // An empty sample list gives an empty path rather than a flat line.
    QCOMPARE(p->property("downLinePath").toString(), QString());
  }

  void glassCardHoldsItsContentInsideThePadding() {
    QmlFixture f;
    QVERIFY(f.load("GlassCard { padding: 12; Text { objectName: 'row'; text: 'Live throughput' } }"));
    QQuickItem* row = f.item("row");
    QVERIFY(row);
    // The child's origin lands at (12,12), the padding on both axes. The implicit width adds 2 ×
    // 12 to the content width.
    QCOMPARE(row->mapToItem(f.root(), {0, 0}), QPointF(12, 12));
    QCOMPARE(f.root()->implicitWidth(), row->implicitWidth() + 24);
  }
};

// QTEST_MAIN supplies main(), and the .moc include builds the meta-object for this file's QObject
// class.
QTEST_MAIN(ComponentsWiring)
#include "components_wiring_test.moc"
