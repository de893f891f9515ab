#pragma once
// During one tree walk: the source files with several links met so far, and
// where their first copy went on the destination.
#include <QtGlobal>
#include <unordered_map>
#include <string>
#include <utility>

namespace plenar {

class ItemNodePair {
public:
    ItemNodePair() = default;
    ItemNodePair(const std::string &item, qint64 destINode) : item_(item), destINode_(destINode) {}
    static ItemNodePair initItemNode(const std::string &item, qint64 destINode) { return {item, destINode}; }

    // Relative path (beginning with "/") of the group's first entry, the one copied.
    const std::string &item() const { return item_; }
    void setItem(const std::string &item) { item_ = item; }
    // The inode that first copy has on the destination.
    qint64 destINode() const { return destINode_; }
    void setDestINode(qint64 inode) { destINode_ = inode; }

private:
    std::string item_;
    qint64 destINode_ = 0;
};

// Keyed by the source file's device and inode: inode numbers alone are not
// unique once a walk reaches more than one file system.
class MultiLinkedItems {
public:
    MultiLinkedItems() = default;

    // Stores a record, replacing any record stored under the same node.
    void addNode(quint64 device, quint64 inode, const std::string &item, qint64 destINode);
    bool containsNode(quint64 device, quint64 inode) const;
    // The record, or null.
    const ItemNodePair *getNode(quint64 device, quint64 inode) const;

    size_t count() const { return multiLinked_.size(); }

private:
    struct NodeHash {
        size_t operator()(const std::pair<quint64, quint64> &n) const noexcept
        {
            return std::hash<quint64>()(n.second * 0x9e3779b97f4a7c15ULL ^ n.first);
        }
    };
    // A backup tree may hold millions of linked files: hashed, not ordered.
    std::unordered_map<std::pair<quint64, quint64>, ItemNodePair, NodeHash> multiLinked_;
};

} // namespace plenar
