/*
 * Checks how a job description is derived from what lies at the top level of a disc. A table pairs
 * disc contents with the expected kind of job; a helper class builds each disc in a temporary
 * folder, and one parameterised test compares the kind and the paths and records that follow from
 * it. The remaining tests set descriptions by hand, provoke errors on discs that cannot be listed,
 * and check how a volume's name becomes a folder name. Ownership of an archive is decided by the
 * identity in its record, so most helpers deal in two sources of the same name.
 */
#include "app/job/JobDescription.h"
#include "containers/DiscVolume.h"
#include "engine/ArchiveMetadata.h"
#include "engine/ExtendedAttribute.h"
#include "engine/WalkerError.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <functional>
#include <set>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace plenar;

namespace {

// A backup volume as the description sees it: an identity and a name.
class Source : public FileContainer {
public:
    Source(QString uuid, QString name) : uuid_(std::move(uuid)), name_(std::move(name)) {}
    ContainerKind kind() const override { return ContainerKindServerVolume; }
    bool isSelectable() const override { return true; }
    QString displayName() const override { return name_; }
    QVariant icon() const override { return {}; }
    // This is what a record's Src value is matched against to tell whether an archive belongs to
    // the source.
    QString UUID() const override { return uuid_; }

private:
    QString uuid_;
    QString name_;
};

// Two backup volumes of one name on two servers: only their identities differ.
const QString ThisUUID = QStringLiteral("capsule-a:Backups");
const QString OtherUUID = QStringLiteral("capsule-b:Backups");
// Both sources share this name and thus the same folder, "Archive of Backups", so the folder's
// name cannot tell whose archive it is.
const QString VolumeName = QStringLiteral("Backups");

// Each call makes a new object, so two results are equal in identity but not as pointers.
FileContainerPtr thisSource() { return std::make_shared<Source>(ThisUUID, VolumeName); }
FileContainerPtr otherSource() { return std::make_shared<Source>(OtherUUID, VolumeName); }

// Also usable for a root that does not exist, which the tests of the error paths need.
FileContainerPtr discAt(const std::string &root)
{
    return DiscVolume::makeSearchKey(QString::fromStdString(root), QStringLiteral("Disc"));
}

// Taken from the code under test so that the discs always fit it; the literal name is checked
// separately in the tests. encodeName gives the bytes as the file system wants them.
std::string archiveFolder() { return QFile::encodeName(JobDescription::archiveFolderName(VolumeName)).toStdString(); }

// Fails when the directory already exists, which exposes two entries of one name in a case. Being
// an assertion in a helper, it ends only this function.
void makeDir(const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }

// The record as the engine writes it: in the folder's attribute, or (inFile)
// in the hidden file a volume without attributes keeps it in.
void writeRecord(const std::string &dir, const QString &srcUUID, bool inFile = false)
{
    ArchiveContainer src{srcUUID, VolumeName, QStringLiteral("Capsule")};
    ArchiveContainer dst{QStringLiteral("disc-uuid"), QStringLiteral("Disc"), std::nullopt};
    // Where the record ends up depends on the file system: in the attribute if that is possible,
    // otherwise already in the hidden file.
    ASSERT_TRUE(ArchiveMetadata::createAt(dir, src, dst, true)) << dir;
    if (!inFile)
        return;
    QByteArray bytes;
    if (!ExtendedAttribute::get(ArchiveMetadata::attributeName(), &bytes, dir))
        return; // a folder without attributes has it there already
    // The bytes are copied to the file before the attribute is removed. Afterwards the file is the
    // only place left, so whoever finds the record must have read it from there.
    test::writeFile(dir + "/" + ArchiveMetadata::hiddenFileName(), bytes.toStdString());
    ASSERT_TRUE(ExtendedAttribute::remove(ArchiveMetadata::attributeName(), dir));
}

// What the root itself carries. Bare has no record, and BrokenRecord has an attribute that cannot
// be parsed and is expected to count as none.
enum class Root { Bare, RecordOfThis, RecordOfOther, BrokenRecord, RecordOfThisInFile };

enum class Item {
    File,
    Dir,
    ArchiveOfThis,
    ArchiveOfOther,
    BrokenArchive,        // a directory whose record is no property list
    LinkToDir,            // symbolic links to places beside the disc; their
    LinkToArchiveOfThis,  // targets keep the record in the hidden file,
    LinkToArchiveOfOther, // which can be read through a link
    DanglingLink,
};

// "@" stands for this source's archive folder name.
struct Entry {
    // Raw bytes rather than a QString, so that a case can hold a name that is not valid UTF-8.
    std::string name;
    Item item;
};

struct Case {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores only.
    const char *label;
    Root root;
    std::vector<Entry> entries;
    // The expected answer. Building the disc does not use it.
    JobKind kind;
};

// Builds a disc root and, beside it, the targets of the links.
class Disc {
public:
    // Reads the case only during construction and keeps no reference to it, so a temporary may be
    // passed. Assertions that fail in the helpers do not stop the constructor; the caller has to
    // ask for failures or a skip afterwards.
    explicit Disc(const Case &c)
        : root_(tmp_ / "disc"), outside_(tmp_ / "outside")
    {
        makeDir(root_);
        makeDir(outside_);
        setUpRoot(c.root);
        // Counts all entries, links or not, which gives each link a target name of its own.
        int n = 0;
        for (const Entry &e : c.entries)
            add(e.name == "@" ? archiveFolder() : e.name, e.item, n++);
    }
    const std::string &root() const { return root_; }
    const test::TempDir &tmp() const { return tmp_; }

private:
    void setUpRoot(Root root)
    {
        switch (root) {
        case Root::Bare:
            break;
        case Root::RecordOfThis:
            writeRecord(root_, ThisUUID);
            break;
        case Root::RecordOfOther:
            writeRecord(root_, OtherUUID);
            break;
        case Root::RecordOfThisInFile:
            writeRecord(root_, ThisUUID, true);
            break;
        case Root::BrokenRecord:
            // Needs a file system with user attributes. The skip returns from this helper only,
            // which is why the parameterised test checks for it before going on.
            if (!ExtendedAttribute::set(ArchiveMetadata::attributeName(), QByteArray("no plist"), root_))
                GTEST_SKIP() << "the temporary folder takes no user attributes";
            break;
        }
    }

