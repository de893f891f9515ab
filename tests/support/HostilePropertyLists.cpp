/*
 * Builds, byte by byte, property lists that are malformed, very deep or very large, and puts them
 * on disk for tests. Small encoders turn arrays, dictionaries and strings into binary objects, and
 * binaryPropertyList joins these behind a header and adds the offset table and trailer. The table
 * of cases mixes such lists with XML text, and the placing function then writes a case's bytes or
 * makes the special file its kind asks for. Every binary reference is four bytes wide, a width the
 * encoders and the trailer have to agree on.
 */
#include "HostilePropertyLists.h"

#include "TestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace plenar::test {

namespace {

const QByteArray XmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n";
const QByteArray XmlTail = "</plist>\n";

// Keeps only the low size bytes of v and drops higher ones silently: bigEndian(0x0102, 2) gives 01
// 02, and so does 0x30102.
QByteArray bigEndian(quint64 v, int size)
{
    QByteArray out;
    for (int i = size - 1; i >= 0; --i)
        out.append(char((v >> (8 * i)) & 0xff));
    return out;
}

// The marker of an object with a count: in its low half, or after it as an integer.
QByteArray counted(int type, quint64 count)
{
    // Counts up to 14 fit in the marker, so an array of 2 starts with a2. The value 15 is reserved
    // to say that the count follows.
    if (count < 15)
        return QByteArray(1, char((type << 4) | int(count)));
    // 0x12 marks a 4-byte integer: an ASCII string of 20 characters starts 5f 12 00 00 00 14.
    return QByteArray(1, char((type << 4) | 0xf)) + char(0x12) + bigEndian(count, 4);
}

QByteArray xmlDictionary(const QByteArray &entries)
{
    // The entries go in as they are, without escaping, which is what lets a caller put a NUL byte
    // into a key or a string.
    return XmlHead + "<dict>\n" + entries + "</dict>\n" + XmlTail;
}

QByteArray randomBytes(int n, unsigned seed)
{
    // The C++ standard fixes the output of mt19937 for a given seed, so a failing case fails with
    // the same bytes on the next run.
    std::mt19937 random(seed);
    QByteArray out(n, '\0');
    for (char &c : out)
        c = char(random() & 0xff);
    return out;
}

QByteArray cutAt90Percent(const QByteArray &bytes)
{
    // Rounds down. The small binary list below has 92 bytes and keeps 82, so its 32-byte trailer
    // is incomplete.
    return bytes.left(bytes.size() * 9 / 10);
}

} // namespace

QByteArray nestedXmlPropertyList(int depth, bool dictionaries)
{
    // A dictionary needs a key ahead of each nested value, so its opening part carries one; an
    // array needs none.
    const QByteArray open = dictionaries ? "<dict><key>k</key>" : "<array>";
    const QByteArray close = dictionaries ? "</dict>" : "</array>";
    return XmlHead + open.repeated(depth) + "<true/>" + close.repeated(depth) + XmlTail;
}

QByteArray bplistRef(quint32 object)
{
    // The width has to match the reference size that binaryPropertyList puts in the trailer.
    return bigEndian(object, 4);
}

QByteArray bplistArray(const std::vector<quint32> &items)
{
    // Items are object numbers and are not checked, so an array can refer to itself or to a number
    // past the end. An array of object 1 alone is a1 00 00 00 01.
    QByteArray out = counted(0xa, items.size());
    for (quint32 item : items)
        out += bplistRef(item);
    return out;
}

QByteArray bplistDictionary(const std::vector<quint32> &keys, const std::vector<quint32> &values)
{
    // Only the number of keys is written, and all keys come before all values. Both vectors must
    // have the same length, or a reader would pair the references wrongly.
    QByteArray out = counted(0xd, keys.size());
    for (quint32 key : keys)
        out += bplistRef(key);
    for (quint32 value : values)
        out += bplistRef(value);
    return out;
}

QByteArray bplistUtf16String(const std::u16string &text)
{
    // The count is in UTF-16 units, not bytes: three units give the marker 63 and six bytes, and a
    // surrogate pair counts as two.
    QByteArray out = counted(0x6, text.size());
    for (char16_t c : text)
        out += bigEndian(c, 2);
    return out;
}

QByteArray bplistAsciiString(const QByteArray &text)
{
    return counted(0x5, quint64(text.size())) + text;
}

QByteArray binaryPropertyList(const std::vector<QByteArray> &objects)
{
    QByteArray out = "bplist00";
    QByteArray table;
    for (const QByteArray &object : objects) {
        // The offset is taken before the object is appended and counts from the start of the file,
        // so object 0 is at 8, right after the magic.
        table += bigEndian(quint64(out.size()), 4);
        out += object;
    }
    const quint64 tableOffset = quint64(out.size());
    out += table;
    // The trailer is 32 bytes: six unused, the offset size, the reference size, the number of
    // objects, the number of the top object (0) and the position of the offset table.
    out += QByteArray(6, '\0') + char(4) + char(4) + bigEndian(objects.size(), 8) + bigEndian(0, 8)
           + bigEndian(tableOffset, 8);
    return out;
}

