// ostrel-gallery: renders every kit component in each of its states, the main
// window in each connection phase, each side panel empty, filled, busy and
// failed (with its menus open) and the menu-bar menu in each phase, light and
// dark, English and Chinese, with animations frozen at one instant, and writes
// one PNG per page, scheme, language and hovered or opened control.
//
// Every page is also checked: two visible texts that overlap, a text cut short
// or broken inside a word, a warning logged while the page renders (an effect
// that cannot read its source draws nothing and says so only there), or a
// steady part (the status card, the rules footer) whose height differs from
// one page to the next fail the run. With --check it only lays the pages out
// and checks them, on any renderer, and writes nothing. Page names after the
// first argument choose pages. The pages render on the render loop that Qt
// picks for the app itself, so what they show is what a person sees.
//
// Screenshots need OpenGL: the software renderer silently drops every item
// that carries an effect, so a screenshot from it would lie. scripts/gallery
// runs it under Xvfb with Mesa's llvmpipe.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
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
#include <map>
#include <mutex>
#include <optional>

#include "app/ui/gallery/frozen_clock.h"
#include "app/ui/gallery/gallery_world.h"
#include "app/ui/gallery/text_overlap.h"
#include "app/ui/gallery/tray_shot.h"
#include "app/ui/kit/app_fonts.h"

Q_IMPORT_QML_PLUGIN(Ostrel_KitPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Kit_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_PanelsPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Panels_CorePlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_WindowPlugin)
Q_IMPORT_QML_PLUGIN(Ostrel_Window_CorePlugin)

namespace {

using ostrel::gallery::FrozenClock;
using ostrel::gallery::GalleryWorld;

struct Page {
  const char* name;
  // objectNames of controls shown once more with the pointer over them.
  std::initializer_list<const char*> hoverTargets = {};
  // objectNames of controls clicked (":right" for the right button), each in a
  // shot of its own, for the menus they open.
  std::initializer_list<const char*> openTargets = {};
  // A menu-bar menu page: the phase it shows; -1 for a QML page.
  int trayPhase = -1;
};

const Page pages[] = {
    {"Palette"},
    {"Fonts"},
    {"Segments"},
    {"Ring"},
    {"Sparkline"},
    {"Surfaces"},
    {"Pills"},
    {"Buttons", {"quietLink", "quietLinkIcon", "action", "actionProminent", "actionLoading", "iconButton"}},
    {"Capsule", {"capsuleDisconnected", "capsulePreparing", "capsuleConnected", "capsuleStopping"}},
    {"WindowDisconnected"},
    {"WindowConnecting"},
    {"WindowConnected"},
    {"WindowReconnecting"},
    {"WindowStopping"},
    {"WindowError"},
    {"ExitEmpty"},
    {"ExitFilled"},
    {"ExitBusy"},
    {"ExitError"},
    {"AdvancedEmpty"},
    {"AdvancedFilled"},
    {"AdvancedBusy"},
    {"AdvancedError"},
    {"RulesEmpty"},
    {"RulesFilled", {}, {"row1:right", "targetMenu", "fallback"}},
    {"RulesBusy"},
    {"RulesError"},
    {"RulesNothingFound"},
    {"TrayDisconnected", {}, {}, 0},
    {"TrayConnecting", {}, {}, 1},
    {"TrayConnected", {}, {}, 3},
    {"TrayReconnecting", {}, {}, 4},
    {"TrayStopping", {}, {}, 5},
    {"TrayError", {}, {}, 6},
};

// The instant the running animations are caught at: the first pulse ring is
// on its way out, hover springs have settled.
constexpr qint64 freezeAtMs = 700;

QTextStream& err() {
  static QTextStream s(stderr);
  return s;
}

// Warnings logged while a page renders, from the GUI or the render thread.
class PageWarnings {
 public:
  static void install() { previous() = qInstallMessageHandler(&PageWarnings::keep); }
  static QStringList take() {
    std::lock_guard lock(mutex());
    return std::exchange(kept(), {});
  }

