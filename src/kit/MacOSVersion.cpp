/*
 * Answers questions about the system: a fixed version for the version tests, the real system's
 * name and hardware, and whether the process runs in a sandbox. The sandbox facts are found at
 * first use, kept in one static object and read under sandboxMutex; redetectSandbox replaces them.
 * The container variable alone decides inSandbox, while the entitlements serve the disk check and
 * are handed out on request.
 */
#include "MacOSVersion.h"

#include "DebugLog.h"
#include "platform/core/Resources.h"

#include <QDirIterator>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSysInfo>

namespace plenar {

namespace {

// The version checks answer as on the newest system the application was
// written against, so every "...Plus" test holds here.
constexpr int VersionMajor = 10;
constexpr int VersionMinor = 8;
// With patch 0, a test for 10.7.5 holds and one for 10.8.1 does not.
constexpr int VersionPatch = 0;

const QString DisksEntitlement =
    QStringLiteral("com.apple.security.temporary-exception.files.absolute-path.read-write");

struct SandboxFacts {
    bool inSandbox = false;
    std::optional<QVariantMap> entitlements;
};

// The first resource whose name ends in ".entitlements", read as a dictionary.
std::optional<QVariantMap> readEntitlements()
{
    // Has to come before the search, which goes through the resource tree.
    ensureResources();
    QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.entitlements")}, QDir::Files,
                    QDirIterator::Subdirectories);
    if (!it.hasNext())
        return std::nullopt;
    const QVariant v = resourcePropertyList(it.next());
    if (v.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    return v.toMap();
}

// Runs while sandboxMutex is held, so nothing called from here may use inSandbox or another method
// that locks it: the mutex is not recursive.
SandboxFacts detectSandbox()
{
    SandboxFacts facts;
    if (!isSystemVersionAtLeast(10, 7, 0))
        return facts;
    // No sandbox here has a home folder of its own, so the first sign (a home
    // folder that differs from the account's) is left out: it misfires under
    // sudo. The container variable stands for the sandbox.
    const bool signContainer = qEnvironmentVariableIsSet("APP_SANDBOX_CONTAINER_ID");
    facts.entitlements = readEntitlements();
    // Goes into the log line only and does not change inSandbox.
    const bool signEntitlements = facts.entitlements
                                      && facts.entitlements->value(QStringLiteral("com.apple.security.app-sandbox")).toBool();
    facts.inSandbox = signContainer;
    // The fields are the home folder, container and entitlement signs; the first is fixed because
    // that sign is not tested.
    DebugLog::msgWithFormat("sandbox test: %s/%s/%s", "No", signContainer ? "Yes" : "No",
                            signEntitlements ? "Yes" : "No");
    return facts;
}

QMutex sandboxMutex;
// Use the reference only while holding sandboxMutex, since redetectSandbox assigns to the same
// object.
SandboxFacts &sandbox()
{
    static SandboxFacts facts = detectSandbox();
    return facts;
}

} // namespace

bool isVersionAtLeast(int runningMajor, int runningMinor, int runningPatch, int major, int minor, int patch)
{
    // The first part that differs decides: 10.8.0 against 10.7.3 is settled by 8 > 7, and the
    // patch is not looked at.
    if (runningMajor != major)
        return runningMajor > major;
    if (runningMinor != minor)
        return runningMinor > minor;
    return runningPatch >= patch;
}

bool isSystemVersionAtLeast(int major, int minor, int patch)
{
    return isVersionAtLeast(VersionMajor, VersionMinor, VersionPatch, major, minor, patch);
}

int MacOSVersion::majorVersion() { return VersionMajor; }
int MacOSVersion::minorVersion() { return VersionMinor; }
int MacOSVersion::patchVersion() { return VersionPatch; }

QString MacOSVersion::number()
{
    return QStringLiteral("%1 (%2 %3)")
        .arg(QSysInfo::prettyProductName(), QSysInfo::kernelType(), QSysInfo::kernelVersion());
}

bool MacOSVersion::isLeopardPlus() { return isSystemVersionAtLeast(10, 5, 0); }
bool MacOSVersion::isSnowLeopardPlus() { return isSystemVersionAtLeast(10, 6, 0); }
bool MacOSVersion::isLionPlus() { return isSystemVersionAtLeast(10, 7, 0); }
bool MacOSVersion::isMountainLionPlus() { return isSystemVersionAtLeast(10, 8, 0); }

bool MacOSVersion::inSandbox()
{
    QMutexLocker lock(&sandboxMutex);
    return sandbox().inSandbox;
}

bool MacOSVersion::inEarlySandbox()
{
    // With the version fixed at 10.8.0 the second condition is false, so the answer is no even in
    // a sandbox.
    return inSandbox() && !isSystemVersionAtLeast(10, 7, 3);
}

bool MacOSVersion::sandboxDisksAllowed()
{
    QMutexLocker lock(&sandboxMutex);
    const SandboxFacts &facts = sandbox();
    if (!facts.inSandbox || !facts.entitlements)
        return false;
    // The entry has to match exactly, final slash included; "/Volumes" does not count.
    return facts.entitlements->value(DisksEntitlement).toStringList().contains(QStringLiteral("/Volumes/"));
}

std::optional<QVariantMap> MacOSVersion::sandboxEntitlements()
{
    QMutexLocker lock(&sandboxMutex);
    // Returned as a copy made under the lock, so a later redetection does not affect the caller.
    return sandbox().entitlements;
}

void MacOSVersion::redetectSandbox()
{
    QMutexLocker lock(&sandboxMutex);
    // If nothing has asked before, detection runs twice here, once for the static object and once
    // for the new value.
    sandbox() = detectSandbox();
}

QString MacOSVersion::architecture()
{
    // The architecture Qt was built for, which can differ from the machine's own.
    return QSysInfo::buildCpuArchitecture();
}

QString MacOSVersion::model()
{
    // Read once per run; a failure to open the file is remembered too, as an empty string.
    static const QString model = [] {
        QFile f(QStringLiteral("/sys/class/dmi/id/product_name"));
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll()).trimmed();
    }();
    return model;
}

QString MacOSVersion::memoryModel()
{
    return QStringLiteral("RAII");
}

} // namespace plenar
