// What a gallery page draws besides the controller stand-in: a settings store
// in memory, and panel services over a catalogue of made-up application
// bundles in a temporary folder (installed and "running" ones). Made anew for
// every screenshot; a page sets it up before its panel is created.
#pragma once

#include <QObject>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVariantMap>
#include <memory>

#include "app/services/app_catalogue.h"
#include "app/services/settings_store.h"
#include "app/ui/bridge/ui_settings.h"
#include "app/ui/panels/core/panel_services.h"

namespace ostrel::gallery {

class GalleryWorld : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* settings READ settings CONSTANT)
  Q_PROPERTY(QObject* services READ services CONSTANT)

 public:
  GalleryWorld(bool dark, int language, QObject* parent = nullptr);
  ~GalleryWorld() override;

  QObject* settings() { return &settings_; }
  QObject* services() { return services_.get(); }

  // Keys, all optional: "mode" (the stored connection mode), "fallback",
  // "rules" (the stored rule list as JSON), "installed" and "running" (lists of
  // [name, bundle id]), "daemon" (whether the daemon answers), "launchError".
  Q_INVOKABLE void prepare(const QVariantMap& setup);
  // Occupies the panels' background threads until the world goes, so that a
  // scan started now is still running when the screenshot is taken.
  Q_INVOKABLE void holdBackground();

 private:
  QString makeBundle(const QString& folder, const QString& name, const QString& bundleId);

  QTemporaryDir dir_;
  // The panels' own, so that holding it holds nothing else (the painter uses the global one).
  QThreadPool pool_;
  app::MemorySettingsStore store_;
  ui::UiSettings settings_{store_};
  std::unique_ptr<app::AppRuleManager> catalogue_;
  std::unique_ptr<ui::panels::PanelServices> services_;
  bool daemonAnswers_ = false;
  std::string launchError_;
  QSemaphore release_;
  int held_ = 0;
  int nextPid_ = 100;
};

}  // namespace ostrel::gallery