 private:
  static void keep(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtWarningMsg || type == QtCriticalMsg) {
      std::lock_guard lock(mutex());
      kept() << text;
    }
    if (previous()) previous()(type, context, text);
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static QStringList& kept() {
    static QStringList k;
    return k;
  }
  static QtMessageHandler& previous() {
    static QtMessageHandler h = nullptr;
    return h;
  }
};

// Parts whose height must not depend on what they show: the first shot that
// shows one in a scheme and language sets the height the others must keep.
constexpr std::array steadyParts{"statusCard", "appRulesFooter"};
struct SteadyHeight {
  qreal height;
  QString firstShot;
};
using SteadyHeights = std::map<QString, SteadyHeight>;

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

void sendMouse(QQuickView& view, QEvent::Type type, QPointF at, Qt::MouseButton button) {
  Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::MouseButtons(button) : Qt::NoButton;
  QMouseEvent event(type, at, view.mapToGlobal(at), button, held, Qt::NoModifier,
                    QPointingDevice::primaryPointingDevice());
  QCoreApplication::sendEvent(&view, &event);
}

QPointF centreOf(QQuickItem* item) { return item->mapToScene(QPointF(item->width() / 2, item->height() / 2)); }

void hover(QQuickView& view, QQuickItem* item) { sendMouse(view, QEvent::MouseMove, centreOf(item), Qt::NoButton); }

void click(QQuickView& view, QQuickItem* item, Qt::MouseButton button) {
  const QPointF at = centreOf(item);
  sendMouse(view, QEvent::MouseMove, at, Qt::NoButton);
  sendMouse(view, QEvent::MouseButtonPress, at, button);
  sendMouse(view, QEvent::MouseButtonRelease, at, button);
}

struct Shot {
  const Page& page;
  bool dark;
  int language;
  std::optional<QString> hoverTarget;
  std::optional<QString> openTarget;

