/*
 * Builds the exception for a refused edition name and reads that name back from its first
 * argument.
 */
#include "q4d/lib/edition.h"

namespace q4::edition {

Undefined_edition::Undefined_edition(std::string name)
    : Exn("Edition_murane.Undefined_edition", {ExnArg::text(std::move(name))}) {}
const std::string& Undefined_edition::name() const noexcept { return std::get<std::string>(args()[0].value); }

}  // namespace q4::edition