    void add(const std::string &name, Item item, int n)
    {
        const std::string path = root_ + "/" + name;
        // Targets lie beside the root and not in it, as they would otherwise be entries of the
        // disc and change the result.
        const std::string target = outside_ + "/" + std::to_string(n);
        switch (item) {
        case Item::File:
            test::writeFile(path, "data");
            break;
        case Item::Dir:
            makeDir(path);
            break;
        case Item::ArchiveOfThis:
        case Item::ArchiveOfOther:
            makeDir(path);
            writeRecord(path, item == Item::ArchiveOfThis ? ThisUUID : OtherUUID);
            break;
        case Item::BrokenArchive:
            makeDir(path);
            // Written as the hidden file, so this case needs no attribute support and does not
            // have to be skipped.
            test::writeFile(path + "/" + ArchiveMetadata::hiddenFileName(), "no plist");
            break;
        case Item::LinkToDir:
        case Item::LinkToArchiveOfThis:
        case Item::LinkToArchiveOfOther:
            makeDir(target);
            // A plain target gets no record. The others get theirs in the file.
            if (item != Item::LinkToDir)
                writeRecord(target, item == Item::LinkToArchiveOfThis ? ThisUUID : OtherUUID, true);
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            break;
        case Item::DanglingLink:
            // No other entry uses this number, so the target never comes into being and the link
            // stays dangling.
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
            break;
        }
    }

