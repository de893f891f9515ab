#include "ContainerMonitor.h"

#include "platform/bonjour/Bonjour.h"

namespace plenar {

QMap<QString, QString> parseAdiskTXTValue(const QByteArray &data)
{
    const QString text = QString::fromUtf8(data);
    QMap<QString, QString> pairs;
    int i = 0;
    auto token = [&](QChar end) {
        QString t;
        while (i < text.size() && text.at(i) != end) {
            if (text.at(i) == QLatin1Char('\\') && i + 1 < text.size())
                ++i;
            t.append(text.at(i++));
        }
        ++i; // the separator, or past the end
        return t;
    };
    while (i < text.size()) {
        const QString key = token(QLatin1Char('='));
        if (key.isEmpty())
            break;
        if (i > text.size())
            break; // a key without its value
        pairs.insert(key, token(QLatin1Char(',')));
    }
    return pairs;
}

// The platform scanner's hexadecimal reading: an optional "0x", then hex digits.
static bool scanHex(const QString &s, quint32 *value)
{
    QString t = s.trimmed();
    if (t.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    int n = 0;
    while (n < t.size() && isxdigit(t.at(n).toLatin1()))
        ++n;
    if (n == 0)
        return false;
    bool ok = false;
    *value = t.left(n).toUInt(&ok, 16);
    return ok;
}

QStringList backupVolumeNamesFromTXTRecordData(const QByteArray &txt)
{
    QStringList names;
    const QMap<QString, QByteArray> record = NetService::dictionaryFromTXTRecordData(txt);
    for (const QByteArray &value : record) {
        const QMap<QString, QString> disk = parseAdiskTXTValue(value);
        quint32 flags = 0;
        if (disk.contains(QStringLiteral("adVF")) && disk.contains(QStringLiteral("adVN")) &&
            scanHex(disk.value(QStringLiteral("adVF")), &flags) && (flags & 0x81) == 0x81)
            names.append(disk.value(QStringLiteral("adVN")));
    }
    return names;
}

} // namespace plenar
