/*
 * Moves a folder's items by renaming them one at a time. Each public move reads the names before
 * it changes anything, so what it creates on the way is not taken for an item. The move into a
 * child folder stops at the first failed rename and puts everything back; the move up to the
 * parent goes on with the next item and keeps the error. Whatever is in the way gets a temporary
 * name in the same directory.
 */
#include "DirectoryUtil.h"

#include "kit/Predicates.h"
#include "platform/files/FileOps.h"
#include "platform/files/RemoveTree.h"

#include <QFile>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>
#include <vector>

namespace plenar {

namespace {

Error errorAt(int err, const std::string &path)
{
    Error e = Error::fromErrno(err, QFile::decodeName(QByteArray::fromStdString(path)));
    e.userInfo.insert(QStringLiteral("NSFilePathErrorKey"), e.path);
    return e;
}

std::string temporaryName(const std::string &dir, unsigned counter)
{
    return dir + "/.vexlor_" + std::to_string(counter);
}

bool listItems(const std::string &dir, SkipFunction skipping, std::vector<std::string> *items, Error *error)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = errorAt(errno, dir);
        return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    while (dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    // Kept before closedir, which may set errno itself.
    const int err = errno;
    closedir(d);
    if (err != 0) {
        *error = errorAt(err, dir);
        return false;
    }
    // skipping says yes to the names that stay, so its inverse picks those to move; a null
    // skipping moves everything.
    if (skipping) {
        const auto keep = predicateWithInverseOf<std::string>(predicateWithFunction<std::string>(skipping));
        names = filteredArrayUsingPredicate(names, *keep);
    }
    *items = std::move(names);
    return true;
}

// By lstat, so a dangling symbolic link counts as there; a failure of any kind counts as not
// there.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool moveItem(const std::string &from, const std::string &to, Error *error)
{
    const int err = files::renameNoReplace(from, to);
    if (err != 0 && error)
        *error = errorAt(err, from);
    return err == 0;
}

bool removeItem(const std::string &path, Error *error)
{
    Error e;
    if (files::removeTree(path, {}, &e))
        return true;
    // EIO stands in when removeTree fails without giving an error, so that the failure does not
    // look like a null error.
    if (error)
        *error = e.isNull() ? errorAt(EIO, path) : e;
    return false;
}

} // namespace

// Attempt 0 uses name, attempts 1 to 9 the counters 0 to 8. Each failure overwrites *error, so
// even after a true return it may hold that of an earlier attempt.
bool createChildOrTemporary(const std::string &dir, const std::string &name, std::string *created, Error *error)
{
    std::string path = dir + "/" + name;
    for (unsigned attempt = 0; attempt < 10; ++attempt) {
        if (attempt > 0)
            path = temporaryName(dir, attempt - 1);
        if (mkdir(path.c_str(), 0777) == 0) {
            if (created)
                *created = path;
            return true;
        }
        if (error)
            *error = errorAt(errno, path);
    }
    return false;
}

bool moveToTemporaryName(const std::string &dir, const std::string &name, std::string *newPath)
{
    const std::string from = dir + "/" + name;
    for (unsigned counter = 0; counter < 10; ++counter) {
        const std::string to = temporaryName(dir, counter);
        if (files::renameNoReplace(from, to) == 0) {
            if (newPath)
                *newPath = to;
            return true;
        }
    }
    return false;
}

bool DirectoryUtil::moveFromDirectory(const std::string &dir, const std::string &child, SkipFunction skipping,
                                      Error *error, bool *itemsMoved)
{
    Error failure;
    std::vector<std::string> items;
    std::string created;
    // Listed first, or the new folder would be among its own items. If an item "Old" exists and
    // child is "Old" too, mkdir falls back to .vexlor_0; "Old" moves in there with the rest, which
    // frees the name for the last rename.
    if (!listItems(dir, skipping, &items, &failure) || !createChildOrTemporary(dir, child, &created, &failure)) {
        if (error)
            *error = failure;
        if (itemsMoved)
            *itemsMoved = false;
        return false;
    }

    size_t moved = 0;
    bool ok = true;
    for (; moved < items.size(); ++moved) {
        if (!moveItem(dir + "/" + items[moved], created + "/" + items[moved], &failure)) {
            ok = false;
            break;
        }
    }
    const std::string target = dir + "/" + child;
    if (ok && created != target)
        ok = moveItem(created, target, &failure);

    if (ok) {
        if (error)
            *error = Error();
        if (itemsMoved)
            *itemsMoved = true;
        return true;
    }

    // Put back what moved; the folder goes only once it is empty again.
    unsigned undoFailures = 0;
    // moved is the index of the item that failed, or the full count when only the last rename did,
    // so just the items that got across go back.
    for (size_t i = 0; i < moved; ++i)
        if (!moveItem(created + "/" + items[i], dir + "/" + items[i], nullptr))
            ++undoFailures;
    if (undoFailures == 0 && rmdir(created.c_str()) != 0)
        ++undoFailures;
    if (error)
        *error = failure;
    if (itemsMoved)
        *itemsMoved = undoFailures > 0;
    return false;
}

// "/a/b//" gives child "b" in "/a", "/b" gives "b" in "/", and a bare "b" gives "b" in ".".
bool DirectoryUtil::tryMoveToParent(const std::string &childPath, SkipFunction skipping, Error *error)
{
    std::string path = childPath;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return tryMoveFromChild(path, ".", skipping, error);
    return tryMoveFromChild(path.substr(slash + 1), slash == 0 ? std::string("/") : path.substr(0, slash), skipping,
                            error);
}

bool DirectoryUtil::tryMoveFromChild(const std::string &child, const std::string &dir, SkipFunction skipping,
                                     Error *error)
{
    const std::string folder = dir + "/" + child;
    std::vector<std::string> items;
    Error recorded;
    if (!listItems(folder, skipping, &items, &recorded)) {
        if (error)
            *error = recorded;
        return false;
    }

    bool innerNamedLikeChild = false;
    bool leftBehind = false; // an item that could not move still sits in the folder
    for (const std::string &item : items) {
        const std::string from = folder + "/" + item, to = dir + "/" + item;
        if (moveItem(from, to, &recorded))
            continue;
        // With nothing at the target the rename failed for another reason than a name clash, and
        // setting an item aside would not help.
        if (!exists(to)) {
            leftBehind = true;
            continue;
        }
        // What is in the way here is the folder being emptied, so this item waits until the loop
        // is over.
        if (item == child) {
            innerNamedLikeChild = true;
            continue;
        }
        // The item from the child replaces the parent's; the parent's is set
        // aside first, so that it comes back when the second try fails too.
        std::string aside;
        if (!moveToTemporaryName(dir, item, &aside)) {
            leftBehind = true;
            continue;
        }
        if (files::renameNoReplace(from, to) == 0) {
            // The parent's old item is deleted only once the new one has its place.
            removeItem(aside, &recorded);
        } else {
            leftBehind = true;
            moveItem(aside, to, &recorded);
        }
    }

    // With child "A" holding an item "A", dir/A becomes dir/.vexlor_0, then .vexlor_0/A becomes
    // dir/A. The old folder is removed under its temporary name, or stays under it when something
    // was left behind.
    if (innerNamedLikeChild) {
        std::string moved;
        if (!moveToTemporaryName(dir, child, &moved)) {
            // Nothing more can be done; the first move's failure stands.
        } else if (!moveItem(moved + "/" + child, folder, &recorded)) {
            moveItem(moved, folder, nullptr); // the folder goes back, its item inside
        } else if (!leftBehind) {
            removeItem(moved, &recorded);
        }
    } else if (!leftBehind) {
        // This deletes the skipped items too, so it must not run while an unmoved item is still
        // inside.
        removeItem(folder, &recorded);
    }

    if (error)
        *error = recorded;
    return recorded.isNull();
}

} // namespace plenar