  QString label() const {
    QString name = QString("%1-%2-%3").arg(QString(page.name).toLower(), dark ? "dark" : "light",
                                            language == 1 ? "zh" : "en");
    if (hoverTarget) name += "-hover-" + *hoverTarget;
    if (openTarget) name += "-open-" + QString(*openTarget).remove(":right");
    return name;
  }
  QString fileName() const { return label() + ".png"; }
};

struct Options {
  bool images = true;
  QDir out;
};

void checkSteadyParts(const Shot& shot, QQuickItem* root, SteadyHeights& steady, QStringList& problems) {
  for (const char* name : steadyParts) {
    const QQuickItem* part = findItem(root, name);
    if (!part || !part->isVisible()) continue;
    const QString key = QString("%1-%2-%3").arg(name, shot.dark ? "dark" : "light", shot.language == 1 ? "zh" : "en");
    const auto [at, first] = steady.try_emplace(key, SteadyHeight{part->height(), shot.label()});
    if (!first && qAbs(at->second.height - part->height()) > 0.5)
      problems << QString("%1: %2 is %3 high, %4 in %5")
                      .arg(shot.label(), name)
                      .arg(part->height())
                      .arg(at->second.height)
                      .arg(at->second.firstShot);
  }
}

void checkTexts(const Shot& shot, QQuickItem* root, QStringList& problems) {
  using namespace ostrel::gallery;
  const std::vector<PlacedText> texts = visibleTexts(root);
  for (const auto& overlap : overlappingTexts(texts)) problems << shot.label() + ": overlapping texts: " + describe(overlap);
  for (const auto& cut : cutTexts(texts)) problems << shot.label() + ": text cut short: " + describe(cut);
  for (const auto& broken : textsBrokenInWords(texts))
    problems << shot.label() + ": text broken inside a word: " + describe(broken);
}

// Renders one shot and checks it; returns an error text, empty on success.
QString render(const Shot& shot, const Options& options, QStringList& problems, SteadyHeights& steady) {
  if (shot.page.trayPhase >= 0) {
    const QImage image = ostrel::gallery::trayMenuShot(shot.page.trayPhase, shot.dark, shot.language);
    if (options.images && (image.isNull() || !image.save(options.out.filePath(shot.fileName()))))
      return "cannot write " + shot.fileName();
    return {};
  }
  PageWarnings::take();
  FrozenClock clock;
  clock.install();
  GalleryWorld world(shot.dark, shot.language);
  QQuickView view;
  view.setResizeMode(QQuickView::SizeViewToRootObject);
  view.setInitialProperties(
      {{"dark", shot.dark}, {"language", shot.language}, {"world", QVariant::fromValue<QObject*>(&world)}});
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
  if (options.images && api != QSGRendererInterface::OpenGL)
    return QString("the scene graph renders with %1, not OpenGL; effects would be dropped. "
                   "Run scripts/gallery (Xvfb with OpenGL).")
        .arg(apiName(api));
  QQuickItem* root = view.rootObject();
  // A page whose state comes from the background says when it is ready.
  if (root->property("ready").isValid() && !waitUntil([&] { return root->property("ready").toBool(); }, 10000))
    return "page " + QString(shot.page.name) + " never became ready";
  if (shot.hoverTarget) {
    QQuickItem* item = findItem(root, *shot.hoverTarget);
    if (!item) return "no control named " + *shot.hoverTarget;
    hover(view, item);
  }
  if (shot.openTarget) {
    const bool right = shot.openTarget->endsWith(":right");
    const QString name = QString(*shot.openTarget).remove(":right");
    QQuickItem* item = findItem(root, name);
    if (!item) return "no control named " + name;
    click(view, item, right ? Qt::RightButton : Qt::LeftButton);
  }
  clock.advance(freezeAtMs);
  // Grabbing lays the page out (polish) before it draws it, so check after it.
  const QImage image = view.grabWindow();
  clock.uninstall();
  checkTexts(shot, root, problems);
  checkSteadyParts(shot, root, steady, problems);
  for (const QString& warning : PageWarnings::take()) problems << shot.label() + ": warning while rendering: " + warning;
  if (!options.images) return {};
  if (image.isNull() || !image.save(options.out.filePath(shot.fileName()))) return "cannot write " + shot.fileName();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  Options options;
  if (args.size() >= 2 && args[1] == "--check") {
    options.images = false;
  } else if (args.size() >= 2 && !args[1].startsWith('-')) {
    options.out = QDir(args[1]);
    if (!options.out.mkpath(".")) {
      err() << "ostrel-gallery: cannot create " << args[1] << "\n";
      return 1;
    }
  } else {
    err() << "usage: ostrel-gallery OUTPUT_FOLDER|--check [PAGE...]\n";
    return 2;
  }
  // Only the pages named, when any are.
  const QStringList only = args.mid(2);
  auto chosen = [&](const Page& page) {
    return only.isEmpty() || only.contains(QLatin1String(page.name), Qt::CaseInsensitive);
  };
  ostrel::kit::AppFonts::registerBundled();
  // The render loop comes with the first window and installs an animation
  // driver of its own, which would leave no room for the pages' frozen
  // clocks. Made now, under a clock, its driver stays out (Qt says so once,
  // before any page is checked).
  {
    FrozenClock clock;
    clock.install();
    QQuickWindow first;
    clock.uninstall();
  }
  PageWarnings::install();
  int rendered = 0;
  QStringList problems;
  SteadyHeights steady;
  for (const Page& page : pages) {
    if (!chosen(page)) continue;
    for (const bool dark : {false, true}) {
      for (const int language : {0, 1}) {
        std::vector<Shot> shots{{page, dark, language, std::nullopt, std::nullopt}};
        for (const char* target : page.hoverTargets) shots.push_back({page, dark, language, QString(target), {}});
        for (const char* target : page.openTargets) shots.push_back({page, dark, language, {}, QString(target)});
        for (const Shot& shot : shots) {
          if (const QString failure = render(shot, options, problems, steady); !failure.isEmpty()) {
            err() << "ostrel-gallery: " << failure << "\n";
            return 1;
          }
          ++rendered;
        }
      }
    }
  }
  for (const QString& problem : problems) err() << "ostrel-gallery: " << problem << "\n";
  QTextStream out(stdout);
  if (options.images)
    out << rendered << " screenshots in " << options.out.absolutePath() << "\n";
  else
    out << rendered << " pages checked\n";
  return problems.isEmpty() ? 0 : 1;
}
