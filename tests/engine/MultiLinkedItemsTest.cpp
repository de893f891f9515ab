#include "engine/MultiLinkedItems.h"

#include <gtest/gtest.h>

using namespace plenar;

TEST(MultiLinkedItemsTest, RecordsByDeviceAndInode)
{
    MultiLinkedItems table;
    EXPECT_FALSE(table.containsNode(1, 42));
    EXPECT_EQ(table.getNode(1, 42), nullptr);

    table.addNode(1, 42, "/a/first", 900);
    table.addNode(2, 42, "/other/volume", 901);
    ASSERT_TRUE(table.containsNode(1, 42));
    ASSERT_TRUE(table.containsNode(2, 42));
    EXPECT_EQ(table.getNode(1, 42)->item(), "/a/first") << "one inode number on two devices is two files";
    EXPECT_EQ(table.getNode(2, 42)->item(), "/other/volume");
    EXPECT_FALSE(table.containsNode(3, 42));

    table.addNode(1, 42, "/a/second", 902);
    EXPECT_EQ(table.getNode(1, 42)->item(), "/a/second") << "adding again replaces";
    EXPECT_EQ(table.getNode(1, 42)->destINode(), 902);
    EXPECT_EQ(table.count(), 2u);

    // A signed inode finds the record stored under the same unsigned value.
    const qint64 signedInode = 7;
    table.addNode(1, quint64(signedInode), "/s", 1);
    EXPECT_TRUE(table.containsNode(1, 7u));
    const qint64 high = -2; // an inode with the top bit set, seen through a signed field
    table.addNode(1, quint64(high), "/h", 2);
    EXPECT_EQ(table.getNode(1, 0xfffffffffffffffeULL)->item(), "/h");
}
