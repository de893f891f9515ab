#pragma once
// Sources, destinations and a main window for the job panels' tests.
#include "app/MainWindow.h"
#include "app/job/JobNavigator.h"
#include "containers/DiscVolume.h"
#include "containers/TimeMachineServer.h"
#include "containers/TimeMachineVolume.h"
#include "ShowWindow.h"
#include "TestSupport.h"

#include <QFile>
#include <QList>
#include <QVariantAnimation>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace plenar::test {

// A backup volume of a server, "mounted" at a folder: an existing mount the
// volume uses as it is, so nothing is mounted for it.
struct ServerVolume {
    TimeMachineServerPtr server;
    TimeMachineVolumePtr volume;
    DiscVolumePtr mount;

    ServerVolume(const std::string &root, const QString &serverName = QStringLiteral("Capsule"),
                 const QString &volumeName = QStringLiteral("Backups"))
        : server(TimeMachineServer::newWithName(serverName, QStringLiteral("127.0.0.1"))),
          volume(TimeMachineVolume::newWithParent(server, volumeName))
    {
        const QString path = QString::fromStdString(root);
        volume->setMountKind(MountKindExternal);
        volume->setMountPath(path);
        mount = DiscVolume::makeSearchKey(path, volumeName);
        mount->setUUID(serverName + QLatin1Char(':') + volumeName); // as a mount of the share is known
        volume->setAfpMountedVolume(mount);
    }
};

inline FileContainerPtr discAt(const std::string &root, const QString &name = QStringLiteral("Disc"))
{
    DiscVolumePtr disc = DiscVolume::makeSearchKey(QString::fromStdString(root), name);
    disc->setUUID(QStringLiteral("uuid-") + name);
    return disc;
}

inline std::string native(const QString &path) { return QFile::encodeName(path).toStdString(); }

// A folder that no rename takes away and that no deletion removes: a mount
// point for root, a folder without write rights (which a move to another
// folder needs) otherwise.
class Unmovable {
public:
    explicit Unmovable(const std::string &path) : path_(path)
    {
        EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
        if (isRoot()) {
            mount_ = Mount::tmpfs(1, path);
            EXPECT_TRUE(mount_);
        }
        writeFile(path + "/held", "h");
        if (!isRoot())
            ::chmod(path.c_str(), 0555);
    }
    ~Unmovable()
    {
        mount_.reset();
        ::chmod(path_.c_str(), 0755);
    }

private:
    std::string path_;
    std::unique_ptr<Mount> mount_;
};

// Records what the panels ask of the start panel's controller.
class RecordingNavigator : public JobNavigator {
public:
    void returnToStartPanel() override { ++returned; }
    void stopPanel() override { ++stopped; }
    int returned = 0;
    int stopped = 0;
};

// Records the jobs handed on to the progress panel.
class RecordingStarter : public JobStarter {
public:
    struct Job {
        FileContainerPtr src, dst;
        QString dstPath;
        bool general = false, timeMachine = false, partial = false;
        std::optional<QStringList> selection;
    };
    void startWalkerWithSrc(const FileContainerPtr &src, const FileContainerPtr &dst, const QString &dstPath,
                            bool includeGeneralFiles, bool includeTimeMachineFiles, bool doPartialBackup,
                            const std::optional<QStringList> &selectedBackups) override
    {
        jobs.append({src, dst, dstPath, includeGeneralFiles, includeTimeMachineFiles, doPartialBackup,
                     selectedBackups});
    }
    QList<Job> jobs;
};

// The real main window, on screen, with its panel view.
class MainWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        window = std::make_unique<MainWindow>();
        ASSERT_TRUE(showAndExpose(window.get()));
    }
    void TearDown() override
    {
        // Panels belong to the test, whether shown or not.
        if (QWidget *panel = window->panelView()->currentPanel())
            panel->setParent(nullptr);
        window.reset();
    }
    PanelView *panelView() const { return window->panelView(); }
    // Lets a running swap come to its end.
    void finishSwap()
    {
        for (int i = 0; i < 20 && panelView()->isSwapping(); ++i) {
            if (QVariantAnimation *anim = panelView()->animation())
                anim->setCurrentTime(anim->duration());
            QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
    }

    std::unique_ptr<MainWindow> window;
};

} // namespace plenar::test
