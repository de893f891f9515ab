#pragma once
// The icons of containers: the file viewer's icon of a volume's root, and
// theme icons for servers and their volumes.
#include "containers/FileContainer.h"

#include <QFileIconProvider>

namespace plenar {

class ContainerIcons : public ContainerIconProvider {
public:
    QVariant iconForFile(const QString &path) override;
    QVariant iconNamed(const QString &name) override;

    // Installs the one provider (once QApplication exists).
    static void installShared();

private:
    QFileIconProvider files_;
};

} // namespace plenar
