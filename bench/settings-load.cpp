// Times loading a settings file of many keys (reading the property list, then
// the whole settings store), a run of changes, and the one write they share.
//
//   settings-load [--keys 100000]
#include "platform/core/PropertyList.h"
#include "platform/core/UserDefaults.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace plenar;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    long keys = 100000;
    // Stopping one short of argc keeps argv[++i] in range; a final --keys without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--keys") == 0)
            keys = std::atol(argv[++i]);

    // Declared before the settings store and so destroyed after it: the folder still exists while
    // the store is torn down.
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/org.plenar.Plenar.plist");
    QVariantMap settings;
    for (long i = 0; i < keys; ++i) {
        // Six digits is a minimum width: 42 gives "Setting.000042", and larger numbers simply
        // grow. The keys therefore stay distinct, which the count check after loading relies on.
        const QString key = QStringLiteral("Setting.%1").arg(i, 6, 10, QLatin1Char('0'));
        switch (i % 4) {
        // Four value types take turns. Here i is a multiple of 4, so the value is false only for
        // multiples of 12: 0 and 12 give false, 4 and 8 true.
        case 0: settings.insert(key, bool(i % 3)); break;
        case 1: settings.insert(key, qint64(i)); break;
        case 2: settings.insert(key, QStringLiteral("value %1").arg(i)); break;
        default: settings.insert(key, QVariantList{QStringLiteral("a"), qint64(i)}); break;
        }
    }
    const QByteArray xml = xmlPropertyListData(settings);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size())
        return 1;
    // Flushes QFile's buffer, so that the readings below see the whole file.
    file.close();
    std::printf("settings file: %ld keys, %.1f MiB\n", keys, xml.size() / 1048576.0);

    auto start = std::chrono::steady_clock::now();
    PropertyListLimits limits;
    limits.maxBytes = UserDefaults::MaxFileBytes;
    const PropertyListFile read = readPropertyListFile(path, limits);
    std::printf("read as a property list: %.3f s%s\n", secondsSince(start),
                read.state == PropertyListFile::Read ? "" : " (unreadable)");

    start = std::chrono::steady_clock::now();
    UserDefaults defaults(path);
    // Taken before the check, so that persistentDomain() is not counted as loading.
    const double load = secondsSince(start);
    if (defaults.persistentDomain().size() != keys) {
        std::printf("loaded %lld keys, expected %ld\n", qlonglong(defaults.persistentDomain().size()), keys);
        return 1;
    }
    std::printf("load: %.3f s\n", load);

    // Written together a moment later, not one file each.
    start = std::chrono::steady_clock::now();
    // These names are not in the file, so each call adds a key instead of replacing one.
    for (int i = 0; i < 100; ++i)
        defaults.setObject(QStringLiteral("Changed.%1").arg(i), i);
    std::printf("100 changes: %.3f s\n", secondsSince(start));
    start = std::chrono::steady_clock::now();
    // Timed apart from the changes, to keep the cost of writing out of theirs.
    defaults.synchronize();
    std::printf("their write: %.3f s\n", secondsSince(start));
    return 0;
}
