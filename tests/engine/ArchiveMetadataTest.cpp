#include "engine/ArchiveMetadata.h"
#include "engine/ExtendedAttribute.h"
#include "platform/core/PropertyList.h"

#include "HostilePropertyLists.h"
#include "TestSupport.h"

#include <QDateTime>
#include <cerrno>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;

namespace {

// The smallest valid record. The tests derive their other records from it through with and
// without.
ArchiveMetadataRecord requiredOnly()
{
    return {{"Vers", qint64(3)},        {"Date", QDateTime::currentDateTimeUtc()}, {"Src", "srv:Backups"},
            {"Dst", "1234-ABCD"},       {"SrcDisp", "Backups"},                    {"DstDisp", "Disk"}};
}

// The record is taken by value, so the caller's one stays as it is. Inserting a key that is
// already there replaces its value, so setting "Vers" to 1 still leaves six keys.
ArchiveMetadataRecord with(ArchiveMetadataRecord r, const QString &key, const QVariant &value)
{
    r.insert(key, value);
    return r;
}

ArchiveMetadataRecord without(ArchiveMetadataRecord r, const QString &key)
{
    r.remove(key);
    return r;
}

// lstat does not follow links, so a dangling link counts as existing too.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The tab before and the newline after the name make this a match of the whole name: "fat" is not
// found in the line for "vfat". A file system whose module is not loaded is not listed and counts
// as missing.
bool kernelHas(const std::string &fsType)
{
    return test::readFile("/proc/filesystems").find("\t" + fsType + "\n") != std::string::npos;
}

// ramfs takes no extended attributes at all; the test support has no factory for it.
class RamfsMount {
public:
    explicit RamfsMount(const std::string &mountPoint) : mountPoint_(mountPoint)
    {
        mkdir(mountPoint.c_str(), 0755);
        mounted_ = test::run(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("ramfs"),
                                                      QStringLiteral("none"), QString::fromStdString(mountPoint)})
                   == 0;
    }
    // A mount that is still busy cannot be taken down the normal way. It is then detached from the
    // tree at once and released when its last user is gone.
    ~RamfsMount()
    {
        if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0)
            umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string mountPoint_;
    bool mounted_ = false;
};

// Asks for the attribute directly and not through isArchive, so a test can tell where a record was
// stored. The content is not judged.
bool hasAttribute(const std::string &dir)
{
    QByteArray data;
    return ExtendedAttribute::get(ArchiveMetadata::attributeName(), &data, dir);
}

} // namespace

// Works on values alone, without a file system. Each invalid record breaks one rule: the number of
// keys, their names, the presence of a required one, or the type of the whole. The version number
// and the type of the date do not count against a record.
TEST(ArchiveMetadataTest, Validation)
{
    const struct {
        const char *what;
        QVariant record;
        bool valid;
    } cases[] = {
        {"the six required keys", requiredOnly(), true},
        {"all eight", with(with(requiredOnly(), "CreationSync", true), "SrcServerDisp", "Server"), true},
        {"a ninth key", with(with(with(requiredOnly(), "CreationSync", true), "SrcServerDisp", "S"), "More", 1),
         false},
        {"a key outside the eight", with(requiredOnly(), "Other", 1), false},
        {"without Date", without(requiredOnly(), "Date"), false},
        {"five required and an optional", with(without(requiredOnly(), "Src"), "CreationSync", true), false},
        {"an old version", with(requiredOnly(), "Vers", qint64(1)), true},
        {"a date given as a string", with(requiredOnly(), "Date", "yesterday"), true},
        {"not a dictionary", QVariant(QVariantList{1, 2, 3, 4, 5, 6}), false},
        {"nothing", QVariant(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isValidArchiveMetadata(c.record), c.valid) << c.what;
    // Six required and two optional keys allow 6 to 8 keys, so 9 is one too many and 5 one too
    // few.
    EXPECT_TRUE(isCountInRange(6, 2, 6));
    EXPECT_TRUE(isCountInRange(6, 2, 8));
    EXPECT_FALSE(isCountInRange(6, 2, 9));
    EXPECT_FALSE(isCountInRange(6, 2, 5));
    EXPECT_EQ(ArchiveMetadata::attributeName(), "user.org.plenar.Plenar");
    EXPECT_EQ(ArchiveMetadata::hiddenFileName(), ".org.plenar.Plenar.plist");
}

// The same record operations on a file system that takes user attributes
// (tmpfs) and on ones that take none (ramfs, vfat).
class ArchiveMetadataOnVolume : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        // Mounting needs root, so this has to come before any of the branches below.
        PLENAR_REQUIRE_ROOT();
        const std::string kind = GetParam();
        if (kind == "tmpfs") {
            mount = test::Mount::tmpfs(8, tmp / "vol");
            ASSERT_TRUE(mount);
        } else if (kind == "ramfs") {
            ramfs = std::make_unique<RamfsMount>(tmp / "vol");
            ASSERT_TRUE(ramfs->mounted());
        } else {
            // Tested before mounting, so a kernel without the file system skips the test, while a
            // mount that fails on a capable kernel is a failure.
            if (!kernelHas(kind))
                GTEST_SKIP() << "this kernel has no " << kind << " file system";
            mount = test::Mount::loopImage(kind, 16, tmp / "image", tmp / "vol");
            ASSERT_TRUE(mount);
        }
        takesAttributes = kind == "tmpfs";
        dir = tmp / "vol/Archive";
        // The archive folder is made after mounting; made earlier, it would lie hidden beneath the
        // volume.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        hidden = dir + "/" + ArchiveMetadata::hiddenFileName();
    }
    void TearDown() override
    {
        // Unmounts while tmp still exists, because the mount point and the image lie inside it.
        mount.reset();
        ramfs.reset();
    }

    test::TempDir tmp;
    std::unique_ptr<test::Mount> mount;
    std::unique_ptr<RamfsMount> ramfs;
    bool takesAttributes = false;
    std::string dir, hidden;
};

