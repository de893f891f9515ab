#pragma once
// Small path and access helpers that the container model and the copy engine
// both use.
#include <QString>
#include <string>

namespace plenar {

// Drops one trailing "/" from anything longer than "/".
void stripTrailingSlash(std::string &path);
void stripTrailingSlash(QString &path);

// access(2) with the given mode bits.
bool canAccessPath(const std::string &path, int mode);
bool canAccessPath(const QString &path, int mode);
// Read and search rights, and write rights too unless readOnly.
bool hasAccessRights(const std::string &path, bool readOnly);
bool hasAccessRights(const QString &path, bool readOnly);

} // namespace plenar
