/*
 * Runs jobs for the walker tests and checks what they leave on disk. A test starts a job in its
 * own process through runJob, or as the user nobody through UnprivilegedJob, which starts a helper
 * program and collects its output and exit status. Around the job it takes a snapshot of a tree, a
 * map from relative path to recorded properties, and lets differences compare two of them. Other
 * helpers hold a file lock from a second process, hold a pause token from a second thread, and
 * build folder chains deeper than a path can name.
 */
#include "WalkerTestSupport.h"

#include "engine/DirectoryEnumerator.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fts.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <stdexcept>

namespace plenar::test {

// Apart from the root path everything is fixed, so jobs run one after another present themselves
// as the same source even when their roots differ.
WalkerSide sourceSide(const std::string &root)
{
    WalkerSide s;
    s.rootPath = root;
    s.identity = QStringLiteral("tc:Backups");
    s.displayName = QStringLiteral("Backups");
    s.serverName = QStringLiteral("tc");
    return s;
}

WalkerSide destinationSide(const std::string &root)
{
    WalkerSide d;
    d.rootPath = root;
    d.identity = QStringLiteral("0000-DEST");
    d.displayName = QStringLiteral("Dest");
    return d;
}

// Returns -1 when syncTM does not start the job, otherwise the status after it has ended. It
// blocks until then, so hooks set by the caller can refer to the caller's local variables during
// the job.
int runJob(Walker &walker, const std::string &srcRoot, const std::string &dstRoot, const std::string &dstPath,
           const JobOptions &o)
{
    if (!walker.syncTM(sourceSide(srcRoot), destinationSide(dstRoot), dstPath, o.timeMachine, o.generalFiles,
                       o.partial, o.selection))
        return -1;
    walker.waitUntilFinished();
    return walker.status();
}

namespace {

// Mixes in one byte at a time, first xor and then multiply, so the order of the bytes counts; the
// product simply wraps at 64 bits. A file that cannot be opened gives 0, while an empty one gives
// the start value, so the two stay distinct.
unsigned long long hashFile(const std::string &path)
{
    unsigned long long h = 1469598103934665603ull;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
    close(fd);
    return h;
}

// An access ACL that says no more than the mode bits comes back as an empty string, as for a plain
// 0644 file, because the mode is compared on its own. Numeric ids keep the text independent of the
// user names known to the machine.
std::string aclText(const std::string &path, acl_type_t type)
{
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl)
        return {};
    std::string out;
    if (type == ACL_TYPE_DEFAULT || acl_equiv_mode(acl, nullptr) != 0) {
        char *t = acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
        if (t) {
            out = t;
            acl_free(t);
        }
    }
    acl_free(acl);
    return out;
}

// Matches an entry and everything below it. The slash test keeps siblings out: "/a" covers "/a"
// and "/a/b" but not "/ab", whose character at index 2 is 'b'.
bool ignored(const std::string &rel, const std::vector<std::string> &ignore)
{
    for (const auto &i : ignore)
        if (rel == i || (rel.size() > i.size() && rel.compare(0, i.size(), i) == 0 && rel[i.size()] == '/'))
            return true;
    return false;
}

} // namespace

