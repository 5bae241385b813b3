/*
 * Reads the API token in three steps: open the file, check the descriptor's owner, type and mode,
 * then take the first line. Each failure puts its own sentence in error, and the final result is
 * read back from that string, so error must be empty on entry.
 */
#include "token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace pam_kestro {

bool read_token_file(const std::string& path, kestro::Secret& token, std::string& error) {
    // Not through a symbolic link: the checks below must be of the file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open token_file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool safe = false;
    if (::fstat(fd, &st) != 0) {
        error = "cannot check token_file " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "token_file " + path + " is not a regular file";
    } else if (st.st_uid != 0) {
        error = "token_file " + path + " is not owned by root: chown root " + path;
    } else if ((st.st_mode & 077) != 0) {
        // The mask keeps the group and other bits: 0640 leaves 040 and is refused, 0600 and 0400
        // leave 0.
        error = "token_file " + path + " is open to its group or others: chmod 600 " + path;
    } else {
        safe = true;
    }
    if (!safe) {
        ::close(fd);
        return false;
    }
    std::array<char, 512> buffer{};
    std::string text;
    ssize_t n = 0;
    // The size test bounds how much of a wrongly named, huge file is held in memory.
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0 && text.size() < 4096) {
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    kestro::Wipe(buffer.data(), buffer.size());
    ::close(fd);
    // With no line break end is npos and substr takes the whole text; "abc\r\n" gives end 3 and
    // the token "abc".
    auto end = text.find_first_of("\r\n");
    // The read error is tested first, so a partly read token is not used. An empty first line
    // counts as no token, whatever follows it.
    if (n < 0) {
        error = "cannot read token_file " + path;
    } else if (end == 0 || text.empty()) {
        error = "token_file " + path + " holds no token";
    } else {
        token = kestro::Secret(std::string_view(text).substr(0, end));
    }
    kestro::Wipe(text);
    return error.empty();
}

} // namespace pam_kestro
