/*
 * Walks JobConfirmation through the kinds of job: what its panel says, which buttons it offers and
 * what a press leads to. A disc folder is laid out for a situation, JobDescription works out the
 * kind, confirm() shows the panel, and a click leads straight to a job, back to the navigator, or
 * to a sheet that decides between them. A recording navigator and starter keep the outcome for the
 * checks. The later tests prepare folder conversions and takeovers that succeed, are refused or
 * fail halfway, and look at what is then on the disc.
 */
#include "app/job/JobConfirmation.h"
#include "engine/ArchiveMetadata.h"
#include "engine/ExtendedAttribute.h"
#include "JobTestSupport.h"
#include "kit/Localized.h"
#include "Sheets.h"

#include <QDir>
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace plenar;
using namespace plenar::test;

namespace {

QString text(const char *key) { return appLocalizedString(QString::fromLatin1(key)); }
QString formatted(const char *key, const QStringList &arguments) { return formatWithObjects(text(key), arguments); }

const QString VolumeName = QStringLiteral("Backups");
const QString ServerName = QStringLiteral("Capsule");
const QString OtherUUID = QStringLiteral("Other:Volume");
const QString OtherName = QStringLiteral("Other Backups");
const QString OtherServer = QStringLiteral("Other Capsule");
const QString DiscName = QStringLiteral("Disc");

// The folder on the disc that belongs to a source, by default the tests' own one, in the native
// form the file calls take.
std::string folderName(const QString &source = VolumeName)
{
    return native(JobDescription::archiveFolderName(source));
}

// Fails when the path exists already, since mkdir() returns an error then, so tests that build
// several discs clear the root first.
void makeDir(const std::string &path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
bool exists(const std::string &path)
{
    // lstat() looks at the name itself, so a link whose target is gone still counts as existing.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, system items and the record's hidden file aside.
std::set<std::string> namesIn(const std::string &dir)
{
    // Names starting with a dot are listed too, so .Spotlight-V100 is part of the result, while .
    // and .. are not. A set makes comparisons independent of the order in which the folder is
    // read.
    std::set<std::string> names;
    for (const QString &name : QDir(QString::fromStdString(dir))
                                   .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        names.insert(native(name));
    return names;
}

// Makes a folder an archive of the given source. Whether uuid is this source's own decides between
// an update and an overwrite when the disc is described.
void writeRecord(const std::string &dir, const QString &uuid, const QString &name,
                 const std::optional<QString> &server)
{
    ASSERT_TRUE(ArchiveMetadata::createAt(dir, {uuid, name, server}, {QStringLiteral("disc"), DiscName, std::nullopt},
                                          true))
        << dir;
}

// The disc as each kind finds it (kinds 6 and 13 are never found: an empty
// disc stands in, its kind set by hand).
void buildDisc(const std::string &root, const std::string &thisUUID, JobKind kind)
{
    // self is this source's UUID: a record in the disc root gives an update with self and an
    // overwrite with OtherUUID. Its place matters as well, in the root for a disc archive and in
    // folder for a folder archive.
    const QString self = QString::fromStdString(thisUUID);
    const std::string folder = root + "/" + folderName();
    switch (kind) {
    case JobKindUpdateArchive:
        writeRecord(root, self, VolumeName, ServerName);
        break;
    case JobKindUpdateFolderArchive:
        makeDir(folder);
        writeRecord(folder, self, VolumeName, ServerName);
        break;
    case JobKindCreateOverwritingArchives:
        makeDir(root + "/Old");
        writeRecord(root + "/Old", OtherUUID, OtherName, OtherServer);
        break;
    case JobKindCreateOverwritingFiles:
        writeFile(root + "/notes.txt", "n");
        break;
    case JobKindCreateOverwritingFilesAndArchives:
        makeDir(root + "/Old");
        writeRecord(root + "/Old", OtherUUID, OtherName, OtherServer);
        writeFile(root + "/notes.txt", "n");
        break;
    case JobKindOverwriteArchive:
        writeRecord(root, OtherUUID, OtherName, OtherServer);
        writeFile(root + "/old-archive.txt", "o");
        break;
    case JobKindOverwriteFolderArchive:
        makeDir(folder);
        writeRecord(folder, OtherUUID, OtherName, OtherServer);
        break;
    // An archive folder without a record is what makes these takeovers. The archive in /Old beside
    // it is the one to be preserved, and notes.txt makes the difference between the two kinds.
    case JobKindTakeoverCapsuleFolderPreservingArchives:
    case JobKindTakeoverCapsuleFolderPreservingFilesAndArchives:
        makeDir(folder);
        makeDir(root + "/Old");
        writeRecord(root + "/Old", OtherUUID, OtherName, OtherServer);
        if (kind == JobKindTakeoverCapsuleFolderPreservingFilesAndArchives)
            writeFile(root + "/notes.txt", "n");
        break;
    // The same folder without a record, but with no other archive on the disc. inside.txt shows
    // later whether the contents moved up; notes.txt is the file that turns this into the deleting
    // kind.
    case JobKindTakeoverCapsuleFolderAsDiscArchive:
    case JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles:
        makeDir(folder);
        writeFile(folder + "/inside.txt", "i");
        if (kind == JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles)
            writeFile(root + "/notes.txt", "n");
        break;
    // JobKindCreateArchive and the two forced kinds get a disc with nothing but the system folder
    // made below, which does not count as content when the kind is worked out.
    default:
        break;
    }
    ::mkdir((root + "/.Spotlight-V100").c_str(), 0755);
}

// What a press leads to: a job at once, a return to the navigator, a sheet warning of deletion, a
// sheet about the folder-based form, or a move of the folder's contents followed by the job.
enum class Does { Start, Back, DestructionWarning, FolderBased, Takeover };
enum class Into { Root, Folder };

struct Button {
    const char *title; // a key
    Does does;
    Into into = Into::Root; // where the job starts, straight away or once the sheet is confirmed
};

struct KindCase {
    JobKind kind;
    QString message; // "@" and "#" stand for this source's and the other source's texts, made below
    std::vector<Button> buttons;
    const char *warning = nullptr; // the destruction warning's format key
};

class JobConfirmationTest : public MainWindowFixture {
protected:
    void SetUp() override
    {
        MainWindowFixture::SetUp();
        // The disc is a folder inside the temporary one, so a test can remove and remake it
        // without touching the temporary folder itself.
        root = disc / "root";
        makeDir(root);
        panel = new ConfirmationPanel;
        confirmation.setConfirmationPanel(panel);
        confirmation.setPanelView(panelView());
        confirmation.setJobControl(&navigator);
        confirmation.setJobProgress(&starter);
    }
    void TearDown() override
    {
        // A sheet left open by a failed assertion is dismissed before the base fixture is taken
        // down.
        if (QMessageBox *box = visibleMessageBox())
            box->reject();
        MainWindowFixture::TearDown();
        delete panel;
    }
    // A description of the disc as it lies now.
    JobDescriptionPtr describe(std::optional<JobKind> forced = std::nullopt)
    {
        Error error;
        JobDescriptionPtr desc = JobDescription::createDescriptionFor(src.volume, dst, &error);
        EXPECT_TRUE(desc) << error.description.toStdString();
        if (desc && forced)
            desc->setJobKind(*forced);
        return desc;
    }
    void confirm(const JobDescriptionPtr &desc)
    {
        // true, true, false and the empty selection are what the started job is checked for later,
        // as general, timeMachine, partial and selection.
        ASSERT_TRUE(confirmation.confirmArchive(src.volume, dst, desc, true, true, false, std::nullopt, nullptr));
        finishSwap();
        ASSERT_EQ(panelView()->currentPanel(), panel);
    }
    QPushButton *button(int n) const
    {
        return n == 1 ? panel->buttonOne() : n == 2 ? panel->buttonTwo() : panel->buttonTri();
    }
    QString folderPath() const { return QString::fromStdString(root + "/" + folderName()); }

    // Declaration order matters here: src and dst are initialised from source and disc, so those
    // must be declared first. dst names a folder that exists once SetUp() has made it.
    TempDir source, disc;
    std::string root;
    ServerVolume src{source.path(), ServerName, VolumeName};
    FileContainerPtr dst = discAt(disc / "root", DiscName);
    RecordingNavigator navigator;
    RecordingStarter starter;
    JobConfirmation confirmation;
    ConfirmationPanel *panel = nullptr;
};

// Where a job would delete something, the button that goes back comes first and the one with the
// warning second; where a job can start without a warning, its button comes first. Into gives the
// folder to expect: the update of a disc archive starts in the root, the folder-based choices in
// the archive folder.
std::vector<KindCase> kindCases()
{
    const QString self = VolumeName;
    const auto startRoot = [](const char *t) { return Button{t, Does::Start, Into::Root}; };
    const auto startFolder = [](const char *t) { return Button{t, Does::Start, Into::Folder}; };
    const Button back{"CancelArchiveOperation", Does::Back};
    const auto folderBased = [](const char *t) { return Button{t, Does::FolderBased, Into::Folder}; };
    return {
        {JobKindUpdateArchive, text("JobUpdateArchive"), {startRoot("UpdateArchiveOperation"), back}},
        {JobKindUpdateFolderArchive, text("JobUpdateFolderArchive"), {startFolder("UpdateArchiveOperation"), back}},
        {JobKindCreateArchive, text("JobCreateArchive"),
         {startRoot("CreateArchiveOperation"), back, folderBased("CreateFolderArchiveOperation")}},
        {JobKindCreateOverwritingArchives, text("JobCreateOverwritingArchives"),
         {back, {"CreateArchiveOperation", Does::DestructionWarning, Into::Root},
          folderBased("CreateFolderArchiveOperation")},
         "WarnArchiveDeletionFormat"},
        {JobKindCreateOverwritingFiles, text("JobCreateOverwritingFiles"),
         {back, {"CreateArchiveOperation", Does::DestructionWarning, Into::Root},
          folderBased("CreateFolderArchiveOperation")},
         "WarnFileDeletionFormat"},
        {JobKindCreateOverwritingFilesAndArchives, text("JobCreateOverwritingFilesAndArchives"),
         {back, {"CreateArchiveOperation", Does::DestructionWarning, Into::Root},
          folderBased("CreateFolderArchiveOperation")},
         "WarnArchiveAndFileDeletionFormat"},
        {JobKindUnused, QStringLiteral("Unsupported combination..."), {back, back}},
        {JobKindOverwriteArchive, formatted("JobOverwriteArchiveOnServerFormat", {OtherName, OtherServer}),
         {back, {"OverwriteArchiveOperation", Does::DestructionWarning, Into::Root},
          folderBased("ConvertDiscCreateArchiveOperation")},
         "WarnSpecificArchiveDeletionFormat"},
        {JobKindOverwriteFolderArchive, formatted("JobOverwriteFolderArchiveFormat", {OtherName}),
         {back, {"OverwriteArchiveOperation", Does::DestructionWarning, Into::Folder}},
         "WarnSpecificFolderArchiveDeletionFormat"},
        {JobKindTakeoverCapsuleFolderPreservingArchives,
         formatted("JobTakeoverCapsuleFolderAsFolderArchivePreservingArchivesFormat", {self}),
         {startFolder("ConvertCapsuleFolderAsFolderOp"), back}},
        {JobKindTakeoverCapsuleFolderPreservingFilesAndArchives,
         formatted("JobTakeoverCapsuleFolderAsFolderArchivePreservingFilesAndArchivesFormat", {self}),
         {startFolder("ConvertCapsuleFolderAsFolderOp"), back}},
        {JobKindTakeoverCapsuleFolderAsDiscArchive, formatted("JobTakeoverCapsuleFolderAsDiscArchiveFormat", {self}),
         {{"ConvertCapsuleFolderToDiscOp", Does::Takeover, Into::Root}, back,
          folderBased("ConvertCapsuleToFolderBasedOp")}},
        {JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles,
         formatted("JobTakeoverCapsuleFolderAsDiscArchiveDeletingFilesFormat", {self}),
         {back, {"ConvertCapsuleFolderToDiscDeletingFilesOp", Does::DestructionWarning, Into::Root},
          folderBased("ConvertCapsuleToFolderBasedOp")},
         "WarnConvertingFolderOtherFileDeletionFormat"},
        {JobKindUnsupported, QStringLiteral("Unsupported combination..."), {back, back}},
    };
}

} // namespace

// Every kind: its text, its buttons, and what each button does, its sheets
// confirmed and declined, on a disc that is in that situation.
TEST_F(JobConfirmationTest, EachKindShowsItsTextAndButtonsAndDoesWhatTheyAsk)
{
    // The 14 kinds have 35 buttons between them. Thirteen of these open a sheet and are pressed a
    // second time to decline it, which makes 48 runs; a button without a sheet is skipped on the
    // second pass.
    for (const KindCase &c : kindCases()) {
        for (size_t b = 0; b < c.buttons.size(); ++b) {
            for (bool confirmSheet : {true, false}) {
                const Button &press = c.buttons[b];
                if (!confirmSheet && press.does != Does::DestructionWarning && press.does != Does::FolderBased)
                    continue;
                SCOPED_TRACE(testing::Message() << "kind " << c.kind << ", button " << b + 1
                                                << (confirmSheet ? "" : ", sheet declined"));
                // A fresh disc for each press.
                QDir(QString::fromStdString(root)).removeRecursively();
                makeDir(root);
                buildDisc(root, native(src.volume->UUID()), c.kind);
                const bool forced = c.kind == JobKindUnused || c.kind == JobKindUnsupported;
                JobDescriptionPtr desc = describe(forced ? std::optional(c.kind) : std::nullopt);
                ASSERT_TRUE(desc);
                // Shows that the layout really leads to the kind under test; otherwise the checks
                // below would compare the panel with the wrong row.
                ASSERT_EQ(desc->jobKind(), c.kind);
                // Both recorders live as long as the test, so what the previous press left in them
                // is cleared.
                starter.jobs.clear();
                navigator.returned = 0;
                confirm(desc);

                EXPECT_EQ(panel->message()->text(), c.message);
                EXPECT_EQ(panel->srcDescOne()->text(), VolumeName);
                EXPECT_EQ(panel->srcDescTwo()->text(), ServerName);
                EXPECT_EQ(panel->dstDescOne()->text(), DiscName);
                EXPECT_EQ(panel->dstDescTwo()->text(),
                          text(desc->dstIsWholeDisc() ? "DiscNameModifierWholeDisc" : "DiscNameModifierFolderOnly"));
                for (int n = 1; n <= 3; ++n) {
                    // n counts from 1 while the list counts from 0: button(3) is compared with
                    // c.buttons[2]. With two buttons 3 <= 2 is false, so the third has to be
                    // hidden.
                    const bool shown = size_t(n) <= c.buttons.size();
                    EXPECT_EQ(!button(n)->isHidden(), shown) << "button " << n;
                    if (shown) {
                        EXPECT_EQ(button(n)->text(), text(c.buttons[n - 1].title)) << "button " << n;
                    }
                }
                EXPECT_EQ(confirmation.showButtonTwo(), c.buttons.size() >= 2);
                EXPECT_EQ(confirmation.showButtonTri(), c.buttons.size() >= 3);
                EXPECT_GE(button(1)->y(), panel->message()->geometry().bottom()) << "the buttons stay under the text";

                // Taken after the panel is up and before the click, so showing the panel has no
                // part in a later difference.
                const std::set<std::string> before = namesIn(root);
                button(int(b) + 1)->click();
                // The value to expect from the button alone; where a sheet opens, the answer given
                // to it replaces this.
                bool starts = press.does == Does::Start || press.does == Does::Takeover;
                if (press.does == Does::DestructionWarning || press.does == Does::FolderBased) {
                    QMessageBox *sheet = waitForSheet();
                    ASSERT_TRUE(sheet);
                    EXPECT_EQ(sheet->parentWidget(), window.get());
                    if (press.does == Does::DestructionWarning) {
                        EXPECT_EQ(sheet->text(), formatted(c.warning, {DiscName, JobConfirmation::sourceNameOfRecord(
                                                                                     desc->overwritingMeta())}));
                        EXPECT_EQ(buttonTitles(sheet),
                                  QStringList({text("ConfirmDestruction"), text("CancelDestruction")}));
                        ASSERT_TRUE(clickButton(sheet, text(confirmSheet ? "ConfirmDestruction" : "CancelDestruction")));
                    } else {
                        EXPECT_EQ(sheet->text(), text("WarnCreateFolderBased"));
                        EXPECT_EQ(buttonTitles(sheet), QStringList({text("ConfirmFolderBased"), text("CancelFolderBased")}));
                        ASSERT_TRUE(clickButton(sheet, text(confirmSheet ? "ConfirmFolderBased" : "CancelFolderBased")));
                    }
                    starts = confirmSheet;
                }
                // Going back and declining a sheet end alike: no job, one return to the navigator,
                // the names on the disc unchanged and the description dropped.
                if (!starts) {
                    EXPECT_TRUE(starter.jobs.isEmpty());
                    EXPECT_EQ(navigator.returned, 1);
                    EXPECT_EQ(namesIn(root), before) << "nothing moved";
                    EXPECT_FALSE(confirmation.desc()) << "cleared";
                    continue;
                }
                ASSERT_EQ(starter.jobs.size(), 1);
                const RecordingStarter::Job &job = starter.jobs.first();
                EXPECT_EQ(navigator.returned, 0);
                EXPECT_EQ(job.src, src.volume);
                EXPECT_EQ(job.dst, dst);
                EXPECT_TRUE(job.general && job.timeMachine && !job.partial && !job.selection);
                // For a folder-based choice the path may name a folder that is not there yet. With
                // JobKindCreateArchive, the comparison of names further down shows that the press
                // does not create it.
                EXPECT_EQ(job.dstPath, press.into == Into::Root ? QString::fromStdString(root) : folderPath());
                EXPECT_FALSE(confirmation.desc()) << "cleared";
                // The takeovers moved the folder's contents up; the conversion
                // moved the other archive into a folder of its own.
                const bool tookOver = press.does == Does::Takeover ||
                                      (c.kind == JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles &&
                                       press.does == Does::DestructionWarning);
                // The deleting takeover counts as well once its warning is confirmed; a declined
                // one has left the loop above.
                if (tookOver) {
                    EXPECT_FALSE(exists(native(folderPath())));
                    EXPECT_EQ(readFile(root + "/inside.txt"), "i");
                    EXPECT_TRUE(exists(root + "/.Spotlight-V100"));
                }
                // Converting puts the old archive, with its record and its file, into a folder
                // named after its own source. Afterwards the root is no archive and holds just
                // that folder and the system one; the folder for the new archive is not made here.
                if (c.kind == JobKindOverwriteArchive && press.does == Does::FolderBased) {
                    const std::string converted = root + "/" + folderName(OtherName);
                    ArchiveMetadataRecord record;
                    ASSERT_TRUE(ArchiveMetadata::isArchive(converted, &record));
                    EXPECT_EQ(record.value(QStringLiteral("Src")).toString(), OtherUUID);
                    EXPECT_FALSE(ArchiveMetadata::isArchive(root, nullptr));
                    EXPECT_EQ(readFile(converted + "/old-archive.txt"), "o");
                    EXPECT_TRUE(exists(root + "/.Spotlight-V100")) << "system items stay";
                    EXPECT_EQ(namesIn(root), (std::set<std::string>{".Spotlight-V100", folderName(OtherName)}));
                }
                // For the remaining starts even a confirmed deletion leaves the names as they
                // were: /Old and notes.txt are still there when the job is handed over.
                if (!tookOver && !(c.kind == JobKindOverwriteArchive && press.does == Does::FolderBased)) {
                    EXPECT_EQ(namesIn(root), before) << "the job alone changes the disc";
                }
            }
        }
    }
}

TEST_F(JobConfirmationTest, TextsNameTheOtherSourceOnlyAsItsRecordDoes)
{
    // Without a server in the record; with an empty name; with no usable name.
    const struct {
        // A QVariant rather than a string, so a record can carry a name of the wrong type. The 42
        // below is treated like an empty name.
        QVariant srcDisp;
        std::optional<QString> server;
        QString message;
    } cases[] = {
        {OtherName, std::nullopt, formatted("JobOverwriteArchiveFormat", {OtherName})},
        {QString(), std::nullopt, formatted("JobOverwriteArchiveFormat", {text("UnnamedBackupVolume")})},
        {42, OtherServer, formatted("JobOverwriteArchiveOnServerFormat", {text("UnnamedBackupVolume"), OtherServer})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        // The record is filled by hand, because writeRecord() takes a string for the name and a
        // number would not get through it.
        ArchiveMetadataRecord record{{QStringLiteral("Vers"), 3},       {QStringLiteral("Date"), QDateTime::currentDateTimeUtc()},
                                     {QStringLiteral("Src"), OtherUUID}, {QStringLiteral("Dst"), QStringLiteral("d")},
                                     {QStringLiteral("SrcDisp"), c.srcDisp}, {QStringLiteral("DstDisp"), DiscName}};
        if (c.server)
            record.insert(QStringLiteral("SrcServerDisp"), *c.server);
        ASSERT_TRUE(ArchiveMetadata::setAt(root, record));
        confirm(describe());
        EXPECT_EQ(panel->message()->text(), c.message);
        // Each case needs a bare disc, and so does the check after the loop, which expects a plain
        // JobKindCreateArchive.
        ASSERT_TRUE(ArchiveMetadata::removeAt(root));
    }
    // No description given: one is made; none can be made: refused, nothing shown.
    ASSERT_TRUE(confirmation.confirmArchive(src.volume, dst, nullptr, true, true, false, std::nullopt, nullptr));
    EXPECT_EQ(confirmation.desc()->jobKind(), JobKindCreateArchive);
    Error error;
    // Drops the description made by the call before, so the refused call below starts with none.
    confirmation.clearInstance();
    // The folder named gone was not created, so describing the disc fails, and the error comes out
    // through the last argument.
    EXPECT_FALSE(confirmation.confirmArchive(src.volume, discAt(disc / "gone"), nullptr, true, true, false,
                                             std::nullopt, &error));
    EXPECT_EQ(error.domain, QStringLiteral("WalkerErrorDomain"));
}

TEST_F(JobConfirmationTest, TheConversionNamesItsFolderAfterTheOtherSourceSafely)
{
    const struct {
        // A slash in the source's name would split the folder name into two path parts, so
        // Home/Work is expected as Home:Work. A number or an empty name gives the name used for
        // unnamed volumes.
        QVariant srcDisp;
        QString folder;
    } cases[] = {
        {QStringLiteral("Home/Work"), JobDescription::archiveFolderName(QStringLiteral("Home:Work"))},
        {QStringLiteral(".."), JobDescription::archiveFolderName(QStringLiteral(".."))},
        {QString(), JobDescription::archiveFolderName(text("UnnamedBackupVolume"))},
        {7, JobDescription::archiveFolderName(text("UnnamedBackupVolume"))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        QDir(QString::fromStdString(root)).removeRecursively();
        makeDir(root);
        writeFile(root + "/old.txt", "o");
        ArchiveMetadataRecord record{{QStringLiteral("Vers"), 3},       {QStringLiteral("Date"), QDateTime::currentDateTimeUtc()},
                                     {QStringLiteral("Src"), OtherUUID}, {QStringLiteral("Dst"), QStringLiteral("d")},
                                     {QStringLiteral("SrcDisp"), c.srcDisp}, {QStringLiteral("DstDisp"), DiscName}};
        ASSERT_TRUE(ArchiveMetadata::setAt(root, record));
        confirm(describe());
        ASSERT_EQ(confirmation.desc()->jobKind(), JobKindOverwriteArchive);
        // Called directly, past the button and its sheet, because just the move and the folder's
        // name matter here.
        EXPECT_TRUE(confirmation.convertDiscToFolder());
        EXPECT_EQ(namesIn(root), (std::set<std::string>{native(c.folder)}));
        EXPECT_EQ(readFile(root + "/" + native(c.folder) + "/old.txt"), "o");
        EXPECT_TRUE(ArchiveMetadata::isArchive(root + "/" + native(c.folder), nullptr));
    }
}

TEST_F(JobConfirmationTest, ARecordKeptInItsHiddenFileMovesWithTheConvertedArchive)
{
    writeRecord(root, OtherUUID, OtherName, std::nullopt);
    QByteArray bytes;
    // The record is read from the extended attribute, written byte for byte into the hidden file,
    // and the attribute is removed, so the file is the one place left to find it in.
    ASSERT_TRUE(ExtendedAttribute::get(ArchiveMetadata::attributeName(), &bytes, root));
    writeFile(root + "/" + ArchiveMetadata::hiddenFileName(), bytes.toStdString());
    ASSERT_TRUE(ExtendedAttribute::remove(ArchiveMetadata::attributeName(), root));
    writeFile(root + "/old.txt", "o");
    confirm(describe());
    ASSERT_EQ(confirmation.desc()->jobKind(), JobKindOverwriteArchive);

    EXPECT_TRUE(confirmation.convertDiscToFolder()) << "the disc root has no record left to remove";
    EXPECT_FALSE(ArchiveMetadata::isArchive(root, nullptr));
    // The hidden file went along with the other contents, which is what makes the new folder an
    // archive.
    EXPECT_TRUE(ArchiveMetadata::isArchive(root + "/" + folderName(OtherName), nullptr));
}

// A conversion never moves the archive into a folder that is there already,
// or into the one this source's archive is to go into.
TEST_F(JobConfirmationTest, AConversionIntoATakenFolderIsRefused)
{
    const struct {
        const char *what;
        QString otherName;
        // The enum has no name and sits in an unnamed struct, so its values are reached through
        // decltype of the member. decltype does not evaluate its operand, which lets the
        // initialiser mention cases itself.
        enum { Archive, File, None } inTheWay;
    } cases[] = {
        {"another archive", OtherName, decltype(cases[0].inTheWay)::Archive},
        {"a file", OtherName, decltype(cases[0].inTheWay)::File},
        {"this source's own folder", VolumeName, decltype(cases[0].inTheWay)::None},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(QString::fromStdString(root)).removeRecursively();
        makeDir(root);
        writeRecord(root, OtherUUID, c.otherName, std::nullopt);
        writeFile(root + "/old.txt", "o");
        // In the third case the other source bears this source's name, so taken is the very folder
        // the new archive would use. Nothing lies there, and the conversion still has to be
        // refused.
        const std::string taken = root + "/" + folderName(c.otherName);
        if (c.inTheWay == decltype(c.inTheWay)::Archive) {
            makeDir(taken);
            writeRecord(taken, QStringLiteral("third:volume"), c.otherName, std::nullopt);
            writeFile(taken + "/third.txt", "t");
        } else if (c.inTheWay == decltype(c.inTheWay)::File) {
            writeFile(taken, "f");
        }
        const std::set<std::string> before = namesIn(root);
        starter.jobs.clear();
        navigator.returned = 0;
        confirm(describe());
        // The record in the root decides the kind, even with another archive in the folder below
        // it.
        ASSERT_EQ(confirmation.desc()->jobKind(), JobKindOverwriteArchive);
        panel->buttonTri()->click();
        ASSERT_TRUE(clickButton(waitForSheet(), text("ConfirmFolderBased")));
        QMessageBox *failure = waitForSheet();
        ASSERT_TRUE(failure) << "the refusal is shown";
        EXPECT_EQ(failure->text(), formatted("FailedDiscConversionFormat", {DiscName}));
        EXPECT_FALSE(failure->informativeText().isEmpty());
        failure->accept();
        EXPECT_TRUE(starter.jobs.isEmpty());
        EXPECT_EQ(navigator.returned, 1);
        EXPECT_EQ(namesIn(root), before);
        EXPECT_TRUE(ArchiveMetadata::isArchive(root, nullptr)) << "the disc is as it was";
        if (c.inTheWay == decltype(c.inTheWay)::Archive) {
            EXPECT_EQ(namesIn(taken), (std::set<std::string>{"third.txt"})) << "nothing merged into it";
        }
    }
}

TEST_F(JobConfirmationTest, AConversionWhoseMoveFailsIsUndoneAndStartsNothing)
{
    writeRecord(root, OtherUUID, OtherName, std::nullopt);
    writeFile(root + "/a.txt", "a");
    // a.txt and z.txt sort on either side of stuck, so a move by name, forwards or backwards, has
    // already carried one file over when it fails. Undoing has to bring that one back.
    Unmovable stuck(root + "/stuck");
    writeFile(root + "/z.txt", "z");
    const std::set<std::string> before = namesIn(root);
    confirm(describe());
    ASSERT_EQ(confirmation.desc()->jobKind(), JobKindOverwriteArchive);
    panel->buttonTri()->click();
    ASSERT_TRUE(clickButton(waitForSheet(), text("ConfirmFolderBased")));
    QMessageBox *failure = waitForSheet();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->text(), formatted("FailedDiscConversionFormat", {DiscName}));
    failure->accept();
    EXPECT_TRUE(starter.jobs.isEmpty());
    EXPECT_EQ(navigator.returned, 1);
    EXPECT_EQ(namesIn(root), before) << "every item back in the disc root";
    EXPECT_TRUE(ArchiveMetadata::isArchive(root, nullptr));
}

TEST_F(JobConfirmationTest, ATakeoverWhoseMovesFailIsUndoneAndStartsNothing)
{
    // One scenario for both takeovers: other.txt in the root is what turns it into the deleting
    // kind, whose move waits for a confirmed warning, while the other kind moves at the first
    // button's click.
    for (JobKind kind : {JobKindTakeoverCapsuleFolderAsDiscArchive, JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles}) {
        SCOPED_TRACE(kind);
        QDir(QString::fromStdString(root)).removeRecursively();
        makeDir(root);
        const std::string folder = native(folderPath());
        makeDir(folder);
        writeFile(folder + "/a.txt", "a");
        auto stuck = std::make_unique<Unmovable>(folder + "/stuck");
        writeFile(folder + "/z.txt", "z");
        if (kind == JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles)
            writeFile(root + "/other.txt", "other");
        starter.jobs.clear();
        navigator.returned = 0;
        confirm(describe());
        ASSERT_EQ(confirmation.desc()->jobKind(), kind);
        if (kind == JobKindTakeoverCapsuleFolderAsDiscArchive) {
            panel->buttonOne()->click();
        } else {
            panel->buttonTwo()->click();
            ASSERT_TRUE(clickButton(waitForSheet(), text("ConfirmDestruction")));
        }
        QMessageBox *failure = waitForSheet();
        ASSERT_TRUE(failure) << "the failure is shown";
        EXPECT_EQ(failure->text(), formatted("FailedTakeoverFormat", {DiscName, QString::fromStdString(folderName())}));
        failure->accept();
        EXPECT_TRUE(starter.jobs.isEmpty()) << "a sync of the disc root would delete what stayed in the folder";
        EXPECT_EQ(navigator.returned, 1);
        EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a.txt", "stuck", "z.txt"})) << "what moved up went back";
        // The archive folder itself must still be there, and the file beside it too, since
        // deleting that file is left to the job, which did not start.
        std::set<std::string> expected{folderName()};
        if (kind == JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles)
            expected.insert("other.txt");
        EXPECT_EQ(namesIn(root), expected);
    }
}

TEST_F(JobConfirmationTest, ATakeoverThatReplacesANameOnTheDiscStillStarts)
{
    // The folder's notes replace the disc's: the move reports it, yet all of
    // the folder went up, so the job may start.
    const std::string folder = native(folderPath());
    makeDir(folder);
    writeFile(folder + "/notes.txt", "from the folder");
    writeFile(root + "/notes.txt", "from the disc");
    writeFile(root + "/other.txt", "other");
    confirm(describe());
    ASSERT_EQ(confirmation.desc()->jobKind(), JobKindTakeoverCapsuleFolderAsDiscArchiveDeletingFiles);
    panel->buttonTwo()->click();
    ASSERT_TRUE(clickButton(waitForSheet(), text("ConfirmDestruction")));
    // A started job is the sign that the replaced name was not taken for a failed move, unlike the
    // stuck item in the test before.
    ASSERT_EQ(starter.jobs.size(), 1);
    EXPECT_EQ(starter.jobs.first().dstPath, QString::fromStdString(root));
    EXPECT_EQ(readFile(root + "/notes.txt"), "from the folder");
    EXPECT_FALSE(exists(folder));
}

// A file (or a link) bearing the archive folder's name: the folder-based
// choice says so and is not taken, whatever lies behind the name.
TEST_F(JobConfirmationTest, AFileUnderTheFolderNameRefusesTheFolderBasedChoice)
{
    // The link leads to this empty folder. A check that followed it would see a folder and could
    // accept it as the archive's place; the listing at the end shows that nothing was put there
    // through the link.
    TempDir elsewhere;
    for (bool link : {false, true}) {
        for (bool withArchive : {false, true}) {
            SCOPED_TRACE(testing::Message() << (link ? "link" : "file") << (withArchive ? " beside an archive" : ""));
            QDir(QString::fromStdString(root)).removeRecursively();
            makeDir(root);
            const std::string named = native(folderPath());
            if (link)
                ASSERT_EQ(::symlink(elsewhere.path().c_str(), named.c_str()), 0);
            else
                writeFile(named, "a file");
            if (withArchive) {
                makeDir(root + "/Old");
                writeRecord(root + "/Old", OtherUUID, OtherName, std::nullopt);
            }
            starter.jobs.clear();
            navigator.returned = 0;
            confirm(describe());
            // The file or link under the folder's name counts as a plain file on the disc, so the
            // kind is an overwriting one even when nothing else is there; /Old with its record
            // adds the archive.
            ASSERT_EQ(confirmation.desc()->jobKind(),
                      withArchive ? JobKindCreateOverwritingFilesAndArchives : JobKindCreateOverwritingFiles);
            panel->buttonTri()->click();
            QMessageBox *sheet = waitForSheet();
            ASSERT_TRUE(sheet);
            EXPECT_EQ(sheet->text(),
                      formatted("FolderArchiveNameTakenFormat", {QString::fromStdString(folderName()), DiscName}));
            EXPECT_EQ(buttonTitles(sheet), QStringList{text("OK")}) << "no question to confirm";
            sheet->accept();
            // Lets whatever the closed sheet has queued run now, so a job or a return that starts
            // late would still be noticed.
            QCoreApplication::processEvents();
            EXPECT_TRUE(starter.jobs.isEmpty());
            // Unlike the refused conversion, this refusal leaves the panel up with its
            // description, so another button can still be pressed.
            EXPECT_EQ(navigator.returned, 0) << "the other choices stay open";
            EXPECT_EQ(panelView()->currentPanel(), panel);
            EXPECT_TRUE(confirmation.desc());
            EXPECT_TRUE(namesIn(elsewhere.path()).empty());
        }
    }
}
