#include "ContainerIcons.h"

#include <QFileInfo>
#include <QIcon>

namespace plenar {

QVariant ContainerIcons::iconForFile(const QString &path)
{
    return QVariant::fromValue(files_.icon(QFileInfo(path)));
}

QVariant ContainerIcons::iconNamed(const QString &name)
{
    // Not every theme has the name: a folder or drive icon stands in.
    QIcon icon = QIcon::fromTheme(name);
    if (icon.isNull())
        icon = files_.icon(name == QLatin1String("network-server") ? QFileIconProvider::Network
                                                                  : QFileIconProvider::Drive);
    return QVariant::fromValue(icon);
}

void ContainerIcons::installShared()
{
    static ContainerIcons icons;
    ContainerIconProvider::install(&icons);
}

} // namespace plenar
