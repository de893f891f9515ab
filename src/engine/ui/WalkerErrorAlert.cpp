/*
 * Shows a failed copy job's error as a sheet on the chosen window and writes the details to the
 * debug log. The mount info is logged before the sheet is requested, and the error text after it.
 * Both log branches format the user info through the same helper, so their entries share one
 * layout.
 */
#include "WalkerErrorAlert.h"

#include "kit/DebugLog.h"
#include "kit/DebugMountInfo.h"
#include "kit/Localized.h"
#include "kit/ui/AlertSheet.h"

#include <QApplication>
#include <QMainWindow>
#include <QStringList>

namespace plenar {

QWidget *currentMainWindow()
{
    // The active window can be a dialog, so it counts here only if it is a QMainWindow.
    if (QWidget *active = QApplication::activeWindow(); active && qobject_cast<QMainWindow *>(active))
        return active;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && qobject_cast<QMainWindow *>(w))
            return w;
    return QApplication::activeWindow();
}

QString describeUserInfo(const QVariantMap &userInfo)
{
    QStringList lines;
    // QVariantMap iterates in key order, so equal dictionaries log alike. A value with no string
    // form, such as a nested map, prints as "".
    for (auto it = userInfo.cbegin(); it != userInfo.cend(); ++it)
        lines << QStringLiteral("    %1 = \"%2\";").arg(it.key(), it.value().toString());
    if (lines.isEmpty())
        return QStringLiteral("{\n}");
    return QStringLiteral("{\n") + lines.join(QLatin1Char('\n')) + QStringLiteral("\n}");
}

void WalkerError::alertAndLog(const Error &error)
{
    DebugMountInfo::logMountInfo();

    Alert alert;
    alert.setAlertStyle(AlertStyleCritical);
    alert.setMessageText(error.description);
    const QString suggestion = error.userInfo.value(NSLocalizedRecoverySuggestionErrorKey).toString();
    if (!suggestion.isEmpty())
        alert.setInformativeText(suggestion);
    alert.addButtonWithTitle(appLocalizedString(QStringLiteral("OK")));
    alert.runSheetModalForWindow(currentMainWindow());

    if (isWalkerError(error)) {
        DebugLog::log(QStringLiteral("Walker error: %1\n%2").arg(error.description, describeUserInfo(error.userInfo)));
        // Only a walker error has its cause logged, and that pointer may be null.
        if (error.underlying)
            DebugLog::log(QStringLiteral("Underlying error: %1\n%2")
                              .arg(error.underlying->description, describeUserInfo(error.underlying->userInfo)));
        else
            DebugLog::log(QStringLiteral("Underlying error: (null)\n(null)"));
    } else {
        DebugLog::log(QStringLiteral("Unwrapped error: %1\n%2").arg(error.description, describeUserInfo(error.userInfo)));
    }
}

} // namespace plenar
