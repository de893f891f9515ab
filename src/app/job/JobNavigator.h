#pragma once
// What the job panels ask of the ones before and after them, so that each
// panel knows the others only by these.
#include "containers/FileContainer.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace plenar {

// The start panel's controller, as the later panels reach it.
class JobNavigator {
public:
    virtual ~JobNavigator() = default;
    // Shows the start panel again (a cancel, or a step that failed).
    virtual void returnToStartPanel() = 0;
    // A job starts: the selection machinery stops for good.
    virtual void stopPanel() = 0;
};

// The progress panel's controller, as the confirmation panel hands it the job.
class JobStarter {
public:
    virtual ~JobStarter() = default;
    virtual void startWalkerWithSrc(const FileContainerPtr &src, const FileContainerPtr &dst, const QString &dstPath,
                                    bool includeGeneralFiles, bool includeTimeMachineFiles, bool doPartialBackup,
                                    const std::optional<QStringList> &selectedBackups) = 0;
};

} // namespace plenar
