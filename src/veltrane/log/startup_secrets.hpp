// The credentials a program is given at start, registered (add_secret)
// before it judges a setting, reads its arguments or writes a line, so that
// a start-up failure quoting a setting or an argument shows "***" as every
// later line does.
#pragma once

#include <initializer_list>

namespace veltrane::log {

// The value of each of these environment variables that is set.
void add_environment_secrets(std::initializer_list<const char*> names);

// The value of each argument "--name=value" whose name says it is a
// credential (it holds "token", "password", "passwd", "secret" or "key", in
// any case): a program that takes no such option still quotes it when it
// refuses it.
void add_argument_secrets(int argc, const char* const* argv);

}  // namespace veltrane::log
