#pragma once
// Extended attributes of an item itself (l*xattr: a symbolic link is never
// followed). Names and values are byte strings. Answers are 0 or an errno:
// ENODATA when the attribute is absent, ENOTSUP (== EOPNOTSUPP) when the file
// system or the item kind takes no attributes of that namespace, EPERM/EACCES
// when the process may not.
#include <string>
#include <vector>

namespace plenar::files {

int listXattrs(const std::string &path, std::vector<std::string> &names);
// Asks for the size, then reads; retried when the value grows in between.
int getXattr(const std::string &path, const std::string &name, std::string &value);
int setXattr(const std::string &path, const std::string &name, const std::string &value);
int removeXattr(const std::string &path, const std::string &name);

// Whether copyfile carries an attribute of this name: "user." always, "trusted."
// and "security." for root; never "system." (ACLs travel as ACLs).
bool isCopiedXattr(const std::string &name);

} // namespace plenar::files
