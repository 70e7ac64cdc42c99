// Failures with the exact texts the host sees, and the stop signals that
// ordinary failure handlers must let pass.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

// An ordinary failure whose text (log::text_of; what() up to a NUL) is
// exactly the text to report.
struct Failure : log::Error {
    using log::Error::Error;
};

// A required argument the argument object lacks: the text is 'name'.
struct MissingArgument : Failure {
    explicit MissingArgument(std::string_view name) : Failure(quoted(name)) {}

private:
    static std::string quoted(std::string_view name) {
        std::string s;
        s.reserve(name.size() + 2);
        s += '\'';
        s.append(name);
        s += '\'';
        return s;
    }
};

// A value of the wrong kind: Argument 'x' has incorrect type (expected object, got array).
struct TypeError : Failure {
    TypeError(std::string_view argument, std::string_view expected, const Json& got)
        : Failure("Argument '" + std::string(argument) + "' has incorrect type (expected " + std::string(expected) +
                  ", got " + std::string(json_text::kind_name(got)) + ")") {}
};

// Stop signals. They do not derive from std::exception, so a
// catch (const std::exception&) never swallows them.
struct KeyboardInterrupt {};
struct ExitRequest {
    int status = 0;
};

// Asio reports a cancelled operation as a system_error; ordinary failure
// handlers rethrow it so that cancellation passes through them.
inline bool is_cancellation(const std::exception& e) {
    if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
        return se->code() == boost::asio::error::operation_aborted;
    }
    return false;
}

}  // namespace veltrane