std::vector<HostilePropertyList> hostilePropertyLists()
{
    using H = HostilePropertyList;
    const QByteArray settings = xmlDictionary("<key>AllowRemoteDestination</key><true/>\n"
                                              "<key>MainWindowTopLeft</key><string>{120, 840}</string>\n"
                                              "<key>RecentDst</key><array><string>1234-ABCD</string></array>\n"
                                              "<key>When</key><date>2012-04-09T19:33:20Z</date>\n");
    const QByteArray binary = binaryPropertyList({bplistDictionary({1, 2}, {3, 4}), bplistAsciiString("a"),
                                                  bplistAsciiString("b"), QByteArray(1, char(0x09)),
                                                  bplistAsciiString("some text")});

    // Object i holds object i + 1, and the last array, 99999, holds object 100000, the true value
    // added after the loop. Such numbers do not fit in two bytes.
    const int deep = 100000;
    std::vector<QByteArray> chain;
    for (int i = 0; i < deep; ++i)
        chain.push_back(bplistArray({quint32(i + 1)}));
    chain.push_back(QByteArray(1, char(0x09)));
    // Each object refers twice to the next: 40 objects stand for 2^40 values.
    std::vector<QByteArray> doubling;
    // Array 39 refers to object 40, the true value added below. The whole file is only 565 bytes,
    // so a limit on file size does not stop a reader that expands it.
    for (quint32 i = 0; i < 40; ++i)
        doubling.push_back(bplistArray({i + 1, i + 1}));
    doubling.push_back(QByteArray(1, char(0x09)));

    // Literals with a NUL inside are given their length (33, 22 and 3), as a constructor without
    // one would stop at the NUL. Change the text and the length together. The self-holding array
    // is a loop of two: object 0 holds 1, and 1 holds 0.
    return {
        {"deep nesting, XML arrays", H::Bytes, nestedXmlPropertyList(deep)},
        {"deep nesting, XML dictionaries", H::Bytes, nestedXmlPropertyList(deep, true)},
        {"deep nesting, binary", H::Bytes, binaryPropertyList(chain)},
        {"shared objects standing for 2^40 values, binary", H::Bytes, binaryPropertyList(doubling)},
        {"an array holding itself, binary", H::Bytes,
         binaryPropertyList({bplistArray({1}), bplistArray({0})})},
        {"NUL in a string, XML", H::Bytes,
         xmlDictionary(QByteArray("<key>k</key><string>a\0b</string>\n", 33))},
        {"NUL in a key, XML", H::Bytes, xmlDictionary(QByteArray("<key>a\0b</key><true/>\n", 22))},
        {"NUL in an ASCII string, binary", H::Bytes,
         binaryPropertyList({bplistDictionary({1}, {2}), bplistAsciiString("k"),
                             bplistAsciiString(QByteArray("c\0d", 3))})},
        {"NUL in a key, binary", H::Bytes,
         binaryPropertyList({bplistDictionary({1}, {2}), bplistUtf16String(std::u16string(u"a\u0000b", 3)), QByteArray(1, char(0x09))})},
        {"cut at 90 %, XML", H::Bytes, cutAt90Percent(settings)},
        {"cut at 90 %, binary", H::Bytes, cutAt90Percent(binary)},
        {"random bytes", H::Bytes, randomBytes(4096, 1)},
        {"random bytes after the binary magic", H::Bytes, "bplist00" + randomBytes(4096, 2)},
        {"empty", H::Bytes, QByteArray()},
        {"huge, 9 MiB of XML", H::Bytes,
         xmlDictionary("<key>k</key><string>" + QByteArray(9 * 1024 * 1024, 'x') + "</string>\n")},
        {"huge, a sparse file of 5 GiB", H::Huge, {}},
        {"a FIFO", H::Fifo, {}},
        {"a directory", H::Directory, {}},
        {"a link to /dev/zero", H::Device, {}},
    };
}

void placeHostilePropertyList(const HostilePropertyList &c, const std::string &path)
{
    // Nothing may exist at path for a FIFO, directory or link, as mkfifo, mkdir and symlink refuse
    // an existing name. ADD_FAILURE records the error and lets the test go on.
    switch (c.kind) {
    case HostilePropertyList::Bytes:
        writeFile(path, c.bytes.toStdString());
        return;
    case HostilePropertyList::Fifo:
        if (mkfifo(path.c_str(), 0644) != 0)
            ADD_FAILURE() << "mkfifo " << path << ": " << std::strerror(errno);
        return;
    case HostilePropertyList::Directory:
        if (mkdir(path.c_str(), 0755) != 0)
            ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
        return;
    case HostilePropertyList::Device:
        if (symlink("/dev/zero", path.c_str()) != 0)
            ADD_FAILURE() << "symlink " << path << ": " << std::strerror(errno);
        return;
    case HostilePropertyList::Huge: {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The cast comes before the shift because 5 << 30 does not fit in an int. ftruncate only
        // sets the length, so the 5 GiB take up next to no disk space.
        if (fd < 0 || ftruncate(fd, off_t(5) << 30) != 0)
            ADD_FAILURE() << "sparse file " << path << ": " << std::strerror(errno);
        // Also reached when ftruncate failed; the message above has already read errno, which
        // close could change.
        if (fd >= 0)
            ::close(fd);
        return;
    }
    }
}

} // namespace plenar::test
