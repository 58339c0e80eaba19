// A host tool's command line as one table: each option with its name, whether
// it takes a value (--name VALUE or --name=VALUE) and what it does with it;
// the words that are no option go to an operand handler. vmodem and gev-fleet
// read theirs with it, so both take the same forms and say the same errors.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cli {

struct Option {
    enum class Value {
        none,      // a flag
        required,  // --name VALUE or --name=VALUE
        optional,  // --name=VALUE, or the next word when `next_is_value` takes it
    };
    const char* name;  // "--rate"
    Value value = Value::none;
    // The value as given; false when it is refused, with the reason said.
    std::function<bool(const std::string& value)> take;
    bool (*next_is_value)(const std::string& word) = nullptr;  // Value::optional only
};

// Reads argv[first..argc) against `options`. `operand` takes each other word
// (false: refused, said). Unknown options, a missing value, a value given to
// a flag: said with `say`. False at the first problem; `stop` set by a take
// (--help, --version) ends the walk at once with true.
bool parse(int argc, char** argv, int first, const std::vector<Option>& options,
           const std::function<bool(const std::string& word)>& operand,
           const std::function<void(const std::string& line)>& say, const bool& stop);

}  // namespace cli