    // Must stay the first member, because the two paths below are initialised from it.
    test::TempDir tmp_;
    std::string root_;
    std::string outside_;
};

// Entries that systems put on a volume by themselves; a disc holding only these has to count as
// empty. The list must be defined before the table of cases, which copies from it during start-up
// in order of definition.
const std::vector<Entry> systemItems = {
    {".Spotlight-V100", Item::Dir}, {".Trashes", Item::Dir}, {".fseventsd", Item::Dir},
    {".DS_Store", Item::File},      {"lost+found", Item::Dir},
};

// Takes the first list by value, so the shared list of system items is not changed by adding to
// it.
std::vector<Entry> with(std::vector<Entry> entries, const std::vector<Entry> &more)
{
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

// The cases follow the order of the decision: a readable record on the root settles it, then comes
// the source's own folder, then everything else. With a bare root, a plain "@" directory beside
// "Old" as an archive and "Photos" gives the kind that preserves files and archives. Without "Old"
// the same disc gives the one that takes the whole disc and deletes files. System items change
// none of the results.
const Case cases[] = {
    // A record of this source on the root wins over anything beside it.
    {"RootOfThisAlone", Root::RecordOfThis, {}, JobKindUpdateArchive},
    {"RootOfThisWithEverything", Root::RecordOfThis,
     {{"@", Item::ArchiveOfOther}, {"notes.txt", Item::File}, {"Old", Item::ArchiveOfOther}, {"Photos", Item::Dir}},
     JobKindUpdateArchive},
    {"RootOfThisInFile", Root::RecordOfThisInFile, {}, JobKindUpdateArchive},
    {"RootOfOther", Root::RecordOfOther, {}, JobKindOverwriteArchive},
    {"RootOfOtherBesideFolderOfThis", Root::RecordOfOther, {{"@", Item::ArchiveOfThis}}, JobKindOverwriteArchive},
    // No folder of this source.
    {"Empty", Root::Bare, {}, JobKindCreateArchive},
    {"OnlySystemItems", Root::Bare, systemItems, JobKindCreateArchive},
    {"BrokenRootRecordIsNoRecord", Root::BrokenRecord, {}, JobKindCreateArchive},
    {"ArchiveOfOtherElsewhere", Root::Bare, with(systemItems, {{"Old", Item::ArchiveOfOther}}),
     JobKindCreateOverwritingArchives},
    {"ArchiveOfThisUnderAnotherName", Root::Bare, {{"Old", Item::ArchiveOfThis}}, JobKindCreateOverwritingArchives},
    {"LinkToArchive", Root::Bare, {{"Old", Item::LinkToArchiveOfOther}}, JobKindCreateOverwritingArchives},
    {"File", Root::Bare, {{"notes.txt", Item::File}}, JobKindCreateOverwritingFiles},
    {"PlainDir", Root::Bare, {{"Photos", Item::Dir}}, JobKindCreateOverwritingFiles},
    {"HiddenFile", Root::Bare, with(systemItems, {{".profile", Item::File}}), JobKindCreateOverwritingFiles},
    {"HiddenDir", Root::Bare, {{".cache", Item::Dir}}, JobKindCreateOverwritingFiles},
    {"BrokenArchiveIsPlain", Root::Bare, {{"Old", Item::BrokenArchive}}, JobKindCreateOverwritingFiles},
    {"DanglingLink", Root::Bare, {{"gone", Item::DanglingLink}}, JobKindCreateOverwritingFiles},
    {"NameNotUtf8", Root::Bare, {{"caf\xe9", Item::File}}, JobKindCreateOverwritingFiles},
    {"ArchiveNamedNotUtf8", Root::Bare, {{"caf\xe9", Item::ArchiveOfOther}}, JobKindCreateOverwritingArchives},
    {"ArchiveAndFile", Root::Bare, {{"Old", Item::ArchiveOfOther}, {"notes.txt", Item::File}},
     JobKindCreateOverwritingFilesAndArchives},
    {"ArchiveAndPlainDir", Root::Bare, {{"Old", Item::ArchiveOfOther}, {"Photos", Item::Dir}},
     JobKindCreateOverwritingFilesAndArchives},
    // The folder of this source is an archive.
    {"FolderOfThis", Root::Bare, {{"@", Item::ArchiveOfThis}}, JobKindUpdateFolderArchive},
    {"FolderOfThisAmongOthers", Root::Bare,
     {{"Old", Item::ArchiveOfOther}, {"@", Item::ArchiveOfThis}, {"notes.txt", Item::File}, {"Photos", Item::Dir}},
     JobKindUpdateFolderArchive},
    {"FolderOfOther", Root::Bare, {{"@", Item::ArchiveOfOther}}, JobKindOverwriteFolderArchive},
    // Something that is not a directory bears the folder's name.
    {"FileNamedLikeFolder", Root::Bare, {{"@", Item::File}}, JobKindCreateOverwritingFiles},
    {"FileNamedLikeFolderBesideArchive", Root::Bare, {{"@", Item::File}, {"Old", Item::ArchiveOfOther}},
     JobKindCreateOverwritingFilesAndArchives},
    // A link bearing the folder's name is not the folder, wherever it points.
    {"LinkNamedLikeFolderToArchiveOfThis", Root::Bare, {{"@", Item::LinkToArchiveOfThis}},
     JobKindCreateOverwritingFiles},
    {"LinkNamedLikeFolderToArchiveOfOther", Root::Bare, {{"@", Item::LinkToArchiveOfOther}},
     JobKindCreateOverwritingFiles},
    {"LinkNamedLikeFolderToPlainDir", Root::Bare, {{"@", Item::LinkToDir}}, JobKindCreateOverwritingFiles},
    {"LinkNamedLikeFolderBesideArchive", Root::Bare, {{"@", Item::LinkToDir}, {"Old", Item::ArchiveOfOther}},
     JobKindCreateOverwritingFilesAndArchives},
    // The folder is a plain directory (counted in O itself).
    {"PlainFolderBesideArchive", Root::Bare, with(systemItems, {{"@", Item::Dir}, {"Old", Item::ArchiveOfOther}}),
     JobKindTakeoverCapsuleFolderPreservingArchives},
    {"PlainFolderBesideLinkToArchive", Root::Bare, {{"@", Item::Dir}, {"Old", Item::LinkToArchiveOfOther}},
     JobKindTakeoverCapsuleFolderPreservingArchives},
    {"PlainFolderBesideArchiveAndDir", Root::Bare,
     {{"@", Item::Dir}, {"Old", Item::ArchiveOfOther}, {"Photos", Item::Dir}},
     JobKindTakeoverCapsuleFolderPreservingFilesAndArchives},
    {"PlainFolderBesideArchiveAndFile", Root::Bare,
     {{"@", Item::Dir}, {"Old", Item::ArchiveOfOther}, {"notes.txt", Item::File}},
     JobKindTakeoverCapsuleFolderPreservingFilesAndArchives},
    {"PlainFolderAlone", Root::Bare, with(systemItems, {{"@", Item::Dir}}), JobKindTakeoverCapsuleFolderAsDiscArchive},
    {"BrokenArchiveFolderAlone", Root::Bare, {{"@", Item::BrokenArchive}},
     JobKindTakeoverCapsuleFolderAsDiscArchive},
    {"PlainFolderAndDir", Root::Bare, {{"@", Item::Dir}, {"Photos", Item::Dir}},
     JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles},
    {"PlainFolderAndHiddenFile", Root::Bare, {{"@", Item::Dir}, {".profile", Item::File}},
     JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles},
};

// GoogleTest finds this by argument lookup and prints the label on failure instead of the bytes of
// the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.label; }

// Holds no state; each disc is built in the test body from its parameter.
class JobKinds : public ::testing::TestWithParam<Case> {};

TEST_P(JobKinds, FromTheDiscsTopLevel)
{
    const Case &c = GetParam();
    Disc disc(c);
    // The constructor cannot report a failed or skipped set-up by itself, and a half-built disc
    // would only give misleading mismatches.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
        return;
    const QString root = QString::fromStdString(disc.root());
    Error error;
    const JobDescriptionPtr desc = JobDescription::createDescriptionFor(thisSource(), discAt(disc.root()), &error);
    ASSERT_TRUE(desc) << error.fullDescription().toStdString();
    EXPECT_EQ(desc->jobKind(), c.kind);

    EXPECT_EQ(desc->dstRootPath(), root);
    // Spelled out here on purpose of comparison: using archiveFolderName again would only compare
    // the function with itself.
    EXPECT_EQ(desc->dstFolderPath(), root + QStringLiteral("/Archive of Backups"));
    // These four kinds write into the source's folder and leave the rest of the disc alone. All
    // the others in the table take the root as their destination.
    const bool wholeDisc = c.kind != JobKindUpdateFolderArchive && c.kind != JobKindOverwriteFolderArchive &&
                           c.kind != JobKindTakeoverCapsuleFolderPreservingArchives &&
                           c.kind != JobKindTakeoverCapsuleFolderPreservingFilesAndArchives;
    EXPECT_EQ(desc->dstIsWholeDisc(), wholeDisc);
    EXPECT_EQ(desc->dstPath(), wholeDisc ? desc->dstRootPath() : desc->dstFolderPath());
    // The record at stake is the one at the place that gets written, so it follows the same split
    // as the path.
    EXPECT_EQ(desc->overwritingMeta(), wholeDisc ? desc->rootMeta() : desc->dstItemMeta());
    EXPECT_EQ(desc->isArchiveUpdate(), c.kind == JobKindUpdateArchive || c.kind == JobKindUpdateFolderArchive);

    // A broken record is left out, as it has to be treated as if the root had none.
    const bool rootRecord = c.root == Root::RecordOfThis || c.root == Root::RecordOfOther ||
                            c.root == Root::RecordOfThisInFile;
    // Asserted because the value is read below, which is not allowed on an empty optional.
    ASSERT_EQ(desc->rootMeta().has_value(), rootRecord);
    if (rootRecord) {
        EXPECT_EQ(desc->rootMeta()->value(QStringLiteral("Src")).toString(),
                  c.root == Root::RecordOfOther ? OtherUUID : ThisUUID);
    }

    // The folder's record is known whenever the folder is an archive, even
    // where the root's record decides.
    std::optional<QString> folderSrc;
    // Only a real directory with a readable record gives the folder a record. A link of that name
    // pointing to an archive of this source leaves folderSrc empty, and so must the description.
    for (const Entry &e : c.entries)
        if (e.name == "@" && (e.item == Item::ArchiveOfThis || e.item == Item::ArchiveOfOther))
            folderSrc = e.item == Item::ArchiveOfThis ? ThisUUID : OtherUUID;
    ASSERT_EQ(desc->dstItemMeta().has_value(), folderSrc.has_value());
    if (folderSrc) {
        EXPECT_EQ(desc->dstItemMeta()->value(QStringLiteral("Src")).toString(), *folderSrc);
    }
}

// Uses the label instead of a running number, which gives names such as
// Disc/JobKinds.FromTheDiscsTopLevel/RootOfThisAlone and lets a single case be run by name.
INSTANTIATE_TEST_SUITE_P(Disc, JobKinds, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.label); });