TEST_P(ArchiveMetadataOnVolume, CreateReadAndRemove)
{
    // Two seconds of slack on either side allow for a date that is stored in whole seconds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-2);
    ASSERT_TRUE(ArchiveMetadata::createAt(dir, {"srv:Backups", "Backups", QStringLiteral("Capsule")},
                                          {"1234-ABCD", "Disk", std::nullopt}, true));
    // Exactly one of the two places holds the record: the attribute on tmpfs, the file on ramfs
    // and vfat.
    EXPECT_EQ(hasAttribute(dir), takesAttributes);
    EXPECT_EQ(exists(hidden), !takesAttributes) << "the hidden file only where no attribute can be written";

    ArchiveMetadataRecord record;
    ASSERT_TRUE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_EQ(record.size(), 8);
    EXPECT_EQ(record.value("Vers").toLongLong(), 3);
    EXPECT_GE(record.value("Date").toDateTime(), before);
    EXPECT_LE(record.value("Date").toDateTime(), QDateTime::currentDateTimeUtc().addSecs(2));
    EXPECT_EQ(record.value("Src").toString(), QStringLiteral("srv:Backups"));
    EXPECT_EQ(record.value("Dst").toString(), QStringLiteral("1234-ABCD"));
    EXPECT_EQ(record.value("SrcDisp").toString(), QStringLiteral("Backups"));
    EXPECT_EQ(record.value("DstDisp").toString(), QStringLiteral("Disk"));
    EXPECT_EQ(record.value("CreationSync").toBool(), true);
    EXPECT_EQ(record.value("SrcServerDisp").toString(), QStringLiteral("Capsule"));

    // A source that is no server volume: seven keys.
    ASSERT_TRUE(ArchiveMetadata::createAt(dir, {"remote:X", "X", std::nullopt}, {"D", "Disk", std::nullopt}, false));
    // The second record replaces the first in the same folder. Had the keys been merged,
    // SrcServerDisp would still be there and the count would be 8.
    ASSERT_TRUE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_EQ(record.size(), 7);
    EXPECT_FALSE(record.contains("SrcServerDisp"));
    EXPECT_EQ(record.value("CreationSync").toBool(), false);

    // removeAt has to clear whichever place was used. It reports whether there was anything to
    // remove, so a second call returns false.
    EXPECT_TRUE(ArchiveMetadata::removeAt(dir));
    EXPECT_FALSE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_FALSE(exists(hidden));
    EXPECT_FALSE(ArchiveMetadata::removeAt(dir)) << "nothing left to remove";
}

