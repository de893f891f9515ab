/*
 * Turns a decoded property-list dictionary into a MessagesFile, checking the type of each value it
 * uses. fromDictionary() walks the messages and then the version entry through one Reader, whose
 * entry() calls action() for each action. Every check returns false on failure, and the place of
 * the first wrong value is carried up into the error. The result is all or nothing: one bad entry
 * refuses the whole file. Keys the reader does not look up are ignored.
 */
#include "MessagesFile.h"

namespace plenar {

const QString MessagesFile::ErrorDomain = QStringLiteral("MessagesFileErrorDomain");

MessageActionKind clampMessageAction(qint64 action)
{
    // Any number outside 0 to 3 counts as a dismissal, so 7 and -1 both give MessageActionDismiss.
    return action >= 0 && action <= 3 ? MessageActionKind(action) : MessageActionDismiss;
}

namespace {

// Reads one level of the file; the first wrong value stops it, named by its place.
class Reader {
public:
    // Empty as long as all has gone well; fromDictionary() takes it as the sign of failure.
    std::optional<QString> problem;

    // Returns false in every case, so that a check can record its problem and leave in one
    // statement. Only the first problem is kept, as in "Messages[2].Actions[0].Label: missing or
    // not a string".
    bool fail(const QString &where, const QString &what)
    {
        if (!problem)
            problem = QStringLiteral("%1: %2").arg(where, what);
        return false;
    }

    // An optional string: absent is fine, anything else but a string is not.
    bool optionalString(const QVariantMap &map, const QString &key, const QString &where,
                        std::optional<QString> *out)
    {
        // An absent key leaves *out untouched, so the caller can still tell absent from an empty
        // string.
        const auto it = map.constFind(key);
        if (it == map.cend())
            return true;
        if (it->typeId() != QMetaType::QString)
            return fail(where + QLatin1Char('.') + key, QStringLiteral("not a string"));
        *out = it->toString();
        return true;
    }

    bool action(const QVariant &value, const QString &where, MessageAction *out)
    {
        if (value.typeId() != QMetaType::QVariantMap)
            return fail(where, QStringLiteral("not a dictionary"));
        const QVariantMap map = value.toMap();
        // value() gives an invalid QVariant for an absent key, so the one type test covers both a
        // missing and a wrong label.
        const QVariant label = map.value(QStringLiteral("Label"));
        if (label.typeId() != QMetaType::QString)
            return fail(where + QStringLiteral(".Label"), QStringLiteral("missing or not a string"));
        out->label = label.toString();
        const auto kind = map.constFind(QStringLiteral("Action"));
        if (kind != map.cend()) {
            if (kind->typeId() != QMetaType::LongLong)
                return fail(where + QStringLiteral(".Action"), QStringLiteral("not an integer"));
            // The number is stored as it stands in the file and is clamped only to choose how
            // "Arg" is read. An action of 7 stays 7 here, while its "Arg" is skipped as for a
            // dismissal, whatever its type.
            out->action = kind->toLongLong();
        }
        const auto arg = map.constFind(QStringLiteral("Arg"));
        if (arg == map.cend())
            return true;
        // "Arg" means something only to kinds 1 and 2.
        switch (clampMessageAction(out->action)) {
        case MessageActionOpenURL:
            if (arg->typeId() != QMetaType::QString)
                return fail(where + QStringLiteral(".Arg"), QStringLiteral("not a string"));
            out->url = arg->toString();
            break;
        case MessageActionOpenAppStorePage:
            if (arg->typeId() != QMetaType::LongLong)
                return fail(where + QStringLiteral(".Arg"), QStringLiteral("not an integer"));
            out->storeID = quint64(arg->toLongLong());
            break;
        default:
            break;
        }
        return true;
    }

    // Reads a message or the version entry, which differ by isVersion: a message needs a
    // non-negative integer "Id" and a "Title", the version entry a string "Id" and no title. On
    // failure *out may be partly filled, so the caller must drop it.
    bool entry(const QVariant &value, const QString &where, bool isVersion, MessageEntry *out)
    {
        if (value.typeId() != QMetaType::QVariantMap)
            return fail(where, QStringLiteral("not a dictionary"));
        const QVariantMap map = value.toMap();
        const QVariant id = map.value(QStringLiteral("Id"));
        if (isVersion) {
            if (id.typeId() != QMetaType::QString)
                return fail(where + QStringLiteral(".Id"), QStringLiteral("missing or not a version string"));
            out->id = id.toString();
        } else {
            if (id.typeId() != QMetaType::LongLong || id.toLongLong() < 0)
                return fail(where + QStringLiteral(".Id"), QStringLiteral("missing or not a non-negative integer"));
            out->id = quint64(id.toLongLong());
        }
        if (!optionalString(map, QStringLiteral("Title"), where, &out->title) ||
            !optionalString(map, QStringLiteral("Info"), where, &out->info))
            return false;
        // Only presence is required; an empty title passes.
        if (!isVersion && !out->title)
            return fail(where + QStringLiteral(".Title"), QStringLiteral("missing"));
        // The version limits are read for messages alone. In a version entry these keys are not
        // looked at, so even a wrong type there is no error.
        if (!isVersion && (!optionalString(map, QStringLiteral("MinVers"), where, &out->minVers) ||
                           !optionalString(map, QStringLiteral("MaxVers"), where, &out->maxVers)))
            return false;
        const auto actions = map.constFind(QStringLiteral("Actions"));
        if (actions == map.cend())
            return true;
        if (actions->typeId() != QMetaType::QVariantList)
            return fail(where + QStringLiteral(".Actions"), QStringLiteral("not an array"));
        const QVariantList list = actions->toList();
        for (qsizetype i = 0; i < list.size(); ++i) {
            MessageAction a;
            // The index counts from 0 and becomes part of the place, so a problem in the second
            // action of the first message is named "Messages[0].Actions[1]".
            if (!action(list[i], QStringLiteral("%1.Actions[%2]").arg(where).arg(i), &a))
                return false;
            out->actions.append(a);
        }
        return true;
    }
};

} // namespace

std::optional<MessagesFile> MessagesFile::fromDictionary(const QVariantMap &dictionary, Error *error)
{
    Reader reader;
    MessagesFile file;
    // Both top-level keys are optional: an empty dictionary gives a file without messages and is
    // no error.
    const auto messages = dictionary.constFind(QStringLiteral("Messages"));
    if (messages != dictionary.cend()) {
        if (messages->typeId() != QMetaType::QVariantList) {
            reader.fail(QStringLiteral("Messages"), QStringLiteral("not an array"));
        } else {
            const QVariantList list = messages->toList();
            // The loop stops at the first problem, and an entry is appended only after it has been
            // read in full.
            for (qsizetype i = 0; i < list.size() && !reader.problem; ++i) {
                MessageEntry entry;
                if (reader.entry(list[i], QStringLiteral("Messages[%1]").arg(i), false, &entry))
                    file.messages.append(entry);
            }
        }
    }
    const auto version = dictionary.constFind(QStringLiteral("Version"));
    // Not read once a message has failed, since the file is refused anyway.
    if (!reader.problem && version != dictionary.cend()) {
        MessageEntry entry;
        if (reader.entry(*version, QStringLiteral("Version"), true, &entry))
            file.version = entry;
    }
    if (reader.problem) {
        // The caller may pass null when it needs no reason. On success *error is left as it was,
        // so the returned optional, not the error, tells the outcome.
        if (error)
            *error = Error::make(ErrorDomain, 1, QStringLiteral("Not a messages file"), *reader.problem);
        return std::nullopt;
    }
    return file;
}

} // namespace plenar
