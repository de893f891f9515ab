/*
 * Checks what the kit reports about its host: version comparisons, sandbox state, hardware model,
 * application folders, held modifier keys and the output of system commands. The tests share
 * process-wide state, namely environment variables and the installed key query, so a test that
 * changes it puts it back or clears it before ending. The sandbox answer has to be detected again
 * after the variable changes. Where an answer depends on the machine, the expected value is read
 * from the same system source.
 */
#include "kit/ApplicationXtras.h"
#include "kit/DebugMountInfo.h"
#include "kit/KeyboardModifiers.h"
#include "kit/MacOSVersion.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace plenar;

TEST(SystemFacts, VersionTestsAnswerAsOnTheNewestSystem)
{
    EXPECT_TRUE(MacOSVersion::isLeopardPlus());
    EXPECT_TRUE(MacOSVersion::isSnowLeopardPlus());
    EXPECT_TRUE(MacOSVersion::isLionPlus());
    EXPECT_TRUE(MacOSVersion::isMountainLionPlus());
    struct Case {
        int major, minor, patch;
        bool atLeast;
    } cases[] = {
        {10, 7, 0, true}, {10, 8, 0, true}, {10, 7, 3, true}, {10, 6, 8, true},
        {10, 8, 1, false}, {10, 9, 0, false}, {11, 0, 0, false}, {9, 9, 9, true},
    };
    // 10.8.0 still passes and 10.8.1 does not, which puts the answer at 10.8.0. 9.9.9 passes
    // because the major number decides before the larger minor and patch numbers count.
    for (const Case &c : cases)
        EXPECT_EQ(isSystemVersionAtLeast(c.major, c.minor, c.patch), c.atLeast)
            << c.major << "." << c.minor << "." << c.patch;
    struct Running {
        int major, minor, patch;
        bool lionPlus, atLeast1073;
    } running[] = {
        {11, 0, 0, true, true}, {10, 8, 0, true, true}, {10, 7, 3, true, true},
        {10, 7, 2, true, false}, {10, 6, 8, false, false}, {9, 9, 9, false, false},
    };
    // The running version comes first and the wanted one last. 11.0.0 satisfies 10.7.3 although
    // its minor number is smaller; 10.7.2 passes for 10.7.0 but fails for 10.7.3 on the patch
    // number alone.
    for (const Running &r : running) {
        EXPECT_EQ(isVersionAtLeast(r.major, r.minor, r.patch, 10, 7, 0), r.lionPlus) << r.major << "." << r.minor;
        EXPECT_EQ(isVersionAtLeast(r.major, r.minor, r.patch, 10, 7, 3), r.atLeast1073) << r.major << "." << r.minor;
    }
    // The log shows the real system.
    EXPECT_TRUE(MacOSVersion::number().contains(QSysInfo::kernelVersion()));
    EXPECT_FALSE(MacOSVersion::architecture().isEmpty());
    EXPECT_FALSE(MacOSVersion::memoryModel().isEmpty());
}

TEST(SystemFacts, SandboxOnlyWithTheContainerVariable)
{
    // The test run may have inherited the variable, so the test starts by removing it.
    qunsetenv("APP_SANDBOX_CONTAINER_ID");
    // Makes the answers below follow from the variable as just changed and not from an earlier
    // look at it.
    MacOSVersion::redetectSandbox();
    EXPECT_FALSE(MacOSVersion::inSandbox());
    EXPECT_FALSE(MacOSVersion::inEarlySandbox());
    EXPECT_FALSE(MacOSVersion::sandboxDisksAllowed());

    qputenv("APP_SANDBOX_CONTAINER_ID", "org.plenar.Plenar");
    MacOSVersion::redetectSandbox();
    EXPECT_TRUE(MacOSVersion::inSandbox());
    EXPECT_FALSE(MacOSVersion::inEarlySandbox()); // the system counts as newer than 10.7.3
    // No entitlements are shipped, so no sandbox exception for discs.
    EXPECT_FALSE(MacOSVersion::sandboxEntitlements());
    EXPECT_FALSE(MacOSVersion::sandboxDisksAllowed());
    // Later tests in this process must find the unsandboxed state again, both in the environment
    // and in the detected answer.
    qunsetenv("APP_SANDBOX_CONTAINER_ID");
    MacOSVersion::redetectSandbox();
}

