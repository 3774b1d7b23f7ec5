/*
 * Paints an application's icon, looked up by bundle path in the services' catalogue; setting
 * services or path reloads it, and paint fits it into the item, centred, keeping its aspect ratio.
 */
#include "app/ui/panels/core/app_icon.h"

#include <QPainter>

namespace ostrel::ui::panels {

AppIcon::AppIcon(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void AppIcon::setServices(PanelServices* services) {
  if (services_ == services) return;
  services_ = services;
  reload();
}

void AppIcon::setAppPath(const QString& path) {
  if (appPath_ == path) return;
  appPath_ = path;
  reload();
}

void AppIcon::reload() {
  emit changed();
  // Without services, changed is still sent but the previous image stays.
  if (!services_) return;
  app::AppBundleInfo item;
  item.appPath = appPath_.toStdString();
  image_ = services_->catalogue().icon(item);
  update();
}

void AppIcon::paint(QPainter* painter) {
  if (image_.isNull()) return;
  // E.g. a 64 by 32 image in a 40 by 40 item is drawn 40 by 20 at y 10.
  QSizeF size = image_.size().scaled(width(), height(), Qt::KeepAspectRatio);
  QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, image_);
}

}  // namespace ostrel::ui::panels
