#pragma once
// The application's one handle on the message system. Every setting goes to
// the message checker; the first unblock of a run first runs the first-run
// check, so that its sheet comes before any message.
#include <QObject>
#include <QPointer>
#include <QString>

namespace plenar {

class VXFirstRun;
class VXMessages;

class VXMessageManager : public QObject {
    Q_OBJECT
public:
    // Over the shared checker and first-run check, made on first use.
    static VXMessageManager *sharedInstance();
    // A manager of the given checker and first-run check.
    VXMessageManager(VXMessages *messages, VXFirstRun *firstRun, QObject *parent = nullptr);

    VXMessages *messages() const { return messages_; }
    // An optional rate prompter has no part in this system.
    QObject *ratePrompter() const { return nullptr; }

    void setBlockMessages(bool block);
    bool blockMessages() const;
    void setMessageID(const QString &messageID);
    QString messageID() const;
    void setAppStoreID(quint64 appStoreID);
    quint64 appStoreID() const;
    void setMessageOnlyWhenActive(bool flag);
    bool messageOnlyWhenActive() const;
    void setModalMessaging(bool flag);
    bool modalMessaging() const;

    bool firstCall() const { return firstCall_; }

private:
    QPointer<VXMessages> messages_;
    QPointer<VXFirstRun> firstRun_;
    bool firstCall_ = true;
};

} // namespace plenar