TEST(JobDescriptionTest, SourcesOfOneNameAreToldApartByTheirRecord)
{
    Disc disc({"", Root::Bare, {{"@", Item::ArchiveOfThis}}, JobKindUpdateFolderArchive});
    const FileContainerPtr dst = discAt(disc.root());
    const JobDescriptionPtr mine = JobDescription::createDescriptionFor(thisSource(), dst);
    // The disc is untouched between the two calls; only the identity of the source differs, and
    // that turns an update into an overwrite.
    const JobDescriptionPtr theirs = JobDescription::createDescriptionFor(otherSource(), dst);
    ASSERT_TRUE(mine && theirs);
    EXPECT_EQ(mine->dstFolderPath(), theirs->dstFolderPath());
    EXPECT_EQ(mine->jobKind(), JobKindUpdateFolderArchive);
    EXPECT_EQ(theirs->jobKind(), JobKindOverwriteFolderArchive);
    // The record the other source would overwrite is this source's.
    ASSERT_TRUE(theirs->overwritingMeta());
    EXPECT_EQ(theirs->overwritingMeta()->value(QStringLiteral("Src")).toString(), ThisUUID);
    EXPECT_EQ(mine->src()->UUID(), ThisUUID);
    // The description keeps the very container it was given, so the pointers themselves are equal.
    EXPECT_EQ(mine->dst(), dst);
}

