/*
 * Builds the main window on its first open from an inline QML component that receives the
 * controller, settings and notifications as initial properties, then reuses that one window on
 * every later open. After the first show a zero-delay timer installs the close hider, so later
 * closes only hide the window. The window's size is locked to the content's implicit size. Its
 * background follows the theme setting and the desktop scheme, and once built it answers the
 * show-main-window notification by fronting or reopening itself.
 */
#include "app/ui/shell/main_window_scene.h"

#include <QQmlComponent>
#include <QTimer>

#include "app/ui/bridge/in_app_notifications.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/kit/system_colors.h"
#include "app/ui/shell/main_window_keeping.h"
#include "app/ui/shell/scene_presenter.h"
#include "app/ui/shell/system_scheme.h"

namespace ostrel::ui {

MainWindowScene::MainWindowScene(QObject* controller, UiSettings& settings, InAppNotifications& notifications,
                                 SystemScheme& scheme, QObject* parent)
    : QObject(parent), controller_(controller), settings_(settings), notifications_(notifications), scheme_(scheme) {}

// Drops the content item before the window it hangs in, the same order the member declarations
// would give.
MainWindowScene::~MainWindowScene() {
  content_.reset();
  window_.reset();
}

void MainWindowScene::open() {
  // A failed build leaves window_ null, so every later open tries the build again and logs the new
  // error.
  if (!window_ && !build()) {
    qWarning().noquote() << error_;
    return;
  }
  // Read before show(): no hider yet means this is the window's first appearance, and the install
  // waits one event-loop turn so the window is on screen.
  bool first = !WindowCloseHider::installedOn(window_.get());
  window_->show();
  // Adopted once it is on screen, as the content's own hook would.
  if (first) QTimer::singleShot(0, this, [this] { WindowCloseHider::install(window_.get()); });
}

bool MainWindowScene::build() {
  QQmlComponent component(&engine_);
  // The URL only names the inline source, for resolving the import and for error messages.
  component.setData("import Ostrel.Window\nMainWindowView {}\n", QUrl(QStringLiteral("qrc:/ostrel/main-window.qml")));
  QVariantMap initial{{QStringLiteral("controller"), QVariant::fromValue(controller_)},
                      {QStringLiteral("settings"), QVariant::fromValue<QObject*>(&settings_)},
                      {QStringLiteral("notifications"), QVariant::fromValue<QObject*>(&notifications_)}};
  // made owns the result, so an object that is not a QQuickItem is deleted on the failure path;
  // release() hands a good item over to content_.
  std::unique_ptr<QObject> made(component.createWithInitialProperties(initial));
  auto* item = qobject_cast<QQuickItem*>(made.get());
  if (!item) {
    error_ = QStringLiteral("main window: ") + component.errorString().trimmed();
    return false;
  }
  made.release();
  content_.reset(item);

  // The window is made only after the content exists, so window_ and content_ are null or set
  // together.
  window_ = std::make_unique<QQuickWindow>();
  window_->setObjectName(QStringLiteral("mainWindow"));
  window_->setTitle(QStringLiteral("Ostrel"));
  window_->resize(kDefaultWidth, kDefaultHeight);
  content_->setParentItem(window_->contentItem());
  followContentSize();
  connect(content_.get(), &QQuickItem::implicitWidthChanged, this, &MainWindowScene::followContentSize);
  connect(content_.get(), &QQuickItem::implicitHeightChanged, this, &MainWindowScene::followContentSize);
  // Later window resizes are pushed down to the content item.
  connect(window_.get(), &QWindow::widthChanged, content_.get(), [this](int w) { content_->setWidth(w); });
  connect(window_.get(), &QWindow::heightChanged, content_.get(), [this](int h) { content_->setHeight(h); });
  applyScheme();
  connect(&settings_, &UiSettings::themeChanged, this, &MainWindowScene::applyScheme);
  connect(&scheme_, &SystemScheme::changed, this, &MainWindowScene::applyScheme);
  // Connected only once built, so requests posted before the first open are not heard here.
  connect(&notifications_, &InAppNotifications::posted, this, &MainWindowScene::onNotification);
  return true;
}

// The content has a fixed size; the window takes it and cannot be resized.
void MainWindowScene::followContentSize() {
  // Rounded implicit size, e.g. 420.4 x 600.6 gives 420 x 601; an empty size such as 0 x 0 falls
  // back to 800 x 620. Equal minimum and maximum fix the size.
  QSize size(qRound(content_->implicitWidth()), qRound(content_->implicitHeight()));
  if (size.isEmpty()) size = QSize(kDefaultWidth, kDefaultHeight);
  window_->setMinimumSize(size);
  window_->setMaximumSize(size);
  window_->resize(size);
  content_->setSize(size);
}

void MainWindowScene::applyScheme() {
  ColorScheme system = scheme_.dark() ? ColorScheme::dark : ColorScheme::light;
  // The theme setting decides, and the desktop scheme is used when the setting leaves it to the
  // system.
  bool dark = ScenePresenter::effectiveScheme(settings_.theme().toStdString(), system) == ColorScheme::dark;
  window_->setColor(kit::SystemColors::windowBackground(dark));
  // The root view applies the theme to its content itself; it learns the desktop's scheme here.
  if (content_->metaObject()->indexOfProperty("systemDark") >= 0) content_->setProperty("systemDark", scheme_.dark());
}

void MainWindowScene::onNotification(const QString& name) {
  // Other names are ignored; showOrOpen fronts the existing main window or calls open().
  if (name == QLatin1String(kShowMainWindow)) MainWindows::showOrOpen([this] { open(); });
}

}  // namespace ostrel::ui
