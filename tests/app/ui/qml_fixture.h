// Loads a piece of QML that uses the kit into an offscreen window, for the
// wiring tests: find items by objectName, read their texts, click them.
#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

namespace ostrel::kit::test {

class QmlFixture {
 public:
  // `body` is the QML of one root item; QtQuick and Ostrel.Kit are imported.
  // `initial` sets properties of the root before its bindings first run.
  bool load(const QByteArray& body, const QVariantMap& initial = {}) {
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData("import QtQuick\nimport Ostrel.Kit\n" + body, QUrl("qrc:/wiring-test.qml"));
    if (component_->isError()) {
      qWarning().noquote() << component_->errorString();
      return false;
    }
    root_.reset(qobject_cast<QQuickItem*>(component_->createWithInitialProperties(initial)));
    if (!root_) {
      qWarning().noquote() << component_->errorString();
      return false;
    }
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(qMax(1, int(root_->width()) + 40), qMax(1, int(root_->height()) + 40));
    root_->setPosition({20, 20});
    root_->setParentItem(window_->contentItem());
    window_->show();
    return QTest::qWaitForWindowExposed(window_.get());
  }

  // For context objects a test sets before load().
  QQmlEngine& engine() { return engine_; }
  QQuickItem* root() const { return root_.get(); }
  QQuickWindow* window() const { return window_.get(); }

  QQuickItem* item(const QString& name) const { return find(root_.get(), name); }
  QString text(const QString& name) const {
    QQuickItem* i = item(name);
    return i ? i->property("text").toString() : QString("<no item %1>").arg(name);
  }
  bool shown(const QString& name) const {
    QQuickItem* i = item(name);
    return i && i->isVisible();
  }

  QPoint centre(QQuickItem* i) const { return i->mapToScene({i->width() / 2, i->height() / 2}).toPoint(); }
  void click(QQuickItem* i) const { QTest::mouseClick(window_.get(), Qt::LeftButton, {}, centre(i)); }
  void click(QPoint scenePoint) const { QTest::mouseClick(window_.get(), Qt::LeftButton, {}, scenePoint); }
  // From outside, so the pointer enters even if an earlier window left it there.
  void hover(QQuickItem* i) const {
    leave();
    QTest::mouseMove(window_.get(), centre(i));
  }
  void leave() const { QTest::mouseMove(window_.get(), {2, 2}); }

 private:
  // Repeater delegates are no QObject children of their page, so walk the items.
  static QQuickItem* find(QQuickItem* from, const QString& name) {
    if (!from) return nullptr;
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems())
      if (QQuickItem* found = find(child, name)) return found;
    return nullptr;
  }

  QQmlEngine engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> root_;
};

}  // namespace ostrel::kit::test
