// The main window scene ("main"): at most one window, titled "Ostrel", whose
// content is the root view MainWindowView of Ostrel.Window with the
// controller, the view settings and the in-app notifications. The window
// takes the content's size, follows the theme, hides on close and, while its
// content exists, answers "OstrelShowMainWindow" by coming back.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <memory>

namespace ostrel::ui {

class InAppNotifications;
class SystemScheme;
class UiSettings;

class MainWindowScene : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kIdentifier = "main";
  static constexpr int kDefaultWidth = 800;
  static constexpr int kDefaultHeight = 620;

  MainWindowScene(QObject* controller, UiSettings& settings, InAppNotifications& notifications,
                  SystemScheme& scheme, QObject* parent = nullptr);
  ~MainWindowScene() override;

  // Creates the window with its content the first time, then shows it.
  void open();
  QQuickWindow* window() const { return window_.get(); }
  QQuickItem* content() const { return content_.get(); }
  // Why the content could not be made, when it could not.
  QString errorString() const { return error_; }

 private:
  bool build();
  void followContentSize();
  void applyScheme();
  void onNotification(const QString& name);

  QObject* controller_;
  UiSettings& settings_;
  InAppNotifications& notifications_;
  SystemScheme& scheme_;
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
  std::unique_ptr<QQuickItem> content_;  // before the window goes
  QString error_;
};

}  // namespace ostrel::ui
