// The overview drawn for real (OpenGL under an X server): the traffic
// monitor's upload series reaches the window's sparkline, and both lines are
// on screen, not lost in the layers under the rounded clip; and the download
// line, drawn through its glow's layer, has smooth edges.
#include <QQmlEngineExtensionPlugin>
#include <QSGRendererInterface>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "app/ui/window/traffic_feed.h"
#include "tests/app/ui/fake_warp_controller.h"
#include "tests/app/ui/qml_fixture.h"
#include "tests/app/ui/window/traffic_fixture.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Window_CorePlugin)

using namespace ostrel;

namespace {

// Pixels of the sparkline's rectangle in each series' colour: emerald (upload)
// is green above blue, the accent (download) blue above green.
struct Ink {
  int emerald = 0;
  int accent = 0;
};

Ink inkIn(const QImage& image, const QRect& area) {
  Ink ink;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.green() > 150 && c.green() > c.blue() + 25 && c.red() < 150) ++ink.emerald;
      if (c.blue() > 60 && c.blue() > c.green() + 20 && c.blue() > c.red() + 40) ++ink.accent;
    }
  return ink;
}

// Columns of the area in which the line, met from the top, has a pixel only
// partly covered (between 15 % and 85 % of the column's full step from the
// background): nearly every column of a smooth line (0.99 here), fewer of a
// stair-stepped one (0.71, the area's faint fill and the curve's bends).
double partlyCoveredShare(const QImage& image, const QRect& area) {
  int columns = 0, partly = 0;
  for (int x = area.left() + area.width() / 10; x < area.right() - area.width() / 10; ++x) {
    const int behind = qGray(image.pixel(x, area.top() + 2));
    int full = 0;
    for (int y = area.top() + 3; y < area.bottom() - 4; ++y) full = qMax(full, qAbs(qGray(image.pixel(x, y)) - behind));
    if (full < 20) continue;
    ++columns;
    for (int y = area.top() + 3; y < area.bottom() - 4; ++y) {
      const int step = qAbs(qGray(image.pixel(x, y)) - behind);
      if (step > full * 0.15 && step < full * 0.85) {
        ++partly;
        break;
      }
    }
  }
  return columns ? double(partly) / columns : 0;
}

}  // namespace

class OverviewRender : public QObject {
  Q_OBJECT

 private slots:
  void bothSeriesAreDrawnInTheWindow() {
    window::test::TestTraffic traffic;
    window::TrafficFeed feed{traffic.monitor};
    ui::test::FakeWarpController controller;
    controller.phase = 3;
    controller.isConnected = true;
    traffic.monitor.start();
    for (int i = 0; i < 24; ++i) {
      traffic.add(400000 + 30000 * (i % 5), 90000 + 8000 * (i % 3));
      traffic.second();
    }
    kit::test::QmlFixture f;
    QVERIFY(f.load("import Ostrel.Window\nOverviewPanel { width: 473; height: 620; dark: true }",
                   {{"controller", QVariant::fromValue<QObject*>(&controller)},
                    {"traffic", QVariant::fromValue<QObject*>(&feed)}}));
    QQuickItem* sparkline = f.item("sparkline");
    QVERIFY(sparkline);
    // The upload series reaches the view, on the shared scale above the zero line.
    QObject* p = sparkline->property("presenter").value<QObject*>();
    QVERIFY(p);
    QVERIFY(!p->property("upLinePath").toString().isEmpty());
    QCOMPARE(feed.speedHistory().size(), 24);

    if (f.window()->rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL)
      QSKIP("no OpenGL here: the effects, the rounded clip among them, draw nothing");
    QVERIFY(QQuickTest::qWaitForPolish(f.window()));
    const QImage shot = f.window()->grabWindow();
    const QRect area = sparkline->mapRectToScene(QRectF(0, 0, sparkline->width(), sparkline->height())).toRect();
    const Ink ink = inkIn(shot, area);
    // A line of 1.5 points over the width is some hundreds of pixels; none means it is lost.
    QVERIFY2(ink.emerald > sparkline->width(), qPrintable(QString("%1 emerald pixels").arg(ink.emerald)));
    QVERIFY2(ink.accent > sparkline->width(), qPrintable(QString("%1 accent pixels").arg(ink.accent)));
  }

  // The download line is drawn into its glow's layer; that layer smooths its
  // edges itself (not connected, there is no glow to hide them).
  void theDownloadLineIsAntialiased() {
    kit::test::QmlFixture f;
    QVERIFY(f.load(R"qml(import QtQuick
        import Ostrel.Kit
        Rectangle { width: 400; height: 80; color: "white"
          TrafficSparklineView { objectName: "sparkline"; anchors.fill: parent; multisampled: false
            samples: Array.from({ length: 24 }, (_, i) => ({ downBytesPerSec: 400000 + 90000 * (i % 5), upBytesPerSec: 0 })) } })qml"));
    if (f.window()->rendererInterface()->graphicsApi() != QSGRendererInterface::OpenGL)
      QSKIP("no OpenGL here: the effects, the download line's glow among them, draw nothing");
    QQuickItem* sparkline = f.item("sparkline");
    QVERIFY(sparkline);
    QVERIFY(QQuickTest::qWaitForPolish(f.window()));
    const QImage shot = f.window()->grabWindow();
    const QRect area = sparkline->mapRectToScene(QRectF(0, 0, sparkline->width(), sparkline->height())).toRect();
    const double share = partlyCoveredShare(shot, area);
    QVERIFY2(share > 0.85, qPrintable(QString("%1 of the columns have a partly covered pixel").arg(share)));
  }
};

QTEST_MAIN(OverviewRender)
#include "overview_render_test.moc"
