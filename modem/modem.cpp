// The modem model made a line end from its option text.
#include "modem/modem.h"

#include "modem/model.h"

namespace modem {

std::unique_ptr<emu::LineEnd> make(const std::string& options, std::string& error) {
    Options parsed;
    if (!parse_options(options, parsed, error)) return nullptr;
    return std::make_unique<Model>(parsed);
}

}  // namespace modem
