// Linked into the shipped Win32 programs only: the C++ runtime's failure
// paths in a small form.
//
// The runtime's own versions weigh about a third of each program: its
// terminate handler prints the exception's demangled type (a demangler of
// 46 KB) to a standard error that a GUI program does not have, and the
// helpers that throw the standard library's logic errors pull in a second,
// reference-counted string implementation for the exceptions' messages.
// None of those exceptions is caught anywhere in the programs (only
// std::bad_alloc is, and it is still thrown), so ending through
// std::terminate is what would have happened anyway; the message nobody
// could read is what is left out.

#include <cstdlib>
#include <exception>
#include <new>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx

namespace std {

void __throw_bad_alloc() { throw std::bad_alloc(); }
void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void __throw_length_error(const char*) { std::terminate(); }
void __throw_logic_error(const char*) { std::terminate(); }
void __throw_out_of_range(const char*) { std::terminate(); }
void __throw_out_of_range_fmt(const char*, ...) { std::terminate(); }
void __throw_invalid_argument(const char*) { std::terminate(); }
void __throw_runtime_error(const char*) { std::terminate(); }

}  // namespace std
