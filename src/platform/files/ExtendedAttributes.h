#pragma once
// Extended attributes of an item itself (l*xattr: a symbolic link is never
// followed). Names and values are byte strings. Answers are 0 or an errno:
// ENODATA when the attribute is absent, ENOTSUP (== EOPNOTSUPP) when the file
// system or the item kind takes no attributes of that namespace, EPERM/EACCES
// when the process may not.
#include "ItemAt.h"

#include <string>
#include <vector>

namespace plenar::files {

int listXattrs(const std::string &path, std::vector<std::string> &names);
// Asks for the size, then reads; retried when the value grows in between.
int getXattr(const std::string &path, const std::string &name, std::string &value);
int setXattr(const std::string &path, const std::string &name, const std::string &value);
int removeXattr(const std::string &path, const std::string &name);

// The same for an item named in an open folder (the *xattrat calls, or the
// folder's /proc path where the kernel lacks them).
int listXattrs(const At &item, std::vector<std::string> &names);
int getXattr(const At &item, const std::string &name, std::string &value);
int setXattr(const At &item, const std::string &name, const std::string &value);
int removeXattr(const At &item, const std::string &name);
// The raw list of names, NUL-separated, into buf; the size or -errno. With a
// size of 0, only the size needed.
long listXattrNames(const At &item, char *buf, size_t size);

// The same on an open file (not O_PATH). A list or value that fits a small
// buffer is read in one call.
int listXattrsFd(int fd, std::vector<std::string> &names);
int getXattrFd(int fd, const std::string &name, std::string &value);
int setXattrFd(int fd, const std::string &name, const std::string &value);
int removeXattrFd(int fd, const std::string &name);

// Whether copyfile carries an attribute of this name: "user." always, "trusted."
// and "security." for root; never "system." (ACLs travel as ACLs).
bool isCopiedXattr(const std::string &name);

} // namespace plenar::files
