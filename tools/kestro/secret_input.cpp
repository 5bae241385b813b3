#include "secret_input.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kestro::cli {

namespace {

constexpr std::size_t kMaxSecretLine = 1024;

// Reads one line from fd byte by byte (so nothing after it is consumed), without the line end.
// False at end of input before any byte, or on a line longer than the limit.
bool ReadLine(int fd, Secret& out, std::string& why) {
    out.Clear();
    // Room for the longest line up front: a string that grows leaves copies of the secret's
    // beginning in the memory it gives back.
    out.text().reserve(kMaxSecretLine + 1);
    bool any = false;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        if (out.text().size() >= kMaxSecretLine) {
            why = "the line is longer than " + std::to_string(kMaxSecretLine) + " bytes";
            out.Clear();
            return false;
        }
        out.text() += c;
    }
    if (!out.text().empty() && out.text().back() == '\r')
        out.text().pop_back();
    if (!any)
        why = "standard input ended before it";
    return any;
}

} // namespace

void KeepSecretsOutOfDumps() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool SecretSource::Read(const char* prompt, Secret& out, std::string& why) {
    KeepSecretsOutOfDumps();
    if (fromStdin_)
        return ReadLine(STDIN_FILENO, out, why);
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) {
        why = "there is no terminal to type it at (use --stdin)";
        return false;
    }
    termios saved{};
    bool restore = tcgetattr(tty, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    if (write(tty, prompt, std::strlen(prompt)) < 0) {
        // The prompt is a courtesy; the answer is what counts.
    }
    bool ok = ReadLine(tty, out, why);
    if (restore)
        tcsetattr(tty, TCSAFLUSH, &saved);
    close(tty);
    return ok;
}

bool ReadKeyFile(const std::string& path, Secret& out, std::string& why) {
    return ReadSecretFile(path, "key file", out, why);
}

bool ReadSecretFile(const std::string& path, const std::string& what, Secret& out,
                    std::string& why) {
    KeepSecretsOutOfDumps();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot open the " + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    // Checked on the open file, so what is checked is what is read.
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        why = "the " + what + " " + path + " is not a regular file";
        ok = false;
    } else if (ok && st.st_uid != geteuid()) {
        why = "the " + what + " " + path + " belongs to another user";
        ok = false;
    } else if (ok && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        why = "the " + what + " " + path + " can be read by others (mode " + mode +
              "): run chmod 600 " + path;
        ok = false;
    }
    if (ok) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        ok = ReadLine(fd, out, why);
        if (!ok && why == "standard input ended before it")
            why = "the " + what + " " + path + " is empty";
    }
    close(fd);
    return ok;
}

} // namespace kestro::cli
