#pragma once
// The first-run check: once per run, at the first unblock of messages. It
// brings older settings over, records the running version and, on a new
// installation or after an upgrade from a version older than 1.5, shows the
// first-run sheet with its two questions (news checks, statistics).
#include <QObject>
#include <QString>
#include <functional>

namespace plenar {

class VXFirstRun : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool enableDismiss READ enableDismiss WRITE setEnableDismiss NOTIFY enableDismissChanged)
    Q_PROPERTY(int checkingTag READ checkingTag WRITE setCheckingTag NOTIFY checkingTagChanged)
    Q_PROPERTY(int statsTag READ statsTag WRITE setStatsTag NOTIFY statsTagChanged)
public:
    // The radio buttons' tags; 0 is no answer yet.
    enum Tag { TagNone = 0, TagYes = 1, TagNo = 2 };

    static VXFirstRun *sharedInstance();
    explicit VXFirstRun(QObject *parent = nullptr);

    // Calls the block exactly once: at once, or when the sheet has ended.
    void check(std::function<void()> block);

    QString lastVersionRun() const;
    void setLastVersionRun(const QString &version);

    // The sheet's actions.
    void dismiss();
    void checkingChange() { checkDismiss(); }
    void statsChange() { checkDismiss(); }
    void checkDismiss();
    void didEndSheet();

    bool enableDismiss() const { return enableDismiss_; }
    void setEnableDismiss(bool flag);
    int checkingTag() const { return checkingTag_; }
    void setCheckingTag(int tag);
    int statsTag() const { return statsTag_; }
    void setStatsTag(int tag);

    bool doneCheck() const { return doneCheck_; }
    bool sheetShown() const { return sheetShown_; }

    static const QString LastVersionRunKey; // "VXFirstRun.LastVersionRun"

Q_SIGNALS:
    void enableDismissChanged(bool enableDismiss);
    void checkingTagChanged(int checkingTag);
    void statsTagChanged(int statsTag);

private:
    std::function<void()> handler_;
    bool doneCheck_ = false;
    bool enableDismiss_ = false;
    int checkingTag_ = TagNone;
    int statsTag_ = TagNone;
    bool sheetShown_ = false;
    bool dismissed_ = false;
};

} // namespace plenar
