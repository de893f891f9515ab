#include "containers/ContainerMonitor.h"

#include "platform/bonjour/Bonjour.h"

#include <gtest/gtest.h>

using namespace plenar;

namespace {

using Pairs = QMap<QString, QString>;

TEST(AdiskTXTValue, ParsesPairsWithEscapes)
{
    const struct {
        const char *text;
        Pairs expected;
    } cases[] = {
        {"adVN=Backups,adVF=0x81", {{"adVN", "Backups"}, {"adVF", "0x81"}}},
        {"adVN=Work\\, Home,adVF=0x83", {{"adVN", "Work, Home"}, {"adVF", "0x83"}}},
        {"adVN=a\\=b\\\\c", {{"adVN", "a=b\\c"}}},
        {"adVN=trailing\\", {{"adVN", "trailing\\"}}},
        {"k=1,k=2", {{"k", "2"}}},
        {"k=1,dangling", {{"k", "1"}}},
        {"k=1,=x,m=2", {{"k", "1"}}}, // an empty key ends the parse
        {"k=", {{"k", ""}}},
        {"", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseAdiskTXTValue(QByteArray(c.text)), c.expected) << c.text;
}

TEST(AdiskTXTValue, BackupVolumesNeedBothFlagBits)
{
    const QByteArray txt = NetService::dataFromTXTRecordStrings({
        "sys=waMa=0,adVF=0x100",
        "dk0=adVN=Both,adVF=0x81",
        "dk1=adVN=Three,adVF=0x83",
        "dk2=adVN=OnlyHigh,adVF=0x82",
        "dk3=adVN=NotHex,adVF=zz",
        "dk4=adVF=0x81",
        "dk5=adVN=With\\,Comma,adVF=0X81",
    });
    EXPECT_EQ(backupVolumeNamesFromTXTRecordData(txt), (QStringList{"Both", "Three", "With,Comma"}));
    EXPECT_TRUE(backupVolumeNamesFromTXTRecordData(QByteArray()).isEmpty());
}

} // namespace