// Symlinks are recorded as links with their target. A root that cannot be opened yields an empty
// tree and no test failure, so callers that need content must check the size.
Tree snapshot(const std::string &root)
{
    Tree tree;
    Error err;
    auto en = DirectoryEnumerator::newWith(root, &err);
    if (!en)
        return tree;
    const char *rel = nullptr;
    while (FTSENT *e = en->getNext(&rel, &err)) {
        // fts reports a folder twice, before and after its contents. The first visit is the one
        // recorded.
        if (e->fts_info == FTS_DP)
            continue;
        if (isSystemItemName(e->fts_name)) {
            // Without this the contents of a skipped folder would still come up as items of their
            // own.
            if (e->fts_info == FTS_D)
                en->skipDescendents(e);
            continue;
        }
        const struct stat &st = *e->fts_statp;
        Item it;
        it.type = S_ISDIR(st.st_mode) ? 'D' : S_ISLNK(st.st_mode) ? 'L' : S_ISREG(st.st_mode) ? 'F' : '?';
        it.mode = st.st_mode & 07777;
        it.uid = st.st_uid;
        it.gid = st.st_gid;
        // The size of a folder depends on the file system and on its past contents, so it is set
        // to 0 and does not count.
        it.size = it.type == 'D' ? 0 : static_cast<unsigned long long>(st.st_size);
        it.mtimeSec = st.st_mtim.tv_sec;
        it.mtimeNsec = st.st_mtim.tv_nsec;
        it.ctimeSec = st.st_ctim.tv_sec;
        it.ctimeNsec = st.st_ctim.tv_nsec;
        it.inode = st.st_ino;
        it.nlink = static_cast<unsigned>(st.st_nlink);
        const std::string path = e->fts_path;
        if (it.type == 'F')
            it.contentHash = hashFile(path);
        if (it.type == 'L') {
            char buf[4096];
            const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
            // readlink adds no terminating zero, so its result has to supply the length.
            if (n > 0)
                it.linkTarget.assign(buf, static_cast<size_t>(n));
        } else {
            char names[4096];
            const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
            // The list is a run of zero-terminated names: for "user.a" and "user.bc" the index
            // goes 0, 7, 15. A failed call returns -1 and the loop does not start.
            for (ssize_t i = 0; i < n;) {
                const std::string name = names + i;
                i += static_cast<ssize_t>(name.size()) + 1;
                // Other namespaces are passed over; the ACLs are read separately below.
                if (name.rfind("user.", 0) != 0)
                    continue;
                char value[4096];
                const ssize_t v = lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
                it.xattrs.emplace_back(name, v > 0 ? std::string(value, static_cast<size_t>(v)) : std::string());
            }
            // The system promises no order for the names, and differences compares the lists
            // element by element.
            std::sort(it.xattrs.begin(), it.xattrs.end());
            it.acl = aclText(path, ACL_TYPE_ACCESS);
            if (it.type == 'D')
                it.defaultAcl = aclText(path, ACL_TYPE_DEFAULT);
        }
        tree[rel] = it;
    }
    return tree;
}

// Changes the tree in place and takes just the attributes with this prefix off its top item. An
// empty tree is left as it is.
void dropArchiveRecord(Tree &tree)
{
    auto it = tree.find("");
    if (it == tree.end())
        return;
    auto &x = it->second.xattrs;
    std::erase_if(x, [](const auto &kv) { return kv.first.rfind("user.org.plenar", 0) == 0; });
}

// Takes a as the reference: an item absent from b is "missing", one found just in b is "extra".
// Each differing item gives one line, so mode 0644 against 0600 on /a.txt gives a line that names
// it and ends in "mode 644 vs 600". An empty result means equal under the given options.
std::vector<std::string> differences(const Tree &a, const Tree &b, const CompareOptions &o)
{
    std::vector<std::string> out;
    auto say = [&out](const std::string &rel, const std::string &what) { out.push_back("'" + rel + "': " + what); };
    for (const auto &[rel, x] : a) {
        if (ignored(rel, o.ignore))
            continue;
        const auto it = b.find(rel);
        if (it == b.end()) {
            say(rel, "missing");
            continue;
        }
        const Item &y = it->second;
        // Between items of different types the other properties say nothing useful, so the type
        // alone is reported.
        if (x.type != y.type) {
            say(rel, std::string("type ") + x.type + " vs " + y.type);
            continue;
        }
        std::ostringstream d;
        if (x.mode != y.mode)
            d << " mode " << std::oct << x.mode << " vs " << y.mode << std::dec;
        if (x.uid != y.uid || x.gid != y.gid)
            d << " owner";
        if (x.type != 'D' && x.size != y.size)
            d << " size " << x.size << " vs " << y.size;
        // Adding or removing an entry changes a folder's time, so folder times count just when the
        // caller asks for them.
        if ((x.type != 'D' || o.dirTimes) && (x.mtimeSec != y.mtimeSec || x.mtimeNsec != y.mtimeNsec))
            d << " mtime " << x.mtimeSec << "." << x.mtimeNsec << " vs " << y.mtimeSec << "." << y.mtimeNsec;
        if (x.contentHash != y.contentHash)
            d << " content";
        if (x.linkTarget != y.linkTarget)
            d << " link '" << x.linkTarget << "' vs '" << y.linkTarget << "'";
        if (x.xattrs != y.xattrs)
            d << " xattrs";
        if (x.acl != y.acl || x.defaultAcl != y.defaultAcl)
            d << " acl '" << x.acl << "' vs '" << y.acl << "'";
        if (o.inodes && x.inode != y.inode)
            d << " inode";
        if (o.ctimes && (x.ctimeSec != y.ctimeSec || x.ctimeNsec != y.ctimeNsec))
            d << " ctime";
        if (!d.str().empty())
            say(rel, d.str());
    }
    for (const auto &[rel, y] : b)
        if (!ignored(rel, o.ignore) && !a.count(rel))
            say(rel, "extra");
    return out;
}

