#pragma once
// The plan for a job's sparse bundles: which destination bundle is brought up
// to date, copied afresh, reused under a new name or deleted. Works on names
// alone ("/Name.sparsebundle", "/Folder/Name.sparsebundle") and touches no file.
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace plenar {

class BundleAction {
public:
    BundleAction(bool isSync, bool isCopy, bool isRename, bool isDelete, const std::string &srcName,
                 const std::string &dstName);
    static BundleAction initWithSync(bool isSync, bool isCopy, bool isRename, bool isDelete,
                                     const std::string &srcName, const std::string &dstName)
    {
        return BundleAction(isSync, isCopy, isRename, isDelete, srcName, dstName);
    }

    static BundleAction newSyncAction(const std::string &name);
    // A sync of the source bundle srcName into the destination bundle that
    // bears the same name in another case, dstName.
    static BundleAction newSyncAction(const std::string &srcName, const std::string &dstName);
    static BundleAction newCopyAction(const std::string &name);
    // The destination bundle dstName takes the name srcName, then is brought up to date from it.
    static BundleAction newRenameAction(const std::string &srcName, const std::string &dstName);
    static BundleAction newDeleteAction(const std::string &name);

    bool isSync() const { return isSync_; }
    bool isCopy() const { return isCopy_; }
    bool isRename() const { return isRename_; }
    bool isDelete() const { return isDelete_; }
    // Empty for a delete.
    const std::string &srcName() const { return srcName_; }
    const std::string &dstName() const { return dstName_; }

    // "[sync: /a]", "[copy: /a]", "[delete: /a]", "[rename: /old -> /new]", "[invalid]".
    QString description() const;
    // The whole plan for the log: "([sync: /a], [copy: /b])".
    static QString description(const std::vector<BundleAction> &actions);

    // process: the bundles the job covers (none: all of srcItems); srcItems:
    // every bundle on the source; dstItems: every bundle on the destination.
    // Deletes first, then renames, syncs and copies. A partial job deletes and
    // reuses no destination bundle other than those it covers.
    static std::vector<BundleAction> computeActions(const std::optional<std::vector<std::string>> &process,
                                                    bool isPartial, const std::vector<std::string> &srcItems,
                                                    const std::vector<std::string> &dstItems);

    bool operator==(const BundleAction &) const = default;

private:
    bool isSync_ = false;
    bool isCopy_ = false;
    bool isRename_ = false;
    bool isDelete_ = false;
    std::string srcName_;
    std::string dstName_;
};

// How well the destination bundle d suits the source bundle s for a rename:
// the length of the common prefix of their names without extension, when
// they lie in the same folder and share the extension; 0 means not at all.
unsigned renameMatchScore(const std::string &s, const std::string &d);

// The planner's order of names: localized and case-insensitive.
int compareBundleNames(const std::string &a, const std::string &b);

} // namespace plenar
