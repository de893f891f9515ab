#pragma once
// Helpers for tests that run inside the private keyring session that
// with-keyring.sh sets up.
#include <QProcess>
#include <QString>
#include <memory>

namespace plenar::test {

// Whether the session has a keyring to talk to (with-keyring.sh was used).
bool haveTestKeyring();

// Stores an item the way other programs do (no schema name), in the default keyring.
bool seedNetworkPassword(const QString &label, const QString &server, const QString &user,
                         const QString &protocol, const QByteArray &secret);
// Number of items whose attributes include server (and protocol "smb").
int countItems(const QString &server);
bool lockDefaultKeyring();
// A further keyring, made without a prompt, holding one item, then locked.
bool addLockedKeyringWithItem(const QString &server, const QString &user, const QByteArray &secret);
bool defaultKeyringLocked();

// Watches the session bus for every call that unlocks or prompts.
class PromptWatch {
public:
    PromptWatch();
    ~PromptWatch();
    bool started() const { return started_; }
    // The unlock and prompt calls seen so far (one line per call).
    QStringList calls();

private:
    QProcess monitor_;
    QByteArray seen_;
    bool started_ = false;
};

} // namespace plenar::test

#define PLENAR_REQUIRE_TEST_KEYRING()                                                  \
    do {                                                                               \
        if (!::plenar::test::haveTestKeyring())                                        \
            GTEST_SKIP() << "needs the private keyring session of with-keyring.sh";    \
    } while (0)
