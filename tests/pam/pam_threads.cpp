// A PAM application that runs many conversations at once, one a thread, each with a handle of
// its own: `pam_threads SERVICE USER THREADS ROUNDS`, the passcode every conversation answers
// with read from the first line of stdin. The threads first all authenticate USER together,
// then each authenticates ROUNDS users of its own that nobody enrolled. A line a conversation:
//
//   USER RESULT MESSAGE|MESSAGE...
//
// with RESULT success, auth_err, ... and the messages the module sent that conversation (E: for
// an error message, I: for an info). A module that keeps state between calls or shares it
// between threads shows as answers crossed between conversations, a wrong count of acceptances,
// or a crash.
#include <security/pam_appl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Conversation {
    std::string passcode;
    std::string messages;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* conversation = static_cast<Conversation*>(data);
    auto* out = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (out == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
            out[i].resp = strdup(conversation->passcode.c_str());
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            if (!conversation->messages.empty()) {
                conversation->messages += '|';
            }
            conversation->messages += messages[i]->msg_style == PAM_ERROR_MSG ? "E:" : "I:";
            conversation->messages += messages[i]->msg;
            break;
        default:
            break;
        }
    }
    *responses = out;
    return PAM_SUCCESS;
}

const char* result_name(int rc) {
    switch (rc) {
    case PAM_SUCCESS:
        return "success";
    case PAM_AUTH_ERR:
        return "auth_err";
    case PAM_AUTHINFO_UNAVAIL:
        return "authinfo_unavail";
    case PAM_SERVICE_ERR:
        return "service_err";
    case PAM_IGNORE:
        return "ignore";
    default:
        return "other";
    }
}

// One whole conversation, start to end, on a handle of its own.
std::string authenticate(const char* service, const std::string& user,
                         const std::string& passcode) {
    Conversation conversation{passcode, {}};
    pam_conv conv{converse, &conversation};
    pam_handle_t* pamh = nullptr;
    int rc = pam_start(service, user.c_str(), &conv, &pamh);
    if (rc == PAM_SUCCESS) {
        pam_set_item(pamh, PAM_RHOST, "threads.example.org");
        rc = pam_authenticate(pamh, 0);
    }
    pam_end(pamh, rc);
    return user + " " + result_name(rc) + " " + conversation.messages;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: pam_threads SERVICE USER THREADS ROUNDS (the passcode on stdin)\n";
        return 2;
    }
    const char* service = argv[1];
    const std::string user = argv[2];
    const int threads = std::atoi(argv[3]);
    const int rounds = std::atoi(argv[4]);
    std::string passcode;
    std::getline(std::cin, passcode);

    std::mutex lock;
    std::vector<std::string> lines;
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            std::vector<std::string> mine = {authenticate(service, user, passcode)};
            for (int r = 0; r < rounds; ++r) {
                std::string stranger = "nobody-" + std::to_string(t) + "-" + std::to_string(r);
                mine.push_back(authenticate(service, stranger, passcode));
            }
            std::lock_guard<std::mutex> hold(lock);
            lines.insert(lines.end(), mine.begin(), mine.end());
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (const std::string& line : lines) {
        std::cout << line << "\n";
    }
    return 0;
}
