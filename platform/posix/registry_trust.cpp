/*
 * Checks the database file's owner, mode, kind and length before use, and compares the open file
 * with the recorded one later. CheckStoreFile and CheckWhole work on the path and record a fault
 * with a readable reason when they refuse it. StillTrusted looks only at the descriptor held in
 * SharedStore and answers yes or no without recording anything.
 */
#include "registry_trust.h"

#include "kestro/platform/registry.h"
#include "registry_fault.h"
#include "trusted_path.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kestro::platform::posix {

bool StillTrusted(const SharedStore& s, const std::string& dir) {
    if (!s.db || s.fileFd < 0 || dir != s.verifiedDir)
        return false;
    // Asked of the held descriptor, which keeps working after the file's name is removed; a link
    // count of zero is what shows the removal.
    struct stat file {};
    if (fstat(s.fileFd, &file) != 0)
        return false;
    // The user is the one the whole check was made for when the store was opened.
    return file.st_uid == s.owner && (file.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
           file.st_nlink > 0 && file.st_ino == s.inode && file.st_dev == s.device;
}

long CheckWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the lstat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        const bool known = lstat(path.c_str(), &st) == 0;
        Record(KindOfErrno(error), ErrorOf(KindOfErrno(error), kErrorCantOpen), path,
               std::strerror(error), known ? &st : nullptr);
        return ErrorOf(KindOfErrno(error), kErrorCantOpen);
    }
    unsigned char header[100];
    struct stat st {};
    const ssize_t got = fstat(fd, &st) == 0 ? pread(fd, header, sizeof header, 0) : -1;
    close(fd);
    std::string damage;
    if (got == 0) {
        damage = "the file is empty";
    } else if (got > 0 && got < static_cast<ssize_t>(sizeof header)) {
        damage = "the file ends after " + std::to_string(got) + " bytes, inside its header";
    } else if (got == static_cast<ssize_t>(sizeof header) &&
               std::memcmp(header, "SQLite format 3", 16) == 0) {
        // The header is big-endian: bytes 0x10 0x00 give 4096. The largest size, 65536, does not
        // fit in two bytes and is stored as 1.
        std::uint32_t pageSize = header[16] << 8 | header[17];
        if (pageSize == 1)
            pageSize = 65536;
        const std::uint32_t pages = static_cast<std::uint32_t>(header[28]) << 24 |
                                    header[29] << 16 | header[30] << 8 | header[31];
        // SQLite's page count is valid only when the change counter at 24 matches the copy at 92;
        // otherwise the length is not judged.
        const bool countValid = std::memcmp(header + 24, header + 92, 4) == 0;
        // Multiplied in 64 bits, as large databases overflow 32. With 4096-byte pages and a count
        // of 3, a file under 12288 bytes is damaged; a longer one passes.
        const unsigned long long expected = static_cast<unsigned long long>(pageSize) * pages;
        if (countValid && expected > static_cast<unsigned long long>(st.st_size))
            damage = "the file ends after " + std::to_string(st.st_size) +
                     " bytes; its header says " + std::to_string(expected);
    }
    if (damage.empty())
        return kErrorSuccess;
    Record(StoreFaultKind::Damaged, kErrorBadDatabase, path, damage, &st);
    return kErrorBadDatabase;
}

// The caller's st must come from lstat, or a link would never show. Mode 0664 is refused, while
// 0644 is narrowed to 0600 below.
long CheckStoreFile(const std::string& path, const struct stat& st) {
    std::string reason;
    if (S_ISLNK(st.st_mode))
        reason = "is a symbolic link";
    else if (!S_ISREG(st.st_mode))
        reason = "is not a regular file";
    else if (st.st_uid != geteuid())
        reason = "belongs to " + UserName(st.st_uid);
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        reason = (st.st_mode & S_IWOTH) ? "is writable by others" : "is writable by its group";
    if (!reason.empty()) {
        Record(StoreFaultKind::PermissionDenied, kErrorAccessDenied, path, reason, &st);
        return kErrorAccessDenied;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        // The mode is changed through a descriptor whose inode and device match st, so a file
        // swapped in at the path meanwhile is not changed in its place.
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat now {};
        const bool same =
            fd >= 0 && fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
        const bool fixed = same && fchmod(fd, 0600) == 0;
        // errno belongs to the open only if that failed; a mismatch or a refused fchmod is
        // reported as EPERM.
        const int error = fd < 0 ? errno : EPERM;
        if (fd >= 0)
            close(fd);
        if (!fixed) {
            Record(KindOfErrno(error), kErrorAccessDenied, path,
                   "is readable by others and could not be made private", &st);
            return kErrorAccessDenied;
        }
    }
    return kErrorSuccess;
}

} // namespace kestro::platform::posix
