// What a kestro command tells its caller: text on stdout and messages on stderr, or with
// --json one JSON object on stdout ("ok", the command's fields, and "error" and "hint" on
// failure). Messages on stderr appear in both forms.
#pragma once

#include <string>
#include <vector>

namespace kestro::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitMethodFailed = 1;
inline constexpr int kExitUsage = 2;

class Report {
  public:
    explicit Report(bool json) : json_(json) {}
    bool json() const { return json_; }

    void Field(const std::string& key, const std::string& text);
    void Field(const std::string& key, long long number);
    void Flag(const std::string& key, bool value);
    // A field that is already JSON (an object or array built by the caller).
    void Raw(const std::string& key, const std::string& json);

    // Text mode only: a line on stdout.
    void Line(const std::string& text);

    int Succeed();
    // Prints "kestro: message" and the hint on stderr; returns exitCode.
    int Fail(int exitCode, const std::string& message, const std::string& hint = {});

    static std::string Quote(const std::string& text);

  private:
    void Print(bool ok, const std::string& error, const std::string& hint);

    bool json_;
    std::vector<std::pair<std::string, std::string>> fields_;
};

} // namespace kestro::cli
