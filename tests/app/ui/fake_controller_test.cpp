// The stand-in controller keeps the surface the views bind to.
#include "tests/app/ui/fake_warp_controller.h"

#include <QMetaProperty>

#include <gtest/gtest.h>

namespace ostrel::ui::test {
namespace {

TEST(FakeWarpController, EveryFieldNotifiesAndActionsAreRecorded) {
  FakeWarpController c;
  const QMetaObject* mo = c.metaObject();
  // Starting at propertyOffset skips the properties inherited from QObject. Any property without a
  // change signal would leave QML bindings stale.
  for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i)
    EXPECT_TRUE(mo->property(i).hasNotifySignal()) << mo->property(i).name();
  EXPECT_EQ(c.property("exitIp").toString(), QString(QChar(0x2014)));
  // Calling by name through the meta-object checks that the actions are Q_INVOKABLE under these
  // exact names.
  QMetaObject::invokeMethod(&c, "removeDaemonExclude", Q_ARG(QString, "10.0.0.0/8"));
  QMetaObject::invokeMethod(&c, "toggle");
  // Calls are kept in order, and an argument follows its name after a single space.
  EXPECT_EQ(c.calls, (QStringList{"removeDaemonExclude 10.0.0.0/8", "toggle"}));
}

}  // namespace
}  // namespace ostrel::ui::test
