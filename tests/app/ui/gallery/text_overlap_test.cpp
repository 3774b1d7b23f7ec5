// The gallery's layout check on small pages: which texts count as seen, and
// which of them overlap.
#include <QQmlEngineExtensionPlugin>
#include <QTest>
#include <QtQuickTest/quicktest.h>

#include "app/ui/gallery/text_overlap.h"
#include "tests/app/ui/qml_fixture.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)

using ostrel::kit::test::QmlFixture;

class TextOverlap : public QObject {
  Q_OBJECT

 private slots:
  // Each row is a QML page and the number of overlapping text pairs expected on it. Overlap is
  // judged by the area the glyphs cover, not by the item bounds.
  void overlapsAreThoseOfSeenGlyphs_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("overlaps");
    // Wraps the row's texts in a 400 × 200 Item. Controls.Basic is imported so the popup rows can
    // use Popup.
    auto page = [](const char* texts) {
      return QByteArray("import QtQuick.Controls.Basic\nItem { width: 400; height: 200\n") + texts + "}";
    };
    // At x 60, "Set Slack → Proxy" starts inside the width of the longer label, so one pair
    // overlaps.
    QTest::newRow("one over another") << page(R"qml(Text { text: "Default for unlisted apps:" }
        Text { x: 60; text: "Set Slack → Proxy" })qml") << 1;
    QTest::newRow("side by side") << page(R"qml(Text { text: "Default" }
        Text { x: 120; text: "Proxy" })qml") << 0;
    // The item is wide, its glyphs are not: only the glyphs count.
    QTest::newRow("a wide item with short text") << page(R"qml(Text { width: 300; text: "Ready" }
        Text { x: 100; text: "Proxy" })qml") << 0;
    // With right alignment the glyphs sit at the far end of the 300-wide item, past the second
    // text.
    QTest::newRow("right aligned in a wide item") << page(R"qml(Text { width: 300; horizontalAlignment: Text.AlignRight; text: "Ready" }
        Text { x: 100; text: "Proxy" })qml") << 0;
    // Elided to 50, the first text ends before x 56, so the badge is clear.
    QTest::newRow("elided to its width") << page(R"qml(Text { width: 50; elide: Text.ElideRight; text: "A very long title that goes on" }
        Text { x: 56; text: "Badge" })qml") << 0;
    // Texts that are invisible, fully transparent or only whitespace count as unseen and cannot
    // overlap.
    QTest::newRow("hidden, faded out, empty") << page(R"qml(Text { text: "Default for unlisted apps:" }
        Text { x: 60; visible: false; text: "hidden" }
        Text { x: 60; opacity: 0; text: "faded" }
        Text { x: 60; text: "  " })qml") << 0;
    // The child at y −40 falls outside its clipping parent, so it is unseen even though its own
    // bounds would cover the label.
    QTest::newRow("cut away by a clipping parent") << page(R"qml(Text { text: "Default for unlisted apps:" }
        Item { y: 40; width: 200; height: 20; clip: true; Text { y: -40; x: 60; text: "scrolled away" } })qml") << 0;
    // A TextInput counts as a text, so it overlaps the label like a Text would.
    QTest::newRow("an input over a label") << page(R"qml(Text { text: "Default for unlisted apps:" }
        TextInput { x: 60; text: "typed" })qml") << 1;
    // A popup lies over the page by design; its own texts are compared among themselves.
    QTest::newRow("an open menu over the page") << page(R"qml(Text { text: "Default for unlisted apps:" }
        Popup { x: 10; visible: true; padding: 0; contentItem: Column {
            Text { text: "Set to Proxy (VPN)" } Text { text: "Set to Bypass (Direct)" } } })qml") << 0;
    // Texts inside one popup are compared with each other: "Launch" at x 40 meets the longer first
    // line.
    QTest::newRow("two texts of one popup") << page(R"qml(Popup { visible: true; padding: 0; contentItem: Item {
            implicitWidth: 200; implicitHeight: 20
            Text { text: "Set to Proxy (VPN)" } Text { x: 40; text: "Launch" } } })qml") << 1;
  }
  void overlapsAreThoseOfSeenGlyphs() {
    QFETCH(QByteArray, body);
    QFETCH(int, overlaps);
    QmlFixture f;
    QVERIFY(f.load(body));
    // Layout finishes in the polish pass, so glyph positions are read only after it.
    QVERIFY(QQuickTest::qWaitForPolish(f.window()));
    const auto found = ostrel::gallery::overlappingTexts(f.root());
    QStringList described;
    for (const auto& o : found) described << ostrel::gallery::describe(o);
    // On failure, the message lists each overlap found, so the wrong count can be traced.
    QVERIFY2(int(found.size()) == overlaps, qPrintable(described.join("; ")));
  }

  // A text shows whole, and breaks only between words unless one word is
  // wider than its line.
  void textsShowWholeAndBreakBetweenWords_data() {
    // cut counts texts shown only in part; broken counts texts that wrap inside a word although
    // every word fits on the line.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("cut");
    QTest::addColumn<int>("broken");
    // Only QtQuick is imported, since these pages need no controls.
    auto page = [](const char* texts) {
      return QByteArray("import QtQuick\nItem { width: 400; height: 200\n") + texts + "}";
    };
    // At width 60 the text is elided, so it counts as cut once.
    QTest::newRow("elided at its end") << page(R"qml(Text { width: 60; elide: Text.ElideRight; text: "Live Traffic & Diagnostics" })qml") << 1 << 0;
    QTest::newRow("room enough to elide nothing") << page(R"qml(Text { width: 300; elide: Text.ElideRight; text: "Live Traffic" })qml") << 0 << 0;
    // Breaking anywhere splits words that would have fit, so one text is broken.
    QTest::newRow("wrapped anywhere") << page(R"qml(Text { width: 70; wrapMode: Text.WrapAnywhere; text: "Cannot reach the service" })qml") << 0 << 1;
    QTest::newRow("wrapped at words") << page(R"qml(Text { width: 70; wrapMode: Text.Wrap; text: "Cannot reach the service" })qml") << 0 << 0;
    // "Unreachable" is wider than 40, so breaking inside it is allowed and not counted.
    QTest::newRow("a word wider than the line") << page(R"qml(Text { width: 40; wrapMode: Text.Wrap; text: "Unreachable" })qml") << 0 << 0;
    // TextEdit is judged the same way as Text.
    QTest::newRow("an edit wrapped anywhere") << page(R"qml(TextEdit { width: 70; wrapMode: TextEdit.WrapAnywhere; text: "Cannot reach the service" })qml") << 0 << 1;
    QTest::newRow("an edit wrapped at words") << page(R"qml(TextEdit { width: 70; wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere; text: "Cannot reach the service" })qml") << 0 << 0;
    // Chinese has no spaces between its words: not judged.
    QTest::newRow("Chinese wrapped") << page(R"qml(Text { width: 40; wrapMode: Text.Wrap; text: "其余未配置应用默认：" })qml") << 0 << 0;
  }
  void textsShowWholeAndBreakBetweenWords() {
    QFETCH(QByteArray, body);
    QFETCH(int, cut);
    QFETCH(int, broken);
    QmlFixture f;
    QVERIFY(f.load(body));
    // Layout finishes in the polish pass, so line breaks and elision are read only after it.
    QVERIFY(QQuickTest::qWaitForPolish(f.window()));
    QCOMPARE(int(ostrel::gallery::cutTexts(f.root()).size()), cut);
    QCOMPARE(int(ostrel::gallery::textsBrokenInWords(f.root()).size()), broken);
  }

};

// QTEST_MAIN supplies main(), and the .moc include builds the meta-object for this file's QObject
// class.
QTEST_MAIN(TextOverlap)
#include "text_overlap_test.moc"
