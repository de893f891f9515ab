#pragma once
// The live lists of what can be copied from and to.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

namespace plenar {

// One value of an "_adisk._tcp." TXT record: "key=value,key=value" with a
// backslash making the next character literal.
QMap<QString, QString> parseAdiskTXTValue(const QByteArray &data);

// The backup volumes a TXT record advertises, in the record's order: every
// value that names a disk ("adVN") whose flags ("adVF", hexadecimal) have
// both bits of 0x81 set.
QStringList backupVolumeNamesFromTXTRecordData(const QByteArray &txt);

} // namespace plenar
