// The modem model, as a line end of the emulated PC.
#pragma once

#include <memory>
#include <string>

#include "platform/emu.h"

namespace modem {

// Builds the model from the text after "modem:" (empty for the defaults).
// Bad options give nullptr and one line in `error` saying what is wrong.
std::unique_ptr<emu::LineEnd> make(const std::string& options, std::string& error);

}  // namespace modem
