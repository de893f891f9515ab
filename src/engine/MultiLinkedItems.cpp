/*
 * Keeps one record per device and inode pair in a hash table.
 */
#include "MultiLinkedItems.h"

namespace plenar {

void MultiLinkedItems::addNode(quint64 device, quint64 inode, const std::string &item, qint64 destINode)
{
    multiLinked_.insert_or_assign({device, inode}, ItemNodePair(item, destINode));
}

bool MultiLinkedItems::containsNode(quint64 device, quint64 inode) const
{
    return multiLinked_.count({device, inode}) != 0;
}

// The pointer outlives later addNode calls, rehashing included; adding the same node again changes
// the record it points to.
const ItemNodePair *MultiLinkedItems::getNode(quint64 device, quint64 inode) const
{
    const auto it = multiLinked_.find({device, inode});
    return it == multiLinked_.end() ? nullptr : &it->second;
}

} // namespace plenar
