// pam_kestro: the auth facility asks kestro-otpd's HTTPS API whether the passcode the user typed
// is the token's. Everything a call needs is made and freed in that call: the module keeps no
// state between calls, starts no thread, installs no signal handler and never writes to the
// host's stdout or stderr (what an operator needs goes to the system log).
#include "messages.h"
#include "options.h"
#include "token_file.h"
#include "verify_call.h"

#include <security/pam_appl.h>
#include <security/pam_ext.h>
#include <security/pam_modules.h>
#include <syslog.h>

#include <kestro/common/secret.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

namespace pam_kestro {

namespace {

std::string item_text(pam_handle_t* pamh, int item) {
    const void* value = nullptr;
    if (pam_get_item(pamh, item, &value) != PAM_SUCCESS || value == nullptr) {
        return {};
    }
    return static_cast<const char*>(value);
}

// The passcode, as the options say where it comes from; false when there is none to be had.
int get_passcode(pam_handle_t* pamh, const Options& options, kestro::Secret& passcode) {
    if (options.first_pass != FirstPass::ask) {
        const void* previous = nullptr;
        if (pam_get_item(pamh, PAM_AUTHTOK, &previous) == PAM_SUCCESS && previous != nullptr) {
            passcode = kestro::Secret(static_cast<const char*>(previous));
            return PAM_SUCCESS;
        }
        if (options.first_pass == FirstPass::use_first) {
            return PAM_AUTH_ERR;
        }
    }
    // Asked through the conversation rather than pam_get_authtok, which would leave the
    // passcode in PAM_AUTHTOK for the modules below: pam_unix would take it for the password.
    char* answer = nullptr;
    int rc = pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &answer, "%s", options.prompt.c_str());
    if (rc != PAM_SUCCESS || answer == nullptr) {
        return rc == PAM_SUCCESS ? PAM_CONV_ERR : rc;
    }
    passcode = kestro::Secret(answer);
    kestro::Wipe(answer, std::strlen(answer));
    std::free(answer);
    if (options.forward_pass) {
        pam_set_item(pamh, PAM_AUTHTOK, passcode.text().c_str());
    }
    return PAM_SUCCESS;
}

int authenticate(pam_handle_t* pamh, int argc, const char** argv) {
    Options options;
    std::string error;
    if (!parse_options(std::vector<std::string>(argv, argv + argc), options, error)) {
        pam_syslog(pamh, LOG_ERR, "%s", error.c_str());
        return PAM_SERVICE_ERR;
    }
    // libcurl appends the TLS session keys to the file this names, and reads it from the
    // process's environment: in sudo or su that is the calling user's, who could then read the
    // API token off the wire (and have root append to any file). Nothing is sent then.
    if (std::getenv("SSLKEYLOGFILE") != nullptr) {
        pam_syslog(pamh, LOG_ERR,
                   "SSLKEYLOGFILE is set in the environment: not asking the "
                   "server, as libcurl would write the TLS keys there");
        return PAM_SERVICE_ERR;
    }
    // The token file before anything is asked or sent: an unsafe one is a broken setup.
    kestro::Secret token;
    if (!read_token_file(options.token_file, token, error)) {
        pam_syslog(pamh, LOG_ERR, "%s", error.c_str());
        return PAM_SERVICE_ERR;
    }
    const char* login = nullptr;
    int rc = pam_get_user(pamh, &login, nullptr);
    if (rc != PAM_SUCCESS || login == nullptr || login[0] == '\0') {
        return rc == PAM_SUCCESS ? PAM_USER_UNKNOWN : rc;
    }
    VerifyRequest request;
    request.user = map_user(options, login);
    request.service = item_text(pamh, PAM_SERVICE);
    request.rhost = item_text(pamh, PAM_RHOST);

    kestro::Secret passcode;
    rc = get_passcode(pamh, options, passcode);
    if (rc != PAM_SUCCESS) {
        return rc;
    }
    if (passcode.text().empty()) {
        pam_error(pamh, "%s", "no passcode given");
        return PAM_AUTH_ERR;
    }
    request.passcode = &passcode;
    VerifyAnswer answer = ask_server(options, token, request);
    passcode.Clear();
    token.Clear();

    const char* user = request.user.c_str();
    switch (answer.kind) {
    case VerifyAnswer::Kind::accepted:
        if (options.debug) {
            pam_syslog(pamh, LOG_DEBUG, "passcode of %s accepted", user);
        }
        return PAM_SUCCESS;
    case VerifyAnswer::Kind::refused:
        if (answer.reason == "unknown-user" && options.unenrolled == Unenrolled::ignore) {
            if (options.debug) {
                pam_syslog(pamh, LOG_DEBUG, "%s is not enrolled: ignored", user);
            }
            return PAM_IGNORE;
        }
        pam_syslog(pamh, LOG_NOTICE, "passcode of %s refused: %s", user,
                   answer.reason.empty() ? "no reason given" : answer.reason.c_str());
        // An error message, not an info: it is why this attempt failed, and a host shows it
        // as such (sudo and pamtester on stderr, a display manager as the failure's reason).
        pam_error(pamh, "%s",
                  refusal_words(answer.reason, answer.locked_until, std::time(nullptr)).c_str());
        return PAM_AUTH_ERR;
    case VerifyAnswer::Kind::misconfigured:
        pam_syslog(pamh, LOG_ERR, "%s", answer.detail.c_str());
        return PAM_SERVICE_ERR;
    case VerifyAnswer::Kind::unavailable:
        break;
    }
    pam_syslog(pamh, LOG_ERR, "%s", answer.detail.c_str());
    pam_error(pamh, "%s", "the passcode server cannot be reached");
    return PAM_AUTHINFO_UNAVAIL;
}

} // namespace

} // namespace pam_kestro

extern "C" {

// A C++ exception must never unwind into the host, which is C: anything thrown (out of memory
// in the end) is a failed authentication.
PAM_EXTERN __attribute__((visibility("default"))) int
pam_sm_authenticate(pam_handle_t* pamh, int /*flags*/, int argc, const char** argv) {
    try {
        return pam_kestro::authenticate(pamh, argc, argv);
    } catch (const std::exception& e) {
        pam_syslog(pamh, LOG_ERR, "%s", e.what());
    } catch (...) {
    }
    return PAM_SERVICE_ERR;
}

// sshd calls it after authenticating; the module has no credentials to set.
PAM_EXTERN __attribute__((visibility("default"))) int
pam_sm_setcred(pam_handle_t* /*pamh*/, int /*flags*/, int /*argc*/, const char** /*argv*/) {
    return PAM_SUCCESS;
}

} // extern "C"
