// What a kestro command tells its caller: text on stdout and messages on stderr, or with
// --json one JSON object on stdout ("ok", the command's fields, and "error" and "hint" on
// failure). Messages on stderr appear in both forms.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace kestro::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitMethodFailed = 1;
inline constexpr int kExitUsage = 2;

class Report {
  public:
    using Json = nlohmann::ordered_json;

    explicit Report(bool json) : json_(json) {}
    bool json() const { return json_; }

    // Text fields may hold any bytes (the store and the servers send what they send): bytes
    // that are not UTF-8 come out as U+FFFD, so the output is always valid JSON.
    void Field(const std::string& key, const std::string& text);
    void Field(const std::string& key, long long number);
    void Number(const std::string& key, double number);
    void Flag(const std::string& key, bool value);
    // A structured field (an object or an array built by the caller).
    void Value(const std::string& key, Json value);

    // Text mode only: a line on stdout.
    void Line(const std::string& text);

    int Succeed();
    // Prints "kestro: message" and the hint on stderr; returns exitCode.
    int Fail(int exitCode, const std::string& message, const std::string& hint = {});

    // The one place JSON text is made: compact, and U+FFFD for bytes that are not UTF-8.
    static std::string Dump(const Json& value);

  private:
    void Print(bool ok, const std::string& error, const std::string& hint);

    bool json_;
    Json fields_ = Json::object();
};

} // namespace kestro::cli
