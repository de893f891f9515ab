// Runs one copy job in a process of its own, for tests that kill it midway
// or run it as another user. Prints the final status and the error: its
// description, the path of the item it names and its recovery suggestion.
// Settings and the log go to folders of its own unless the caller gave some.
//
//   walker-job [--tm] [--gen] [--partial] [--hidden-ok] SRC DSTROOT DSTPATH
#include "engine/Walker.h"
#include "kit/AppPreferences.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <cstring>
#include <optional>

int main(int argc, char **argv)
{
    // Run by hand or from a script, it must not touch the user's own settings or log.
    std::optional<QTemporaryDir> own;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        if (!qEnvironmentVariableIsEmpty(var))
            continue;
        if (!own)
            own.emplace(QDir::tempPath() + QStringLiteral("/walker-job-XXXXXX"));
        const QString dir = own->path() + QLatin1Char('/') + QLatin1String(var);
        if (!own->isValid() || !QDir().mkpath(dir)) {
            std::fprintf(stderr, "walker-job: no folder for %s\n", var);
            return 100;
        }
        qputenv(var, QFile::encodeName(dir));
    }
    QCoreApplication app(argc, argv);
    bool tm = false, gen = false, partial = false, hiddenOK = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (!std::strcmp(argv[i], "--tm"))
            tm = true;
        else if (!std::strcmp(argv[i], "--gen"))
            gen = true;
        else if (!std::strcmp(argv[i], "--partial"))
            partial = true;
        else if (!std::strcmp(argv[i], "--hidden-ok"))
            hiddenOK = true;
    }
    plenar::AppPreferences::setBool(hiddenOK, QStringLiteral("InaccessibleHiddenOK"));
    if (argc - i != 3) {
        std::fprintf(stderr, "usage: walker-job [--tm] [--gen] [--partial] [--hidden-ok] SRC DSTROOT DSTPATH\n");
        return 100;
    }
    plenar::WalkerSide src, dst;
    src.rootPath = argv[i];
    src.identity = QStringLiteral("tc:Backups");
    src.displayName = QStringLiteral("Backups");
    dst.rootPath = argv[i + 1];
    dst.identity = QStringLiteral("0000-DEST");
    dst.displayName = QStringLiteral("Dest");
    plenar::Walker walker;
    if (walker.syncTM(src, dst, argv[i + 2], tm, gen, partial, std::nullopt))
        walker.waitUntilFinished();
    const plenar::Error e = walker.getError();
    const QString path = e.underlying ? e.underlying->path : e.path;
    std::printf("status=%d domain=%s code=%ld description=%s\npath=%s\nrecovery=%s\n", walker.status(),
                qPrintable(e.domain), e.code, qPrintable(e.description), qPrintable(path),
                qPrintable(e.userInfo.value(QStringLiteral("NSLocalizedRecoverySuggestionErrorKey")).toString()));
    return walker.status();
}
