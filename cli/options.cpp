// The option table's walk over a command line.
#include "cli/options.h"

namespace cli {

namespace {

// Walks a command line against a table of options and passes options and plain words to callbacks.
// parse cuts an argument at its first '=', looks the name up here by exact match, the first entry
// winning, settles where the value comes from and calls the option's take. A refusal by either
// callback ends the walk with false, while stop is read again before each word.
const Option* find(const std::vector<Option>& options, const std::string& name) {
    for (const Option& o : options)
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

bool parse(int argc, char** argv, int first, const std::vector<Option>& options,
           const std::function<bool(const std::string& word)>& operand,
           const std::function<void(const std::string& line)>& say, const bool& stop) {
    for (int i = first; i < argc && !stop; ++i) {
        const std::string arg = argv[i];
        // An empty word or a lone "-" is too short to be an option and goes to the operand
        // handler.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!operand(arg)) return false;
            continue;
        }
        size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const Option* o = find(options, name);
        if (o == nullptr) {
            say("unknown option " + name);
            return false;
        }
        bool inline_value = eq != std::string::npos;
        // "--rate=" yields an empty value but still counts as inline, so the next word is left
        // alone.
        std::string value = inline_value ? arg.substr(eq + 1) : "";
        switch (o->value) {
            case Option::Value::none:
                if (inline_value) {
                    say(name + " takes no value");
                    return false;
                }
                break;
            case Option::Value::required:
                if (!inline_value) {
                    if (i + 1 >= argc) {
                        say(name + " needs a value");
                        return false;
                    }
                    // Advancing i here keeps the loop from reading the value again as a word of
                    // its own.
                    value = argv[++i];
                }
                break;
            case Option::Value::optional:
                if (!inline_value && i + 1 < argc && o->next_is_value != nullptr &&
                    o->next_is_value(argv[i + 1]))
                    value = argv[++i];
                break;
        }
        if (!o->take(value)) return false;
    }
    return true;
}

}  // namespace cli
