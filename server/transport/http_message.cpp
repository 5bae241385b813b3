#include "transport/http_message.h"

#include <cstdio>

namespace otpd {

namespace {

using State = HeadParse::State;

HeadParse refuse(int status, const char* why) {
    HeadParse r;
    r.state = State::refused;
    r.status = status;
    r.why = why;
    return r;
}

// The characters of a method or a header name.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
        return true;
    default:
        return false;
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// "METHOD SP /target SP HTTP/1.x", exactly.
HeadParse parse_request_line(std::string_view line, RequestHead& out) {
    auto first = line.find(' ');
    if (first == 0 || first == std::string_view::npos || first > 16) {
        return refuse(400, "malformed request line");
    }
    std::string_view method = line.substr(0, first);
    for (char c : method) {
        if (!is_tchar(c)) {
            return refuse(400, "malformed request line");
        }
    }
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) {
        return refuse(400, "malformed request line");
    }
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (target.empty() || target.front() != '/') {
        return refuse(400, "malformed request line");
    }
    for (char c : target) {
        if (c <= ' ' || c >= 0x7f) {
            return refuse(400, "malformed request line");
        }
    }
    if (version == "HTTP/1.1") {
        out.http10 = false;
    } else if (version == "HTTP/1.0") {
        out.http10 = true;
    } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
               version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
        return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
    } else {
        return refuse(400, "malformed request line");
    }
    out.method.assign(method);
    out.path.assign(target.substr(0, target.find('?')));
    HeadParse ok;
    ok.state = State::complete;
    return ok;
}

// Comma-separated tokens of a Connection header.
void read_connection(std::string_view value, bool& close, bool& keep_alive) {
    while (!value.empty()) {
        auto comma = value.find(',');
        std::string_view token = trim(value.substr(0, comma));
        close = close || same_word(token, "close");
        keep_alive = keep_alive || same_word(token, "keep-alive");
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
}

} // namespace

HeadParse parse_request_head(std::string_view data, const HttpLimits& limits, RequestHead& out) {
    out = RequestHead();
    std::size_t pos = 0;
    // A peer may end a previous body with a stray CRLF; those are not a request.
    while (pos + 1 < data.size() && data[pos] == '\r' && data[pos + 1] == '\n') {
        pos += 2;
    }
    bool have_request_line = false;
    std::size_t headers = 0;
    int hosts = 0;
    bool close = false;
    bool asked_keep_alive = false;
    bool have_length = false;
    bool have_authorization = false;
    for (;;) {
        auto lf = data.find('\n', pos);
        std::size_t end = lf == std::string_view::npos ? data.size() : lf;
        // A line still arriving may already be too long or hold a byte no head may hold. The
        // blank lines skipped count too, or a peer could send them for ever.
        if (end >= limits.max_head) {
            return refuse(431, "request head too large");
        }
        for (std::size_t i = pos; i < end; ++i) {
            char c = data[i];
            bool control = (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
            // A CR is only the end of a line, or the last byte so far.
            if (control && !(c == '\r' && (i + 1 == lf || i + 1 == data.size()))) {
                return refuse(400, c == '\r' ? "bare CR in the request head"
                                             : "control character in the request head");
            }
        }
        if (lf == std::string_view::npos) {
            HeadParse more;
            more.state = State::incomplete;
            return more;
        }
        if (lf == pos || data[lf - 1] != '\r') {
            return refuse(400, "bare LF in the request head");
        }
        std::string_view line = data.substr(pos, lf - 1 - pos);
        pos = lf + 1;
        if (!have_request_line) {
            HeadParse r = parse_request_line(line, out);
            if (r.state != State::complete) {
                return r;
            }
            have_request_line = true;
            continue;
        }
        if (line.empty()) {
            break;
        }
        if (++headers > limits.max_headers) {
            return refuse(431, "too many request headers");
        }
        if (line.front() == ' ' || line.front() == '\t') {
            return refuse(400, "folded header line");
        }
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return refuse(400, "malformed header line");
        }
        std::string_view name = line.substr(0, colon);
        for (char c : name) {
            if (!is_tchar(c)) {
                return refuse(400, "malformed header line");
            }
        }
        std::string_view value = trim(line.substr(colon + 1));
        if (same_word(name, "content-length")) {
            if (value.empty() || value.size() > 15) {
                return refuse(400, "unreadable Content-Length");
            }
            std::size_t length = 0;
            for (char c : value) {
                if (c < '0' || c > '9') {
                    return refuse(400, "unreadable Content-Length");
                }
                length = length * 10 + static_cast<std::size_t>(c - '0');
            }
            if (have_length && length != out.content_length) {
                return refuse(400, "contradicting Content-Length headers");
            }
            have_length = true;
            out.content_length = length;
        } else if (same_word(name, "transfer-encoding")) {
            return refuse(411, "request bodies must come with Content-Length, not chunked");
        } else if (same_word(name, "host")) {
            ++hosts;
        } else if (same_word(name, "connection")) {
            read_connection(value, close, asked_keep_alive);
        } else if (same_word(name, "authorization")) {
            if (have_authorization) {
                return refuse(400, "repeated Authorization header");
            }
            have_authorization = true;
            out.authorization = value;
        } else if (same_word(name, "expect")) {
            out.expect_continue = same_word(value, "100-continue");
        }
    }
    if (hosts > 1 || (hosts == 0 && !out.http10)) {
        return refuse(400, "an HTTP/1.1 request needs exactly one Host header");
    }
    out.keep_alive = !close && (!out.http10 || asked_keep_alive);
    HeadParse done;
    done.state = State::complete;
    done.size = pos;
    return done;
}

namespace {

const char* reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 411:
        return "Length Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Unknown";
    }
}

} // namespace

std::string format_answer(const HttpAnswer& answer, bool keep_alive, bool http10) {
    char status_line[64];
    std::snprintf(status_line, sizeof status_line, "HTTP/1.1 %d %s\r\n", answer.status,
                  reason_phrase(answer.status));
    std::string out;
    out.reserve(160 + answer.headers.size() + answer.body.size());
    out += status_line;
    out += "Content-Type: ";
    out += answer.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.body.size());
    out += "\r\n";
    if (!keep_alive) {
        out += "Connection: close\r\n";
    } else if (http10) {
        out += "Connection: keep-alive\r\n";
    }
    out += answer.headers;
    out += "\r\n";
    out += answer.body;
    return out;
}

std::string_view continue_answer() {
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

} // namespace otpd
