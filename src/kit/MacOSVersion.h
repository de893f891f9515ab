#pragma once
// Facts about the system the application runs on.
#include <QString>
#include <QVariantMap>
#include <optional>

namespace plenar {

// Whether the system counts as at least the given version.
bool isSystemVersionAtLeast(int major, int minor, int patch);
// The same test for a given running version.
bool isVersionAtLeast(int runningMajor, int runningMinor, int runningPatch, int major, int minor, int patch);

class MacOSVersion {
public:
    // The running system as people know it (distribution and kernel).
    static QString number();
    static bool isLeopardPlus();
    static bool isSnowLeopardPlus();
    static bool isLionPlus();
    static bool isMountainLionPlus();
    static bool inSandbox();
    static bool inEarlySandbox();
    static bool sandboxDisksAllowed();
    static std::optional<QVariantMap> sandboxEntitlements();
    static QString architecture();
    // The hardware model; empty when it cannot be read.
    static QString model();
    static QString memoryModel();

    // The version the version tests compare against.
    static int majorVersion();
    static int minorVersion();
    static int patchVersion();

    // Runs the sandbox test again with the current environment (for tests).
    static void redetectSandbox();
};

} // namespace plenar