// Takes the lock in a child process, so that it is held by someone other than the test. One pipe
// tells the parent whether the lock was gained, the other keeps the child waiting until the parent
// closes its end.
ForeignLock::ForeignLock(const std::string &path)
{
    int ready[2], hold[2];
    if (pipe(ready) != 0 || pipe(hold) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The child has to give up its own copy of this end, or its read below would not see the
        // pipe close and it would wait forever.
        close(hold[1]);
        const int fd = open(path.c_str(), O_RDONLY);
        const char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(hold[0], &c, 1); // until the parent closes its end
        // Leaves without running the exit handlers and flushing the buffers that the child
        // inherited from the test.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies early ends the read below, and ok
    // keeps its 'n'.
    close(ready[1]);
    close(hold[0]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    releaseFd_ = hold[1];
    pid_ = pid;
    if (ok != 'y') {
        ADD_FAILURE() << "cannot lock " << path;
        release();
    }
}

ForeignLock::~ForeignLock() { release(); }

// Closing the pipe ends the child's read, and its exit frees the lock. Waiting for it means that
// the lock is gone on return. pid_ is then -1, so the destructor may call this again after an
// explicit release.
void ForeignLock::release()
{
    if (pid_ <= 0)
        return;
    close(releaseFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::string walkerJobProgram() { return PLENAR_WALKER_JOB; }

std::string runAsNobody(const std::vector<std::string> &args, const std::string &home, int *exitStatus)
{
    // The build folder may lie where nobody cannot reach (a checkout under
    // /root): nobody runs a copy of the helper from its own home.
    const std::string program = home + "/walker-job";
    std::error_code ec;
    // Copied once for each home; later jobs from the same home reuse the file.
    if (!std::filesystem::exists(program))
        std::filesystem::copy_file(walkerJobProgram(), program, ec);
    if (ec || chmod(program.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy the job helper to " << program << ": " << ec.message();
        return {};
    }
    int out[2];
    if (pipe(out) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output alone goes into the pipe; standard error stays that of the test.
        dup2(out[1], 1);
        close(out[0]);
        for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "HOME"})
            setenv(var, home.c_str(), 1);
        // The order matters: once setuid has given up root, the groups could no longer be changed.
        // A failed step ends with 101 and does not run the helper with too many rights.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(101);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached just when execv fails, since a successful call does not return.
        _exit(127);
    }
    // As long as the parent held this end open, the loop below would not see the end of the
    // output. Reading comes before waitpid because a child with more output than the pipe holds
    // would otherwise block and not exit.
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    const pid_t w = waitpid(pid, &status, 0);
    if (w != pid)
        ADD_FAILURE() << "waitpid: " << strerror(errno);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : -1;
    return text;
}

// The temporary folder is opened to 0755 so that nobody can pass through it. src stays with root,
// which lets a test lock parts of it against the job, while home and dst belong to nobody, who has
// to write there.
void UnprivilegedJob::SetUp()
{
    PLENAR_REQUIRE_ROOT();
    chmod(tmp.path().c_str(), 0755);
    for (const char *d : {"src", "home", "dst"})
        ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
    ASSERT_EQ(chown((tmp / "home").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown((tmp / "dst").c_str(), 65534, 65534), 0);
}

int UnprivilegedJob::job(const std::vector<std::string> &flags, std::string *output)
{
    std::vector<std::string> args = flags;
    args.insert(args.end(), {tmp / "src", tmp / "dst", tmp / "dst"});
    // Stays -1 if runAsNobody gives up before it has started the helper.
    int status = -1;
    const std::string out = runAsNobody(args, tmp / "home", &status);
    if (output)
        *output = out;
    return status;
}

// The thread enters run() as soon as it is built, so the members that run() uses have to be
// constructed before thread_.
Pauser::Pauser(std::shared_ptr<PauseToken> token) : token_(std::move(token)), thread_([this] { run(); }) {}

// A token still held is unlocked by the thread on its way out, so destroying a locked Pauser does
// not leave the token locked.
Pauser::~Pauser()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        want_ = Want::Quit;
    }
    wake_.notify_all();
    thread_.join();
}

// Returns once the thread really holds the token. The wait gives up the mutex, which is what lets
// the thread take the request.
void Pauser::lock()
{
    std::unique_lock<std::mutex> l(mutex_);
    want_ = Want::Lock;
    wake_.notify_all();
    wake_.wait(l, [this] { return held_; });
}

void Pauser::unlock()
{
    std::unique_lock<std::mutex> l(mutex_);
    want_ = Want::Unlock;
    wake_.notify_all();
    wake_.wait(l, [this] { return !held_; });
}

// All calls on the token are made from this one thread, whichever thread asks. The request is
// cleared before it is acted on, so it is served once; a Lock while the token is held changes
// nothing. One condition variable serves both directions, hence the notify_all after each request.
void Pauser::run()
{
    std::unique_lock<std::mutex> l(mutex_);
    for (;;) {
        wake_.wait(l, [this] { return want_ != Want::None; });
        const Want want = want_;
        want_ = Want::None;
        if ((want == Want::Unlock || want == Want::Quit) && held_) {
            token_->unlock();
            held_ = false;
        } else if (want == Want::Lock && !held_) {
            token_->lock();
            held_ = true;
        }
        wake_.notify_all();
        if (want == Want::Quit)
            return;
    }
}

// Each level is made relative to the open folder above it, so the length of the full path sets no
// limit. Depth 2 gives root/d/f holding "1" and root/d/d/f holding "2". Folders that exist already
// are accepted; a depth below 1, or any failed step, ends in the exception.
void makeDeepTree(const std::string &root, int depth)
{
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + root);
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 1; dir >= 0 && level <= depth; ++level) {
        if (mkdirat(dir, "d", 0755) != 0 && errno != EEXIST)
            break;
        const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The parent is closed at once, so the number of open files does not grow with the depth.
        close(dir);
        dir = next;
        if (dir < 0)
            break;
        const int f = openat(dir, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const std::string text = std::to_string(level);
        const bool written = f >= 0 && write(f, text.data(), text.size()) == ssize_t(text.size());
        if (f >= 0)
            close(f);
        if (!written) {
            close(dir);
            dir = -1;
        }
        if (level == depth) {
            close(dir);
            return;
        }
    }
    if (dir >= 0)
        close(dir);
    throw std::runtime_error("cannot make a deep tree in " + root);
}

// Counterpart of makeDeepTree: level 2 follows "d" twice and returns "2". A missing folder or file
// gives an empty string, which no file made there contains.
std::string readDeepFile(const std::string &root, int level)
{
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; dir >= 0 && i < level; ++i) {
        const int next = openat(dir, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    if (dir < 0)
        return {};
    std::string text;
    const int f = openat(dir, "f", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (f < 0)
        return {};
    char buf[64];
    const ssize_t n = read(f, buf, sizeof buf);
    close(f);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

} // namespace plenar::test