TEST(JobDescriptionTest, WhereEachKindWrites)
{
    // Filled through setters only, with no disc behind it. This also reaches kinds that the table
    // above does not produce.
    JobDescription desc;
    desc.setDstRootPath(QStringLiteral("/media/disc"));
    desc.setDstFolderPath(QStringLiteral("/media/disc/Archive of Backups"));
    // The two records differ in their value, so returning the wrong one cannot go unnoticed.
    ArchiveMetadataRecord rootRecord{{QStringLiteral("Src"), QStringLiteral("root")}};
    ArchiveMetadataRecord folderRecord{{QStringLiteral("Src"), QStringLiteral("folder")}};
    desc.setRootMeta(rootRecord);
    desc.setDstItemMeta(folderRecord);
    // The kinds that write into the folder, as numbers. Renumbering the enumeration so that a kind
    // enters or leaves this set makes the test fail.
    const std::set<int> inFolder = {1, 6, 8, 9, 10};
    // Runs through the values 0 to 13 inclusive on one object, so the answers must follow the
    // current kind and not be kept from an earlier one.
    for (int kind = 0; kind <= 13; ++kind) {
        SCOPED_TRACE(kind);
        desc.setJobKind(JobKind(kind));
        const bool whole = !inFolder.count(kind);
        EXPECT_EQ(desc.dstIsWholeDisc(), whole);
        EXPECT_EQ(desc.dstPath(), whole ? desc.dstRootPath() : desc.dstFolderPath());
        EXPECT_EQ(desc.overwritingMeta(), whole ? rootRecord : folderRecord);
        // Values 0 and 1 are the updates of an archive, one on the whole disc and one in the
        // folder.
        EXPECT_EQ(desc.isArchiveUpdate(), kind <= 1);
    }
    desc.setRootMeta(std::nullopt);
    desc.setJobKind(JobKindCreateArchive);
    // The folder's record is still set, but this kind writes to the whole disc, so the root's
    // missing record is the answer and there is no falling back.
    EXPECT_FALSE(desc.overwritingMeta());
}

