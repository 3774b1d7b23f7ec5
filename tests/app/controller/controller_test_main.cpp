// The controller's flows resume on the Qt main loop, so every test runs with
// a QCoreApplication; the tests spin its loop while they wait.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
