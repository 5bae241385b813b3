// What a command tells its caller: text lines on stdout, or with --json one JSON object on
// stdout ("ok", the command's fields, and "error" with the last message on failure). Messages
// go to stderr in both forms.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace otpd {

class Output {
  public:
    static Output& get();

    void set_json(bool json) { json_ = json; }
    bool json() const { return json_; }

    // Text form only.
    void line(const std::string& text);
    // JSON form only.
    void field(const std::string& key, nlohmann::json value);
    // "kestro-otpd: message" on stderr; the JSON form reports the last one as "error".
    void error(const std::string& message);

    // Prints the JSON object, once; returns `exit_code`.
    int finish(int exit_code);

  private:
    bool json_ = false;
    bool finished_ = false;
    nlohmann::json fields_ = nlohmann::json::object();
    std::string error_;
};

// Output::get().error(message).
void say(const std::string& message);

} // namespace otpd
