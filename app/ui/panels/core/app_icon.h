// An application's icon from the catalogue's cache, drawn scaled to fit.
#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

#include "app/ui/panels/core/panel_services.h"

namespace ostrel::ui::panels {

// A painted item for QML: services and appPath are its inputs, both announced by the one changed
// signal, and paint draws from the image_ member.
class AppIcon : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(ostrel::ui::panels::PanelServices* services MEMBER services_ WRITE setServices NOTIFY changed)
  Q_PROPERTY(QString appPath MEMBER appPath_ WRITE setAppPath NOTIFY changed)

 public:
  explicit AppIcon(QQuickItem* parent = nullptr);

  void setServices(PanelServices* services);
  void setAppPath(const QString& path);
  void paint(QPainter* painter) override;

 signals:
  // Shared by both properties, so a binding on either one re-reads after a write to either.
  void changed();

 private:
  void reload();

  // QPointer goes null on its own when the services object is destroyed, so this never dangles.
  QPointer<PanelServices> services_;
  QString appPath_;
  // The image paint draws.
  QImage image_;
};

}  // namespace ostrel::ui::panels
