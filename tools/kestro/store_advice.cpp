/*
 * Turns a fault met in the token store into a cause and a remedy the user can act on. AdviseOn
 * branches on the kind of fault and, for a refused access, on the owner, place and mode of the
 * path. The helpers before it quote paths for the shell commands in the advice and decide whether
 * a chown may be suggested at all. For a damaged store it also writes to disk, since a copy is
 * made beside the file before the text is put together.
 */
#include "store_advice.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "report.h"

namespace kestro::cli {

namespace {

// Wraps a path in single quotes so that a shell takes it as one word. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string NameOf(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->pw_name;
    return "user " + std::to_string(uid);
}

std::string ModeText(const platform::StoreFault& fault) {
    if (!fault.hasMode)
        return {};
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", fault.mode);
    return std::string(" (mode ") + mode + ", owned by " + NameOf(fault.owner) + ")";
}

bool CopyFile(const std::string& from, const std::string& to, std::string& why) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        why = "cannot read it";
        return false;
    }
    // O_EXCL refuses a name already taken, so an earlier copy is not overwritten, and 0600 keeps
    // group and others out whatever the mode of the source.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        why = "cannot write beside it";
        return false;
    }
    char buffer[65536];
    bool ok = true;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got == 0)
            break;
        // A short write counts as a failure too; got is tested first, so a negative count is never
        // used as a size.
        if (got < 0 || write(out, buffer, static_cast<std::size_t>(got)) != got) {
            ok = false;
            break;
        }
    }
    // fsync stands first so that it runs even after a failed copy, and an error the disk reports
    // late still makes ok false.
    ok = fsync(out) == 0 && ok;
    close(in);
    close(out);
    if (!ok) {
        // A partial copy left here would make O_EXCL fail on the next try, as its name stays the
        // same while the damaged file is unchanged.
        unlink(to.c_str());
        why = "the disk did not take the copy";
    }
    return ok;
}

// A copy of the damaged file, named by its time and size so that one damage is kept once.
std::string KeepCopy(const std::string& path, std::string& why) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "it is not a file";
        return {};
    }
    // A store.db of 8192 bytes last modified at second 1700000000 gives
    // store.db.damaged-1700000000-8192; running the command again finds that name and copies
    // nothing.
    const std::string copy =
        path + ".damaged-" + std::to_string(st.st_mtime) + "-" + std::to_string(st.st_size);
    struct stat kept {};
    if (lstat(copy.c_str(), &kept) == 0 && S_ISREG(kept.st_mode) && kept.st_size == st.st_size)
        return copy;
    return CopyFile(path, copy, why) ? copy : std::string();
}

// Adding the slash before comparing keeps /home/anabel from counting as inside /home/ana. An empty
// folder or the root contains nothing here, as otherwise every absolute path would be inside the
// root.
bool Within(const std::string& path, const std::string& folder) {
    if (folder.empty() || folder == "/")
        return false;
    const std::string base = folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
    return path == base || path.rfind(base + "/", 0) == 0;
}

// Empty when the store path has no folder or lies directly in the root, which Within then answers
// with false.
std::string StoreFolder() {
    const std::string file = platform::StoreFilePath();
    const std::size_t cut = file.rfind('/');
    return cut == std::string::npos || cut == 0 ? std::string() : file.substr(0, cut);
}

// Only what kestro made in the store's folder, or what lies in the user's own home, may be handed
// back with chown. The store's folder itself, outside the home, may be a system folder that
// KESTRO_HOME was pointed at, and a folder above it is the system's: giving one of those to a
// user would open it to that user for everyone else's files too.
bool OursToHandOver(const std::string& path) {
    const char* home = std::getenv("HOME");
    const std::string store = StoreFolder();
    // For a store at /srv/k/store.db and a home elsewhere, the file passes but /srv/k does not. An
    // unset or empty HOME rules out the second way.
    return (path != store && Within(path, store)) || (home && *home && Within(path, home));
}

