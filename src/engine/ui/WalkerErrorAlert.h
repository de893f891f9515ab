#pragma once
// The alert of a failed copy job (WalkerError::alertAndLog) and what it logs.
#include "engine/WalkerError.h"

class QWidget;

namespace plenar {

// The window an error alert goes on: the active main window, else the first
// visible one; null when there is none.
QWidget *currentMainWindow();

// "{\n    key = value;\n}": a user-info dictionary as the log shows it.
QString describeUserInfo(const QVariantMap &userInfo);

} // namespace plenar
