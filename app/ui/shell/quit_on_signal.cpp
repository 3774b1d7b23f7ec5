/*
 * Turns a signal into a quit on the event loop through a pipe: the handler writes one byte to the
 * non-blocking write end, a QSocketNotifier on the read end wakes the loop, and the slot drains
 * the pipe and quits. If pipe2 fails, no handler is installed and the signals keep their default
 * action.
 */
#include "app/ui/shell/quit_on_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>

namespace ostrel::ui {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The write end for the handler; set once before the handlers go in.
volatile sig_atomic_t writeFd = -1;

void onSignal(int) {
  int saved = errno;
  char byte = 1;
  // With a non-blocking pipe, a full pipe drops the byte rather than blocking in the handler; a
  // quit is already pending then.
  if (writeFd >= 0) (void)!::write(writeFd, &byte, 1);
  errno = saved;
}

}  // namespace

QuitOnSignal::QuitOnSignal(QObject* parent) : QObject(parent) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_.reset(fds[0]);
  writeFd = fds[1];
  notifier_ = std::make_unique<QSocketNotifier>(read_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    // Drains every byte so that several signals lead to one quit and the notifier does not fire
    // again.
    while (::read(read_.get(), buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

QuitOnSignal::~QuitOnSignal() {
  // Handlers go back to the default before the write end closes, so a late signal cannot write to
  // a closed descriptor.
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  if (writeFd >= 0) ::close(writeFd);
  writeFd = -1;
}

}  // namespace ostrel::ui
