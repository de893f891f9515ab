#pragma once
// The application's own facts: name, identifier and its folders.
#include <QString>
#include <QUrl>

namespace plenar {

// "Plenar": the display name the application was given, else the process name.
QString applicationName();
// "org.plenar.Plenar".
QString applicationID();
// The user's folder for the application's data, not created.
QString applicationUserSupportDirectory();
// The system-wide folder for the application's data, not created.
QString applicationSupportDirectory();
// The user's folder, created when missing; an empty URL when that fails.
QUrl applicationUserSupportDirectoryURL();
// Whether the application runs without a main window of its own in the task
// bar; the desktop here has no such mode, so never.
bool isAccessory();

} // namespace plenar
