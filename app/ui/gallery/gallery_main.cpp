// ostrel-gallery: renders every kit component in each of its states, and the
// main window in each connection phase, light and dark, English and Chinese, with animations frozen at one instant, and writes
// one PNG per page, scheme, language and hovered control into a folder.
//
// It needs OpenGL: the software renderer silently drops every item that
// carries an effect, so a screenshot from it would lie. scripts/gallery runs
// it under Xvfb with Mesa's llvmpipe.
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QQmlEngine>
#include <QQmlEngineExtensionPlugin>
#include <QQuickItem>
#include <QQuickView>
#include <QSGRendererInterface>
#include <QTextStream>

#include <array>
#include <functional>
#include <optional>

#include "app/ui/gallery/frozen_clock.h"
#include "app/ui/kit/app_fonts.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Window_CorePlugin)

namespace {

using ostrel::gallery::FrozenClock;

struct Page {
  const char* name;
  // objectNames of controls shown once more with the pointer over them.
  std::initializer_list<const char*> hoverTargets;
};

constexpr std::array<Page, 15> pages{{
    {"Palette", {}},
    {"Fonts", {}},
    {"Segments", {}},
    {"Ring", {}},
    {"Sparkline", {}},
    {"Surfaces", {}},
    {"Pills", {}},
    {"Buttons", {"quietLink", "quietLinkIcon", "action", "actionProminent", "actionLoading", "iconButton"}},
    {"Capsule", {"capsuleDisconnected", "capsulePreparing", "capsuleConnected", "capsuleStopping"}},
    {"WindowDisconnected", {}},
    {"WindowConnecting", {}},
    {"WindowConnected", {}},
    {"WindowReconnecting", {}},
    {"WindowStopping", {}},
    {"WindowError", {}},
}};

// The instant the running animations are caught at: the first pulse ring is
// on its way out, hover springs have settled.
constexpr qint64 freezeAtMs = 700;

QTextStream& err() {
  static QTextStream s(stderr);
  return s;
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

const char* apiName(QSGRendererInterface::GraphicsApi api) {
  switch (api) {
    case QSGRendererInterface::Software: return "software";
    case QSGRendererInterface::OpenGL: return "OpenGL";
    case QSGRendererInterface::Vulkan: return "Vulkan";
    case QSGRendererInterface::OpenVG: return "OpenVG";
    default: return "another API";
  }
}

// Repeater delegates are no QObject children of the page, so walk the items.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

void hover(QQuickView& view, QQuickItem* item) {
  const QPointF local = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QMouseEvent move(QEvent::MouseMove, local, view.mapToGlobal(local), Qt::NoButton, Qt::NoButton, Qt::NoModifier,
                   QPointingDevice::primaryPointingDevice());
  QCoreApplication::sendEvent(&view, &move);
}

struct Shot {
  const Page& page;
  bool dark;
  int language;
  std::optional<QString> hoverTarget;

  QString fileName() const {
    QString name = QString("%1-%2-%3").arg(QString(page.name).toLower(), dark ? "dark" : "light",
                                            language == 1 ? "zh" : "en");
    if (hoverTarget) name += "-hover-" + *hoverTarget;
    return name + ".png";
  }
};

// Renders one shot; returns an error text, empty on success.
QString render(const Shot& shot, const QDir& out) {
  FrozenClock clock;
  clock.install();
  QQuickView view;
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setInitialProperties({{"dark", shot.dark}, {"language", shot.language}});
  view.setSource(QUrl(QString("qrc:/qt-project.org/imports/Ostrel/Gallery/%1Page.qml").arg(shot.page.name)));
  if (view.status() != QQuickView::Ready) {
    QString errors;
    for (const QQmlError& e : view.errors()) errors += e.toString() + '\n';
    return "cannot load page " + QString(shot.page.name) + ":\n" + errors;
  }
  bool swapped = false;
  QObject::connect(&view, &QQuickWindow::frameSwapped, [&] { swapped = true; });
  view.show();
  if (!waitUntil([&] { return view.isExposed() && swapped; }, 10000)) return "the window never showed";
  const auto api = view.rendererInterface()->graphicsApi();
  if (api != QSGRendererInterface::OpenGL)
    return QString("the scene graph renders with %1, not OpenGL; effects would be dropped. "
                   "Run scripts/gallery (Xvfb with OpenGL).")
        .arg(apiName(api));
  if (shot.hoverTarget) {
    QQuickItem* item = findItem(view.rootObject(), *shot.hoverTarget);
    if (!item) return "no control named " + *shot.hoverTarget;
    hover(view, item);
  }
  clock.advance(freezeAtMs);
  const QImage image = view.grabWindow();
  clock.uninstall();
  if (image.isNull() || !image.save(out.filePath(shot.fileName()))) return "cannot write " + shot.fileName();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // One thread renders and animates, so the frozen clock holds for both.
  qputenv("QSG_RENDER_LOOP", "basic");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 2 || args[1].startsWith('-')) {
    err() << "usage: ostrel-gallery OUTPUT_FOLDER\n";
    return 2;
  }
  QDir out(args[1]);
  if (!out.mkpath(".")) {
    err() << "ostrel-gallery: cannot create " << args[1] << "\n";
    return 1;
  }
  ostrel::kit::AppFonts::registerBundled();
  int written = 0;
  for (const Page& page : pages) {
    for (const bool dark : {false, true}) {
      for (const int language : {0, 1}) {
        std::vector<Shot> shots{{page, dark, language, std::nullopt}};
        for (const char* target : page.hoverTargets) shots.push_back({page, dark, language, QString(target)});
        for (const Shot& shot : shots) {
          if (const QString failure = render(shot, out); !failure.isEmpty()) {
            err() << "ostrel-gallery: " << failure << "\n";
            return 1;
          }
          ++written;
        }
      }
    }
  }
  QTextStream(stdout) << written << " screenshots in " << out.absolutePath() << "\n";
  return 0;
}
