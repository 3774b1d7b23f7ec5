/*
 * Builds a throwaway world for gallery pages: a temporary folder with Applications and proc
 * subfolders, an in-memory settings store, an application catalogue rooted in that folder, and
 * panel services whose hooks answer from fields that prepare() sets. The constructor wires these
 * together and seeds theme, language and an empty rule list. prepare() then overwrites stored
 * settings and writes fake bundles, linking each running one's program from a numbered proc
 * folder. holdBackground() parks tasks on the private pool, and the destructor frees them before
 * waiting for the pool.
 */
#include "app/ui/gallery/gallery_world.h"

#include <QDir>
#include <QFile>

#include "app/services/app_preferences.h"

namespace ostrel::gallery {

namespace keys = app::keys;

GalleryWorld::GalleryWorld(bool dark, int language, QObject* parent) : QObject(parent) {
  QDir root(dir_.path());
  root.mkpath("Applications");
  root.mkpath("proc");
  // The catalogue looks only inside the temporary folder for installed applications and process
  // entries, so nothing on the real machine shows up; a fixed English sort locale keeps list order
  // independent of the machine's locale.
  catalogue_ = std::make_unique<app::AppRuleManager>(
      app::AppCatalogueOptions{.installedFolders = {root.filePath("Applications").toStdString()},
                               .ownBundleId = std::string("com.ostrel.app"),
                               .sortLocale = QLocale(QLocale::English),
                               .procRoot = root.filePath("proc").toStdString()});
  ui::panels::PanelServiceHooks hooks;
  hooks.store = &store_;
  hooks.catalogue = catalogue_.get();
  hooks.syncPreferences = [] {};
  // Read at each call, so a later prepare() changes what the panels see without rebuilding the
  // services.
  hooks.daemonReachable = [this] { return daemonAnswers_; };
  // An empty launchError_ means success; any other text becomes the error that every launch
  // returns.
  hooks.launch = [this](const app::AppBundleInfo&, int, int) -> Result<void> {
    if (launchError_.empty()) return {};
    return Error(launchError_);
  };
  hooks.reveal = [](const QString&) {};
  hooks.chooseAppBundle = [] { return QString(); };
  // holdBackground() starts one blocking task per thread, so this count is also how many tasks it
  // parks.
  pool_.setMaxThreadCount(2);
  hooks.pool = &pool_;
  services_ = std::make_unique<ui::panels::PanelServices>(std::move(hooks));
  store_.setString(keys::kUITheme, dark ? "dark" : "light");
  store_.setString(keys::kUILanguage, language == 1 ? "zh" : "en");
  store_.setData(keys::kAppRulesList, "[]");
}

GalleryWorld::~GalleryWorld() {
  // Frees every task holdBackground() parked; without this the wait below would sit out its five
  // seconds on blocked tasks.
  release_.release(held_);
  // Scans still running read the bundles and the catalogue.
  pool_.waitForDone(5000);
}

// Writes a minimal bundle: an Info.plist with name, executable and, only when bundleId is
// non-empty, an identifier, plus an empty program file. The executable name is the name lowered
// without spaces, e.g. "My App" gives "myapp". Returns the program's path; write failures are
// ignored.
QString GalleryWorld::makeBundle(const QString& folder, const QString& name, const QString& bundleId) {
  QString bundle = folder + "/" + name + ".app";
  QString exe = name.toLower().remove(' ');
  QDir().mkpath(bundle + "/Contents/MacOS");
  QString plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  plist += "<key>CFBundleName</key><string>" + name + "</string>";
  if (!bundleId.isEmpty()) plist += "<key>CFBundleIdentifier</key><string>" + bundleId + "</string>";
  plist += "<key>CFBundleExecutable</key><string>" + exe + "</string></dict></plist>\n";
  QFile info(bundle + "/Contents/Info.plist");
  if (info.open(QIODevice::WriteOnly)) info.write(plist.toUtf8());
  QFile program(bundle + "/Contents/MacOS/" + exe);
  if (program.open(QIODevice::WriteOnly)) program.close();
  return bundle + "/Contents/MacOS/" + exe;
}

void GalleryWorld::prepare(const QVariantMap& setup) {
  QDir root(dir_.path());
  if (setup.contains("mode")) store_.setString(keys::kConnectionMode, setup["mode"].toString().toStdString());
  if (setup.contains("fallback"))
    store_.setString(keys::kDefaultAppFallback, setup["fallback"].toString().toStdString());
  if (setup.contains("rules")) store_.setData(keys::kAppRulesList, setup["rules"].toString().toStdString());
  // Absent keys reset these two to false and empty, unlike the stored settings above, which keep
  // their earlier values.
  daemonAnswers_ = setup.value("daemon").toBool();
  launchError_ = setup.value("launchError").toString().toStdString();
  for (const QVariant& app : setup.value("installed").toList()) {
    QStringList a = app.toStringList();
    // QStringList::value() gives an empty string for a missing entry, so a one-element list makes
    // a bundle without an identifier.
    makeBundle(root.filePath("Applications"), a.value(0), a.value(1));
  }
  // Running applications are bundles elsewhere whose program a process runs.
  root.mkpath("Running");
  for (const QVariant& app : setup.value("running").toList()) {
    QStringList a = app.toStringList();
    QString program = makeBundle(root.filePath("Running"), a.value(0), a.value(1));
    // Numbers start at 100 and only grow, so a second prepare() never reuses a proc folder.
    QString proc = root.filePath("proc/" + QString::number(nextPid_++));
    QDir().mkpath(proc);
    // Like a process entry, the folder's exe link points at the program inside the bundle.
    QFile::link(program, proc + "/exe");
  }
}

void GalleryWorld::holdBackground() {
  for (int i = 0; i < pool_.maxThreadCount(); ++i) {
    // Each task blocks on the semaphore until the destructor releases it; while all threads are
    // taken, later pool work queues behind them.
    pool_.start([this] { release_.acquire(); });
    ++held_;
  }
}

}  // namespace ostrel::gallery
