#include "TerminationSignals.h"

#include "DebugLog.h"
#include "NotificationCenter.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace plenar {

namespace {

int signalPipe[2] = {-1, -1};

// Only what is safe in a signal handler: the main thread does the rest.
void onSignal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

void terminate(int sig)
{
    DebugLog::logWithFormat("ending on signal %d", sig);
    NotificationCenter::defaultCenter().post(QStringLiteral("NSApplicationWillTerminateNotification"),
                                             QCoreApplication::instance());
    // Once only: the signal's own action ends the process now.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

} // namespace

void installTerminationSignalHandlers()
{
    if (signalPipe[0] >= 0 || !QCoreApplication::instance())
        return;
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        unsigned char sig = 0;
        if (::read(signalPipe[0], &sig, 1) == 1)
            terminate(sig);
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

} // namespace plenar
