#pragma once
// The identity record of an archive folder (or of a disc filled as a whole):
// which source it was copied from, onto which destination, when, and under
// which names. Kept as an XML property list in an extended attribute of the
// folder, or, where the folder takes no such attribute, in a hidden file in it.
#include <QString>
#include <QVariantMap>
#include <optional>
#include <string>

namespace plenar {

// Keys: "Vers", "Date", "Src", "Dst", "SrcDisp", "DstDisp" (required),
// "CreationSync", "SrcServerDisp" (optional).
using ArchiveMetadataRecord = QVariantMap;

// What the record says of one side of a copy.
struct ArchiveContainer {
    QString UUID;
    QString displayName;
    // The server's display name, for a source that is a server backup volume.
    std::optional<QString> serverDisplayName;
};

class ArchiveMetadata {
public:
    // Writes a new record (version 3, dated now).
    static bool createAt(const std::string &path, const ArchiveContainer &src, const ArchiveContainer &dst,
                         bool creationSynced);
    // Writes the given record when it is valid.
    static bool setAt(const std::string &path, const ArchiveMetadataRecord &metadata);
    // Removes the record from both places; yes when either removal worked.
    static bool removeAt(const std::string &path);
    // Yes, with the record, when the folder carries a valid one; metadata is
    // touched only then.
    static bool isArchive(const std::string &path, ArchiveMetadataRecord *metadata);

    // "user.org.plenar.Plenar": the attribute holding the record.
    static std::string attributeName();
    // ".org.plenar.Plenar.plist": the hidden file used where no attribute can be written.
    static std::string hiddenFileName();
};

bool writeArchiveMetadata(const ArchiveMetadataRecord &metadata, const std::string &path);
bool isValidArchiveMetadata(const QVariant &object);
// minimum <= count <= minimum + extra
bool isCountInRange(quint64 minimum, quint64 extra, quint64 count);

} // namespace plenar