TEST_P(ArchiveMetadataOnVolume, InvalidRecordsAreNeitherWrittenNorRead)
{
    // Seven keys are within the allowed count, so it is the unknown name alone that rules this
    // record out. Nothing may be left behind in either place.
    EXPECT_FALSE(ArchiveMetadata::setAt(dir, with(requiredOnly(), "Extra", 1)));
    EXPECT_FALSE(hasAttribute(dir));
    EXPECT_FALSE(exists(hidden));

    // Filled with a marker beforehand, so that a failed read which clears or overwrites the record
    // shows up.
    ArchiveMetadataRecord untouched{{"keep", 1}};
    test::writeFile(hidden, "this is no property list");
    EXPECT_FALSE(ArchiveMetadata::isArchive(dir, &untouched));
    EXPECT_EQ(untouched.value("keep").toInt(), 1) << "the out value is touched only on yes";
    // This one parses as a property list but lacks a required key, so it gets past the parser and
    // fails on validation. The null argument asks for the answer without the record.
    test::writeFile(hidden, xmlPropertyListData(without(requiredOnly(), "Date")).toStdString());
    EXPECT_FALSE(ArchiveMetadata::isArchive(dir, nullptr));
}

TEST_P(ArchiveMetadataOnVolume, TheHiddenFileAloneMakesAnArchive)
{
    // Written past ArchiveMetadata, so that on tmpfs too the file is the sole record. Reading must
    // fall back to it even where attributes work.
    test::writeFile(hidden, xmlPropertyListData(requiredOnly()).toStdString());
    ArchiveMetadataRecord record;
    ASSERT_TRUE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_EQ(record.value("DstDisp").toString(), QStringLiteral("Disk"));
    EXPECT_TRUE(ArchiveMetadata::removeAt(dir)) << "only the file was there";
    EXPECT_FALSE(exists(hidden));
}

TEST_P(ArchiveMetadataOnVolume, TheAttributeWinsOverTheFile)
{
    if (!takesAttributes)
        GTEST_SKIP() << "no attributes on this file system";
    test::writeFile(hidden, xmlPropertyListData(requiredOnly()).toStdString());
    // Set directly, because setAt refuses a record with five keys. The file beside it is valid, so
    // a read that went on to the file would say yes.
    ASSERT_TRUE(ExtendedAttribute::set(ArchiveMetadata::attributeName(),
                                       xmlPropertyListData(without(requiredOnly(), "Src")), dir));
    EXPECT_FALSE(ArchiveMetadata::isArchive(dir, nullptr)) << "an invalid attribute is not passed over";
}

TEST_P(ArchiveMetadataOnVolume, AFallbackRecordIsNotHiddenByAnOlderAttribute)
{
    if (!takesAttributes)
        GTEST_SKIP() << "no attributes on this file system";
    ASSERT_TRUE(ArchiveMetadata::setAt(dir, with(requiredOnly(), "SrcDisp", "Old")));
    ASSERT_TRUE(hasAttribute(dir));
    // Too large for any attribute (64 KiB), so this one goes to the file.
    const QString huge(70000, QLatin1Char('n'));
    // The value has 70000 characters and an attribute holds at most 65536 bytes, so writing the
    // attribute fails even though the file system supports attributes.
    ASSERT_TRUE(ArchiveMetadata::setAt(dir, with(requiredOnly(), "SrcDisp", huge)));
    EXPECT_TRUE(exists(hidden));
    // Attributes are read before the file, so a leftover one would make isArchive return "Old" in
    // place of the record just written.
    EXPECT_FALSE(hasAttribute(dir)) << "the older attribute went";
    ArchiveMetadataRecord record;
    ASSERT_TRUE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_EQ(record.value("SrcDisp").toString(), huge);

    // A later write that fits goes to the attribute again and is the one read.
    ASSERT_TRUE(ArchiveMetadata::setAt(dir, with(requiredOnly(), "SrcDisp", "New")));
    // The attribute is looked at first, so the new record is the one returned whether or not the
    // large file is still there.
    ASSERT_TRUE(ArchiveMetadata::isArchive(dir, &record));
    EXPECT_EQ(record.value("SrcDisp").toString(), QStringLiteral("New"));
}

