#pragma once
// The messages file the server hands out, read with every value's type
// checked: a file with one value of the wrong type is refused whole.
#include "platform/core/Error.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace plenar {

enum MessageActionKind : int {
    MessageActionDismiss = 0,
    MessageActionOpenURL = 1,
    MessageActionOpenAppStorePage = 2,
    MessageActionRemindLater = 3,
};
// Any value outside 0 to 3 counts as a dismissal.
MessageActionKind clampMessageAction(qint64 action);

struct MessageAction {
    QString label;                  // "Label"
    qint64 action = 0;              // "Action", as given
    std::optional<QString> url;     // "Arg" of kind 1
    std::optional<quint64> storeID; // "Arg" of kind 2
};

struct MessageEntry {
    QVariant id; // "Id": quint64 for a news message, QString (a version) for the version entry
    std::optional<QString> minVers, maxVers, title, info;
    QList<MessageAction> actions;

    quint64 newsID() const { return id.toULongLong(); }
    QString idText() const { return id.toString(); }
};

struct MessagesFile {
    QList<MessageEntry> messages;       // "Messages", in the order offered
    std::optional<MessageEntry> version; // "Version"

    static const QString ErrorDomain; // "MessagesFileErrorDomain"
    // None, with the error naming the first wrong value, when the dictionary
    // is not a messages file.
    static std::optional<MessagesFile> fromDictionary(const QVariantMap &dictionary, Error *error = nullptr);
};

} // namespace plenar
