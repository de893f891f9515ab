// Runs one copy job in a process of its own, for tests that kill it midway
// or run it as another user. Prints the final status and the error: its
// description, the path of the item it names and its recovery suggestion.
//
//   walker-job [--tm] [--gen] [--partial] [--hidden-ok] SRC DSTROOT DSTPATH
#include "engine/Walker.h"
#include "kit/AppPreferences.h"

#include <QCoreApplication>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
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
