#pragma once
#include <QString>
#include <ctime>

namespace plenar {

// Cuts the log file down to the entries of the last days (counted back from
// now), after taking back the whole log from a trim that was left off part
// way (the copy at the log's path with "_" appended). True when the file was
// trimmed, was missing, or was left as it was because the trimmed copy could
// not be written; false when the log could not be set aside (it is then
// untouched).
bool trimLogFile(const QString &path, quint64 days, std::time_t now = std::time(nullptr));

} // namespace plenar
