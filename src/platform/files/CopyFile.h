#pragma once
// Copies one item's data and metadata onto another path, never following a
// symbolic link on either side: a link is copied as a link.
//
// Flag bits (the engine combines them as 15, 7, 6 and 5):
//   COPYFILE_ACL   1  access and default POSIX ACL
//   COPYFILE_STAT  2  owner and group (lchown), mode (chmod, never on a link),
//                     access and modification times to the nanosecond, and the
//                     item flags UF_IMMUTABLE/UF_APPEND (set last; a destination
//                     that has them is opened up first, and stays so on failure)
//   COPYFILE_XATTR 4  extended attributes of the namespaces isCopiedXattr allows;
//                     the destination's other attributes of those namespaces are
//                     removed (its "security." ones are kept)
//   COPYFILE_DATA  8  a regular file's bytes (holes stay holes), a directory
//                     made when missing, a link's target, a fifo or device node
// COPYFILE_NOFOLLOW (0xC0000) is accepted and changes nothing: nothing is ever
// followed. Linux cannot set a creation time, so none is copied.
//
// Without COPYFILE_DATA the destination must exist and be of the source's kind.
// A new file is made with mode 0600 while it is filled; COPYFILE_STAT gives it
// the source's mode (without STAT it gets the source's permission bits less the
// umask). An existing destination that is a symbolic link where the source is
// not, or anything but a link where the source is one, is refused (ELOOP, EEXIST).
#include "FileStat.h"
#include "ItemAt.h"

#include <cstdint>
#include <functional>
#include <string>

namespace plenar::files {

constexpr uint32_t COPYFILE_ACL = 1;
constexpr uint32_t COPYFILE_STAT = 2;
constexpr uint32_t COPYFILE_XATTR = 4;
constexpr uint32_t COPYFILE_DATA = 8;
constexpr uint32_t COPYFILE_METADATA = COPYFILE_ACL | COPYFILE_STAT | COPYFILE_XATTR;
constexpr uint32_t COPYFILE_ALL = COPYFILE_METADATA | COPYFILE_DATA;
constexpr uint32_t COPYFILE_NOFOLLOW = 0xC0000;

// What the status callback answers.
constexpr int COPYFILE_CONTINUE = 0;
constexpr int COPYFILE_QUIT = 2;

enum class CopyStage {
    Start = 1,    // before the data of a regular file
    Finish = 2,   // after the last data byte
    Error = 3,    // the copy failed with state.error(); the failure stands whatever the answer
    Progress = 4, // after each chunk of data (at most 8 MiB)
};

class CopyFileState;
// Called on the copying thread. COPYFILE_QUIT at Start or Progress stops the
// copy: copyfile then answers ECANCELED (the destination keeps what was written).
using CopyStatusCallback = std::function<int(CopyStage stage, const CopyFileState &state)>;

// One copy's state: the callback, and what the callback may read. May be reused
// for one copy after another (its buffer is kept), but not shared by two threads.
class CopyFileState {
public:
    CopyFileState() = default;
    ~CopyFileState();
    CopyFileState(const CopyFileState &) = delete;
    CopyFileState &operator=(const CopyFileState &) = delete;

    void setStatusCallback(CopyStatusCallback cb) { callback_ = std::move(cb); }

    // Bytes of the file covered so far (data copied plus holes passed over),
    // reset to 0 when a copy starts; totalBytes is the source's size.
    uint64_t bytesCopied() const { return copied_; }
    uint64_t totalBytes() const { return total_; }
    const std::string &source() const { return *from_; }
    const std::string &destination() const { return *to_; }
    int error() const { return error_; }
    // Whether the failing call read the source (its item, its data, its
    // attributes) rather than wrote the destination.
    bool failedOnSource() const { return failedOnSource_; }

private:
    friend class CopyFileRun;
    CopyStatusCallback callback_;
    uint64_t copied_ = 0;
    uint64_t total_ = 0;
    const std::string *from_ = &empty_;
    const std::string *to_ = &empty_;
    int error_ = 0;
    bool failedOnSource_ = false;
    char *buffer_ = nullptr;
    size_t bufferSize_ = 0;
    static const std::string empty_;
};

// Answers 0 or an errno: ECANCELED when the callback stopped the copy, EINVAL
// for unknown flag bits, otherwise the first failing call's errno (the steps
// after it are not done). state may be null. Every call names the items
// relative to their folders, so nothing above them is looked up again.
// seen: the source as the caller has just looked at it, or null. A regular
// file's data copy then opens it at once and looks at the open file instead;
// a regular file's metadata is always set through the open files.
int copyfile(const At &from, const At &to, CopyFileState *state, uint32_t flags,
             const StatRecord *seen = nullptr);
// The same with ordinary paths.
int copyfile(const std::string &from, const std::string &to, CopyFileState *state, uint32_t flags);

} // namespace plenar::files