TEST(SystemFacts, HardwareModelComesFromTheFirmwareTable)
{
    QFile f("/sys/class/dmi/id/product_name");
    // The file's text ends in a newline, hence the trimming. On a machine where it can't be
    // opened, the model has to be empty.
    if (f.open(QIODevice::ReadOnly))
        EXPECT_EQ(MacOSVersion::model(), QString::fromUtf8(f.readAll()).trimmed());
    else
        EXPECT_TRUE(MacOSVersion::model().isEmpty());
}

TEST(SystemFacts, ApplicationNamesAndFolders)
{
    EXPECT_EQ(applicationName(), "Plenar");
    EXPECT_EQ(applicationID(), "org.plenar.Plenar");
    EXPECT_FALSE(isAccessory());
    // The expected path is built from XDG_DATA_HOME, so the run needs that variable set.
    const QString expected = qEnvironmentVariable("XDG_DATA_HOME") + "/Plenar";
    // A folder left by an earlier run would make the check for non-existence below fail.
    QDir(expected).removeRecursively();
    EXPECT_EQ(applicationUserSupportDirectory(), expected);
    EXPECT_FALSE(QFileInfo::exists(expected)); // asking without creating makes nothing
    // Unlike the plain path, asking for the URL creates the folder, so this call has to come after
    // the check that nothing exists.
    EXPECT_EQ(applicationUserSupportDirectoryURL(), QUrl::fromLocalFile(expected));
    EXPECT_TRUE(QFileInfo(expected).isDir());
}

TEST(SystemFacts, NoUserSupportFolderGivesAnEmptyURL)
{
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    test::TempDir dir;
    const std::string blocker = dir / "file";
    // A regular file stands where the data folder should be, so no folder can be created beneath
    // it.
    test::writeFile(blocker, "x");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(blocker));
    const QUrl url = applicationUserSupportDirectoryURL();
    qputenv("XDG_DATA_HOME", saved);
    EXPECT_TRUE(url.isEmpty());
}

TEST(SystemFacts, ModifierKeys)
{
    KeyboardModifiers::setQuery({});
    EXPECT_FALSE(KeyboardModifiers::shiftKeyDown()); // no query: every answer is no
    // The mask has to match the held keys exactly: Shift and Meta together fail against the Shift
    // mask alone and pass once the Command mask is added. The keypad flag doesn't count, so
    // Control with Keypad still matches Control.
    struct Case {
        Qt::KeyboardModifiers held;
        bool shift, option;
        quint32 mask;
        bool exactly;
    } cases[] = {
        {Qt::NoModifier, false, false, 0, true},
        {Qt::ShiftModifier, true, false, KeyboardModifiers::ShiftKeyMask, true},
        {Qt::ShiftModifier | Qt::MetaModifier, true, false, KeyboardModifiers::ShiftKeyMask, false},
        {Qt::ShiftModifier | Qt::MetaModifier, true, false,
         KeyboardModifiers::ShiftKeyMask | KeyboardModifiers::CommandKeyMask, true},
        {Qt::AltModifier, false, true, KeyboardModifiers::OptionKeyMask, true},
        {Qt::ControlModifier | Qt::KeypadModifier, false, false, KeyboardModifiers::ControlKeyMask, true},
    };
    for (const Case &c : cases) {
        // The held keys are copied into the query, so it doesn't refer to the loop's case.
        KeyboardModifiers::setQuery([held = c.held] { return held; });
        EXPECT_EQ(KeyboardModifiers::shiftKeyDown(), c.shift) << int(c.held);
        EXPECT_EQ(KeyboardModifiers::optionKeyDown(), c.option) << int(c.held);
        EXPECT_EQ(KeyboardModifiers::modifierKeysDown(c.mask), c.exactly) << int(c.held);
    }
    KeyboardModifiers::setQuery({});
}

TEST(SystemFacts, MountInformationFromTheSystemTools)
{
    // No shell is involved: $HOME arrives unexpanded, and echo's own newline stays in the result.
    EXPECT_EQ(DebugMountInfo::runCommand("/bin/echo", {"a b", "$HOME"}), "a b $HOME\n");
    // A program that fails and one that can't be started both give a null string, which callers
    // can tell from empty output.
    EXPECT_TRUE(DebugMountInfo::runCommand("/bin/false").isNull());
    EXPECT_TRUE(DebugMountInfo::runCommand("/no/such/program").isNull());
    const QString info = DebugMountInfo::mountInfo();
    EXPECT_TRUE(info.startsWith("\n\n"));
    EXPECT_TRUE(info.contains(" on / ")) << info.toStdString(); // the mount table
    EXPECT_TRUE(info.contains("Filesystem")) << info.toStdString(); // df's heading
    // A null string formatted into the text would show up as this word.
    EXPECT_FALSE(info.contains("(null)"));
}
