#pragma once
// Names of the import and export enum values as logs and clients print them: the declared name, or
// the decimal number for a value outside the table (a combination of export bits, an unknown code).

#include <cstdint>
#include <string>

namespace ostrel::directory::wire {

std::string OpcodeString(int32_t value);   // brevane.directory.importer.v3.Opcode
std::string OptionString(uint32_t value);  // brevane.directory.exporter.v3.Option

}  // namespace ostrel::directory::wire