// Runs check in a child process without the rights to read others' folders;
// answers its exit code.
int runUnprivileged(const std::function<bool()> &check)
{
    // The rights are given up in a child because a process cannot get them back after setuid, and
    // the later tests still need them. The child leaves through _exit, so it runs neither the exit
    // handlers nor the static destructors it shares with the test program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The order is essential: groups first, then the group, then the user, since after setuid
        // the process may no longer change the other two. A run that is not root skips this, being
        // without those rights already. Exit code 2 tells a failed drop from a failed check.
        if (test::isRoot() && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    // Answers -1 when the fork or the wait fails or when a signal ended the child, so a crash in
    // the check is not taken for a result.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(JobDescriptionTest, AnUnlistableRootIsADestinationError)
{
    // The root carries a record that stays readable (as the hidden file, which
    // needs no right to list), and more.
    Disc disc({"", Root::RecordOfThisInFile, {{"@", Item::ArchiveOfThis}}, JobKindUpdateArchive});
    const std::string &root = disc.root();
    // Others may pass through the enclosing folder but not list it. Without the right to pass, the
    // child could not reach the root at all.
    ASSERT_EQ(::chmod(disc.tmp().path().c_str(), 0711), 0);
    // Mode 0311 leaves write and search for the owner and search for the rest, but read for
    // nobody. Files of a known name can still be opened, while listing fails, even for the owner
    // when the tests run as an ordinary user.
    ASSERT_EQ(::chmod(root.c_str(), 0311), 0);

    const FileContainerPtr src = thisSource();
    const FileContainerPtr dst = discAt(root);
    // Worked out before the fork, so the child finds it in its copy of the memory and only has to
    // compare.
    const Error expected = WalkerError::errorFromPosixError(EACCES, root, false);
    // The check answers a bool instead of using expectations, because failures recorded in the
    // child would never reach the parent's test result.
    const int result = runUnprivileged([&] {
        if (!ArchiveMetadata::isArchive(root, nullptr))
            return false; // the record must still be there to be passed over
        Error error;
        if (JobDescription::createDescriptionFor(src, dst, &error))
            return false;
        // The underlying error is tested for presence before its fields are read. It must carry
        // the system's code and the root as its path, not the path of some entry.
        return error.domain == WalkerErrorDomain && error.description == expected.description && error.underlying &&
               error.underlying->code == EACCES && error.underlying->path == QString::fromStdString(root);
    });
    // 1 would mean a failed check, 2 that the rights could not be dropped, and -1 that the child
    // did not end normally.
    EXPECT_EQ(result, 0);
}

TEST(JobDescriptionTest, AVanishedDiscIsADestinationError)
{
    test::TempDir tmp;
    // Only the enclosing folder is created, so listing this path fails with ENOENT.
    const std::string root = tmp / "gone";
    Error error;
    EXPECT_FALSE(JobDescription::createDescriptionFor(thisSource(), discAt(root), &error));
    EXPECT_EQ(error.domain, WalkerErrorDomain);
    EXPECT_EQ(error.description, WalkerError::errorFromPosixError(ENOENT, root, false).description);
    // Asserted because the next line reads through it.
    ASSERT_TRUE(error.underlying);
    EXPECT_EQ(error.underlying->path, QString::fromStdString(root));
    // Without an out-argument the answer is the same.
    EXPECT_FALSE(JobDescription::createDescriptionFor(thisSource(), discAt(root)));

    // A destination that is no volume at all has no root to list.
    EXPECT_FALSE(JobDescription::createDescriptionFor(thisSource(), thisSource(), &error));
    EXPECT_EQ(error.domain, WalkerErrorDomain);
}

TEST(JobDescriptionTest, TheArchiveFolderStaysOneEntryOfTheRoot)
{
    test::TempDir tmp;
    const QString root = tmp.qpath();
    // A slash and a null character cannot be part of a file name, so each becomes a colon:
    // "../../etc" turns into "Archive of ..:..:etc". Dots may stay, since behind the prefix the
    // name can no longer be "." or "..". An empty name is accepted and leaves the bare prefix.
    const struct {
        QString displayName;
        QString folderName;
    } names[] = {
        {QStringLiteral("Backups"), QStringLiteral("Archive of Backups")},
        {QString(), QStringLiteral("Archive of ")},
        {QStringLiteral("."), QStringLiteral("Archive of .")},
        {QStringLiteral(".."), QStringLiteral("Archive of ..")},
        {QStringLiteral("/"), QStringLiteral("Archive of :")},
        {QStringLiteral("../../etc"), QStringLiteral("Archive of ..:..:etc")},
        {QStringLiteral("a/b"), QStringLiteral("Archive of a:b")},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), QStringLiteral("Archive of a:b")},
    };
    for (const auto &n : names) {
        SCOPED_TRACE(n.displayName.toStdString());
        EXPECT_EQ(JobDescription::archiveFolderName(n.displayName), n.folderName);
        // The disc is an empty folder that is never written to, so all names can use the same one.
        const JobDescriptionPtr desc = JobDescription::createDescriptionFor(
            std::make_shared<Source>(ThisUUID, n.displayName), discAt(tmp.path()));
        ASSERT_TRUE(desc);
        const QFileInfo folder(desc->dstFolderPath());
        // The parent of the folder must be the root itself, which fails if a separator from the
        // name had survived.
        EXPECT_EQ(folder.path(), root);
        EXPECT_EQ(folder.fileName(), n.folderName);
        // Cleaning would resolve dot segments and double slashes. That it changes nothing shows
        // the path has none and cannot lead out of the root.
        EXPECT_EQ(QDir::cleanPath(desc->dstFolderPath()), desc->dstFolderPath());
    }
}

} // namespace
