// Steps of configuration shared by the files of Brel_service.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "brel-idl/lib/brel_service.h"

namespace q4::brel_service::internal {

// Common options, then `options`, then one per resource.
std::vector<opt> option_list(std::vector<opt> options, std::span<resource> resources);
// One warning per repeated key; the list is left as it is.
void check_for_duplicates(std::span<const opt> options);
// Files, resource paths, the option dump, essential resources, SIGPIPE.
void after_command_line(std::span<const opt> options, std::span<resource> resources, std::span<const std::string> args);

}  // namespace q4::brel_service::internal
