/*
 * Loads each kit button as a small QML snippet through QmlFixture and drives it with real clicks
 * and hovers, so the QML bindings are checked against the presenter rules. Each test counts
 * clicked() with a QSignalSpy before and after a state change such as disabled or isLoading, so a
 * click that should be swallowed shows up as an unchanged count. Hover and rotation results arrive
 * through animations and the event loop, so they are polled with QTRY rather than read once.
 */
#include <QQmlEngineExtensionPlugin>
#include <QSignalSpy>
#include <QTest>

#include "app/ui/kit/symbols.h"
#include "tests/app/ui/qml_fixture.h"

// Links the kit's static QML plugins so the snippets can name kit types without an import path.
Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

using ostrel::kit::Symbols;
using ostrel::kit::test::QmlFixture;

class ButtonsWiring : public QObject {
  Q_OBJECT

 private slots:
  void quietLinkRunsItsActionUnlessDisabled() {
    QmlFixture f;
    QVERIFY(f.load("QuietLinkButton { title: 'Detect'; systemImage: 'arrow.clockwise' }"));
    QCOMPARE(f.text("title"), QString("Detect"));
    QVERIFY(f.shown("icon"));
    QCOMPARE(f.text("icon"), Symbols::glyph("arrow.clockwise"));
    // The old SIGNAL() string form is used, so the spy fails to attach if the QML root has no
    // clicked() signal.
    QSignalSpy clicked(f.root(), SIGNAL(clicked()));
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
    f.root()->setProperty("disabled", true);
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
  }

  void quietLinkHoversOnlyWhenEnabled() {
    QmlFixture f;
    QVERIFY(f.load("QuietLinkButton { title: 'Detect' }"));
    QVERIFY(!f.shown("icon"));
    f.hover(f.root());
    // Hover arrives through the event loop, so the flag is polled rather than read once.
    QTRY_VERIFY(f.root()->property("hovering").toBool());
    f.root()->setProperty("disabled", true);
    // Leaving and re-entering after disabling checks that a fresh hover is refused, not just that
    // an old one is cleared.
    f.leave();
    f.hover(f.root());
    // A short wait gives any late hover event the chance to land before asserting that it never
    // did.
    QTest::qWait(20);
    QVERIFY(!f.root()->property("hovering").toBool());
  }

  void headerActionIsInertWhileLoadingOrDisabled() {
    QmlFixture f;
    QVERIFY(f.load("HeaderActionButton { title: 'Test latency'; systemImage: 'bolt.fill' }"));
    QCOMPARE(f.text("title"), QString("Test latency"));
    QVERIFY(f.shown("icon"));
    QVERIFY(!f.shown("spinner"));
    QSignalSpy clicked(f.root(), SIGNAL(clicked()));
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
    // Loading alone, without disabled, must both swap the icon for the spinner and swallow the
    // click.
    f.root()->setProperty("isLoading", true);
    QVERIFY(f.shown("spinner"));
    QVERIFY(!f.shown("icon"));
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
    f.root()->setProperty("isLoading", false);
    f.root()->setProperty("disabled", true);
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
  }

  void headerActionTakesClicksInsideItsCapsuleOnly() {
    QmlFixture f;
    QVERIFY(f.load("HeaderActionButton { title: 'Auto-select fastest' }"));
    QSignalSpy clicked(f.root(), SIGNAL(clicked()));
    // (1,1) is a corner outside the capsule's round end, so the mask must reject the press and no
    // clicked() is emitted.
    f.click(f.root()->mapToScene({1, 1}).toPoint());
    QCOMPARE(clicked.count(), 0);
  }

  void headerIconCarriesItsHelpTextAndRespectsDisabled() {
    QmlFixture f;
    QVERIFY(f.load("HeaderIconButton { systemImage: 'arrow.clockwise'; size: 28 }"));
    // helpText mirrors tooltip and is empty until a tooltip is set.
    QCOMPARE(f.root()->property("helpText").toString(), QString());
    f.root()->setProperty("tooltip", "Refresh exit");
    QCOMPARE(f.root()->property("helpText").toString(), QString("Refresh exit"));
    QCOMPARE(f.text("icon"), Symbols::glyph("arrow.clockwise"));
    QSignalSpy clicked(f.root(), SIGNAL(clicked()));
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
    f.root()->setProperty("disabled", true);
    f.click(f.root());
    QCOMPARE(clicked.count(), 1);
  }

  void headerIconSpinsAndComesBackUpright() {
    QmlFixture f;
    QVERIFY(f.load("HeaderIconButton { systemImage: 'arrow.clockwise'; isRotating: true }"));
    QTRY_VERIFY(f.root()->property("iconAngle").toReal() > 10);
    f.root()->setProperty("isRotating", false);
    // Stopping rotation must bring the angle back to 0 within 2 s rather than freezing it
    // mid-turn.
    QTRY_COMPARE_WITH_TIMEOUT(f.root()->property("iconAngle").toReal(), 0.0, 2000);
  }
};

// QTEST_MAIN supplies main(), and the .moc include builds the meta-object for this file's QObject
// class.
QTEST_MAIN(ButtonsWiring)
#include "buttons_wiring_test.moc"
