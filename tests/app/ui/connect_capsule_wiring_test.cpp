/*
 * Loads ConnectCapsuleButton in QML and checks, for every phase, the spinner, the click gate,
 * hover growth and the caption font. It confirms that the QML item follows the presenter's phase
 * table when driven by real events.
 */
#include <QQmlEngineExtensionPlugin>
#include <QSignalSpy>
#include <QTest>

#include "tests/app/ui/qml_fixture.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

using ostrel::kit::test::QmlFixture;

namespace {
// Mirrors WarpPhase in declared order so the ints passed to phase match the presenter's.
enum Phase { disconnected, preparing, startingEngine, connected, reconnecting, stopping, error };
}

class ConnectCapsuleWiring : public QObject {
  Q_OBJECT

 private slots:
  void clicksRunTheActionExceptWhileStopping_data() {
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("spinner");
    QTest::addColumn<int>("clicks");
    QTest::newRow("disconnected") << int(disconnected) << false << 1;
    QTest::newRow("preparing") << int(preparing) << true << 1;
    QTest::newRow("startingEngine") << int(startingEngine) << true << 1;
    QTest::newRow("connected") << int(connected) << false << 1;
    QTest::newRow("reconnecting") << int(reconnecting) << true << 1;
    // Stopping is the only phase that shows a spinner and also drops the click.
    QTest::newRow("stopping") << int(stopping) << true << 0;
    QTest::newRow("error") << int(error) << false << 1;
  }
  void clicksRunTheActionExceptWhileStopping() {
    QFETCH(int, phase);
    QFETCH(bool, spinner);
    QFETCH(int, clicks);
    QmlFixture f;
    QVERIFY(f.load(QString("ConnectCapsuleButton { width: 240; title: 'Connect'; phase: %1 }").arg(phase).toUtf8()));
    QCOMPARE(f.text("title"), QString("Connect"));
    QCOMPARE(f.shown("spinner"), spinner);
    QSignalSpy clicked(f.root(), SIGNAL(clicked()));
    f.click(f.root());
    QCOMPARE(clicked.count(), clicks);
  }

  void growsUnderThePointerWhileIdle() {
    QmlFixture f;
    QVERIFY(f.load("ConnectCapsuleButton { width: 240; title: 'Disconnect'; phase: 3 }"));
    f.hover(f.root());
    QTRY_VERIFY(f.root()->property("hovering").toBool());
    QQuickItem* title = f.item("title");
    // The title's grandparent is the item that carries the hover scale, so the scale is read
    // there.
    QTRY_COMPARE(title->parentItem()->parentItem()->scale(), 1.015);
    // Moving to a busy phase while still hovered shrinks the capsule back to 1.0.
    f.root()->setProperty("phase", int(preparing));
    QTRY_COMPARE(title->parentItem()->parentItem()->scale(), 1.0);
  }

  void aChineseCaptionUsesTheSystemFont() {
    QmlFixture f;
    QVERIFY(f.load("ConnectCapsuleButton { width: 240; title: '连接'; language: 1 }"));
    const QFont font = f.item("title")->property("font").value<QFont>();
    // Only the absence of Inter is checked, since the system family varies by platform.
    QVERIFY(!font.families().contains("Inter"));
    QCOMPARE(font.weight(), QFont::Bold);
  }
};

// QTEST_MAIN supplies main(), and the .moc include builds the meta-object for this file's QObject
// class.
QTEST_MAIN(ConnectCapsuleWiring)
#include "connect_capsule_wiring_test.moc"