// The store's folder is missing below a folder that is not ours, or is itself not ours.
std::string SystemFolderAdvice(const std::string& path) {
    const std::string store = StoreFolder();
    struct stat st {};
    // Holds when the fault names a folder above the store's, for example /srv while /srv/k is
    // missing; the install command then makes the folder with this user as its owner.
    if (!store.empty() && store != path && Within(store, path) && lstat(store.c_str(), &st) != 0)
        return "the folder KESTRO_HOME names, " + Quoted(store) +
               ", does not exist and cannot be made in " + Quoted(path) +
               ": point KESTRO_HOME at a folder of your own (or unset it for the default), or "
               "have an administrator create it for you: install -d -m 700 -o " +
               NameOf(geteuid()) + " " + Quoted(store);
    return Quoted(path) + " is not yours, and not kestro's to hand over: point KESTRO_HOME at a "
                          "folder of your own (or unset it for the default)";
}

} // namespace

StoreAdvice AdviseOn(const platform::StoreFault& fault) {
    using platform::StoreFaultKind;
    StoreAdvice advice;
    const std::string& path = fault.path;
    switch (fault.kind) {
    case StoreFaultKind::None:
        return advice;
    case StoreFaultKind::Damaged: {
        advice.cause = "the token store " + path + " is damaged: " + fault.detail;
        std::string why;
        const std::string copy = KeepCopy(path, why);
        const std::string startOver = "to start over, move it aside (mv " + Quoted(path) + " " +
                                      Quoted(path + ".old") +
                                      "), then run kestro regsvr and register the token again";
        advice.todo = copy.empty() ? "no copy of it could be kept (" + why +
                                         "): copy it somewhere safe first; " + startOver
                                   : "a copy of it was kept at " + copy + "; " + startOver;
        return advice;
    }
    case StoreFaultKind::PermissionDenied: {
        advice.cause =
            "the token store cannot be used: " + path + " " + fault.detail + ModeText(fault);
        const bool folder = path.size() < 3 || path.compare(path.size() - 3, 3, ".db") != 0;
        // Ownership is settled before the mode, because only the owner or root can chmod. Without
        // hasMode neither is looked at and the last branch answers. On the user's own paths, 0660
        // & 022 leaves 020 and leads to go-w, while 0640 & 022 is 0 and falls to the last branch.
        if (fault.hasMode && fault.owner != geteuid() && !OursToHandOver(path))
            advice.todo = SystemFolderAdvice(path);
        else if (fault.hasMode && fault.owner != geteuid())
            advice.todo = "it must belong to you: have its owner or an administrator run chown " +
                          NameOf(geteuid()) + " " + Quoted(path) +
                          ", or point KESTRO_HOME at a folder of your own";
        else if (fault.hasMode && (fault.mode & 022))
            advice.todo = "make it private again: chmod go-w " + Quoted(path) +
                          " (check first that nobody changed what is in it)";
        else
            advice.todo = "give yourself access: chmod " + std::string(folder ? "700 " : "600 ") +
                          Quoted(path);
        return advice;
    }
    case StoreFaultKind::ReadOnly:
        advice.cause = "the token store cannot be written: " + path + " is read-only (" +
                       fault.detail + ")" + ModeText(fault);
        advice.todo = "make it writable (chmod u+w " + Quoted(path) +
                      ", or remount its file system), or point KESTRO_HOME at a writable folder";
        return advice;
    case StoreFaultKind::DiskFull:
        advice.cause = "the disk of the token store " + path + " is full (" + fault.detail + ")";
        advice.todo = "free some space on that file system and run the command again; the store "
                      "was left as it was";
        return advice;
    case StoreFaultKind::Locked:
        advice.cause =
            "the token store " + path + " is locked by another process (" + fault.detail + ")";
        advice.todo = "let the other program that uses the token finish (or stop it), then run "
                      "the command again";
        return advice;
    case StoreFaultKind::Other:
        break;
    }
    advice.cause = "the token store cannot be used: " + path + ": " + fault.detail;
    advice.todo = "check the folder KESTRO_HOME names (" + platform::StoreFilePath() + ")";
    return advice;
}

StoreAdvice AdviseOnLastStoreFault() {
    return AdviseOn(platform::LastStoreFault());
}

// Expects an hr that has already failed: anything but REGDB_E_READREGDB, success included, comes
// out as kExitUsage.
int ActivationExitCode(HRESULT hr) {
    return hr == REGDB_E_READREGDB ? kExitStoreFault : kExitUsage;
}

} // namespace kestro::cli
