#pragma once
// Property lists made to break a reader, and what can stand in a file's place
// instead of one: the table every reader of outside lists is tried with.
#include <QByteArray>
#include <string>
#include <vector>

namespace plenar::test {

struct HostilePropertyList {
    enum Kind {
        Bytes,     // a file holding the bytes
        Fifo,      // a FIFO nobody writes to
        Directory, // a directory
        Device,    // a symbolic link to /dev/zero, which never ends
        Huge,      // a sparse file of 5 GiB, far past every cap
    };
    const char *name;
    Kind kind;
    QByteArray bytes;
};

std::vector<HostilePropertyList> hostilePropertyLists();
// Puts the case at path; ADD_FAILURE when it cannot.
void placeHostilePropertyList(const HostilePropertyList &c, const std::string &path);

// XML nesting arrays (or dictionaries) depth deep, with a value at the bottom.
QByteArray nestedXmlPropertyList(int depth, bool dictionaries = false);
// A binary list of the given objects (encoded with 4-byte references, see
// bplistRef), object 0 at the top.
QByteArray binaryPropertyList(const std::vector<QByteArray> &objects);
QByteArray bplistRef(quint32 object);
QByteArray bplistArray(const std::vector<quint32> &items);
QByteArray bplistDictionary(const std::vector<quint32> &keys, const std::vector<quint32> &values);
QByteArray bplistUtf16String(const std::u16string &text);
QByteArray bplistAsciiString(const QByteArray &text);

} // namespace plenar::test
