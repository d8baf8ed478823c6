// Force-included into every C++ unit of the ThreadSanitizer build (cmake/Ostrel.cmake).
//
// protobuf's MapFieldBase gains two counter members when __SANITIZE_THREAD__ is defined. The system
// libprotobuf is built without ThreadSanitizer, so its compiled code (Struct, Value and every other
// message with a map field) lays the class out without them while our instrumented inline code adds
// them: the two disagree on the offsets of the map, and the first map insert reads past the object
// and crashes. Including the header once with the macro hidden gives our code the library's layout;
// the include guard keeps it that way for the rest of the unit.
//
// <cstddef> comes first so that the standard library's own configuration (its ThreadSanitizer
// annotations of shared_ptr) is settled while the macro is still visible.
#pragma once

#include <cstddef>

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