// Each test of the fixture runs once per name. The name reaches SetUp through GetParam and selects
// how the volume is mounted.
INSTANTIATE_TEST_SUITE_P(Volumes, ArchiveMetadataOnVolume, testing::Values("tmpfs", "ramfs", "vfat"));

TEST(ArchiveMetadataTest, HostileRecordsAreNoArchive)
{
    for (const test::HostilePropertyList &c : test::hostilePropertyLists()) {
        test::TempDir tmp;
        const std::string dir = tmp / "archive";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        test::placeHostilePropertyList(c, dir + "/" + ArchiveMetadata::hiddenFileName());
        ArchiveMetadataRecord untouched{{"keep", 1}};
        EXPECT_FALSE(ArchiveMetadata::isArchive(dir, &untouched)) << c.name;
        EXPECT_EQ(untouched.value("keep").toInt(), 1) << c.name;
        // The same lists in the attribute, where the folder takes them.
        if (c.kind == test::HostilePropertyList::Bytes && !c.bytes.isEmpty()
            && ExtendedAttribute::set(ArchiveMetadata::attributeName(), c.bytes, dir)) {
            EXPECT_FALSE(ArchiveMetadata::isArchive(dir, &untouched)) << c.name << ", in the attribute";
        }
    }
}

TEST(ExtendedAttributeTest, ValuesNamesAndLinks)
{
    test::TempDir tmp;
    const std::string file = tmp / "f";
    test::writeFile(file, "");
    Error error;
    // The first write doubles as the probe; "user.probe" stays on the file and is used again
    // below.
    if (!ExtendedAttribute::set("user.probe", QByteArray("x"), file, &error))
        GTEST_SKIP() << "the temporary folder takes no user attributes: " << error.code;

    ASSERT_TRUE(ExtendedAttribute::set("user.empty", QByteArray(), file));
    // Filled beforehand, so a get that succeeds without touching its out value is noticed.
    QByteArray data("stale");
    ASSERT_TRUE(ExtendedAttribute::get("user.empty", &data, file));
    EXPECT_TRUE(data.isEmpty()) << "an empty attribute reads as empty data";

    ASSERT_TRUE(ExtendedAttribute::set("user.text", QStringLiteral("caf\u00e9"), file));
    ASSERT_TRUE(ExtendedAttribute::get("user.text", &data, file));
    // The accented letter takes two bytes in UTF-8, C3 A9, so the four characters become five
    // bytes.
    EXPECT_EQ(data, QByteArray("caf\xc3\xa9")) << "UTF-8 bytes, no terminating zero";
    QString text;
    ASSERT_TRUE(ExtendedAttribute::get("user.text", &text, file));
    EXPECT_EQ(text, QStringLiteral("caf\u00e9"));

    // The byte FF never occurs in UTF-8. It can be stored as bytes, but reading it as text has to
    // fail and not replace the characters.
    ASSERT_TRUE(ExtendedAttribute::set("user.bytes", QByteArray("\xff\xfe"), file));
    EXPECT_FALSE(ExtendedAttribute::get("user.bytes", &text, file, &error));
    EXPECT_EQ(error.code, EILSEQ);

    QStringList names;
    ASSERT_TRUE(ExtendedAttribute::list(&names, file));
    for (const char *n : {"user.probe", "user.empty", "user.text", "user.bytes"})
        EXPECT_TRUE(names.contains(QString::fromLatin1(n))) << n;

    EXPECT_TRUE(ExtendedAttribute::remove("user.text", file));
    EXPECT_FALSE(ExtendedAttribute::remove("user.text", file, &error));
    EXPECT_EQ(error.code, ENODATA);
    EXPECT_FALSE(ExtendedAttribute::get("user.text", &data, file, &error));
    EXPECT_EQ(error.code, ENODATA);

    // A link is never followed: its target's attributes are not its own.
    ASSERT_EQ(symlink("f", (tmp / "link").c_str()), 0);
    // The target does have this attribute, so the read would succeed if the link were followed.
    EXPECT_FALSE(ExtendedAttribute::get("user.probe", &data, tmp / "link"));
    const std::string clean = tmp / "clean";
    test::writeFile(clean, "");
    // names still holds the four names from above; an empty result shows that list replaces the
    // contents and does not append.
    ASSERT_TRUE(ExtendedAttribute::list(&names, clean));
    EXPECT_TRUE(names.isEmpty());
}
